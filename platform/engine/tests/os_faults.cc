#include "platform/engine/tests/os_faults.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/engine/file/os.h"

namespace parvex::engine::testing {
namespace {

namespace os = file::os;

struct Plan {
  bool armed = false;
  int err = 0;
  std::string where;
  int skip = 0;
  int times = -1;
  int hits = 0;
};

std::array<Plan, 8> g_plans;

std::string PathOfFd(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// True (with errno set) when this call is to fail.
bool Fails(Call call, const std::string& target) {
  Plan& p = g_plans[static_cast<std::size_t>(call)];
  if (!p.armed || target.find(p.where) == std::string::npos) return false;
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  if (p.times == 0) return false;
  if (p.times > 0) --p.times;
  ++p.hits;
  errno = p.err;
  return true;
}

int FaultyOpen(const char* path, int flags, mode_t mode) {
  if (Fails(Call::kOpen, path)) return -1;
  return os::Defaults().open(path, flags, mode);
}
ssize_t FaultyPread(int fd, void* buf, size_t n, off_t at) {
  if (Fails(Call::kPread, PathOfFd(fd))) return -1;
  return os::Defaults().pread(fd, buf, n, at);
}
ssize_t FaultyPwrite(int fd, const void* buf, size_t n, off_t at) {
  if (Fails(Call::kPwrite, PathOfFd(fd))) return -1;
  return os::Defaults().pwrite(fd, buf, n, at);
}
int FaultyFsync(int fd) {
  if (Fails(Call::kFsync, PathOfFd(fd))) return -1;
  return os::Defaults().fsync(fd);
}
int FaultyLock(int fd, int cmd, struct flock* lock) {
  if (Fails(Call::kLock, PathOfFd(fd))) return -1;
  return os::Defaults().fcntl_lock(fd, cmd, lock);
}
int FaultyRename(const char* from, const char* to) {
  if (Fails(Call::kRenameNoReplace, to)) return -1;
  return os::Defaults().rename_noreplace(from, to);
}
int FaultyFchown(int fd, uid_t u, gid_t g) {
  if (Fails(Call::kFchown, PathOfFd(fd))) return -1;
  return os::Defaults().fchown(fd, u, g);
}
int FaultyFchmod(int fd, mode_t m) {
  if (Fails(Call::kFchmod, PathOfFd(fd))) return -1;
  return os::Defaults().fchmod(fd, m);
}

void Install(Call call, bool faulty) {
  os::Calls& t = os::Table();
  const os::Calls& d = os::Defaults();
  switch (call) {
    case Call::kOpen:
      t.open = faulty ? FaultyOpen : d.open;
      break;
    case Call::kPread:
      t.pread = faulty ? FaultyPread : d.pread;
      break;
    case Call::kPwrite:
      t.pwrite = faulty ? FaultyPwrite : d.pwrite;
      break;
    case Call::kFsync:
      t.fsync = faulty ? FaultyFsync : d.fsync;
      break;
    case Call::kLock:
      t.fcntl_lock = faulty ? FaultyLock : d.fcntl_lock;
      break;
    case Call::kRenameNoReplace:
      t.rename_noreplace = faulty ? FaultyRename : d.rename_noreplace;
      break;
    case Call::kFchown:
      t.fchown = faulty ? FaultyFchown : d.fchown;
      break;
    case Call::kFchmod:
      t.fchmod = faulty ? FaultyFchmod : d.fchmod;
      break;
  }
}

}  // namespace

Fault::Fault(Call call, int err, std::string where, int skip, int times) : call_(call) {
  g_plans[static_cast<std::size_t>(call)] = Plan{true, err, std::move(where), skip, times, 0};
  Install(call, true);
}

Fault::~Fault() {
  Install(call_, false);
  g_plans[static_cast<std::size_t>(call_)] = Plan{};
}

int Fault::hits() const { return g_plans[static_cast<std::size_t>(call_)].hits; }

}  // namespace parvex::engine::testing
