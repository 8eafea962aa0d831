#include "testing/terminal_program.h"

#include <cstdio>

namespace parvex::testing {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

static ChildProcess::Options ProgramOptions(const std::string& exe, const std::string& drive_c,
                                           const std::string& working_dir,
                                           const std::vector<std::string>& launcher) {
  ChildProcess::Options o;
  o.argv = launcher;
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

std::vector<std::string> TerminalProgram::UntilIdle() {
  std::vector<std::string> lines;
  child_.WriteLine("ping");
  for (;;) {
    auto line = child_.ReadLine();
    if (!line) break;
    if (line->rfind("error text=", 0) == 0) break;
    lines.push_back(*line);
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

}  // namespace parvex::testing
