/*
 * Runs a program as a child process and talks to it line by line: a command goes out, an optional
 * reply answers the box it opens, and a ping then marks where the output ends. Start and Do both
 * finish in UntilIdle, and the reply must go out before it, because an open box takes the next
 * line as its answer. The free functions pick lines and field values out of what came back.
 */
#include "testing/terminal_program.h"

#include "platform/text/quoted.h"

namespace parvex::testing {

std::string Quoted(const std::string& text) { return text::Quote(text); }

std::optional<std::string> FieldValue(const std::string& line, const std::string& name) {
  // Field by field from the start, so that a quoted value holding "name=" is never taken for a
  // field of its own.
  std::size_t i = line.find(' ');
  // At the top of each round i is on the space before a field. In `message text="a b=1" style=16`,
  // a search for b passes the whole quoted text, then style, and finds nothing.
  while (i != std::string::npos && i + 1 < line.size()) {
    ++i;
    const std::size_t equals = line.find('=', i);
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = line.substr(i, equals - i);
    if (equals + 1 < line.size() && line[equals + 1] == '"') {
      const std::optional<text::Unquoted> value = text::Unquote(line, equals + 1);
      if (!value) return std::nullopt;
      if (key == name) return value->text;
      i = equals + 1 + value->length;
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      const std::size_t end = line.find(' ', equals);
      // For the last field end is npos; the count is then still huge, substr stops at the end of
      // the line, and i = npos ends the loop.
      if (key == name) return line.substr(equals + 1, end - (equals + 1));
      i = end;
    }
  }
  return std::nullopt;
}

static ChildProcess::Options ProgramOptions(const std::string& exe, const std::string& drive_c,
                                           const std::string& working_dir,
                                           const std::vector<std::string>& launcher) {
  ChildProcess::Options o;
  o.argv = launcher;
  // The launcher's words come first, so exe becomes its argument; with an empty launcher exe is
  // argv[0].
  o.argv.push_back(exe);
  o.working_dir = working_dir;
  o.env = {{"PARVEX_UI", "terminal"}, {"PARVEX_DRIVE_C", drive_c}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  return o;
}

TerminalProgram::TerminalProgram(const std::string& exe, const std::string& drive_c,
                                 const std::string& working_dir,
                                 const std::vector<std::string>& launcher)
    : child_(ProgramOptions(exe, drive_c, working_dir, launcher)) {}

std::vector<std::string> TerminalProgram::Start(
    const std::optional<std::optional<std::string>>& first_reply) {
  std::vector<std::string> lines;
  if (first_reply) {
    auto first = child_.ReadLine();
    if (!first) return lines;
    lines.push_back(*first);
    // An inner nullopt goes out as a lone escape character, while an empty string is a real reply
    // and goes out as an empty line.
    child_.WriteLine(*first_reply ? **first_reply : std::string("\x1b"));
  }
  auto rest = UntilIdle();
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

std::vector<std::string> TerminalProgram::Do(const std::string& command,
                                    const std::optional<std::string>& input_reply) {
  std::vector<std::string> lines;
  child_.WriteLine(command);
  if (input_reply) {
    auto box = child_.ReadLine();
    if (!box) return lines;
    lines.push_back(*box);
    if (box->rfind("input ", 0) == 0) child_.WriteLine(*input_reply);
  }
  auto rest = UntilIdle();
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

// The ping's answer is left out of the result. When ReadLine gives nothing, the lines gathered so
// far are returned, so the result alone does not tell an idle program from one that ended.
std::vector<std::string> TerminalProgram::UntilIdle() {
  std::vector<std::string> lines;
  child_.WriteLine("ping");
  for (;;) {
    auto line = child_.ReadLine();
    if (!line) break;
    if (line->rfind("error text=", 0) == 0) break;
    lines.push_back(*line);
    // One message box thus takes two pings: the first closes it, the second gets the error line
    // that ends the loop.
    if (line->rfind("message ", 0) == 0) child_.WriteLine("ping");
  }
  return lines;
}

std::optional<int> TerminalProgram::Close() {
  child_.WriteLine("close");
  return child_.Wait();
}

std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::string First(const std::vector<std::string>& lines, const std::string& prefix) {
  const std::vector<std::string> of_kind = Only(lines, prefix);
  return of_kind.empty() ? "(none)" : of_kind.front();
}

std::string Last(const std::vector<std::string>& lines, const std::string& prefix) {
  const std::vector<std::string> of_kind = Only(lines, prefix);
  return of_kind.empty() ? "(none)" : of_kind.back();
}

}  // namespace parvex::testing
