#include "testing/tty_session.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/run_command.h"

namespace parvex::testing {

TtySession::TtySession(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, int columns, int rows)
{
  char dir_template[] = "/tmp/parvex-tty-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  // The server's socket lives in the session's own folder, so nothing of it outlasts the folder.
  socket_ = dir_ + "/tmux.socket";
  cleanup_.Add({"rm", "-rf", "--", dir_});
  cleanup_.Add({"tmux", "-S", socket_, "kill-server"});
  const std::string config = dir_ + "/tmux.conf";
  {
    std::ofstream conf(config);
    conf << "set -g remain-on-exit on\nset -g history-limit 5000\nset -g status off\n";
  }
  std::vector<std::string> args = {"tmux", "-S", socket_, "-f", config, "new-session", "-d",
                                   "-s", "t", "-x", std::to_string(columns), "-y",
                                   std::to_string(rows), "--", "env", "-u", "DISPLAY", "-u",
                                   "WAYLAND_DISPLAY"};
  for (const auto& [name, value] : env) args.push_back(name + "=" + value);
  // The program's exit status, printed on the screen once it has ended (the script is fixed
  // text; the program and its arguments reach it as "$0" "$@").
  args.insert(args.end(), {"/bin/sh", "-c", "\"$0\" \"$@\"; echo \"[exited with status $?]\""});
  args.insert(args.end(), argv.begin(), argv.end());
  const CommandResult started = RunCommand(args);
  if (!started.Ok()) throw std::runtime_error(started.Describe());
}

TtySession::~TtySession() { cleanup_.RunNow(); }

std::vector<std::string> TtySession::Tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  const CommandResult r = RunCommand(args);
  if (!r.Ok()) throw std::runtime_error(r.Describe());
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

void TtySession::TypeLine(const std::string& text) {
  if (!text.empty()) Tmux({"send-keys", "-t", "t", "-l", "--", text});
  Tmux({"send-keys", "-t", "t", "Enter"});
}

void TtySession::Press(const std::string& keys) { Tmux({"send-keys", "-t", "t", keys}); }

void TtySession::Resize(int columns, int rows) {
  Tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::vector<std::string> TtySession::Screen(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-J", "-S", "-", "-t", "t"};
  if (escapes) args.push_back("-e");
  std::vector<std::string> lines = Tmux(args);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool TtySession::WaitFor(const std::string& text, int count,
                         std::chrono::milliseconds deadline, bool escapes) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (Occurrences(Screen(escapes), text) >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> TtySession::WaitForExit(std::chrono::milliseconds deadline) {
  const std::string mark = "[exited with status ";
  if (!WaitFor(mark, 1, deadline)) return std::nullopt;
  for (const std::string& line : Screen()) {
    const std::size_t at = line.find(mark);
    if (at != std::string::npos) return std::atoi(line.c_str() + at + mark.size());
  }
  return std::nullopt;
}

int Occurrences(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) {
    for (std::size_t at = line.find(text); at != std::string::npos;
         at = line.find(text, at + text.size())) {
      ++n;
    }
  }
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace parvex::testing
