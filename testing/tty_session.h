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
#include <vector>

#include "testing/cleanup.h"

namespace parvex::testing {

class TtySession {
 public:
  // Starts argv with env added to the environment (and DISPLAY, WAYLAND_DISPLAY removed) in a
  // terminal of columns x rows.
  TtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int columns = 100, int rows = 50);
  ~TtySession();
  TtySession(const TtySession&) = delete;
  TtySession& operator=(const TtySession&) = delete;

  // Types text literally, then Enter.
  void TypeLine(const std::string& text);
  // Presses keys by tmux's names ("Enter", "C-d", "Up").
  void Press(const std::string& keys);

  // Gives the terminal a new size, as a person resizing its window would.
  void Resize(int columns, int rows);

  // The screen and its scrolled-off history, one string per line, trailing blanks removed; with
  // escapes, with the escape sequences of its colours and attributes.
  std::vector<std::string> Screen(bool escapes = false) const;
  // Waits until the screen (with its history) holds text at least `count` times; false at the
  // deadline.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(20),
               bool escapes = false) const;
  // The program's exit status once it has ended; nothing at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  std::vector<std::string> Tmux(std::vector<std::string> args) const;
  std::string socket_;
  std::string dir_;
  Cleanup cleanup_;
};

// How often text occurs in the lines.
int Occurrences(const std::vector<std::string>& lines, const std::string& text);
// The lines as one text, each ended by a line feed: a screen for a failure message.
std::string Joined(const std::vector<std::string>& lines);

}  // namespace parvex::testing
