// The operating-system calls the engine makes on its own (SQLite makes its own through its VFS),
// kept in one table of function pointers as SQLite's os_unix.c keeps its system calls: a test
// replaces an entry to make that call fail with a chosen errno, and checks what the engine
// reports and that nothing was lost. Engine code never calls these functions of the C library
// directly; it calls the wrappers below, which go through the table and retry EINTR.
//
// The table is process-wide. Replace entries only while no other thread uses the engine (tests
// do it from their one thread); the engine itself never changes it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace parvex::engine::file::os {

struct Calls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);  // F_OFD_SETLK / SETLKW / GETLK
  ssize_t (*pread)(int fd, void* buf, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t size, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*link)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
  int (*rename_noreplace)(const char* from, const char* to);  // renameat2(RENAME_NOREPLACE)
  int (*unlink)(const char* path);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  char* (*realpath)(const char* path, char* resolved);
  char* (*getcwd)(char* buf, size_t size);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // The per-thread timer that bounds a blocking lock's wait (LockWait).
  int (*timer_create)(clockid_t clock, struct sigevent* event, timer_t* timer);
  int (*timer_settime)(timer_t timer, int flags, const struct itimerspec* value,
                       struct itimerspec* old);
  int (*timer_delete)(timer_t timer);
};

// The process's table. Tests may overwrite entries (see the file comment) and must put the
// defaults back (Defaults()) when they are done.
Calls& Table();
const Calls& Defaults();

// The wrappers. Each returns what the call returns, with errno set on failure; EINTR is retried.
int Open(const std::string& path, int flags, mode_t mode = 0);
int Close(int fd);
int Fstat(int fd, struct stat* st);
int Stat(const std::string& path, struct stat* st);
int Lstat(const std::string& path, struct stat* st);
int LockCall(int fd, int cmd, struct flock* lock);
// A request for bytes [start, start + length) of a file (length 0: to its end), as F_OFD_*
// commands take it (l_pid 0).
inline struct flock ByteRange(short type, off_t start, off_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  return fl;
}
// Takes lock (an F_OFD_SETLK request), waiting for it in the kernel's queue of waiters (or the
// file server's) until deadline at the latest: os.cc says how the wait is bounded. 0: taken.
// -1 with errno: ETIMEDOUT when the deadline came first; ENOTSUP when this thread cannot bound
// a wait (no timer, or the program uses kLockWaitSignal itself), and the caller must do without
// waiting; else the lock call's own error.
int LockWait(int fd, struct flock* lock, std::chrono::steady_clock::time_point deadline);
// The signal whose delivery ends a bounded lock wait; the engine's handler does nothing. A
// program that sets its own handler for it (or ignores it) only loses the engine's waiting.
int LockWaitSignal();
// The whole of size bytes, or -1 (errno set). A short read at the end of the file is not an
// error: it returns the bytes there were.
ssize_t PreadFull(int fd, void* buf, size_t size, off_t offset);
// Every byte or -1 (errno set; a write that makes no progress is ENOSPC).
int PwriteAll(int fd, const void* buf, size_t size, off_t offset);
int Fsync(int fd);
int Ftruncate(int fd, off_t size);
int Fchmod(int fd, mode_t mode);
int Fchown(int fd, uid_t owner, gid_t group);
int Link(const std::string& from, const std::string& to);
int Rename(const std::string& from, const std::string& to);
// Puts from at to only if nothing is there (EEXIST otherwise), in one step; EINVAL or ENOSYS
// where the file system cannot.
int RenameNoReplace(const std::string& from, const std::string& to);
int Unlink(const std::string& path);
int Faccessat(const std::string& path, int mode);  // AT_FDCWD, AT_EACCESS: the effective ids
// realpath(3) as a string; nullopt (errno set) when the path does not resolve.
std::optional<std::string> RealPath(const std::string& path);
std::optional<std::string> CurrentDirectory();
DIR* OpenDir(const std::string& path);
struct dirent* ReadDir(DIR* dir);  // nullptr at the end and on error (errno tells)
int CloseDir(DIR* dir);

// An owned descriptor, closed (through the table) when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace parvex::engine::file::os

