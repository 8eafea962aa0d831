// Runs a real program in a pseudo-terminal of a fixed size, as a person would at a terminal, and
// reads the screen back as that person sees it: a private tmux server (its own socket, no user
// configuration), one pane, kept after the program ends so that its last screen and exit status
// can still be read. The server is removed by the destructor and, through the cleanup guard, also
// when the test is killed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/cleanup.h"

namespace parvex::testing {

// One pane of a tmux server, named by the server's socket and the pane's target ("t",
// "parvex:1.0"): typed at and read back as a person would. Plain data; the server is its
// owner's.
class TmuxPane {
 public:
  TmuxPane(std::string socket, std::string target)
      : socket_(std::move(socket)), target_(std::move(target)) {}

  // Types text literally, then Enter.
  void TypeLine(const std::string& text) const;
  // Presses keys by tmux's names ("Enter", "C-d", "Up").
  void Press(const std::string& keys) const;
  // The screen and its scrolled-off history, one string per line, trailing blanks removed; with
  // escapes, with the escape sequences of its colours and attributes.
  std::vector<std::string> Screen(bool escapes = false) const;
  // Waits until the screen (with its history) holds text at least `count` times; false at the
  // deadline.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(20),
               bool escapes = false) const;
  // A format of the pane as tmux writes it ("#{pane_dead_status}"); nothing when the server has
  // no such pane (or there is no server) any more.
  std::optional<std::string> Format(const std::string& format) const;

  const std::string& Socket() const { return socket_; }

 private:
  std::vector<std::string> Tmux(std::vector<std::string> args) const;
  std::string socket_;
  std::string target_;
};

class TtySession {
 public:
  // Starts argv with env added to the environment (and DISPLAY, WAYLAND_DISPLAY and each of
  // unset removed) in a terminal of columns x rows.
  TtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int columns = 100, int rows = 50, const std::vector<std::string>& unset = {});
  ~TtySession();
  TtySession(const TtySession&) = delete;
  TtySession& operator=(const TtySession&) = delete;

  // Types text literally, then Enter.
  void TypeLine(const std::string& text) { pane_.TypeLine(text); }
  // Presses keys by tmux's names ("Enter", "C-d", "Up").
  void Press(const std::string& keys) { pane_.Press(keys); }

  // Gives the terminal a new size, as a person resizing its window would.
  void Resize(int columns, int rows);

  // The screen and its scrolled-off history, one string per line, trailing blanks removed; with
  // escapes, with the escape sequences of its colours and attributes.
  std::vector<std::string> Screen(bool escapes = false) const { return pane_.Screen(escapes); }
  // Waits until the screen (with its history) holds text at least `count` times; false at the
  // deadline.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(20),
               bool escapes = false) const {
    return pane_.WaitFor(text, count, deadline, escapes);
  }
  // The program's exit status once it has ended; nothing at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Another pane of this session's server (the program may make windows and panes of its own:
  // in it, $TMUX names this server), by its target ("t:parvex.1").
  TmuxPane Pane(const std::string& target) const { return TmuxPane(socket_, target); }
  // The server's windows or panes as tmux lists them ("list-windows", "-a", "-F", ...).
  std::vector<std::string> List(const std::vector<std::string>& args) const;

 private:
  std::string socket_;
  std::string dir_;
  Cleanup cleanup_;
  TmuxPane pane_;
};

// How often text occurs in the lines.
int Occurrences(const std::vector<std::string>& lines, const std::string& text);
// The lines as one text, each ended by a line feed: a screen for a failure message.
std::string Joined(const std::vector<std::string>& lines);

}  // namespace parvex::testing
