#include "platform/forms/terminal/terminal_front_end.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forms/runtime/form_state.h"
#include "platform/text/quoted.h"
#include "platform/text/utf8.h"

namespace parvex::forms::detail {

namespace {

constexpr char kEscape = '\x1b';

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

class TerminalFrontEnd : public FrontEnd {
 public:
  TerminalFrontEnd(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  std::string InputBox(const std::string& prompt, const std::string& title) override {
    Emit("input title=" + text::Quote(title) + " prompt=" + text::Quote(prompt));
    const std::optional<std::string> reply = ReadLine();
    if (!reply || *reply == std::string(1, kEscape)) return {};
    return *reply;
  }

  void MsgBox(const std::string& prompt, int32_t style, const std::string& title) override {
    Emit("message style=" + std::to_string(style) + " title=" + text::Quote(title) +
         " text=" + text::Quote(prompt));
    ReadLine();
  }

  int Run(FormState& form) override {
    if (!form.IsUnloaded()) EmitWindow(form);
    while (!form.IsUnloaded()) {
      const std::optional<std::string> line = ReadLine();
      if (!line) {
        form.Close();
        break;
      }
      const uint64_t before = form.Revision();
      Command(form, *line);
      if (!form.IsUnloaded() && form.Revision() != before) EmitWindow(form);
    }
    return form.ExitStatus();
  }

 private:
  void Emit(const std::string& line) {
    out_ << line << '\n';
    out_.flush();
  }

  void Error(const std::string& text) { Emit("error text=" + text::Quote(text)); }

  std::optional<std::string> ReadLine() {
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return text::ReplaceInvalid(line);
  }

  void EmitWindow(const FormState& form) {
    std::string line = "window title=" + text::Quote(form.Title());
    for (std::size_t i = 0; i < form.ControlCount(); ++i) {
      const ControlState& c = form.ControlAt(i);
      line += ' ';
      line += c.description.name;
      if (c.description.kind == ControlKind::kOptionButton) {
        line += c.value ? "=on" : "=off";
      } else {
        line += '=';
        line += text::Quote(c.caption);
      }
    }
    Emit(line);
  }

  // The control named, if it is of a kind that fits; prints the error line otherwise.
  std::optional<std::size_t> ControlFor(const FormState& form, std::string_view name,
                                        bool (*fits)(ControlKind), const char* what) {
    const auto index = form.Find(name);
    if (!index) {
      Error("no control named \"" + std::string(name) + "\"");
      return std::nullopt;
    }
    if (fits(form.ControlAt(*index).description.kind)) return index;
    Error("\"" + std::string(name) + "\" is not " + what);
    return std::nullopt;
  }

  static bool IsDataControl(ControlKind kind) { return kind == ControlKind::kData; }

  void Command(FormState& form, std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) return;
    const std::string_view verb = words[0];
    if (verb == "close" && words.size() == 1) {
      form.Close();
    } else if (verb == "click" && words.size() == 2) {
      const auto index = ControlFor(form, words[1], IsClickable, "a command or option button");
      if (index) form.Click(*index);
    } else if (verb == "key" && words.size() == 2) {
      const text::DecodedCharacter key = text::Decode(words[1]);
      if (key.length != words[1].size()) {
        Error("key needs one character, not \"" + std::string(words[1]) + "\"");
        return;
      }
      if (!form.AccessKey(key.code)) {
        Error("no control has the access key \"" + std::string(words[1]) + "\"");
      }
    } else if (verb == "data" && words.size() == 3) {
      const auto index = ControlFor(form, words[1], IsDataControl, "a data control");
      if (!index) return;
      const std::string_view move = words[2];
      if (move == "first") {
        form.Data(*index, DataMove::kFirst);
      } else if (move == "previous") {
        form.Data(*index, DataMove::kPrevious);
      } else if (move == "next") {
        form.Data(*index, DataMove::kNext);
      } else if (move == "last") {
        form.Data(*index, DataMove::kLast);
      } else {
        Error("data moves are first, previous, next and last, not \"" + std::string(move) +
              "\"");
      }
    } else {
      Error("unknown command \"" + std::string(line) +
            "\" (commands: click NAME, key L, data NAME first|previous|next|last, close)");
    }
  }

  std::istream& in_;
  std::ostream& out_;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeTerminalFrontEnd(std::istream& in, std::ostream& out) {
  return std::make_unique<TerminalFrontEnd>(in, out);
}

}  // namespace parvex::forms::detail
