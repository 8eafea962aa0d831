/*
 * Puts wrappers between SQLite's "unix" VFS and the system calls it makes, so that a failed call
 * can later be told to the user with its file and errno, which SQLite's own result code does not
 * carry in full. Install swaps the wrappers in once per process; each passes its call on through
 * g_next and hands a real failure to Record. Failures are kept per thread, while the map from
 * descriptor to path is shared by the threads under a mutex. A caller runs Forget, then its SQLite
 * work, then reads Since on the same thread and turns the list into a sentence with Describe.
 */
#include "platform/engine/file/sqlite_calls.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unordered_map>

#include "platform/engine/backend/errors.h"

namespace parvex::engine::file::sqlite_calls {

// Set at each recorded failure, also once t_failures is full, so it can be tested without copying
// the list.
constinit thread_local bool t_failed = false;

namespace {

using namespace calls;

// The entries found in SQLite's table when the wrappers went in.
struct Next {
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  StatFn stat = nullptr;
  StatFn lstat = nullptr;
  FstatFn fstat = nullptr;
  AccessFn access = nullptr;
  FtruncateFn ftruncate = nullptr;
  FcntlFn fcntl = nullptr;
  ReadFn read = nullptr;
  PreadFn pread64 = nullptr;
  WriteFn write = nullptr;
  PwriteFn pwrite64 = nullptr;
  UnlinkFn unlink = nullptr;
};
Next g_next;

// The first six failures of a thread are kept and later ones dropped, so the list shows how the
// trouble began and cannot grow without bound.
constexpr std::size_t kKept = 6;
thread_local std::vector<Failure> t_failures;

// Guards the map below, since descriptors belong to the whole process: one thread may open a file
// and another close it.
std::mutex g_names_mutex;
std::unordered_map<int, std::string>& Names() {
  // Left allocated so that a file closed while static objects are being destroyed still finds a
  // live map.
  static auto* names = new std::unordered_map<int, std::string>();  // never destroyed
  return *names;
}

// Returns a copy, because another thread may erase the entry once the lock is released. A
// descriptor not opened through Open gives "", which Describe words as "a file of the database".
std::string NameOf(int fd) {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  const auto it = Names().find(fd);
  return it == Names().end() ? std::string() : it->second;
}

// Keeps errno as the failed call left it.
void Record(const char* call, std::string path, int err) {
  if (t_failures.size() < kKept) t_failures.push_back({call, std::move(path), err});
  t_failed = true;
  // The push above may allocate and change errno, and SQLite reads errno after the wrapper
  // returns.
  errno = err;
}

int Open(const char* path, int flags, int mode) {
  const int fd = g_next.open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(g_names_mutex);
    // Assignment, not insert: should a stale entry remain under a reused descriptor number, the
    // new path must replace it.
    Names()[fd] = path;
  } else if ((errno != ENOENT || (flags & O_CREAT) != 0) &&
             (errno != EEXIST || (flags & O_EXCL) == 0)) {
    // Without O_CREAT a missing file is SQLite's question (is there a journal?), and with O_EXCL
    // a file that is there an answer too (a wrapper of the open that tells a file made from one
    // found): neither is a failure.
    Record("open", path, errno);
  }
  return fd;
}

int Close(int fd) {
  std::string name;
  {
    // The entry goes before the descriptor is closed. Once closed, its number may be given at once
    // to another thread's open, and erasing afterwards would remove that file's name.
    std::lock_guard<std::mutex> lock(g_names_mutex);
    const auto it = Names().find(fd);
    if (it != Names().end()) {
      name = std::move(it->second);
      Names().erase(it);
    }
  }
  const int rc = g_next.close(fd);
  if (rc != 0) Record("close", std::move(name), errno);
  return rc;
}

// SQLite looks for journals that are not there on every read: ENOENT is an answer.
int Stat(const char* path, struct stat* st) {
  const int rc = g_next.stat(path, st);
  if (rc != 0 && errno != ENOENT) Record("stat", path, errno);
  return rc;
}

int Lstat(const char* path, struct stat* st) {
  const int rc = g_next.lstat(path, st);
  if (rc != 0 && errno != ENOENT) Record("lstat", path, errno);
  return rc;
}

int Access(const char* path, int mode) {
  const int rc = g_next.access(path, mode);
  if (rc != 0 && errno != ENOENT && errno != EACCES) Record("access", path, errno);
  return rc;
}

int Fstat(int fd, struct stat* st) {
  const int rc = g_next.fstat(fd, st);
  if (rc != 0) Record("fstat", NameOf(fd), errno);
  return rc;
}

int Ftruncate(int fd, off_t size) {
  const int rc = g_next.ftruncate(fd, size);
  if (rc != 0) Record("ftruncate", NameOf(fd), errno);
  return rc;
}

// A lock command's third argument is a struct flock*; any other's an int (or none).
bool TakesLock(int cmd) {
  return cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK ||
         cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

// Success is judged by -1 and not by nonzero, since commands such as F_GETFD return a value of
// their own.
int Fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  int rc;
  if (TakesLock(cmd)) {
    rc = g_next.fcntl(fd, cmd, va_arg(args, struct flock*));
  } else {
    rc = g_next.fcntl(fd, cmd, va_arg(args, int));
  }
  va_end(args);
  // A lock another connection holds is refused with EAGAIN or EACCES: SQLite waits and asks again.
  if (rc == -1 && errno != EAGAIN && errno != EACCES && errno != EINTR) {
    Record("fcntl", NameOf(fd), errno);
  }
  return rc;
}

// Only a negative result counts as a failure; a short count, 0 at the end of the file included,
// goes back to SQLite unrecorded.
ssize_t Read(int fd, void* buf, size_t size) {
  const ssize_t n = g_next.read(fd, buf, size);
  if (n < 0) Record("read", NameOf(fd), errno);
  return n;
}

ssize_t Pread(int fd, void* buf, size_t size, off_t offset) {
  const ssize_t n = g_next.pread64(fd, buf, size, offset);
  if (n < 0) Record("read", NameOf(fd), errno);
  return n;
}

ssize_t Write(int fd, const void* buf, size_t size) {
  const ssize_t n = g_next.write(fd, buf, size);
  if (n < 0) Record("write", NameOf(fd), errno);
  return n;
}

ssize_t Pwrite(int fd, const void* buf, size_t size, off_t offset) {
  const ssize_t n = g_next.pwrite64(fd, buf, size, offset);
  if (n < 0) Record("write", NameOf(fd), errno);
  return n;
}

int Unlink(const char* path) {
  const int rc = g_next.unlink(path);
  if (rc != 0 && errno != ENOENT) Record("unlink", path, errno);
  return rc;
}

template <typename Fn>
void Wrap(sqlite3_vfs* vfs, const char* name, Fn& next, Fn wrapper) {
  sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, name);
  if (current == nullptr) return;  // not a call this build of SQLite makes
  // Stored before the wrapper is set, so that the wrapper never runs with a null entry to call.
  next = reinterpret_cast<Fn>(current);
  vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(wrapper));
}

std::string Verb(const std::string& call) {
  if (call == "open") return "opening";
  if (call == "close") return "closing";
  if (call == "read") return "reading";
  if (call == "write") return "writing";
  if (call == "ftruncate") return "truncating";
  if (call == "fcntl") return "locking";
  if (call == "unlink") return "removing";
  return "looking at";  // stat, lstat, access, fstat
}

}  // namespace

void Install() {
  static std::once_flag once;
  // Once only: a second pass would find the wrappers in SQLite's table and store them as g_next,
  // and each would then call itself without end.
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    // The system call methods exist from version 3 of the VFS structure on; with an older one
    // nothing is wrapped and no failure is recorded.
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    Wrap<OpenFn>(vfs, "open", g_next.open, Open);
    Wrap<CloseFn>(vfs, "close", g_next.close, Close);
    Wrap<StatFn>(vfs, "stat", g_next.stat, Stat);
    Wrap<StatFn>(vfs, "lstat", g_next.lstat, Lstat);
    Wrap<FstatFn>(vfs, "fstat", g_next.fstat, Fstat);
    Wrap<AccessFn>(vfs, "access", g_next.access, Access);
    Wrap<FtruncateFn>(vfs, "ftruncate", g_next.ftruncate, Ftruncate);
    Wrap<FcntlFn>(vfs, "fcntl", g_next.fcntl, Fcntl);
    Wrap<ReadFn>(vfs, "read", g_next.read, Read);
    Wrap<PreadFn>(vfs, "pread64", g_next.pread64, Pread);
    Wrap<WriteFn>(vfs, "write", g_next.write, Write);
    Wrap<PwriteFn>(vfs, "pwrite64", g_next.pwrite64, Pwrite);
    Wrap<UnlinkFn>(vfs, "unlink", g_next.unlink, Unlink);
  });
}

void Forget() {
  t_failures.clear();
  t_failed = false;
}

std::vector<Failure> Since() { return t_failures; }

// For database "/d/a.db", a failed write and then a failed ftruncate on "/d/a.db-journal" give
// "writing the journal ... failed: ...; then truncating it failed: ...". An empty path is tested
// first, so two unknown files in a row are never joined by "it".
std::string Describe(const std::vector<Failure>& failures, const std::string& database) {
  std::string out, previous;
  for (const Failure& f : failures) {
    std::string file;
    if (f.path.empty()) {
      file = "a file of the database";
    } else if (f.path == previous) {
      file = "it";
    } else if (f.path == database) {
      file = "the database " + backend::Quoted(f.path);
    } else if (f.path == database + "-journal") {
      file = "the journal " + backend::Quoted(f.path);
    } else if (f.path == database + "-wal") {
      file = "the write-ahead log " + backend::Quoted(f.path);
    } else {
      file = backend::Quoted(f.path);
    }
    if (!out.empty()) out += "; then ";
    out += Verb(f.call) + " " + file + " failed: " + backend::ErrnoText(f.err);
    previous = f.path;
  }
  return out;
}

}  // namespace parvex::engine::file::sqlite_calls
