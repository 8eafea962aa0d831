// The sidecar lock file.
//
// ---------------------------------------------------------------------------------------------
// Why a sidecar file, and why OFD locks.
//
// Classic POSIX record locks (F_SETLK) belong to the process, not to the descriptor: two opens
// of one file in one process never conflict, and closing ANY descriptor of the file drops EVERY
// lock the process holds on it. SQLite keeps its own POSIX locks on the database file, so the
// engine must never open and close the database file itself, and it cannot use POSIX locks to
// tell two Databases of one process apart. Hence all our locks live in a separate file,
// NAME.plk next to NAME, and are open-file-description locks (F_OFD_SETLK): they belong to the
// open() that made them, so each Database (one open() each) is its own user even inside one
// process, a dup() or fork shares them, and the kernel frees them when the last descriptor of
// that open goes away, including when the process is killed. No lock ever outlives its holder,
// so a lock file is never cleaned up and never deleted: deleting one in use would split users
// between two files.
//
// OFD locks need l_pid = 0 when set, and F_OFD_GETLK reports l_pid = -1: the kernel cannot tell
// us who holds a lock. That is what the session registry is for (below).
//
// Locks never wait (F_OFD_SETLK, not SETLKW). The kernel's cost of a lock operation grows with
// the number of locks held on the file, so we hold only a handful per Database: the open byte,
// the session slot, a few table holds and the pages of pending edits.
// ---------------------------------------------------------------------------------------------
//
// Layout (byte offsets; locks may lie past the end of the file):
//   0                      database open: read lock = shared use, write lock = exclusive use
//   16 + slot              session slot byte: write-locked by the live session using the slot
//   4096 + slot * 2048     the slot's registry record (text written by its session)
//   2^24 + table * 8 + k   table holds, read-locked: k = 0 read, 1 write, 2 deny read,
//                          3 deny write; k = 4 is write-locked briefly to check and take holds
//                          atomically
//   2^32 + table * 2^40 + page * 257 + [0, 1 + slot)   the page's write lock (below)
//
// ---------------------------------------------------------------------------------------------
// The session registry.
//
// Each open Database claims a free slot by write-locking its slot byte, then writes its record
// (user, host, program, pid, and the table holds it currently holds) into the slot's area,
// rewriting it whenever its holds change. When a table hold is refused we ask which byte
// conflicts and look through the slots whose byte is locked by someone else, i.e. the live
// sessions, for one that lists it. A dead process's record stays in the file but its slot byte
// is free, so it is ignored and later overwritten. The record ends with an "end" line so a torn
// read is recognised and treated as "holder unknown".
// ---------------------------------------------------------------------------------------------
//
// ---------------------------------------------------------------------------------------------
// Page locks name their holder by their length.
//
// Page locks come and go with every edit, so they must cost no more than the lock itself:
// rewriting the session record around each one (serialise, pwrite) cost three times the lock.
// Instead each page owns a span of kPageSpan = kMaxSlots + 1 bytes, and a holder in slot S
// write-locks the first 1 + S bytes of it: [first, first + 1 + S). A holder without a slot
// (none was free) locks the whole span. Every page lock covers the page's first byte, so any two
// conflict, and no lock reaches the next page's first byte, so pages never conflict with each
// other. F_OFD_GETLK on the first byte reports the holder's l_len, i.e. its slot + 1, and the
// refusal reads that one slot's record. The admin listing finds held pages by F_OFD_GETLK over a
// table's whole page range, splitting the range around each lock it reports (a few probes a held
// page). A slotless holder's locks on neighbouring pages touch, and the kernel merges them into
// one longer lock: longer than any slot's, so it reads as "holder unknown", as it is.
// kPageStride = 2^40 bytes a table leaves room for 4.3e9 pages (a record a page, of the largest
// tables), and 8.4e6 tables below the largest off_t.
// ---------------------------------------------------------------------------------------------
#include "platform/engine/lock_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/engine/errors.h"

namespace parvex::engine::detail {
namespace {

constexpr const char* kSessionMagic = "parvex-session 1";
constexpr auto kCheckMutexWait = std::chrono::seconds(2);

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return s;
}

off_t TableByte(int64_t table_id, int kind) {
  return kTableBase + static_cast<off_t>(table_id) * kTableStride + kind;
}

off_t PageTableBase(int64_t table_id) { return kPageBase + static_cast<off_t>(table_id) * kPageStride; }

// The first byte of the page's span; callers check the range first.
off_t PageByte(int64_t table_id, int64_t page) {
  return PageTableBase(table_id) + static_cast<off_t>(page) * kPageSpan;
}

const char* KindName(int kind) {
  switch (kind) {
    case kHoldRead:
      return "read";
    case kHoldWrite:
      return "write";
    case kHoldDenyRead:
      return "deny read";
    default:
      return "deny write";
  }
}

std::array<bool, 4> Wanted(const HoldRequest& r) {
  return {r.read, r.write, r.deny_read, r.deny_write};
}

}  // namespace

// --- SessionRecord ---------------------------------------------------------------------------

std::string SessionRecord::Serialize() const {
  std::ostringstream out;
  out << kSessionMagic << "\n"
      << "user " << OneLine(user) << "\n"
      << "host " << OneLine(host) << "\n"
      << "program " << OneLine(program) << "\n"
      << "pid " << pid << "\n"
      << "mode " << (exclusive ? "exclusive" : "shared") << "\n"
      << "access " << (read_only ? "r" : "rw") << "\n";
  std::string head = out.str();
  std::string body;
  const std::size_t budget = static_cast<std::size_t>(kRecordSize) - 8;  // room for "end\n"
  auto add = [&](const std::string& line) {
    if (head.size() + body.size() + line.size() <= budget) body += line;
  };
  for (const Table& t : tables) {
    std::string flags;
    for (bool k : t.kinds) flags.push_back(k ? '1' : '0');
    add("table " + std::to_string(t.id) + " " + flags + " " + OneLine(t.name) + "\n");
  }
  return head + body + "end\n";
}

std::optional<SessionRecord> SessionRecord::Parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kSessionMagic) return std::nullopt;
  SessionRecord r;
  bool complete = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      complete = true;
      break;
    }
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    try {
      if (key == "user") {
        r.user = rest;
      } else if (key == "host") {
        r.host = rest;
      } else if (key == "program") {
        r.program = rest;
      } else if (key == "pid") {
        r.pid = std::stoll(rest);
      } else if (key == "mode") {
        r.exclusive = rest == "exclusive";
      } else if (key == "access") {
        r.read_only = rest == "r";
      } else if (key == "table") {
        std::istringstream f(rest);
        Table t;
        std::string flags;
        f >> t.id >> flags;
        std::getline(f >> std::ws, t.name);
        for (std::size_t k = 0; k < 4 && k < flags.size(); ++k) t.kinds[k] = flags[k] == '1';
        r.tables.push_back(std::move(t));
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!complete) return std::nullopt;
  return r;
}

std::string SessionRecord::DescribeWho() const {
  return "user " + user + " on host " + host + ", program " + program + ", pid " +
         std::to_string(pid);
}

SessionRecord SessionRecord::ForThisProcess() {
  SessionRecord r;
  const uid_t uid = geteuid();
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    r.user = found->pw_name;
  } else {
    r.user = "uid " + std::to_string(uid);
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) r.host = host;
  if (r.host.empty()) r.host = "unknown";
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, r.program);
  if (r.program.empty()) r.program = "unknown";
  r.pid = getpid();
  return r;
}

// --- LockFile --------------------------------------------------------------------------------

std::string LockFile::PathFor(const std::string& database_path) { return database_path + ".plk"; }

LockFile::LockFile(int fd, std::string path, bool writable)
    : fd_(fd), path_(std::move(path)), writable_(writable) {}

LockFile::~LockFile() {
  if (slot_ >= 0 && writable_) {
    // Leave an empty record behind: nobody would trust it anyway once the slot byte is free.
    const std::string blank(static_cast<std::size_t>(kRecordSize), '\0');
    (void)!pwrite(fd_, blank.data(), blank.size(), kRecordBase + slot_ * kRecordSize);
  }
  // Closing our only descriptor of this open file description releases all its locks.
  close(fd_);
}

std::unique_ptr<LockFile> LockFile::Open(const std::string& database_path, bool writable) {
  const std::string path = PathFor(database_path);
  struct stat st{};
  const bool have_db = stat(database_path.c_str(), &st) == 0;
  const mode_t mode = have_db ? (st.st_mode & 0666) : 0600;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    // Whoever may write the database must be able to lock it: give the new lock file the
    // database's group and permission bits (open() applied our umask, so set them again).
    if (have_db) {
      (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
      (void)!fchmod(fd, mode);
    }
    return std::unique_ptr<LockFile>(new LockFile(fd, path, true));
  }
  int err = errno;
  if (err == EEXIST) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return std::unique_ptr<LockFile>(new LockFile(fd, path, true));
    err = errno;
  }
  if (err == EACCES || err == EPERM || err == EROFS) {
    if (writable) {
      throw ErrnoError("open", "lock file " + path, err,
                       "you may not write the lock file " + path +
                           ", which every user who changes the database needs");
    }
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return std::unique_ptr<LockFile>(new LockFile(fd, path, false));
    if (errno == ENOENT) return nullptr;
    err = errno;
  }
  throw ErrnoError("open", "lock file " + path, err);
}

std::unique_ptr<LockFile> LockFile::OpenForInspection(const std::string& database_path) {
  const std::string path = PathFor(database_path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    throw ErrnoError("open", "lock file " + path, errno);
  }
  return std::unique_ptr<LockFile>(new LockFile(fd, path, false));
}

namespace {

// A byte range of the lock file. l_pid must be 0 for OFD requests.
struct flock Range(short type, off_t start, off_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  return fl;
}

}  // namespace

bool LockFile::TryLock(off_t start, short type, off_t length) {
  struct flock fl = Range(type, start, length);
  if (fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw ErrnoError("fcntl(F_OFD_SETLK)", "lock file " + path_, errno);
}

void LockFile::Unlock(off_t start, off_t length) {
  struct flock fl = Range(F_UNLCK, start, length);
  (void)fcntl(fd_, F_OFD_SETLK, &fl);
}

std::optional<std::pair<off_t, off_t>> LockFile::Conflicting(off_t start, off_t length) const {
  struct flock fl = Range(F_WRLCK, start, length);
  if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) {
    throw ErrnoError("fcntl(F_OFD_GETLK)", "lock file " + path_, errno);
  }
  if (fl.l_type == F_UNLCK) return std::nullopt;
  // l_len 0 means "to the end of the file and beyond"; we never set such a lock.
  const off_t len = fl.l_len == 0 ? std::numeric_limits<off_t>::max() - fl.l_start : fl.l_len;
  return std::make_pair(fl.l_start, len);
}

bool LockFile::OthersHold(off_t start) const { return Conflicting(start, 1).has_value(); }

off_t LockFile::PageLockLength() const { return slot_ >= 0 ? slot_ + 1 : kPageSpan; }

std::optional<SessionRecord> LockFile::SessionAt(int32_t slot) const {
  if (slot < 0 || slot >= kMaxSlots || slot == slot_ || !OthersHold(kSlotBase + slot)) {
    return std::nullopt;
  }
  std::string buf(static_cast<std::size_t>(kRecordSize), '\0');
  const ssize_t n = pread(fd_, buf.data(), buf.size(), kRecordBase + slot * kRecordSize);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  buf.resize(std::min(buf.size(), buf.find('\0')));
  return SessionRecord::Parse(buf);
}

void LockFile::Publish() {
  if (slot_ < 0) return;
  std::string text = record_.Serialize();
  text.resize(static_cast<std::size_t>(kRecordSize), '\0');
  (void)!pwrite(fd_, text.data(), text.size(), kRecordBase + slot_ * kRecordSize);
}

void LockFile::ClaimSession(SessionRecord record) {
  record_ = std::move(record);
  if (!writable_) return;
  for (int32_t slot = 0; slot < kMaxSlots; ++slot) {
    if (TryLock(kSlotBase + slot, F_WRLCK)) {
      slot_ = slot;
      Publish();
      return;
    }
  }
}

std::vector<std::pair<int32_t, SessionRecord>> LockFile::LiveSessions() const {
  std::vector<std::pair<int32_t, SessionRecord>> out;
  std::string buf(static_cast<std::size_t>(kRecordSize), '\0');
  for (int32_t slot = 0; slot < kMaxSlots; ++slot) {
    if (slot == slot_ || !OthersHold(kSlotBase + slot)) continue;
    const ssize_t n = pread(fd_, buf.data(), buf.size(), kRecordBase + slot * kRecordSize);
    SessionRecord unknown;
    unknown.user = "unknown";
    unknown.host = "unknown";
    unknown.program = "unknown";
    if (n <= 0) {
      out.emplace_back(slot, unknown);
      continue;
    }
    std::string text(buf.data(), static_cast<std::size_t>(n));
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    auto rec = SessionRecord::Parse(text);
    out.emplace_back(slot, rec ? *rec : unknown);
  }
  return out;
}

std::string LockFile::DescribeHolders(bool (*match)(const SessionRecord&, int64_t, int64_t),
                                      int64_t a, int64_t b, int max_listed) const {
  std::string who;
  int listed = 0;
  int more = 0;
  for (const auto& [slot, rec] : LiveSessions()) {
    if (!match(rec, a, b)) continue;
    if (listed < max_listed) {
      if (listed > 0) who += "; ";
      who += rec.DescribeWho();
      ++listed;
    } else {
      ++more;
    }
  }
  if (listed == 0) return "another user (not identified)";
  if (more > 0) who += " and " + std::to_string(more) + " more";
  return who;
}

void LockFile::LockOpen(bool exclusive, const std::string& database_desc) {
  if (exclusive && !writable_) {
    throw MakeError(kErrAccessDenied,
                    "opening " + database_desc + " exclusively needs write access to " + path_);
  }
  record_.exclusive = exclusive;
  Publish();
  if (TryLock(kOpenByte, exclusive ? F_WRLCK : F_RDLCK)) return;
  if (exclusive) {
    throw MakeError(kErrDatabaseExclusive,
                    database_desc + " cannot be opened exclusively: it is open by " +
                        DescribeHolders([](const SessionRecord&, int64_t, int64_t) { return true; },
                                        0, 0, 3));
  }
  throw MakeError(kErrDatabaseExclusive,
                  database_desc + " is held exclusively by " +
                      DescribeHolders([](const SessionRecord& r, int64_t, int64_t) {
                        return r.exclusive;
                      }, 0, 0, 3));
}

void LockFile::HoldTable(int64_t table_id, const std::string& table, const HoldRequest& req) {
  const std::array<bool, 4> want = Wanted(req);
  // Check-and-take must be atomic against other users doing the same, or two users could each
  // see the other's byte free and both take conflicting holds. The check byte is write-locked
  // only for these few system calls; read-only users cannot write-lock and go without it.
  const off_t mutex = TableByte(table_id, 4);
  bool have_mutex = false;
  if (writable_) {
    const auto deadline = std::chrono::steady_clock::now() + kCheckMutexWait;
    while (!(have_mutex = TryLock(mutex, F_WRLCK))) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw MakeError(kErrBusy, "the holds of table '" + table + "' stayed busy");
      }
      const timespec pause{0, 200'000};
      nanosleep(&pause, nullptr);
    }
  }
  struct MutexGuard {
    LockFile* self;
    off_t byte;
    bool held;
    ~MutexGuard() {
      if (held) self->Unlock(byte);
    }
  } guard{this, mutex, have_mutex};

  // Which of others' holds refuse each of ours: our use vs their deny, our deny vs their use.
  struct Rule {
    int ours, theirs, number;
  };
  constexpr Rule kRules[] = {
      {kHoldRead, kHoldDenyRead, kErrTableDenied},
      {kHoldWrite, kHoldDenyWrite, kErrTableDenied},
      {kHoldDenyRead, kHoldRead, kErrTableInUse},
      {kHoldDenyWrite, kHoldWrite, kErrTableInUse},
  };
  for (const Rule& rule : kRules) {
    if (!want[rule.ours] || !OthersHold(TableByte(table_id, rule.theirs))) continue;
    auto lists = [](const SessionRecord& r, int64_t id, int64_t kind) {
      for (const auto& t : r.tables) {
        if (t.id == id && t.kinds[static_cast<std::size_t>(kind)]) return true;
      }
      return false;
    };
    const std::string who = DescribeHolders(lists, table_id, rule.theirs, 3);
    if (rule.number == kErrTableDenied) {
      throw MakeError(kErrTableDenied, std::string("table '") + table + "' cannot be opened for " +
                                           KindName(rule.ours) + ": " + who + " holds it with " +
                                           KindName(rule.theirs));
    }
    throw MakeError(kErrTableInUse, std::string("table '") + table + "' cannot be held with " +
                                        KindName(rule.ours) + " while " + who +
                                        " has it open for " + KindName(rule.theirs));
  }
  std::array<int, 4>& counts = holds_[table_id];
  for (int k = 0; k < 4; ++k) {
    if (!want[static_cast<std::size_t>(k)]) continue;
    if (counts[static_cast<std::size_t>(k)]++ == 0 && !TryLock(TableByte(table_id, k), F_RDLCK)) {
      // Only a write lock could refuse a read lock here, and only the check byte is ever
      // write-locked; treat it as a busy table.
      --counts[static_cast<std::size_t>(k)];
      throw MakeError(kErrBusy, "the holds of table '" + table + "' stayed busy");
    }
  }
  // Publish what we hold.
  SessionRecord::Table* entry = nullptr;
  for (auto& t : record_.tables) {
    if (t.id == table_id) entry = &t;
  }
  if (entry == nullptr) {
    record_.tables.push_back({table_id, table, {}});
    entry = &record_.tables.back();
  }
  for (std::size_t k = 0; k < 4; ++k) entry->kinds[k] = counts[k] > 0;
  Publish();
}

void LockFile::ReleaseTable(int64_t table_id, const HoldRequest& req) {
  const std::array<bool, 4> want = Wanted(req);
  auto it = holds_.find(table_id);
  if (it == holds_.end()) return;
  std::array<int, 4>& counts = it->second;
  for (int k = 0; k < 4; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    if (!want[ks] || counts[ks] == 0) continue;
    if (--counts[ks] == 0) Unlock(TableByte(table_id, k));
  }
  for (auto t = record_.tables.begin(); t != record_.tables.end(); ++t) {
    if (t->id != table_id) continue;
    for (std::size_t k = 0; k < 4; ++k) t->kinds[k] = counts[k] > 0;
    if (counts == std::array<int, 4>{}) record_.tables.erase(t);
    break;
  }
  if (counts == std::array<int, 4>{}) holds_.erase(it);
  Publish();
}

void LockFile::LockPage(int64_t table_id, const std::string& table, int64_t page,
                        const std::string& what) {
  const auto key = std::make_pair(table_id, page);
  auto it = pages_.find(key);
  if (it != pages_.end()) {
    ++it->second;
    return;
  }
  if (!writable_) {
    throw MakeError(kErrReadOnly, "page locks need write access to " + path_);
  }
  if (page < 0 || page > kMaxPage || table_id < 0 || table_id > kMaxPageTable) {
    throw MakeError(kErrCorrupt, "page " + std::to_string(page) + " of table '" + table +
                                     "' lies outside the range the lock file can lock");
  }
  const off_t first = PageByte(table_id, page);
  std::string who;
  // A refused lock may be freed before we ask who held it: then simply try again, a few times.
  for (int attempt = 0;; ++attempt) {
    if (TryLock(first, F_WRLCK, PageLockLength())) {
      pages_.emplace(key, 1);
      return;
    }
    const auto held = Conflicting(first, 1);
    if (held || attempt == 2) {
      std::optional<SessionRecord> rec;
      if (held && held->first == first && held->second <= kMaxSlots) {
        rec = SessionAt(static_cast<int32_t>(held->second - 1));
      }
      who = rec ? rec->DescribeWho() : "another user (not identified)";
      break;
    }
  }
  throw MakeError(kErrPageLocked, "page " + std::to_string(page) + " of table '" + table + "'" +
                                      (what.empty() ? "" : " (" + what + ")") + " is locked by " +
                                      who);
}

void LockFile::UnlockPage(int64_t table_id, int64_t page) {
  const auto key = std::make_pair(table_id, page);
  auto it = pages_.find(key);
  if (it == pages_.end()) return;
  if (--it->second > 0) return;
  pages_.erase(it);
  Unlock(PageByte(table_id, page), PageLockLength());
}

std::vector<LockFile::PageHolder> LockFile::PageHolders(int64_t table_id) const {
  std::vector<PageHolder> out;
  if (table_id < 0 || table_id > kMaxPageTable) return out;
  const off_t base = PageTableBase(table_id);
  // GETLK reports one conflicting lock of the range, not necessarily the lowest: look again on
  // both sides of each one found.
  std::vector<std::pair<off_t, off_t>> ranges{{base, base + kPageStride}};  // [from, to)
  while (!ranges.empty()) {
    const auto [from, to] = ranges.back();
    ranges.pop_back();
    if (from >= to) continue;
    const auto held = Conflicting(from, to - from);
    if (!held) continue;
    const off_t start = std::max(held->first, from);
    const off_t end = held->second > to - held->first ? to : held->first + held->second;
    ranges.emplace_back(from, start);
    ranges.emplace_back(end, to);
    const off_t offset = held->first - base;
    if (held->first < base || offset % kPageSpan != 0) continue;  // not one of ours
    const int64_t page = offset / kPageSpan;
    if (held->second <= kMaxSlots) {
      out.push_back({page, static_cast<int32_t>(held->second - 1)});
    } else {
      // A slotless holder's whole spans, merged across neighbouring pages.
      for (off_t k = 0; k < held->second / kPageSpan; ++k) out.push_back({page + k, -1});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const PageHolder& a, const PageHolder& b) { return a.page < b.page; });
  return out;
}

}  // namespace parvex::engine::detail
