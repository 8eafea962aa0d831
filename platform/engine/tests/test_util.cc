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

Peer::Peer(As as) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv;
  if (as == As::kNobody) {
    argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  argv.push_back(PARVEX_ENGINE_PEER);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_ = in_pipe[1];
  from_ = out_pipe[0];
}

Peer::~Peer() {
  if (pid_ > 0) {
    close(to_);  // end of input: the peer exits and the kernel frees its locks
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (from_ >= 0) close(from_);
}

std::string Peer::Send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "peer did not take command: " << command;
    return "err -1 no peer";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no reply from peer to: " << command;
      return "err -1 timeout";
    }
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "peer ended before answering: " << command;
      return "err -1 peer ended";
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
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
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  close(to_);
}

int ErrorOf(const std::function<void()>& f, std::string* description) {
  try {
    f();
  } catch (const parvex::Error& e) {
    if (description != nullptr) *description = e.Description();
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

RunResult Run(const std::vector<std::string>& argv) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> args;
    for (auto a : argv) args.push_back(strdup(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace parvex::engine::testing
