/*
 * Gives tests their storage, their second process and their helpers for errors and waiting. A
 * Place asks the backend's test support for storage once, in its constructor, and keeps either the
 * storage or the reason there is none; Ready must be asked before Path or Fingerprint, which use
 * the storage unchecked. A Peer's commands all pass through Send, one line out and one line back,
 * and Ok and ErrorOf interpret that reply.
 */
#include "platform/engine/tests/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace parvex::engine::testing {

const std::vector<Backend>& Backends() { return backend::Kinds(); }

std::string BackendName(Backend b) {
  std::string name(b->Name());
  // The cast to unsigned char keeps the argument within the range toupper accepts.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

Place::Place(Backend backend) : backend_(backend) {
  // Names of this test's own: cases that run in one process never share a database.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // For a parameterised test this includes slashes, as in
  // "Commands/ToolTest.Runs/Folder_CheckClean".
  const std::string name =
      test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "case";
  try {
    storage_ = ::parvex::testing::TestsOf(*backend_).Place(dir_.path(), name, &why_not_);
  } catch (const std::exception& e) {
    why_not_ = "the " + std::string(backend_->Name()) + " storage for tests did not start: " + e.what();
    // An exception fails the test, whereas a null result with a reason merely lets it be skipped.
    // Either way storage_ stays null and Ready returns false.
    ADD_FAILURE() << why_not_;
  }
}

std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); }

void OnEachBackend::SetUp() { PARVEX_SKIP_UNLESS_READY(place_); }

bool Place::Ready(std::string* why_not) const {
  if (storage_ != nullptr) return true;
  if (why_not != nullptr) *why_not = why_not_;
  return false;
}

std::string Place::Path(const std::string& name) const { return storage_->Path(name); }

std::string Fingerprint(const Place& place, const std::string& path) {
  return place.storage().Fingerprint(path);
}

namespace {

::parvex::testing::ChildProcess::Options PeerOptions(Peer::As as) {
  ::parvex::testing::ChildProcess::Options o;
  if (as == Peer::As::kNobody) {
    // setpriv replaces itself with the peer, so the process id and any signal are the peer's own.
    o.argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  o.argv.push_back(PARVEX_ENGINE_PEER);
  return o;
}

}  // namespace

Peer::Peer(As as) : process_(PeerOptions(as)) {}

Peer::Peer(const std::vector<std::string>& launcher)
    : process_([&] {
        ::parvex::testing::ChildProcess::Options o;
        o.argv = launcher;
        o.argv.push_back(PARVEX_ENGINE_PEER);
        return o;
      }()) {}

::parvex::testing::ChildProcess::Options PeerOptions(uid_t uid, gid_t gid,
                                                    const std::vector<gid_t>& groups) {
  ::parvex::testing::ChildProcess::Options o;
  o.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid)};
  std::string list;
  for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
  // The test process's own extra groups are dropped in both branches; groups 5 and 7 give
  // "--groups=5,7".
  o.argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + list);
  o.argv.push_back(PARVEX_ENGINE_PEER);
  return o;
}

Peer::Peer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
    : process_(PeerOptions(uid, gid, groups)) {}

std::string Peer::Send(const std::string& command) {
  process_.WriteLine(command);
  const std::optional<std::string> reply = process_.ReadLine(std::chrono::seconds(20));
  if (!reply) {
    ADD_FAILURE() << "no reply from peer to: " << command << "\n" << process_.Stderr();
    // Shaped like a peer's error, so ErrorOf reads it as -1 and not as success.
    return "err -1 no reply";
  }
  return *reply;
}

void Peer::Ok(const std::string& command) {
  const std::string reply = Send(command);
  EXPECT_EQ(reply.substr(0, 2), "ok") << command << " -> " << reply;
}

int Peer::ErrorOf(const std::string& command) {
  const std::string reply = Send(command);
  if (reply.rfind("ok", 0) == 0) return 0;
  // Skips the four characters of "err "; atoi stops at the next space, so "err 6001 text" gives
  // 6001.
  return std::atoi(reply.c_str() + 4);
}

void Peer::Kill() {
  process_.Kill(SIGKILL);
  // Once the wait returns, the kernel has closed the peer's files and dropped its record locks.
  process_.Wait();
}

int ErrorOf(const std::function<void()>& f, std::string* text) {
  try {
    f();
  } catch (const parvex::Error& e) {
    if (text != nullptr) *text = e.Description();
    return e.Number();
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so the condition gets at least one try, and one more after a sleep
    // that overran the deadline.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace parvex::engine::testing
