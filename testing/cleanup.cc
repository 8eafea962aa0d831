#include "testing/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/run_command.h"

namespace parvex::testing {

namespace {

// One registered command on the wire: u32 record length, then u32 timeout in seconds, u32
// argument count, and each argument as u32 length + bytes. A record cut short by the owner's
// death is dropped: its thing was not built yet, since undo commands are registered first.
void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

bool GetU32(const std::string& in, size_t& pos, uint32_t& v) {
  if (in.size() - pos < 4) return false;
  std::memcpy(&v, in.data() + pos, 4);
  pos += 4;
  return true;
}

struct Command {
  std::vector<std::string> argv;
  std::chrono::seconds timeout;
};

std::vector<Command> Parse(const std::string& data) {
  std::vector<Command> commands;
  size_t pos = 0;
  uint32_t length = 0;
  while (GetU32(data, pos, length) && data.size() - pos >= length) {
    std::string record = data.substr(pos, length);
    pos += length;
    size_t at = 0;
    uint32_t timeout = 0, argc = 0;
    if (!GetU32(record, at, timeout) || !GetU32(record, at, argc)) continue;
    Command c{{}, std::chrono::seconds(timeout)};
    for (uint32_t i = 0; i < argc; ++i) {
      uint32_t n = 0;
      if (!GetU32(record, at, n) || record.size() - at < n) break;
      c.argv.push_back(record.substr(at, n));
      at += n;
    }
    if (c.argv.size() == argc && argc > 0) commands.push_back(std::move(c));
  }
  return commands;
}

void Log(int fd, const std::string& line) {
  if (fd < 0) return;
  std::string text = "parvex cleanup[" + std::to_string(getpid()) + "]: " + line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

// The watchdog: owns only the command socket (read side) and the finished pipe (write side).
[[noreturn]] void WatchdogMain(int commands, int finished, const char* log_path) {
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    signal(s, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir("/") != 0) _exit(1);
  // Keep exactly our two descriptors, at 3 and 4; standard streams become /dev/null (or the log),
  // so nothing of the owner (ctest's output pipe above all) stays open through us.
  int c = fcntl(commands, F_DUPFD_CLOEXEC, 10);
  int f = fcntl(finished, F_DUPFD_CLOEXEC, 10);
  if (c < 0 || f < 0 || dup3(c, 3, O_CLOEXEC) < 0 || dup3(f, 4, O_CLOEXEC) < 0) _exit(1);
  close_range(5, ~0U, 0);
  int null_fd = open("/dev/null", O_RDWR);
  int log = log_path != nullptr ? open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  if (null_fd < 0) _exit(1);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  if (null_fd > 4) close(null_fd);

  pid_t self = getpid();
  ssize_t sent = write(4, &self, sizeof self);
  (void)sent;

  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(3, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::vector<Command> commands_read = Parse(data);
  for (auto it = commands_read.rbegin(); it != commands_read.rend(); ++it) {
    try {
      CommandResult r = RunCommand(it->argv, it->timeout);
      Log(log, r.Ok() ? "`" + ShellJoin(r.argv) + "` done" : r.Describe());
    } catch (const std::exception& e) {
      Log(log, e.what());
    }
  }
  _exit(0);
}

}  // namespace

Cleanup::~Cleanup() { RunNow(); }

void Cleanup::StartWatchdog() {
  int sockets[2], pipe_fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    throw std::runtime_error(std::string("Cleanup: socketpair: ") + std::strerror(errno));
  }
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(sockets[0]);
    close(sockets[1]);
    throw std::runtime_error(std::string("Cleanup: pipe: ") + std::strerror(errno));
  }
  const char* log_path = std::getenv("PARVEX_CLEANUP_LOG");
  pid_t middle = fork();
  if (middle < 0) {
    for (int fd : {sockets[0], sockets[1], pipe_fds[0], pipe_fds[1]}) close(fd);
    throw std::runtime_error(std::string("Cleanup: fork: ") + std::strerror(errno));
  }
  if (middle == 0) {
    // Leave the owner's session and process tree: the middle process exits at once, so the
    // watchdog is re-parented to init (or the nearest subreaper) and no kill of the test's
    // group or descendants reaches it.
    setsid();
    if (fork() != 0) _exit(0);
    WatchdogMain(sockets[1], pipe_fds[1], log_path);
  }
  close(sockets[1]);
  close(pipe_fds[1]);
  int st = 0;
  while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  ssize_t n;
  do {
    n = read(pipe_fds[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof pid) {
    close(sockets[0]);
    close(pipe_fds[0]);
    throw std::runtime_error("Cleanup: the watchdog process did not start");
  }
  watchdog_ = pid;
  commands_ = sockets[0];
  finished_ = pipe_fds[0];
}

void Cleanup::Add(std::vector<std::string> argv, std::chrono::seconds timeout) {
  if (argv.empty()) throw std::invalid_argument("Cleanup::Add: empty command");
  std::string path = FindProgram(argv[0]);
  if (path.empty()) throw std::runtime_error("Cleanup::Add: program not found: " + argv[0]);
  argv[0] = path;
  std::string record;
  PutU32(record, static_cast<uint32_t>(timeout.count()));
  PutU32(record, static_cast<uint32_t>(argv.size()));
  for (const auto& a : argv) {
    PutU32(record, static_cast<uint32_t>(a.size()));
    record += a;
  }
  std::string message;
  PutU32(message, static_cast<uint32_t>(record.size()));
  message += record;

  if (watchdog_ < 0) StartWatchdog();
  size_t done = 0;
  while (done < message.size()) {
    ssize_t n = send(commands_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("Cleanup::Add: watchdog gone: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

void Cleanup::AddShell(const std::string& script, const std::vector<std::string>& args,
                       std::chrono::seconds timeout) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "cleanup"};
  argv.insert(argv.end(), args.begin(), args.end());
  Add(std::move(argv), timeout);
}

void Cleanup::RunNow() {
  if (watchdog_ < 0) return;
  close(commands_);
  char buf[64];
  for (;;) {
    ssize_t n = read(finished_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(finished_);
  watchdog_ = -1;
  commands_ = finished_ = -1;
}

}  // namespace parvex::testing
