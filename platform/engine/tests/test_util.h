// Fixtures for the engine's tests: a fresh temporary folder, a fresh place for databases on
// either backend, a second process (engine_peer) driven over pipes, file fingerprints and
// waiting with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/backend/kind.h"
#include "testing/child_process.h"
#include "testing/run_command.h"
#include "testing/storage.h"

namespace parvex::engine::testing {

// A fresh folder, readable by every user (mode 0755), removed at the end.
class TempDir : public ::parvex::testing::TempDir {
 public:
  const std::string& path() const { return Path(); }
  std::string File(const std::string& name) const { return Path() + "/" + name; }
};

// The kinds of storage a case that holds for every backend runs on: one row of one table, run
// once on each kind of the engine's table (backend/kind.h), its test names beginning with the
// kind's name ("Folder_", "Server_").
using Backend = const backend::Kind*;
const std::vector<Backend>& Backends();
std::string BackendName(Backend b);  // "Folder"

// Where one test's databases live, as the kind's tests' support makes them (testing/storage.h):
// a fresh folder, or names of this test's own on the test binary's shared PostgreSQL server,
// reached through drive S:, which is mapped to the server in this process's environment (and so
// in every peer it starts).
class Place {
 public:
  explicit Place(Backend backend);
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // false with the reason when this backend cannot run here (no server can be started).
  bool Ready(std::string* why_not) const;
  // A database name on this place: dir/name, or S:\<this test>\name.
  std::string Path(const std::string& name = "lindmar.mdb") const;
  Backend backend() const { return backend_; }
  // A fresh folder of the test's own, on every kind (a folder's databases are in it).
  const std::string& dir() const { return dir_.path(); }
  // The kind's own place (server/testing/storage.h: its server); only when Ready.
  const ::parvex::testing::TestPlace& storage() const { return *storage_; }

 private:
  Backend backend_;
  TempDir dir_;
  std::string why_not_;
  std::unique_ptr<::parvex::testing::TestPlace> storage_;
};

// Names each backend's instance of a test ("Folder", "Server").
std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info);

// A test run once on each backend (instantiated by PARVEX_ON_EACH_BACKEND), with a fresh place
// for its databases; skipped where the backend cannot run here.
class OnEachBackend : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  Place place_{GetParam()};
};
#define PARVEX_ON_EACH_BACKEND(suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                            \
                           ::testing::ValuesIn(::parvex::engine::testing::Backends()), \
                           ::parvex::engine::testing::BackendParamName)

// What a database holds, to compare before and after: a folder's file byte for byte, a server
// database's records (seq, page, counter, writer, value) as the server has them.
std::string Fingerprint(const Place& place, const std::string& path);

// Skips the test (from its body or SetUp) when the place's backend cannot run here.
#define PARVEX_SKIP_UNLESS_READY(place)                \
  do {                                                 \
    std::string why_not_ready;                         \
    if (!(place).Ready(&why_not_ready)) GTEST_SKIP() << why_not_ready; \
  } while (0)

// Whole contents of a file ("" if missing), to compare before and after.
using ::parvex::testing::ReadFileBytes;
using ::parvex::testing::WriteFileBytes;

// The second user: engine_peer in its own process (a ChildProcess), optionally run as user
// nobody, answering one line per command.
class Peer {
 public:
  enum class As { kThisUser, kNobody };
  explicit Peer(As as = As::kThisUser);
  // Run through launcher (a lab host's: Lab::Launcher), as this user.
  explicit Peer(const std::vector<std::string>& launcher);
  // Run as the given user and group, with the given other groups (the process's own: the
  // system's group database need not know of them), none of which need exist.
  Peer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});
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
