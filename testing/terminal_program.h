// Drives a real program through the terminal front end's line protocol.
//
// Synchronisation: the front end answers an unknown command with one `error` line, so after each
// interaction the driver sends "ping" and reads until that answer. A message box consumes the
// next line as its OK, so each `message` line seen is answered by a fresh "ping".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace parvex::testing {

// The text as the protocol writes it between double quotes (the front end's own routine).
std::string Quoted(const std::string& text);

// The value of the field NAME=... of a protocol line ("text" of a message line, "title", a
// control's name in a window line): a quoted value read back to the text it stands for, a bare
// one (style=16, Option1=on) as it stands. Nothing when the line has no such field or breaks the
// protocol's syntax.
std::optional<std::string> FieldValue(const std::string& line, const std::string& name);

class TerminalProgram {
 public:
  // Starts exe under the terminal front end with drive C: mapped to drive_c. launcher, when
  // given, runs before exe (e.g. setpriv, to run it as another user).
  TerminalProgram(const std::string& exe, const std::string& drive_c,
                  const std::string& working_dir = "",
                  const std::vector<std::string>& launcher = {});

  // Reads what the program prints at start. With first_reply, answers the input box that opens
  // first (nullopt inside: Cancel); either way returns every line up to idle.
  std::vector<std::string> Start(const std::optional<std::optional<std::string>>& first_reply);

  // Sends a window command and returns every line printed up to idle. input_reply answers the
  // input box the command opens (the record-number box of "click cmdEdit" in the ready state).
  std::vector<std::string> Do(const std::string& command,
                              const std::optional<std::string>& input_reply = std::nullopt);

  std::optional<int> Close();
  ChildProcess& Process() { return child_; }

 protected:
  std::vector<std::string> UntilIdle();
  ChildProcess child_;
};

// Lines of a kind ("message ", "window ", "input ").
std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& prefix);
// The first or last line of a kind, or "(none)" when the program printed none (it may have died),
// so a failed expectation shows what came instead of reading past an empty list.
std::string First(const std::vector<std::string>& lines, const std::string& prefix);
std::string Last(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace parvex::testing
