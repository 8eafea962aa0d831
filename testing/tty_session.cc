#include "testing/tty_session.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/run_command.h"

namespace parvex::testing {

namespace {

// Runs tmux on socket; its output's lines, trailing blanks removed.
std::vector<std::string> RunTmux(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-S", socket});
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

}  // namespace

std::vector<std::string> TmuxPane::Tmux(std::vector<std::string> args) const {
  return RunTmux(socket_, std::move(args));
}

void TmuxPane::TypeLine(const std::string& text) const {
  if (!text.empty()) Tmux({"send-keys", "-t", target_, "-l", "--", text});
  Tmux({"send-keys", "-t", target_, "Enter"});
}

void TmuxPane::Press(const std::string& keys) const { Tmux({"send-keys", "-t", target_, keys}); }

std::vector<std::string> TmuxPane::Screen(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-J", "-S", "-", "-t", target_};
  if (escapes) args.push_back("-e");
  std::vector<std::string> lines = Tmux(args);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool TmuxPane::WaitFor(const std::string& text, int count, std::chrono::milliseconds deadline,
                       bool escapes) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (Occurrences(Screen(escapes), text) >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> TmuxPane::Format(const std::string& format) const {
  if (!target_.starts_with('%')) {
    const CommandResult r =
        RunCommand({"tmux", "-S", socket_, "display-message", "-p", "-t", target_, format});
    if (!r.Ok()) return std::nullopt;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A pane by its id: looked up among all the server's panes (display-message would answer
  // for another pane when this one is gone).
  const CommandResult r = RunCommand(
      {"tmux", "-S", socket_, "list-panes", "-a", "-F", "#{pane_id} " + format});
  if (!r.Ok()) return std::nullopt;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(target_ + " ", 0) == 0) return line.substr(target_.size() + 1);
  }
  return std::nullopt;
}

TtySession::TtySession(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, int columns, int rows,
                       const std::vector<std::string>& unset)
    : pane_("", "t") {
  char dir_template[] = "/tmp/parvex-tty-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  // The server's socket lives in the session's own folder, so nothing of it outlasts the folder.
  socket_ = dir_ + "/tmux.socket";
  pane_ = TmuxPane(socket_, "t");
  cleanup_.Add({"rm", "-rf", "--", dir_});
  cleanup_.Add({"tmux", "-S", socket_, "kill-server"});
  const std::string config = dir_ + "/tmux.conf";
  {
    std::ofstream conf(config);
    conf << "set -g remain-on-exit on\nset -g history-limit 5000\nset -g status off\n";
  }
  // -P -F: the new pane's id, as tmux made it, before the program can open windows of its own
  // in the session (in it, $TMUX names this server) and so change what "t" names.
  std::vector<std::string> args = {"tmux", "-S", socket_, "-f", config, "new-session", "-d",
                                   "-P", "-F", "#{pane_id}", "-s", "t", "-x",
                                   std::to_string(columns), "-y", std::to_string(rows), "--",
                                   "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  for (const std::string& name : unset) args.insert(args.end(), {"-u", name});
  for (const auto& [name, value] : env) args.push_back(name + "=" + value);
  // The program's exit status, printed on the screen once it has ended, and the status the pane
  // ends with (the script is fixed text; the program and its arguments reach it as "$0" "$@").
  args.insert(args.end(), {"/bin/sh", "-c",
                           "\"$0\" \"$@\"; s=$?; echo \"[exited with status $s]\"; exit $s"});
  args.insert(args.end(), argv.begin(), argv.end());
  const CommandResult started = RunCommand(args);
  if (!started.Ok()) throw std::runtime_error(started.Describe());
  // From here on the program's pane by its id.
  std::string id = started.out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  if (!id.starts_with('%')) {
    throw std::runtime_error("tmux gave no pane id for the session it started: " + started.out);
  }
  pane_ = TmuxPane(socket_, id);
}

TtySession::~TtySession() { cleanup_.RunNow(); }

void TtySession::Resize(int columns, int rows) {
  RunTmux(socket_, {"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::vector<std::string> TtySession::List(const std::vector<std::string>& args) const {
  return RunTmux(socket_, args);
}

std::optional<int> TtySession::WaitForExit(std::chrono::milliseconds deadline) {
  const std::string mark = "[exited with status ";
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    for (const std::string& line : Screen()) {
      const std::size_t at = line.find(mark);
      if (at != std::string::npos) return std::atoi(line.c_str() + at + mark.size());
    }
    // The pane's own record of how it ended: tmux can drop the last output of a pane whose
    // process has just exited (seen when that process had opened a window in the session).
    if (pane_.Format("#{pane_dead}") == "1") {
      if (const std::optional<std::string> status = pane_.Format("#{pane_dead_status}")) {
        if (!status->empty()) return std::atoi(status->c_str());
      }
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
