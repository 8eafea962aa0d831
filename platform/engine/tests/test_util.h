// Fixtures for the engine's tests: a fresh temporary folder, a second process (engine_peer)
// driven over pipes, file fingerprints and waiting with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "testing/child_process.h"
#include "testing/run_command.h"

namespace parvex::engine::testing {

// A fresh folder, readable by every user (mode 0755), removed at the end.
class TempDir : public ::parvex::testing::TempDir {
 public:
  const std::string& path() const { return Path(); }
  std::string File(const std::string& name) const { return Path() + "/" + name; }
};

// Whole contents of a file ("" if missing), to compare before and after.
using ::parvex::testing::ReadFileBytes;
using ::parvex::testing::WriteFileBytes;

// The second user: engine_peer in its own process (a ChildProcess), optionally run as user
// nobody, answering one line per command.
class Peer {
 public:
  enum class As { kThisUser, kNobody };
  explicit Peer(As as = As::kThisUser);
  // Sends one command and returns the reply line ("ok ..." or "err N ..."); fails the test
  // if no reply comes within the deadline.
  std::string Send(const std::string& command);
  // Sends the command and expects "ok".
  void Ok(const std::string& command);
  // The error number of the reply (0 for "ok").
  int ErrorOf(const std::string& command);
  void Kill();  // SIGKILL, then reap
  pid_t pid() const { return process_.Pid(); }

 private:
  ::parvex::testing::ChildProcess process_;
};

// The engine error number f throws (0 when it returns); its description into *text when given.
int ErrorOf(const std::function<void()>& f, std::string* text = nullptr);

// Polls condition until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// Runs a program to its end (killed at a deadline), with its output captured.
using ::parvex::testing::RunCommand;

bool RunningAsRoot();

inline admin::CreateOptions WithRecords(int32_t n) {
  admin::CreateOptions o;
  o.records = n;
  return o;
}

}  // namespace parvex::engine::testing
