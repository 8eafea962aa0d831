// Short commands run to completion with their output captured, for fixtures that build test
// environments out of system tools (ip, mount, gluster, ...).
//
// A command's standard input is /dev/null and its standard output and error go to anonymous
// memory files, not pipes: a daemon that the command starts and that keeps those descriptors
// open cannot stall the caller. No descriptor of the caller leaks into the command (all are
// close-on-exec in the child), signal dispositions and mask are reset, and each command runs in a
// process group of its own, killed whole at its deadline, and dies with its caller (a parent-death
// signal: a killed test leaves no half-done command racing its cleanup; a daemon that the command
// starts forks away from that signal and lives on). Arguments go to execv as they are:
// nothing is ever read by a shell. Each call owns the processes it starts; calls from separate
// threads do not interfere (the caller must not set SIGCHLD to SIG_IGN).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace parvex::testing {

struct CommandResult {
  std::vector<std::string> argv;
  int status = -1;         // exit status 0..255, or 128+signal
  bool timed_out = false;  // killed at its deadline
  std::string out, err;

  bool Ok() const { return status == 0 && !timed_out; }
  // "`ip link add ...` exited with 2: <standard error>", for error messages.
  std::string Describe() const;
};

// argv[0] is looked up on PATH and then in /usr/sbin and /sbin (root's tools live there, and a
// test's PATH often lacks them). Throws std::runtime_error when the program is not found or no
// process can be made; a command that fails (even to exec: status 127) is a result.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Several commands at once, each with the same deadline; the results in the same order.
std::vector<CommandResult> RunCommands(const std::vector<std::vector<std::string>>& commands,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the command and returns its standard output; throws std::runtime_error carrying
// Describe() unless it exited with 0.
std::string CheckCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the commands at once and returns when all have ended; throws std::runtime_error carrying
// the first failure's Describe() unless every one exited with 0.
void CheckCommands(const std::vector<std::vector<std::string>>& commands,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The absolute path of the program as RunCommand finds it, or "" when there is none.
std::string FindProgram(const std::string& name);

// An X display name (":N") with no server behind it: no socket and no lock file for it.
std::string AbsentXDisplay();

// The command line as a shell would read it back (each word quoted when needed), for messages.
std::string ShellJoin(const std::vector<std::string>& argv);

}  // namespace parvex::testing
