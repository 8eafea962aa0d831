/*
 * Provides two front ends behind one interface, one for scripts and one for a person, and a
 * factory that chooses between them. Both run the same loop: show the window, read a line, pass it
 * to DoWindowCommand, and show the window again only if the form's revision changed, until the
 * form is unloaded or the input ends. Dialogs read their replies from the same input as the
 * commands, so a dialog opened while a command runs takes the next lines before the loop sees
 * them.
 */
#include "platform/forms/terminal/terminal_front_end.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/forms/runtime/form_state.h"
#include "platform/forms/terminal/commands.h"
#include "platform/forms/terminal/human_view.h"
#include "platform/forms/terminal/line_editor.h"
#include "platform/text/quoted.h"
#include "platform/text/utf8.h"
#include "shared/forms/forms.h"

namespace parvex::forms::detail {

namespace {

constexpr char kEscape = '\x1b';

// ---- The line protocol, for scripts and pipes ----

class ProtocolFrontEnd : public FrontEnd {
 public:
  ProtocolFrontEnd(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  std::string InputBox(const std::string& prompt, const std::string& title) override {
    Emit("input title=" + text::Quote(title) + " prompt=" + text::Quote(prompt));
    const std::optional<std::string> reply = ReadLine();
    // Cancel and an empty reply both return the empty text, so the caller cannot tell them apart.
    // ReadLine has already dropped a trailing "\r", so an escape character sent with a CRLF line
    // end still matches.
    if (!reply || *reply == std::string(1, kEscape)) return {};
    return *reply;
  }

  void MsgBox(const std::string& prompt, int32_t style, const std::string& title) override {
    Emit("message style=" + std::to_string(style) + " title=" + text::Quote(title) +
         " text=" + text::Quote(prompt));
    // Any line is the OK, except a window command: that was meant for the window, and taking
    // it as the OK would drop it unseen. It is refused and the box stays.
    for (;;) {
      const std::optional<std::string> line = ReadLine();
      // The end of the input is tested first: it counts as the OK, which keeps the loop from
      // waiting for a line that cannot come.
      if (!line || !IsWindowCommand(*line)) return;
      Error("a message box is open: \"" + *line +
            "\" was not carried out; send any other line (an empty one) for its OK");
    }
  }

  int Run(FormState& form) override {
    if (!form.IsUnloaded()) EmitWindow(form);
    while (!form.IsUnloaded()) {
      const std::optional<std::string> line = ReadLine();
      if (!line) {
        form.Close();
        // Leaves the loop without asking whether the form is unloaded, since no further command
        // can be read.
        break;
      }
      const uint64_t before = form.Revision();
      DoWindowCommand(form, *line, [this](const std::string& text) { Error(text); });
      // The unloaded test comes first so that a command that closes the window prints no window
      // line, whatever it did to the revision.
      if (!form.IsUnloaded() && form.Revision() != before) EmitWindow(form);
    }
    return form.ExitStatus();
  }

 private:
  void Emit(const std::string& line) {
    out_ << line << '\n';
    // The reader on the other end of a pipe may wait for this line before it answers; left in the
    // buffer, it would have both sides waiting.
    out_.flush();
  }

  void Error(const std::string& text) { Emit("error text=" + text::Quote(text)); }

  std::optional<std::string> ReadLine() {
    std::string line;
    // A last line without a line feed is still returned; getline fails only when there was nothing
    // left to read.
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

  std::istream& in_;
  std::ostream& out_;
};

// ---- The view for a person at a terminal ----

class HumanFrontEnd : public FrontEnd {
 public:
  explicit HumanFrontEnd(std::ostream& out) : out_(out), editor_(ProgramName()) {}

  std::string InputBox(const std::string& prompt, const std::string& title) override {
    Show(InputView(prompt, title, Width()));
    // The false keeps replies out of the history, so the arrow keys bring back window commands
    // only.
    const std::optional<std::string> reply = editor_.Read("> ", false);
    if (!reply || *reply == std::string(1, kEscape)) {
      Show({"  (cancelled)"});
      return {};
    }
    return text::ReplaceInvalid(*reply);
  }

  void MsgBox(const std::string& prompt, int32_t style, const std::string& title) override {
    Show(MessageView(prompt, style, title, Width()));
    // Only Enter (or "OK") dismisses the box: anything else was typed for something else, and
    // is refused rather than lost.
    for (;;) {
      const std::optional<std::string> line = editor_.Read("OK> ", false);
      if (!line || IsOk(*line)) return;
      // The line comes straight from the editor, so ShownLines makes it printable before it is
      // echoed inside the message.
      ShowWrapped("  The message is still open: press Enter for OK, then type \"" +
                  ShownLines(*line).front() + "\" again.");
    }
  }

  int Run(FormState& form) override {
    if (!form.IsUnloaded()) Show(WindowView(form, Width()));
    while (!form.IsUnloaded()) {
      const std::optional<std::string> line = editor_.Read(Prompt(form), true);
      if (!line) {
        form.Close();
        break;
      }
      const std::string command = text::ReplaceInvalid(*line);
      // Handled before DoWindowCommand, which has no such verb and would report it as unknown.
      if (IsHelp(command)) {
        ShowWrapped("  commands: " + CommandSummary(form));
        continue;
      }
      const uint64_t before = form.Revision();
      DoWindowCommand(form, command, [this](const std::string& text) {
        // The error may quote what was typed, hence the pass through ShownLines; only its first
        // line is shown.
        ShowWrapped("  error: " + ShownLines(text).front());
      });
      if (form.IsUnloaded()) break;
      if (form.Revision() != before) {
        Show(WindowView(form, Width()));
      } else if (const auto data = MovedDataControl(form, command)) {
        // With the revision unchanged the window is not drawn again, so a line that names a data
        // control is answered with that control's position alone.
        ShowWrapped("  " + DataPositionView(form, *data));
      }
    }
    return form.ExitStatus();
  }

 private:
  // A blank line is the plain Enter. Otherwise the trimmed word must be "ok" in any mix of case: "
  // Ok " passes, "okay" does not.
  static bool IsOk(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return true;
    const std::size_t last = line.find_last_not_of(" \t");
    const std::string_view word = line.substr(first, last + 1 - first);
    return word.size() == 2 && (word[0] == 'o' || word[0] == 'O') &&
           (word[1] == 'k' || word[1] == 'K');
  }

  // "help" (or "?"), alone on the line: the window's commands.
  static bool IsHelp(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const std::string_view word = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    return word == "help" || word == "?";
  }

  // The data control a "data NAME MOVE" line moved, if it names one.
  static std::optional<std::size_t> MovedDataControl(const FormState& form,
                                                     std::string_view line) {
    const std::size_t verb = line.find_first_not_of(" \t");
    if (verb == std::string_view::npos || line.substr(verb, 5) != "data ") return std::nullopt;
    std::string_view rest = line.substr(verb + 5);
    // remove_prefix must not go beyond the view's end, so npos, found when nothing but blanks
    // follows, is capped at the size.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    // For "data Data1 next" rest is "Data1 next" and the name is cut at the blank; without a
    // blank, npos makes substr take all of rest.
    const auto index = form.Find(rest.substr(0, rest.find_first_of(" \t")));
    if (!index || form.ControlAt(*index).description.kind != ControlKind::kData) {
      return std::nullopt;
    }
    return index;
  }

  static std::string Prompt(const FormState& form) {
    // Only the title's first line is used, which keeps the prompt on one line; an empty one gives
    // way to the program's name.
    const std::vector<std::string> title = ShownLines(form.Title());
    return (title.front().empty() ? ProgramName() : title.front()) + "> ";
  }

  static std::size_t Width() {
    winsize size{};
    // Asked anew for each drawing, so a resized terminal counts from the next one on. A failed
    // call or a width of zero falls back to 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
  }

  void Show(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out_ << line << '\n';
    // The editor writes its prompt to standard output by itself, so the box has to be flushed out
    // before the next read.
    out_.flush();
  }
  // A line outside the boxes, broken to the terminal's width.
  void ShowWrapped(const std::string& line) { Show(WrappedLine(line, Width())); }

  std::ostream& out_;
  LineEditor editor_;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeTerminalFrontEnd(std::istream& in, std::ostream& out) {
  // The streams are compared by address because the editor works on the process's own input and
  // output: other streams get the line protocol even when the program runs at a terminal.
  if (&in == &std::cin && &out == &std::cout && isatty(STDIN_FILENO) == 1 &&
      isatty(STDOUT_FILENO) == 1) {
    // The editor reads and echoes characters, not bytes: the terminal's own encoding.
    std::setlocale(LC_CTYPE, "");
    // Built after setlocale because the constructor already starts the editor.
    return std::make_unique<HumanFrontEnd>(out);
  }
  return std::make_unique<ProtocolFrontEnd>(in, out);
}

}  // namespace parvex::forms::detail
