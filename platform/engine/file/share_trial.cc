#include "platform/engine/file/share_trial.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/who.h"
#include "platform/engine/file/os.h"
#include "platform/engine/file/paths.h"

namespace parvex::engine::file {

using backend::ErrnoError;
using backend::MakeError;
using backend::Quoted;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------
// The conversation through the folder.
//
// The runs talk only by making files whose names say what they mean: a run's data can be cached
// by a bad share, but a new name is seen by the other workstation within moments on every share
// (the directory lookup goes to the server). Every file of a run starts with kPrefix and its id
// ("host.pid.random"): the announcement is just that; its test file adds ".data"; a message to
// the partner adds ".<partner id>.<word>". Each waits for the other's word before going on.
//
// First (the smaller id) and second then, on first's test file:
//   locks  first locks; second must be refused; first unlocks; second locks; first must be
//          refused; second unlocks (words s1..s6);
//   data   both read every block once (so a caching client has something to serve), then for
//          each round one reads the round's block (ready<r>), the other locks, writes a value
//          of that round, syncs and unlocks (written<r>), and the reader reads it under a read
//          lock; the writer alternates;
//   result each publishes "result.<refused>.<stale reads>.<boot id>", then "ack" once it has the
//          other's (a run of an older version sends no boot id: its host is then taken for
//          another).
// ---------------------------------------------------------------------------------------------
constexpr char kPrefix[] = ".parvex-share-test.";
constexpr off_t kBlock = 4096;
constexpr int kBlocks = 16;
constexpr std::size_t kValueBytes = 64;
constexpr off_t kLockByte = off_t{1} << 40;  // past the end of the file: locking it changes nothing
constexpr auto kPoll = std::chrono::milliseconds(10);

// The run's files, in fixed storage that a signal handler may read.
constexpr int kMaxFiles = 128;
constexpr std::size_t kMaxPath = 4096;
char g_files[kMaxFiles][kMaxPath];
volatile sig_atomic_t g_file_count = 0;

void Remember(const std::string& path) {
  const int n = g_file_count;
  if (n >= kMaxFiles || path.size() >= kMaxPath) return;
  std::memcpy(g_files[n], path.c_str(), path.size() + 1);
  g_file_count = n + 1;
}

// This machine's boot id ("b9d1...-..."), "" when it cannot be read: what tells two machines
// that were given one host name apart.
std::string BootId() {
  os::Fd fd(os::Open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  char text[64] = {};
  if (!fd.valid()) return "";
  const ssize_t n = os::PreadFull(fd.get(), text, sizeof text - 1, 0);
  std::string id;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') id += c;
  }
  return id;
}

std::string HostPart() {
  std::string host = backend::Who::ThisProcess().host;
  for (char& c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) c = '-';
  }
  return host.empty() ? "unknown" : host;
}

// "ws1.4711.0a1b2c3d" -> "ws1 (pid 4711)".
std::string Display(const std::string& id) {
  const auto first = id.find('.'), last = id.rfind('.');
  if (first == std::string::npos || last == first) return id;
  return id.substr(0, first) + " (pid " + id.substr(first + 1, last - first - 1) + ")";
}

// An announcement's id: host, pid and random part, no more.
bool IsId(const std::string& rest) {
  int dots = 0;
  for (char c : rest) dots += c == '.' ? 1 : 0;
  return dots == 2 && rest.front() != '.' && rest.back() != '.';
}

struct flock Range(short type) { return os::ByteRange(type, kLockByte, 1); }

std::string RoundValue(int round, const std::string& first) {
  std::string v = "round " + std::to_string(round) + " of " + first;
  v.resize(kValueBytes, ' ');
  return v;
}

std::string LockAdvice(const std::optional<Mount>& m) {
  const std::string option = m ? ClientSideLocks(*m) : "";
  if (!option.empty()) return ClientLockAdvice(option) + ".";
  return "Mount the share so that byte-range locks go to its server (NFS: without nolock, with "
         "local_lock=none; SMB: without nobrl), or use a server drive.";
}

std::string CacheAdvice(const std::optional<Mount>& m) {
  if (m && m->type == "fuse.glusterfs") {
    return "Turn GlusterFS's client caches off: gluster volume set VOLUME performance.X off for "
           "X in quick-read, io-cache, read-ahead, write-behind, stat-prefetch, open-behind, "
           "readdir-ahead and nl-cache, and mount with --direct-io-mode=enable "
           "--attribute-timeout=0 --entry-timeout=0 --negative-timeout=0.";
  }
  if (m && (m->type == "nfs" || m->type == "nfs4")) {
    return "Mount the NFS export with noac (no attribute caching), so that each read under a lock "
           "goes to the server.";
  }
  if (m && (m->type == "cifs" || m->type == "smb3")) {
    return "Mount the SMB share with cache=none.";
  }
  return "Turn the share's client-side data and attribute caching off, or use a server drive.";
}

class Run {
 public:
  Run(std::string folder, const ShareTestOptions& options)
      : folder_(std::move(folder)), options_(options),
        me_(HostPart() + "." + std::to_string(getpid()) + "." + backend::RandomHex(4)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { Cleanup(); }

  ShareTestReport Go();

 private:
  std::string PathOf(const std::string& name) const { return folder_ + "/" + kPrefix + name; }
  std::string Mine(const std::string& word) const { return PathOf(me_ + (word.empty() ? "" : "." + word)); }
  // A word to the partner, and the partner's word to us.
  std::string ToPartner(const std::string& word) const { return Mine(partner_ + "." + word); }
  std::string FromPartner(const std::string& word) const {
    return PathOf(partner_ + "." + me_ + "." + word);
  }
  void Say(const std::string& line) const {
    if (options_.progress) options_.progress(line);
  }
  bool Exists(const std::string& path) const {
    struct stat st{};
    return os::Stat(path, &st) == 0;
  }
  void Make(const std::string& path);
  void Send(const std::string& word) { Make(ToPartner(word)); }
  void Await(const std::string& word);
  std::vector<std::string> List();  // names in the folder that start with kPrefix, without it
  void MakeTestFile();
  void FindPartner();
  bool TryLock(short type);
  void LockWithin(short type);
  void Unlock();
  std::string ReadValue(off_t offset);
  void LockPhase();
  void DataPhase();
  void Exchange();
  void Cleanup();

  const std::string folder_;
  const ShareTestOptions& options_;
  const std::string me_;
  const std::string boot_id_ = BootId();
  std::string partner_;
  std::string partner_boot_id_;
  bool first_ = false;
  os::Fd test_file_;
  std::set<std::string> made_;
  ShareTestReport report_;
};

void Run::Make(const std::string& path) {
  Remember(path);
  made_.insert(path);
  os::Fd fd(os::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid() && errno != EEXIST) {
    throw ErrnoError("open", Quoted(path), errno, "cannot make the test's file " + Quoted(path));
  }
}

// A client that caches the folder's listing (sshfs does, for seconds) reads it again once the
// folder itself has changed: each look first makes and removes a file of this run's own.
std::vector<std::string> Run::List() {
  const std::string look = Mine("look");
  Make(look);
  os::Unlink(look);
  made_.erase(look);
  std::vector<std::string> names;
  DIR* dir = os::OpenDir(folder_);
  if (dir == nullptr) throw ErrnoError("opendir", Quoted(folder_), errno);
  const std::string prefix = kPrefix;
  while (const dirent* e = os::ReadDir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0) names.push_back(name.substr(prefix.size()));
  }
  os::CloseDir(dir);
  return names;
}

void Run::Await(const std::string& word) {
  const auto deadline = Clock::now() + options_.step_timeout;
  const std::string path = FromPartner(word);
  while (!Exists(path)) {
    if (!Exists(PathOf(partner_))) {
      throw MakeError(kErrShareTest, "the run on " + Display(partner_) + " ended before the test did");
    }
    if (Clock::now() >= deadline) {
      throw MakeError(kErrShareTest, "the run on " + Display(partner_) + " stopped answering (no " +
                                    word + " within " +
                                    std::to_string(options_.step_timeout.count()) + " s)");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// Every block starts with a value of its own, written and synced before the run announces itself.
void Run::MakeTestFile() {
  const std::string path = Mine("data");
  Remember(path);
  made_.insert(path);
  os::Fd fd(os::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) throw ErrnoError("open", Quoted(path), errno, "cannot make a file in " + Quoted(folder_));
  for (int b = 0; b < kBlocks; ++b) {
    std::string block = "block " + std::to_string(b) + " of " + me_;
    block.resize(static_cast<std::size_t>(kBlock), ' ');
    if (os::PwriteAll(fd.get(), block.data(), block.size(), b * kBlock) != 0) {
      throw ErrnoError("pwrite", Quoted(path), errno);
    }
  }
  if (os::Fsync(fd.get()) != 0) throw ErrnoError("fsync", Quoted(path), errno);
}

void Run::FindPartner() {
  Make(Mine(""));
  Say("share-test in " + Quoted(folder_) + " as " + Display(me_) + ": waiting up to " +
      std::to_string(options_.wait_for_partner.count()) +
      " s for the run on the other workstation");
  const auto deadline = Clock::now() + options_.wait_for_partner;
  std::set<std::string> greeted;
  for (;;) {
    std::vector<std::string> answered;
    for (const std::string& name : List()) {
      if (!IsId(name) || name == me_) continue;
      if (greeted.insert(name).second) Make(Mine(name + ".sees"));
      if (Exists(PathOf(name + "." + me_ + ".sees"))) answered.push_back(name);
    }
    if (answered.size() > 1) {
      std::string who;
      for (const auto& a : answered) who += (who.empty() ? "" : ", ") + Display(a);
      throw MakeError(kErrShareTest, "runs on more than one other workstation answered (" +
                                               who + "): run the test on exactly two at once");
    }
    if (answered.size() == 1) {
      partner_ = answered.front();
      break;
    }
    if (Clock::now() >= deadline) {
      throw MakeError(kErrShareTest,
                      "no other run of parvex-db share-test answered in " + Quoted(folder_) +
                          " within " + std::to_string(options_.wait_for_partner.count()) +
                          " s: start it on a second workstation that mounts the same folder, "
                          "at the same time");
    }
    std::this_thread::sleep_for(kPoll);
  }
  for (const std::string& other : greeted) {
    if (other != partner_) {
      Say("ignored " + Quoted(PathOf(other)) + ": a run that never answered (left by one that was "
          "killed? its files can be removed)");
    }
  }
  first_ = me_ < partner_;
  report_.here = Display(me_);
  report_.partner = Display(partner_);
  Say("paired with the run on " + report_.partner);
  const std::string test = PathOf((first_ ? me_ : partner_) + ".data");
  test_file_ = os::Fd(os::Open(test, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!test_file_.valid()) throw ErrnoError("open", Quoted(test), errno);
}

bool Run::TryLock(short type) {
  struct flock fl = Range(type);
  if (os::LockCall(test_file_.get(), F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw ErrnoError("fcntl(F_OFD_SETLK)", Quoted(folder_), errno, "the share refused a lock");
}

// A lock the partner has given back is free at once on a share that passes locks to its server.
void Run::LockWithin(short type) {
  const auto deadline = Clock::now() + options_.step_timeout;
  while (!TryLock(type)) {
    if (Clock::now() >= deadline) {
      throw MakeError(kErrShareTest, "the test's lock stayed held after " + report_.partner +
                                    " had given it back");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void Run::Unlock() {
  struct flock fl = Range(F_UNLCK);
  if (os::LockCall(test_file_.get(), F_OFD_SETLK, &fl) != 0) {
    throw ErrnoError("fcntl(F_OFD_SETLK)", Quoted(folder_), errno);
  }
}

std::string Run::ReadValue(off_t offset) {
  std::string v(kValueBytes, '\0');
  const ssize_t n = os::PreadFull(test_file_.get(), v.data(), v.size(), offset);
  if (n < 0) throw ErrnoError("pread", Quoted(folder_), errno);
  v.resize(static_cast<std::size_t>(n));
  return v;
}

void Run::LockPhase() {
  // Each side tries the lock while the other holds it; the holder's words say when.
  auto try_held = [&] {
    const bool got = TryLock(F_WRLCK);
    if (got) Unlock();
    report_.refused_here = !got;
  };
  if (first_) {
    LockWithin(F_WRLCK);
    Send("s1");
    Await("s2");
    Unlock();
    Send("s3");
    Await("s4");
    try_held();
    Send("s5");
    Await("s6");
  } else {
    Await("s1");
    try_held();
    Send("s2");
    Await("s3");
    LockWithin(F_WRLCK);
    Send("s4");
    Await("s5");
    Unlock();
    Send("s6");
  }
  Say(std::string("locks: the lock held on ") + report_.partner + " was " +
      (report_.refused_here ? "refused here, as it must be" : "GRANTED here as well"));
}

void Run::DataPhase() {
  for (int b = 0; b < kBlocks; ++b) ReadValue(b * kBlock);
  Send("primed");
  Await("primed");
  const std::string first_id = first_ ? me_ : partner_;
  const int rounds = 2 * options_.data_rounds;
  for (int r = 0; r < rounds; ++r) {
    const off_t offset = ((r * 5 + 3) % kBlocks) * kBlock;
    const std::string value = RoundValue(r, first_id);
    const bool writer = (r % 2 == 0) == first_;
    const std::string n = std::to_string(r);
    if (writer) {
      Await("ready" + n);
      LockWithin(F_WRLCK);
      if (os::PwriteAll(test_file_.get(), value.data(), value.size(), offset) != 0) {
        throw ErrnoError("pwrite", Quoted(folder_), errno);
      }
      if (os::Fsync(test_file_.get()) != 0) throw ErrnoError("fsync", Quoted(folder_), errno);
      Unlock();
      Send("written" + n);
    } else {
      ReadValue(offset);  // what a caching client would keep
      Send("ready" + n);
      Await("written" + n);
      LockWithin(F_RDLCK);
      const std::string seen = ReadValue(offset);
      Unlock();
      ++report_.rounds_each;
      if (seen != value) ++report_.stale_here;
    }
  }
  Say("data: " + std::to_string(report_.rounds_each - report_.stale_here) + " of " +
      std::to_string(report_.rounds_each) + " reads under the lock returned what " +
      report_.partner + " had just written");
}

void Run::Exchange() {
  Send("result." + std::string(report_.refused_here ? "1" : "0") + "." +
       std::to_string(report_.stale_here) + "." + boot_id_);
  const auto deadline = Clock::now() + options_.step_timeout;
  const std::string prefix = partner_ + "." + me_ + ".result.";
  for (bool found = false; !found;) {
    for (const std::string& name : List()) {
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string rest = name.substr(prefix.size());  // "<refused>.<stale>"
      const auto dot = rest.find('.');
      if (dot != 1 || rest.size() < 3) continue;
      report_.refused_there = rest[0] == '1';
      report_.stale_there = std::atoi(rest.c_str() + 2);
      const auto boot = rest.find('.', 2);
      partner_boot_id_ = boot == std::string::npos ? "" : rest.substr(boot + 1);
      found = true;
    }
    if (found) break;
    if (Clock::now() >= deadline) {
      throw MakeError(kErrShareTest, "the run on " + report_.partner + " sent no result");
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The partner may still be reading our result: it says when it has, or it is gone.
  Send("ack");
  const auto ack_deadline = Clock::now() + options_.step_timeout;
  while (!Exists(FromPartner("ack")) && Exists(PathOf(partner_)) && Clock::now() < ack_deadline) {
    std::this_thread::sleep_for(kPoll);
  }
}

void Run::Cleanup() {
  test_file_ = os::Fd();
  // The announcement goes last: while it is there, the partner knows this run is still at work.
  const std::string announcement = Mine("");
  for (const std::string& path : made_) {
    if (path != announcement) os::Unlink(path);
  }
  if (made_.count(announcement) != 0) os::Unlink(announcement);
  made_.clear();
  g_file_count = 0;
}

ShareTestReport Run::Go() {
  MakeTestFile();
  FindPartner();
  LockPhase();
  DataPhase();
  Exchange();
  report_.mount = MountOf(folder_);
  report_.local = report_.mount && !IsNetworkOrFuse(*report_.mount);
  report_.here_host = me_.substr(0, me_.find('.'));
  const bool same_host = partner_.substr(0, partner_.find('.')) == report_.here_host;
  if (same_host && !boot_id_.empty() && boot_id_ == partner_boot_id_) {
    report_.verdict = ShareVerdict::kSameWorkstation;
    report_.advice = "both ends ran on " + report_.here_host +
                     "; run the second on another workstation";
  } else if (!report_.refused_here || !report_.refused_there) {
    report_.verdict = ShareVerdict::kLocksNotShared;
    report_.advice = LockAdvice(report_.mount);
  } else if (report_.stale_here + report_.stale_there > 0) {
    report_.verdict = ShareVerdict::kDataCached;
    report_.advice = CacheAdvice(report_.mount);
  }
  Cleanup();
  return report_;
}

}  // namespace

const char* VerdictName(ShareVerdict v) {
  switch (v) {
    case ShareVerdict::kSafe: return "safe";
    case ShareVerdict::kLocksNotShared: return "locks not shared";
    case ShareVerdict::kDataCached: return "data cached";
    case ShareVerdict::kSameWorkstation: return "same workstation";
  }
  return "?";
}

ShareTestReport TestShare(const std::string& folder, const ShareTestOptions& options) {
  if (options.data_rounds < 1 || options.data_rounds > 24) {
    throw MakeError(kErrInvalidArgument, "the share test makes 1 to 24 rounds each way");
  }
  const std::string resolved = ResolvePath(folder);
  const auto real = os::RealPath(resolved);
  if (!real) throw ErrnoError("realpath", Quoted(resolved), errno);
  struct stat st{};
  if (os::Stat(*real, &st) != 0) throw ErrnoError("stat", Quoted(*real), errno);
  if (!S_ISDIR(st.st_mode)) throw MakeError(kErrInvalidArgument, Quoted(*real) + " is not a folder");
  Run run(*real, options);
  return run.Go();
}

void RemoveShareTestFilesNow() {
  const int n = g_file_count;
  for (int i = n - 1; i >= 0; --i) os::Table().unlink(g_files[i]);
  g_file_count = 0;
}

}  // namespace parvex::engine::file
