// A real child process driven through its standard input and output, for tests that need
// separate processes (locks and holds are per process, so same-process tests prove nothing).
//
// Lines are read with a deadline, never with a fixed sleep; the child is killed and reaped when
// the object goes. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parvex::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) this environment
    std::vector<std::string> unset_env;
    std::string working_dir;  // empty: inherit
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  void WriteLine(const std::string& line);
  void CloseInput();
  // The next line of standard output (without "\n"), or nullopt at end of output or deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until one starts with prefix; returns it (nullopt on end or deadline). Lines
  // skipped on the way are appended to *skipped when given.
  std::optional<std::string> ReadUntil(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                       std::vector<std::string>* skipped = nullptr);
  // Everything the child wrote to standard error so far (drained without blocking).
  std::string Stderr();

  // Exit status (0..255), or 128+signal; nullopt if it has not ended by the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int signal = 9);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_, err_buffer_;
  std::optional<int> status_;
};

// Sends signal to pid and to every descendant of it (found through the parent links in /proc),
// the way ctest kills a test's process tree at its timeout.
void KillProcessTree(pid_t pid, int signal = 9);

// The directory of the running test executable.
std::string SelfDirectory();

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Byte-for-byte file content ("" if unreadable), for "left untouched" checks.
std::string ReadFileBytes(const std::string& path);
// Replaces the file's content with bytes (a damaged database, say).
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace parvex::testing
