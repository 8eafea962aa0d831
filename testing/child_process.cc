/*
 * Runs a child process with its standard streams on pipes, and adds helpers for process trees,
 * temporary directories and whole files. The constructor forks and execs; WriteLine feeds the
 * child, while ReadLine and ReadUntil take its output through out_buffer_, which keeps text that
 * has arrived but is not yet returned. Wait reaps the child and stores the result in status_,
 * which Kill and the destructor check before they signal the pid. A closed input or output is
 * marked by descriptor -1.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace parvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at zero because poll treats a negative timeout as waiting without limit; past the
// deadline, poll still takes one look.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
  int in[2], out[2], err[2];
  // Exec closes these descriptors in the child, but not the dup2 copies on 0 to 2. Otherwise the
  // child would hold the write end of its own input and miss its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that options.env sets is left out, so the child sees only the new
    // value.
    bool drop = options.env.count(name) != 0;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // These pointers refer into env_strings and args, so neither may change before execve.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    // There is no PATH search, and a relative argv[0] is resolved after the chdir. execve returns
    // only on failure, which Wait then reports as 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While this process kept out[1] open, reading out_ would not reach end of file after the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(err_, F_SETFL, O_NONBLOCK);
  // Applies to the whole process: writing to a child that has gone now fails with EPIPE instead of
  // ending this process.
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void ChildProcess::WriteLine(const std::string& line) {
  if (in_ < 0) return;
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the child has gone; the caller sees it in what it reads
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, even with a zero timeout or after the output has closed.
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      // An unterminated last line is returned once; the next call finds nothing and returns
      // nullopt.
      if (!out_buffer_.empty()) {
        std::string rest;
        rest.swap(out_buffer_);
        return rest;
      }
      return std::nullopt;
    }
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> ChildProcess::ReadUntil(const std::string& prefix,
                                                   std::chrono::milliseconds timeout,
                                                   std::vector<std::string>* skipped) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // All lines share one deadline, so steady output does not extend the wait.
    auto line = ReadLine(std::chrono::milliseconds(RemainingMs(deadline)));
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
    if (skipped) skipped->push_back(*line);
  }
}

std::string ChildProcess::Stderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    err_buffer_.append(buf, static_cast<size_t>(n));
  }
  return err_buffer_;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

void ChildProcess::Kill(int signal) {
  if (!status_ && pid_ > 0) kill(pid_, signal);
}

void KillProcessTree(pid_t pid, int signal) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the second field after the command name, which may hold blanks and ')'.
    std::string stat = ReadFileBytes(entry.path().string() + "/stat");
    // For "42 (a) b) S 7" the last ')' leaves " S 7", so 42 is filed under parent 7. A process
    // that has vanished reads as empty and is skipped.
    auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree = {pid};
  // The list grows as it is walked, hence the index. It is complete before the first signal, since
  // children of a killed parent get a new parent.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  for (pid_t p : tree) kill(p, signal);
}

std::string SelfDirectory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parvex-test-XXXXXX").string();
  // mkdtemp writes the chosen name into tmpl and creates the directory for its owner alone; the
  // permissions call below lets others read and enter it.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace parvex::testing
