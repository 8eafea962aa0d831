// Commands that undo what a test built (servers, mounts, network namespaces, folders), run when
// their owner is done with them and also when the owner is killed: by SIGKILL, by a crash, or by
// ctest at its timeout, which kills the test's whole process tree.
//
// Usage: register the undo of a thing BEFORE building it; whatever exists when the owner dies is
// then removed. Commands must therefore be idempotent and cope with a half-built or absent thing.
//
//   Cleanup cleanup;
//   cleanup.Add({"rm", "-rf", "--", dir});     // argv, run as is (never through a shell)
//   cleanup.AddShell(R"(pg_ctl -D "$1" -m immediate stop)", {data_dir});  // fixed script text;
//                                              // outside values only as "$1", "$2", ...
//   ...                                        // build, test
//   cleanup.RunNow();                          // or let the destructor do it
//
// How: the first Add forks a watchdog process. The owner keeps the only sending end of a socket
// pair (close-on-exec, so programs the owner starts never hold it); each command travels over it
// as it is registered. When the socket reaches end of file (RunNow, the destructor, the owner's
// exit or death) the watchdog runs every command it received, last registered first, each to its end or
// its deadline whatever the others did, and exits. RunNow waits for that.
// The watchdog is not a descendant of the owner (double fork) and leads a session of its own, so
// killing the test's process group or process tree does not reach it; it ignores SIGHUP, SIGINT,
// SIGTERM and SIGQUIT; it keeps no descriptor but its socket and one pipe (its standard streams are
// /dev/null, so it never holds the test's output open and ctest does not wait for it); its working
// directory is /. Set PARVEX_CLEANUP_LOG to a file to have it log every command and its outcome.
//
// Not thread-safe: one thread owns a Cleanup. Separate Cleanups have separate watchdogs and never
// wait for each other. A child that the owner forks without exec inherits the write end and delays
// the cleanup until it exits as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace parvex::testing {

class Cleanup {
 public:
  Cleanup() = default;
  // Runs what is registered (RunNow).
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Registers argv (argv[0] is resolved now, like RunCommand does; throws std::runtime_error if
  // it is not found). The command is killed, with its process group, after timeout.
  void Add(std::vector<std::string> argv, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Registers `/bin/sh -c script cleanup args...`: args reach the script as "$1", "$2", ...
  void AddShell(const std::string& script, const std::vector<std::string>& args = {},
                std::chrono::seconds timeout = std::chrono::seconds(60));

  // Runs every registered command now, last registered first, and returns when all have ended.
  // Afterwards the Cleanup is empty and may be used again (a new watchdog on the next Add).
  void RunNow();

  // The watchdog's process id, or -1 before the first Add (and after RunNow).
  pid_t WatchdogPid() const { return watchdog_; }

 private:
  void StartWatchdog();

  pid_t watchdog_ = -1;
  int commands_ = -1;  // write end: the watchdog's end of file is our end
  int finished_ = -1;  // read end: end of file when the watchdog has run everything
};

}  // namespace parvex::testing
