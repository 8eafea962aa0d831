/*
 * Turns one typed line into at most one action on a form. The line is cut into words, and the
 * first word together with the number of words picks the branch. A control's name is looked up and
 * its kind checked before the form is asked to act on it. Failures go to the error callback, at
 * most once per line. Nothing is kept between calls.
 */
#include "platform/forms/terminal/commands.h"

#include <optional>
#include <vector>

#include "platform/text/utf8.h"

namespace parvex::forms::detail {

namespace {

// The words are views into line, so they hold only as long as the caller's text does. Blanks and
// tabs separate: "data  Data1\tnext" gives three words, a blank line none.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // After trailing blanks start already equals line.size(), and this test keeps an empty word
    // out of the result.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool IsDataControl(ControlKind kind) { return kind == ControlKind::kData; }

// The control named, if it is of a kind that fits; reports the error otherwise.
std::optional<std::size_t> ControlFor(const FormState& form, std::string_view name,
                                      bool (*fits)(ControlKind), const char* what,
                                      const std::function<void(const std::string&)>& error) {
  const auto index = form.Find(name);
  if (!index) {
    error("no control named \"" + std::string(name) + "\"");
    return std::nullopt;
  }
  if (fits(form.ControlAt(*index).description.kind)) return index;
  error("\"" + std::string(name) + "\" is not " + what);
  return std::nullopt;
}

}  // namespace

std::string CommandSummary(const FormState& form) {
  bool has_data = false;
  for (std::size_t i = 0; i < form.ControlCount(); ++i) {
    has_data = has_data || IsDataControl(form.ControlAt(i).description.kind);
  }
  return std::string("click NAME, key L, ") +
         (has_data ? "data NAME first|previous|next|last, " : "") + "close";
}

// The verb is matched with regard to case and whatever follows it is ignored: "close now" counts
// here, though DoWindowCommand refuses it for its extra word.
bool IsWindowCommand(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return false;
  const std::string_view verb = words[0];
  return verb == "click" || verb == "key" || verb == "data" || verb == "close";
}

void DoWindowCommand(FormState& form, std::string_view line,
                     const std::function<void(const std::string&)>& error) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return;
  const std::string_view verb = words[0];
  // Each branch also demands its exact word count, so a lone "click" falls through to the
  // unknown-command error.
  if (verb == "close" && words.size() == 1) {
    form.Close();
  } else if (verb == "click" && words.size() == 2) {
    const auto index =
        ControlFor(form, words[1], IsClickable, "a command or option button", error);
    if (index) form.Click(*index);
  } else if (verb == "key" && words.size() == 2) {
    const text::DecodedCharacter key = text::Decode(words[1]);
    // Decode takes one character, so a length short of the word's byte count means that more
    // follows: "ab" gives 1 against 2 and is refused, a two-byte letter gives 2 against 2.
    if (key.length != words[1].size()) {
      error("key needs one character, not \"" + std::string(words[1]) + "\"");
      return;
    }
    if (!form.AccessKey(key.code)) {
      error("no control has the access key \"" + std::string(words[1]) + "\"");
    }
  } else if (verb == "data" && words.size() == 3) {
    const auto index = ControlFor(form, words[1], IsDataControl, "a data control", error);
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
      error("data moves are first, previous, next and last, not \"" + std::string(move) + "\"");
    }
  } else {
    error("unknown command \"" + std::string(line) + "\" (commands: " + CommandSummary(form) + ")");
  }
}

}  // namespace parvex::forms::detail
