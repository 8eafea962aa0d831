/*
 * Stands between the engine and its system calls: each Faulty function asks the plan for its kind
 * of call whether to fail, and otherwise passes the call on unchanged. A Fault stores its plan in
 * g_plans and then points the matching entry of os::Table() at the Faulty function; its destructor
 * puts the entry back before clearing the plan. The plans are plain globals with no lock around
 * them.
 */
#include "platform/engine/tests/os_faults.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <tuple>

#include "platform/engine/file/os.h"

namespace parvex::engine::testing {
namespace {

namespace os = file::os;

// Indexed by the numeric value of Call, so the enumerators must stay contiguous from zero.
std::array<FaultPlan, 8> g_plans;

// True (with errno set) when this call is to fail.
bool Fails(Call call, const std::string& target) {
  FaultPlan& p = g_plans[static_cast<std::size_t>(call)];
  if (!p.Strikes(target)) return false;
  // Set last, because finding the path of a descriptor makes a system call that may itself change
  // errno.
  errno = p.err;
  return true;
}

int FaultyOpen(const char* path, int flags, mode_t mode) {
  if (Fails(Call::kOpen, path)) return -1;
  // Goes through Defaults() and not Table(), whose entry is this very function while the fault is
  // in place: that would recurse without end.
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
  // Neither cmd nor the lock type is looked at, so taking and releasing a lock count alike; a skip
  // of 1 passes the first and fails the second.
  if (Fails(Call::kLock, PathOfFd(fd))) return -1;
  return os::Defaults().fcntl_lock(fd, cmd, lock);
}
int FaultyRename(const char* from, const char* to) {
  // Matched on the new name only; the old one plays no part.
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

// Each kind of call, and how its entry of the table of calls (os.h) takes the faulty call or
// the default back.
template <auto Member, auto Faulty>
void Swap(os::Calls& table, const os::Calls& defaults, bool faulty) {
  // Each instance has the same signature whatever the member's type, which lets one array hold
  // them all.
  table.*Member = faulty ? Faulty : defaults.*Member;
}
struct Entry {
  Call call;
  void (*swap)(os::Calls& table, const os::Calls& defaults, bool faulty);
};
constexpr Entry kEntries[] = {
    {Call::kOpen, Swap<&os::Calls::open, FaultyOpen>},
    {Call::kPread, Swap<&os::Calls::pread, FaultyPread>},
    {Call::kPwrite, Swap<&os::Calls::pwrite, FaultyPwrite>},
    {Call::kFsync, Swap<&os::Calls::fsync, FaultyFsync>},
    {Call::kLock, Swap<&os::Calls::fcntl_lock, FaultyLock>},
    {Call::kRenameNoReplace, Swap<&os::Calls::rename_noreplace, FaultyRename>},
    {Call::kFchown, Swap<&os::Calls::fchown, FaultyFchown>},
    {Call::kFchmod, Swap<&os::Calls::fchmod, FaultyFchmod>},
};
static_assert(std::size(kEntries) == std::tuple_size_v<decltype(g_plans)>, "a plan for each kind of call");

void Install(Call call, bool faulty) {
  for (const Entry& e : kEntries) {
    if (e.call == call) e.swap(os::Table(), os::Defaults(), faulty);
  }
}

}  // namespace

bool FaultPlan::Strikes(const std::string& target) {
  // A partial match also takes longer names: "lindmar.mdb" strikes "lindmar.mdb.plk" too.
  if (!armed || (exact ? target != where : target.find(where) == std::string::npos)) return false;
  // Skips are used up before times. With skip 1 and times 1 the first match passes, the second
  // fails and the third passes.
  if (skip > 0) {
    --skip;
    return false;
  }
  if (times == 0) return false;
  if (times > 0) --times;
  ++hits;
  return true;
}

std::string PathOfFd(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Fault::Fault(Call call, int err, std::string where, int skip, int times) : call_(call) {
  g_plans[static_cast<std::size_t>(call)] = FaultPlan{true, err, std::move(where), false, skip, times, 0};
  Install(call, true);
}

Fault::~Fault() {
  Install(call_, false);
  g_plans[static_cast<std::size_t>(call_)] = FaultPlan{};
}

// The count lives in the plan and goes with the Fault, so read it before then.
int Fault::hits() const { return g_plans[static_cast<std::size_t>(call_)].hits; }

}  // namespace parvex::engine::testing
