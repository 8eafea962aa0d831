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

const char* BackendName(Backend b) { return b == Backend::kFolder ? "Folder" : "Server"; }

Place::Place(Backend backend) : backend_(backend) {
  if (backend_ == Backend::kFolder) return;
  try {
    server_ = ::parvex::testing::SharedPgServer(&why_not_);
  } catch (const std::exception& e) {
    why_not_ = std::string("the test server did not start: ") + e.what();
    ADD_FAILURE() << why_not_;
  }
  if (server_ == nullptr) return;
  setenv("PARVEX_DRIVE_S", server_->Uri().c_str(), 1);
  // Names of this test's own: cases that run in one process never share a database.
  static int places = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "case";
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ' ') c = '_';
  }
  prefix_ = "S:\\" + name + "-" + std::to_string(++places);
}

std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); }

void OnEachBackend::SetUp() { PARVEX_SKIP_UNLESS_READY(place_); }

bool Place::Ready(std::string* why_not) const {
  if (backend_ == Backend::kFolder || server_ != nullptr) return true;
  if (why_not != nullptr) *why_not = why_not_;
  return false;
}

std::string Place::Path(const std::string& name) const {
  return backend_ == Backend::kFolder ? dir_.File(name) : prefix_ + "\\" + name;
}

std::string Place::SchemaOf(const std::string& path) const {
  // The catalogue keys a database by its folded path below the drive.
  std::string key;
  for (char c : path.substr(3)) key += c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string literal = "'";
  for (char c : key) literal += c == '\'' ? std::string("''") : std::string(1, c);
  literal += "'";
  const std::string id = server_->Sql("SELECT id FROM parvex.databases WHERE path = " + literal);
  return "parvex_" + id;
}

std::string Fingerprint(const Place& place, const std::string& path) {
  if (place.backend() == Backend::kFolder) return ReadFileBytes(path);
  // Read behind the engine's back, so that no other user's hold keeps it out.
  const std::string schema = place.SchemaOf(path);
  const ::parvex::testing::CommandResult r = place.server()->TrySql(
      "SELECT id, name, last_seq, last_page, last_page_fill FROM " + schema + ".tables;"
      "SELECT seq, page, counter, writer, quote_nullable(f0) FROM " + schema + ".t1 ORDER BY seq");
  return r.out + r.err;  // a table that is gone shows as the server's words for it
}

namespace {

::parvex::testing::ChildProcess::Options PeerOptions(Peer::As as) {
  ::parvex::testing::ChildProcess::Options o;
  if (as == Peer::As::kNobody) {
    o.argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  o.argv.push_back(PARVEX_ENGINE_PEER);
  return o;
}

}  // namespace

Peer::Peer(As as) : process_(PeerOptions(as)) {}

std::string Peer::Send(const std::string& command) {
  process_.WriteLine(command);
  const std::optional<std::string> reply = process_.ReadLine(std::chrono::seconds(20));
  if (!reply) {
    ADD_FAILURE() << "no reply from peer to: " << command << "\n" << process_.Stderr();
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
  return std::atoi(reply.c_str() + 4);
}

void Peer::Kill() {
  process_.Kill(SIGKILL);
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
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace parvex::engine::testing
