#include "platform/engine/tests/sqlite_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>

#include "platform/engine/file/journal_trust.h"
#include "platform/engine/file/sqlite_calls.h"
#include "platform/engine/tests/os_faults.h"

namespace parvex::engine::testing {
namespace {

struct Plan : FaultPlan {
  SqlAction action = SqlAction::kFail;
};

std::array<Plan, 8> g_plans;

// The plan for this call when it is to strike now (the skips used up), else null.
Plan* Strikes(SqlCall call, const std::string& path) {
  Plan& p = g_plans[static_cast<std::size_t>(call)];
  return p.Strikes(path) ? &p : nullptr;
}

// After the call itself when the action says so: the failure it is to report (-1 with errno),
// or the end of the process.
template <typename T>
T Failed(const Plan& p, T fail_value) {
  if (p.action == SqlAction::kDoThenDie) raise(SIGKILL);
  errno = p.err;
  return fail_value;
}

using namespace file::sqlite_calls::calls;

struct Next {
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  StatFn stat = nullptr;
  FtruncateFn ftruncate = nullptr;
  FcntlFn fcntl = nullptr;
  PreadFn pread64 = nullptr;
  PwriteFn pwrite64 = nullptr;
  UnlinkFn unlink = nullptr;
} g_next;

int Open(const char* path, int flags, int mode) {
  Plan* p = Strikes(SqlCall::kOpen, path);
  if (p == nullptr) return g_next.open(path, flags, mode);
  if (p->action != SqlAction::kFail) {
    const int fd = g_next.open(path, flags, mode);
    if (fd >= 0 && p->action == SqlAction::kDoThenFail) g_next.close(fd);
  }
  return Failed(*p, -1);
}

int Stat(const char* path, struct stat* st) {
  Plan* p = Strikes(SqlCall::kStat, path);
  if (p == nullptr) return g_next.stat(path, st);
  if (p->action != SqlAction::kFail) g_next.stat(path, st);
  return Failed(*p, -1);
}

int Ftruncate(int fd, off_t size) {
  Plan* p = Strikes(SqlCall::kTruncate, PathOfFd(fd));
  if (p == nullptr) return g_next.ftruncate(fd, size);
  if (p->action != SqlAction::kFail) g_next.ftruncate(fd, size);
  return Failed(*p, -1);
}

// Only the taking of a write lock (SQLite's RESERVED, PENDING and EXCLUSIVE locks) is a lock
// call that may fail here: the shared locks of every read and the unlocks go through.
int Fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_GETLK) {
    const int value = va_arg(args, int);  // not a lock: an int, or nothing at all
    va_end(args);
    return g_next.fcntl(fd, cmd, value);
  }
  auto* lock = va_arg(args, struct flock*);
  va_end(args);
  Plan* p = cmd != F_GETLK && lock->l_type == F_WRLCK ? Strikes(SqlCall::kLock, PathOfFd(fd)) : nullptr;
  if (p == nullptr) return g_next.fcntl(fd, cmd, lock);
  if (p->action != SqlAction::kFail) g_next.fcntl(fd, cmd, lock);
  return Failed(*p, -1);
}

ssize_t Pread(int fd, void* buf, size_t size, off_t offset) {
  Plan* p = Strikes(SqlCall::kRead, PathOfFd(fd));
  if (p == nullptr) return g_next.pread64(fd, buf, size, offset);
  if (p->action != SqlAction::kFail) g_next.pread64(fd, buf, size, offset);
  return Failed<ssize_t>(*p, -1);
}

ssize_t Pwrite(int fd, const void* buf, size_t size, off_t offset) {
  Plan* p = Strikes(SqlCall::kWrite, PathOfFd(fd));
  if (p == nullptr) return g_next.pwrite64(fd, buf, size, offset);
  if (p->action != SqlAction::kFail) g_next.pwrite64(fd, buf, size, offset);
  return Failed<ssize_t>(*p, -1);
}

int Unlink(const char* path) {
  Plan* p = Strikes(SqlCall::kUnlink, path);
  if (p == nullptr) return g_next.unlink(path);
  if (p->action != SqlAction::kFail) g_next.unlink(path);
  return Failed(*p, -1);
}

template <typename Fn>
void Hook(sqlite3_vfs* vfs, const char* name, Fn& next, Fn hook) {
  next = reinterpret_cast<Fn>(vfs->xGetSystemCall(vfs, name));
  if (next != nullptr) vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(hook));
}

// Before main, so before any connection and before the engine's own wrappers go on top; but over
// the engine's guard of SQLite's opens (journal_trust.h), which calls SQLite's own open and
// would leave the hooks' opens out, and which stays out of a table where it finds another open.
bool InstallHooks() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr) return false;
  file::GuardSqliteOpens();
  Hook<OpenFn>(vfs, "open", g_next.open, Open);
  g_next.close = reinterpret_cast<CloseFn>(vfs->xGetSystemCall(vfs, "close"));
  Hook<StatFn>(vfs, "stat", g_next.stat, Stat);
  Hook<FtruncateFn>(vfs, "ftruncate", g_next.ftruncate, Ftruncate);
  Hook<FcntlFn>(vfs, "fcntl", g_next.fcntl, Fcntl);
  Hook<PreadFn>(vfs, "pread64", g_next.pread64, Pread);
  Hook<PwriteFn>(vfs, "pwrite64", g_next.pwrite64, Pwrite);
  Hook<UnlinkFn>(vfs, "unlink", g_next.unlink, Unlink);
  return true;
}
[[maybe_unused]] const bool g_hooks_installed = InstallHooks();

}  // namespace

const char* SqlCallName(SqlCall call) {
  switch (call) {
    case SqlCall::kOpen: return "open";
    case SqlCall::kRead: return "read";
    case SqlCall::kWrite: return "write";
    case SqlCall::kSync: return "fdatasync";
    case SqlCall::kLock: return "fcntl";
    case SqlCall::kTruncate: return "ftruncate";
    case SqlCall::kUnlink: return "unlink";
    case SqlCall::kStat: return "stat";
  }
  return "?";
}

SqliteFault::SqliteFault(SqlCall call, int err, std::string path, int skip, int times,
                         SqlAction action)
    : call_(call) {
  Plan& p = g_plans[static_cast<std::size_t>(call)];
  p = Plan{};
  static_cast<FaultPlan&>(p) = FaultPlan{true, err, std::move(path), true, skip, times, 0};
  p.action = action;
}

SqliteFault::~SqliteFault() { g_plans[static_cast<std::size_t>(call_)] = Plan{}; }

int SqliteFault::hits() const { return g_plans[static_cast<std::size_t>(call_)].hits; }

}  // namespace parvex::engine::testing

// SQLite syncs with fdatasync(2) directly, not through its table of calls: this program's own
// fdatasync stands in front of the C library's for it (the engine itself syncs with fsync).
extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  using namespace parvex::engine::testing;
  Plan* p = Strikes(SqlCall::kSync, PathOfFd(fd));
  if (p == nullptr) return real(fd);
  if (p->action != SqlAction::kFail) real(fd);
  return Failed(*p, -1);
}
