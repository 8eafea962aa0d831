#include "platform/engine/file/os.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace parvex::engine::file::os {
namespace {

// open(2) and fcntl(2) are variadic; the table holds fixed signatures.
int DefaultOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int DefaultLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int DefaultStat(const char* path, struct stat* st) { return ::stat(path, st); }
int DefaultLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int DefaultFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int DefaultRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

constexpr Calls kDefaults = {
    DefaultOpen, ::close,  DefaultFstat, DefaultStat, DefaultLstat, DefaultLock, ::pread,
    ::pwrite,    ::fsync,  ::ftruncate,  ::fchmod,    ::fchown,     ::link,      ::rename,
    DefaultRenameNoReplace, ::unlink,    ::faccessat, ::realpath, ::getcwd,   ::opendir,    ::readdir,   ::closedir,
    ::timer_create, ::timer_settime, ::timer_delete,
};

Calls g_table = kDefaults;

template <typename F>
auto Retry(F call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

}  // namespace

Calls& Table() { return g_table; }
const Calls& Defaults() { return kDefaults; }

int Open(const std::string& path, int flags, mode_t mode) {
  return Retry([&] { return g_table.open(path.c_str(), flags, mode); });
}

// close(2) is not retried on EINTR: on Linux the descriptor is gone whatever it returns.
int Close(int fd) { return g_table.close(fd); }

int Fstat(int fd, struct stat* st) { return Retry([&] { return g_table.fstat(fd, st); }); }
int Stat(const std::string& path, struct stat* st) {
  return Retry([&] { return g_table.stat(path.c_str(), st); });
}
int Lstat(const std::string& path, struct stat* st) {
  return Retry([&] { return g_table.lstat(path.c_str(), st); });
}
int LockCall(int fd, int cmd, struct flock* lock) {
  return Retry([&] { return g_table.fcntl_lock(fd, cmd, lock); });
}

// ---------------------------------------------------------------------------------------------
// A bounded wait for a lock.
//
// F_OFD_SETLKW puts the caller in the kernel's queue of waiters for the lock (over FUSE, in the
// file server's): when the holder lets go, the first waiter is woken and takes it. Polling
// F_OFD_SETLK with sleeps instead hands the lock to whoever happens to try at the right moment,
// and as waiters grow in number most of them starve. But F_OFD_SETLKW has no timeout, and the
// engine never waits longer than it says.
//
// The trap: only a signal ends a blocking fcntl before the lock comes, and only if its handler
// was installed without SA_RESTART (with it, the kernel restarts the call and the wait goes
// on). A process-wide alarm (alarm(2), setitimer) goes to whichever thread the kernel picks,
// and so into other threads' waits. And a signal that comes just before the call blocks is
// lost: the handler runs, then fcntl blocks for ever.
//
// The workaround: each thread that waits has a POSIX timer of its own (timer_create with
// SIGEV_THREAD_ID: its signal goes to that thread alone), armed for the deadline and every
// millisecond after it, so that a signal that came too early is followed by another. The
// signal (LockWaitSignal, a real-time one) has a handler that does nothing, installed without
// SA_RESTART and only where its disposition was the default, and looked at again before each
// wait: a program that uses the signal itself keeps it, and its waits go without the queue
// (ENOTSUP). The signal is unblocked in the thread for the wait, and the timer disarmed
// before the mask is put back, so that no signal of ours stays pending to interrupt the
// program's own calls later. Any other EINTR before the deadline (a signal of the program's)
// just waits again. A forked child has no timers: a thread's timer is made again when the
// process id has changed. std::chrono::steady_clock is CLOCK_MONOTONIC, the timer's clock.
// ---------------------------------------------------------------------------------------------
namespace {

void OnLockWaitSignal(int /*signal*/) {}

bool HandlerIsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & (SA_SIGINFO | SA_RESTART)) == 0 && sa.sa_handler == OnLockWaitSignal;
}

// Installs the handler once per process; false when the program has the signal for itself.
bool SignalIsOurs() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (sigaction(LockWaitSignal(), nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa{};
    sa.sa_handler = OnLockWaitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the signal must end the wait
    (void)sigaction(LockWaitSignal(), &sa, nullptr);
  });
  struct sigaction now{};
  return sigaction(LockWaitSignal(), nullptr, &now) == 0 && HandlerIsOurs(now);
}

class ThreadTimer {
 public:
  ThreadTimer() = default;
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;
  ~ThreadTimer() {
    if (Mine()) g_table.timer_delete(id_);
  }
  // Made for this thread of this process; false when it cannot be.
  bool Ready() {
    if (Mine()) return true;
    struct sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = LockWaitSignal();
    ev._sigev_un._tid = gettid();  // sigev_notify_thread_id, which glibc 2.36 does not name
    made_ = g_table.timer_create(CLOCK_MONOTONIC, &ev, &id_) == 0;
    pid_ = getpid();
    return made_;
  }
  timer_t id() const { return id_; }

 private:
  bool Mine() const { return made_ && pid_ == getpid(); }
  timer_t id_{};
  pid_t pid_ = 0;
  bool made_ = false;
};

thread_local ThreadTimer t_timer;

timespec ToTimespec(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

int LockWaitSignal() { return SIGRTMAX - 3; }

int LockWait(int fd, struct flock* lock, std::chrono::steady_clock::time_point deadline) {
  // Free: one call, and no timer.
  if (LockCall(fd, F_OFD_SETLK, lock) == 0) return 0;
  if (errno != EAGAIN && errno != EACCES) return -1;
  if (std::chrono::steady_clock::now() >= deadline) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (!SignalIsOurs() || !t_timer.Ready()) {
    errno = ENOTSUP;
    return -1;
  }
  sigset_t ours, old;
  sigemptyset(&ours);
  sigaddset(&ours, LockWaitSignal());
  pthread_sigmask(SIG_UNBLOCK, &ours, &old);
  struct itimerspec when{};
  when.it_value = ToTimespec(deadline);
  when.it_interval = timespec{0, 1'000'000};
  int result = -1, err = ENOTSUP;
  if (g_table.timer_settime(t_timer.id(), TIMER_ABSTIME, &when, nullptr) == 0) {
    for (;;) {
      if (g_table.fcntl_lock(fd, F_OFD_SETLKW, lock) == 0) {
        result = 0;
        break;
      }
      err = errno;
      if (err != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        err = ETIMEDOUT;
        break;
      }
    }
    const struct itimerspec off{};
    g_table.timer_settime(t_timer.id(), 0, &off, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (result != 0) errno = err;
  return result;
}

ssize_t PreadFull(int fd, void* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = Retry([&] {
      return g_table.pread(fd, static_cast<char*>(buf) + done, size - done,
                           offset + static_cast<off_t>(done));
    });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int PwriteAll(int fd, const void* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = Retry([&] {
      return g_table.pwrite(fd, static_cast<const char*>(buf) + done, size - done,
                            offset + static_cast<off_t>(done));
    });
    if (n < 0) return -1;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int Fsync(int fd) { return Retry([&] { return g_table.fsync(fd); }); }
int Ftruncate(int fd, off_t size) { return Retry([&] { return g_table.ftruncate(fd, size); }); }
int Fchmod(int fd, mode_t mode) { return Retry([&] { return g_table.fchmod(fd, mode); }); }
int Fchown(int fd, uid_t owner, gid_t group) {
  return Retry([&] { return g_table.fchown(fd, owner, group); });
}
int Link(const std::string& from, const std::string& to) {
  return Retry([&] { return g_table.link(from.c_str(), to.c_str()); });
}
int Rename(const std::string& from, const std::string& to) {
  return Retry([&] { return g_table.rename(from.c_str(), to.c_str()); });
}
int RenameNoReplace(const std::string& from, const std::string& to) {
  return Retry([&] { return g_table.rename_noreplace(from.c_str(), to.c_str()); });
}
int Unlink(const std::string& path) { return Retry([&] { return g_table.unlink(path.c_str()); }); }
int Faccessat(const std::string& path, int mode) {
  return Retry([&] { return g_table.faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS); });
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(g_table.realpath(path.c_str(), nullptr),
                                                   &std::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

std::optional<std::string> CurrentDirectory() {
  // glibc allocates a buffer of the right size when given none.
  std::unique_ptr<char, decltype(&std::free)> cwd(g_table.getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return std::nullopt;
  return std::string(cwd.get());
}

DIR* OpenDir(const std::string& path) {
  for (;;) {
    DIR* d = g_table.opendir(path.c_str());
    if (d != nullptr || errno != EINTR) return d;
  }
}

struct dirent* ReadDir(DIR* dir) {
  errno = 0;
  return g_table.readdir(dir);
}

int CloseDir(DIR* dir) { return g_table.closedir(dir); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) Close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) Close(fd_);
}

}  // namespace parvex::engine::file::os

