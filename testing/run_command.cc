/*
 * Runs programs side by side without a shell and gathers their exit status and output. RunCommands
 * forks every command through Start, waits for them in turn with Exited against one shared
 * deadline, and finishes each with Reap, which fills its result. The other run functions wrap it.
 * A child's output goes to memory files, so it can write any amount before the parent reads.
 */
#include "testing/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace parvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One child between Start and Reap. The descriptors are plain numbers with no destructor, so Reap
// must run once for each child that started.
struct Running {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1, err = -1;
  CommandResult result;
};

int MemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

// The child wrote through the same file offset, so it is rewound first. A read error ends the text
// with what was read so far.
std::string ReadAll(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Running Start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("RunCommand: empty command");
  std::string path = FindProgram(argv[0]);
  if (path.empty()) throw std::runtime_error("RunCommand: program not found: " + argv[0]);
  Running r;
  r.result.argv = argv;
  r.out = MemoryFile("command-stdout");
  r.err = MemoryFile("command-stderr");
  // execv wants writable char pointers: cargs points into this copy, which must stay unchanged
  // until the exec.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  pid_t parent = getpid();
  r.pid = fork();
  if (r.pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (r.pid == 0) {
    // A command half done when its caller dies (a killed test) must not go on building: it would
    // race the caller's cleanup. A daemon it starts forks away from this signal and lives on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(126);
    // A group of its own lets one kill(-pid) reach the command's descendants that stay in it.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(r.out, 1) < 0 || dup2(r.err, 2) < 0) _exit(126);
    // The caller may ignore SIGPIPE or block signals; a command must start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    // Marked to close at exec rather than closed now, so other descriptors of the caller don't
    // leak into the command.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(path.c_str(), cargs.data());
    // Reached only if execv failed; the message lands in the captured stderr.
    dprintf(2, "exec %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(127);
  }
  // Also in the parent, so a kill at the deadline finds the group even if the child has not yet
  // run its own setpgid.
  setpgid(r.pid, r.pid);
  r.pidfd = static_cast<int>(syscall(SYS_pidfd_open, r.pid, 0));
  return r;
}

void Reap(Running& r) {
  int st = 0;
  while (waitpid(r.pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as shells do: SIGKILL (9) gives 137.
  r.result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.result.out = ReadAll(r.out);
  r.result.err = ReadAll(r.err);
  close(r.out);
  close(r.err);
  if (r.pidfd >= 0) close(r.pidfd);
  r.pid = -1;
}

// Tells whether the child has ended but leaves it unreaped, so Reap can still collect its status.
// False may also mean an interrupted wait; the caller loops.
bool Exited(Running& r, int timeout_ms) {
  if (r.pidfd >= 0) {
    pollfd p{r.pidfd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    return n > 0;
  }
  // Without pidfds (old kernels), poll the status.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == r.pid) {
    return true;
  }
  // Sleeps at most 5 ms a round, or less near the deadline: 2 ms left sleeps 2000 microseconds.
  usleep(static_cast<useconds_t>(std::min(timeout_ms, 5) * 1000));
  return false;
}

}  // namespace

std::string CommandResult::Describe() const {
  std::string text = "`";
  text += ShellJoin(argv);
  text += "` ";
  text += timed_out ? std::string("did not finish in time") : "exited with " + std::to_string(status);
  std::string detail = err.empty() ? out : err;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::vector<CommandResult> RunCommands(const std::vector<std::vector<std::string>>& commands,
                                       std::chrono::milliseconds timeout) {
  std::vector<Running> running;
  running.reserve(commands.size());
  try {
    for (const auto& argv : commands) running.push_back(Start(argv));
  } catch (...) {
    // One failed start ends the whole batch: those already running are killed and reaped before
    // the exception goes on.
    for (auto& r : running) {
      kill(-r.pid, SIGKILL);
      Reap(r);
    }
    throw;
  }
  // The deadline covers the batch: with 10 s allowed and 8 s spent on the first command, the
  // second has 2 s left.
  auto deadline = Clock::now() + timeout;
  for (auto& r : running) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Clamped at 0, since a negative poll timeout would wait forever. A command that ended in
      // time is still seen as finished when its turn comes late.
      if (Exited(r, static_cast<int>(std::max<int64_t>(left.count(), 0)))) break;
      if (Clock::now() >= deadline) {
        r.result.timed_out = true;
        kill(-r.pid, SIGKILL);
        kill(r.pid, SIGKILL);
        break;
      }
    }
    Reap(r);
  }
  std::vector<CommandResult> results;
  for (auto& r : running) results.push_back(std::move(r.result));
  return results;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return std::move(RunCommands({argv}, timeout).front());
}

std::string CheckCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult r = RunCommand(argv, timeout);
  if (!r.Ok()) throw std::runtime_error(r.Describe());
  return r.out;
}

void CheckCommands(const std::vector<std::vector<std::string>>& commands,
                   std::chrono::milliseconds timeout) {
  // All commands have ended before the first failure, in the order given, is thrown.
  for (const auto& r : RunCommands(commands, timeout)) {
    if (!r.Ok()) throw std::runtime_error(r.Describe());
  }
}

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = std::getenv("PATH");
  std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  // The sbin folders come last, so PATH wins where both hold the program. Empty and relative
  // entries are skipped below.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    begin = end + 1;
  }
  return "";
}

std::string AbsentXDisplay() {
  namespace fs = std::filesystem;
  for (int n = 97; n < 400; ++n) {
    const std::string number = std::to_string(n);
    // A number is free only if neither its socket nor its lock file exists.
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) {
      return ":" + number;
    }
  }
  throw std::runtime_error("every X display from :97 to :399 seems to be in use");
}

std::string ShellJoin(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) {
    if (!line.empty()) line += ' ';
    // An empty word is quoted too, or it would vanish from the line.
    bool plain = !word.empty();
    for (char c : word) {
      bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("@%+=:,./-_", c) != nullptr;
      plain = plain && safe;
    }
    if (plain) {
      line += word;
      continue;
    }
    line += '\'';
    // A single quote can't stand inside single quotes, so it closes them, adds an escaped one and
    // reopens: it's becomes 'it'\''s'.
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace parvex::testing
