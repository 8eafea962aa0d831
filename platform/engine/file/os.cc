#include "platform/engine/file/os.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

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

