// The locks of one open Database, on the database file.
//
// ---------------------------------------------------------------------------------------------
// Why the locks live on the database file itself.
//
// Locks must follow the database, not a name. A lock file beside the database can be deleted,
// renamed or replaced while copies run, or the database can be reached under a second name (a
// hard link): copies that opened different lock files would each get the same page and
// conflicting table holds. The database file's inode is the one thing every user of the
// database shares for certain, so every lock is a byte range of the database file, far above
// the bytes SQLite locks (2^30 and the 512 bytes after it). SQLite never reads or writes there,
// and a lock past the end of a file never changes it. What a user can delete, the session
// registry beside the database (session_registry.h), only names holders.
//
// Why open-file-description (OFD) locks: they belong to the open() that made them, so each
// Database (one open() each) is its own user even inside one process, a dup() or fork shares
// them, and the kernel frees them when the last descriptor of that open goes, including when the
// process is killed: no lock outlives its holder. OFD locks need l_pid = 0 when set, and
// F_OFD_GETLK reports l_pid = -1: the kernel cannot tell us who holds a lock; the layout below
// makes the locks themselves say it.
//
// The trap: closing ANY descriptor of the database file drops every classic POSIX lock this
// process holds on it, SQLite's included. So our descriptor is never simply closed: when a
// DbLocks goes it unlocks its own ranges and hands the descriptor to file_users.h, which closes
// it once this process has no SQLite connection to the file left.
//
// A user who may only read the database opens it read-only and so can take read locks only:
// the shared open hold and its table holds. That is enough for a deny-read hold to keep them out
// and for them to keep a deny-read hold from being granted while they read.
//
// Locks never wait (F_OFD_SETLK, not SETLKW); only the writers' turn, which locks nothing a
// user asked for, is waited for, and for a bounded time (writer_turn.h). The kernel's cost of a
// lock operation grows with the number of locks held on the file, so we hold only a handful per
// Database: the open byte, the session slot, a few table holds and the pages of pending edits.
// ---------------------------------------------------------------------------------------------
//
// Layout (offsets from kLockBase = 2^40):
//   0                          database open: read lock = shared use, write lock = exclusive
//   1                          the writers' turn: write-locked by a copy for one write
//                              transaction, waited for in the kernel's queue (writer_turn.h)
//   2^20 + S * 2^20 ...        session slot S: [first, first + 1 + tag) write-locked by the
//                              live session in it; tag (< 2^20) is random per session
//   2^20 + 2^28 + T * 8 + k    table T's holds (above every slot's range), read-locked: k = 0
//                              read, 1 write, 2 deny read, 3 deny write; k = 4 is write-locked
//                              briefly by writers (below)
//   2^32 + [0, 2^20)           one byte each, locked by sessions without a slot (read-locked by
//                              users who may only read), so that they are counted; table 0's
//                              page span, since table ids start at 1
//   2^32 + T * 2^40 + P * 257 + [0, 1 + S)   page P of table T (T >= 1), write-locked (below)
//
// ---------------------------------------------------------------------------------------------
// Naming a holder.
//
// A session in slot S writes its record (user, host, program, pid, table holds, and its tag) in
// the registry's slot S. F_OFD_GETLK on the slot's first byte reports the live holder's range,
// whose length is 1 + tag: a record is believed only when its tag matches. A dead session's
// record, a record in a lock file that was replaced or is another name's, or a forged record,
// does not match (but for one chance in a million), and the holder shows as not identified.
//
// Page locks come and go with every edit, so they must cost no more than the lock itself. Each
// page owns a span of kPageSpan = kMaxSlots + 1 bytes, and a holder in slot S write-locks the
// first 1 + S bytes of it: [first, first + 1 + S). A holder without a slot (none was free, or it
// may only read and so never locks pages) locks the whole span. Every page lock covers the
// page's first byte, so any two conflict, and none reaches the next page's first byte, so pages
// never conflict with each other. F_OFD_GETLK on the first byte reports the holder's length,
// i.e. its slot + 1, and the refusal reads that one slot's record. A slotless holder's locks on
// neighbouring pages touch and the kernel merges them into one longer lock: longer than any
// slot's, so it reads as "not identified", as it is.
//
// Table holds are checked and taken atomically by taking first and checking after: each user
// read-locks the bytes of the holds it wants, then asks whether another user holds a byte that
// conflicts (our use against their deny, our deny against their use), and if so gives back what
// it took. Of two users racing for conflicting holds, the later taker always sees the earlier
// one's lock, so they can never both succeed; they may both give back, so a refused take is
// tried again a few times after a short random pause before the refusal stands. Users who may
// write also take the table's check byte for the few system calls of one try, so that among
// them the race does not even happen; users who may only read cannot write-lock and go without.
// ---------------------------------------------------------------------------------------------
//
// ---------------------------------------------------------------------------------------------
// Locks that go with the share.
//
// On a network or FUSE file system the locks are the file server's. A server that restarts, or
// that gives up a workstation it could not reach for its timeout, drops that workstation's locks
// without telling it: GlusterFS reopens the descriptor, the next lock call on it simply works, and
// other workstations may meanwhile have taken the pages. A descriptor's own locks are invisible
// to its own F_OFD_GETLK, but not to another open file description of the same file: so a
// Database on a share keeps a second, read-only descriptor, and asks through it whether the
// server still has this Database's session slot lock (unique by its length). A workstation's
// locks go together, so that one stands for the rest. The question costs one round trip; it is
// asked before a lock is taken or a page lock confirmed and, while this Database keeps others out
// (a page lock, a deny hold, an exclusive open), before each read: the holder learns at its next
// action that its locks went with the share, and nothing it does after that writes or keeps
// anyone out; closing the database and opening it again starts afresh. Where the file system
// says so itself (GlusterFS with client.strict-locks, whose descriptor then fails with EBADFD),
// that is the same news. The second descriptor, like the first, is closed only when the process
// has no SQLite connection to the file left (file_users.h).
// ---------------------------------------------------------------------------------------------
#include "platform/engine/file/db_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/notice.h"
#include "platform/engine/file/share_safety.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

constexpr auto kCheckMutexWait = std::chrono::seconds(2);
// What a failed lock call before a commit's write means for the user.
constexpr const char* kNothingWrittenYet = "nothing was written; the edit is still pending; Update again";
constexpr int kHoldTries = 4;

off_t TableByte(int64_t table_id, int kind) {
  return kTableBase + static_cast<off_t>(table_id) * kTableStride + kind;
}

off_t SlotByte(int32_t slot) { return kSlotBase + static_cast<off_t>(slot) * kSlotStride; }

off_t PageTableBase(int64_t table_id) {
  return kPageBase + static_cast<off_t>(table_id) * kPageStride;
}

// The first byte of the page's span; callers check the range first.
off_t PageByte(int64_t table_id, int64_t page) {
  return PageTableBase(table_id) + static_cast<off_t>(page) * kPageSpan;
}

void PauseBriefly() {
  thread_local std::minstd_rand random(std::random_device{}());
  const timespec pause{0, 200'000 + static_cast<long>(random() % 800'000)};
  nanosleep(&pause, nullptr);
}

SessionRecord Unknown() {
  SessionRecord r;
  r.who.user = r.who.host = r.who.program = "unknown";
  return r;
}

}  // namespace

DbLocks::DbLocks(os::Fd fd, file_users::FileId file, bool writable, std::string desc,
                 std::unique_ptr<SessionRegistry> registry)
    : fd_(std::move(fd)), file_(file), writable_(writable), desc_(std::move(desc)),
      registry_(std::move(registry)) {}

DbLocks::~DbLocks() {
  // A slot whose lock went with the share may be another session's by now: its record stays.
  if (slot_ >= 0 && registry_ && !lost_) registry_->Clear(slot_);
  // All of ours at once: an unlock of everything from the base on never has to split a lock,
  // so it cannot fail for want of lock memory.
  struct flock fl = os::ByteRange(F_UNLCK, kLockBase, 0);
  (void)os::LockCall(fd_.get(), F_OFD_SETLK, &fl);
  file_users::Release(std::move(fd_), file_);
  if (probe_.valid()) file_users::Release(std::move(probe_), file_);
}

void DbLocks::WatchForLoss(const std::string& path) {
  path_ = path;
  os::Fd probe(os::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!probe.valid()) return;  // losses are then found only by the confirmation before a write
  struct stat st{};
  const bool same = os::Fstat(probe.get(), &st) == 0 && st.st_dev == file_.dev && st.st_ino == file_.ino;
  // Another file at the name (replaced meanwhile) may simply be closed; this one may not.
  if (same) probe_ = std::move(probe);
}

parvex::Error DbLocks::Lost(const std::string& how, const std::string& what) const {
  if (!lost_) lost_ = how;
  return MakeError(kErrIo, (what.empty() ? "the locks of this copy on " + desc_ : what) +
                               " went with " + ShareOf(path_) + ": " + *lost_ +
                               " (it restarted, or could not reach this workstation for a "
                               "while), so others may hold what this copy held; nothing was "
                               "written. Close the database and open it again");
}

parvex::Error DbLocks::CallFailed(const char* call, int err, const std::string& meaning,
                                  const std::string& consequence) const {
  if (err == EBADFD && !path_.empty()) {
    return Lost(std::string("the file system says this copy's descriptor lost them (") + call +
                ": " + ErrnoText(err) + ")");
  }
  const std::string trouble = path_.empty() ? "" : ShareTrouble(path_, err);
  return ErrnoError(call, desc_, err,
                    (trouble.empty() ? meaning : desc_ + " cannot be reached: " + trouble) + "; " +
                        consequence);
}

bool DbLocks::KeepsOthersOut() const {
  if (pages_held_ > 0 || record_.exclusive) return true;
  for (const auto& [table, kinds] : holds_) {
    if (kinds[kHoldDenyRead] || kinds[kHoldDenyWrite]) return true;
  }
  return false;
}

std::optional<std::string> DbLocks::LossSeen(const char* consequence) {
  if (lost_) return lost_;
  if (!probe_.valid() || slot_ < 0) return std::nullopt;
  const off_t first = SlotByte(slot_);
  struct flock fl = os::ByteRange(F_WRLCK, first, 1);
  if (os::LockCall(probe_.get(), F_OFD_GETLK, &fl) != 0) {
    throw CallFailed("fcntl(F_OFD_GETLK)", errno,
                     "the file system could not say whether this copy still holds its locks on " +
                         desc_,
                     consequence);
  }
  if (fl.l_type != F_UNLCK && fl.l_start == first && fl.l_len == 1 + static_cast<off_t>(record_.tag)) {
    proven_ = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  // Every copy on the share lost its locks together. One that kept nobody out only said with
  // them that it is there: it says so again, where nobody has taken what it needs meanwhile.
  if (!KeepsOthersOut() && TakeBack()) return std::nullopt;
  return std::string("the file server no longer has them");
}

bool DbLocks::TakeBack() {
  const int32_t old_slot = slot_;
  try {
    slot_ = -1;
    ClaimSession(record_);
    if (!TryLock(kOpenByte, F_RDLCK)) return false;
    for (const SessionRecord::Table& t : record_.tables) {
      if (TryHold(t.id, t.name, t.kinds) >= 0) return false;
    }
  } catch (const parvex::Error&) {
    return false;
  }
  if (old_slot >= 0 && old_slot != slot_ && registry_) {
    try {
      // The old slot's record would name this copy for a slot it no longer has.
      if (!OthersHold(SlotByte(old_slot))) registry_->Clear(old_slot);
    } catch (const parvex::Error&) {
      // Only a stale name is left, which no lock matches.
    }
  }
  proven_ = std::chrono::steady_clock::now();
  return true;
}

void DbLocks::ProveHeld(bool recent_will_do) {
  if (recent_will_do && !lost_ &&
      std::chrono::steady_clock::now() - proven_ < std::chrono::milliseconds(50)) {
    return;
  }
  if (const auto how = LossSeen()) throw Lost(*how);
}

bool DbLocks::TryLock(off_t start, short type, off_t length) {
  struct flock fl = os::ByteRange(type, start, length);
  if (os::LockCall(fd_.get(), F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw CallFailed("fcntl(F_OFD_SETLK)", errno, "the file system refused a lock on " + desc_,
                   "nothing was written");
}

void DbLocks::Unlock(off_t start, off_t length) {
  if (lost_) return;  // nothing of ours is left to release
  struct flock fl = os::ByteRange(F_UNLCK, start, length);
  if (os::LockCall(fd_.get(), F_OFD_SETLK, &fl) != 0) {
    throw CallFailed("fcntl(F_OFD_SETLK)", errno, "a lock on " + desc_ + " could not be released",
                     "closing the database does");
  }
}

std::optional<std::pair<off_t, off_t>> DbLocks::Conflicting(off_t start, off_t length) const {
  short type = 0;
  return Conflicting(start, length, &type);
}

std::optional<std::pair<off_t, off_t>> DbLocks::Conflicting(off_t start, off_t length,
                                                            short* type) const {
  struct flock fl = os::ByteRange(F_WRLCK, start, length);
  // After a loss the first descriptor may be the one the file system gave up: ask the second.
  const int fd = lost_ && probe_.valid() ? probe_.get() : fd_.get();
  if (os::LockCall(fd, F_OFD_GETLK, &fl) != 0) {
    throw CallFailed("fcntl(F_OFD_GETLK)", errno,
                     "the file system could not say who holds a lock on " + desc_,
                     "nothing was written");
  }
  if (fl.l_type == F_UNLCK) return std::nullopt;
  *type = fl.l_type;
  // l_len 0 means "to the end of the file and beyond"; we never set such a lock.
  const off_t len = fl.l_len == 0 ? std::numeric_limits<off_t>::max() - fl.l_start : fl.l_len;
  return std::make_pair(fl.l_start, len);
}

off_t DbLocks::PageLockLength() const { return slot_ >= 0 ? slot_ + 1 : kPageSpan; }

const SessionRegistry* DbLocks::Registry() const {
  if (!registry_ && find_registry_) {
    try {
      registry_ = find_registry_();
    } catch (const parvex::Error&) {
      // Still none to be trusted: the holder stays unnamed.
    }
  }
  return registry_.get();
}

std::optional<SessionRecord> DbLocks::SessionAt(int32_t slot) const {
  if (slot < 0 || slot >= kMaxSlots || slot == slot_) return std::nullopt;
  const SessionRegistry* registry = Registry();
  if (registry == nullptr) return std::nullopt;
  const off_t first = SlotByte(slot);
  const auto held = Conflicting(first, 1);
  if (!held || held->first != first || held->second < 1 || held->second > kSlotStride - 1) {
    return std::nullopt;
  }
  auto rec = registry->Read(slot);
  if (!rec || rec->tag != static_cast<uint32_t>(held->second - 1)) return std::nullopt;
  return rec;
}

void DbLocks::Publish() {
  if (slot_ < 0 || !registry_ || !registry_->writable()) return;
  try {
    registry_->Write(slot_, record_);
  } catch (const parvex::Error& e) {
    // A full disk or a failing share: the record is lost, not the lock it names.
    registry_->StopWriting();
    registry_problem_ = DetailOf(e) + ", so this user's holds are no longer recorded: others see "
                        "this user as \"another user (not identified)\"; locks work as ever";
    TellOnce(registry_problem_);
  }
}

void DbLocks::ClaimSession(SessionRecord record) {
  record_ = std::move(record);
  if (writable_) {
    thread_local std::mt19937 random(std::random_device{}());
    for (int32_t slot = 0; slot < kMaxSlots; ++slot) {
      if (slot == kSlotOverTables) continue;
      const uint32_t tag = static_cast<uint32_t>(random() % (kMaxTag + 1));
      if (!TryLock(SlotByte(slot), F_WRLCK, 1 + static_cast<off_t>(tag))) continue;
      slot_ = slot;
      record_.tag = tag;
      Publish();
      return;
    }
  }
  ClaimUnslotted();
}

// A byte nobody holds, picked at random so that two users who may only read (whose read locks
// do not refuse each other) rarely meet on one, and locked as this user can.
void DbLocks::ClaimUnslotted() {
  thread_local std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const off_t byte = kUnslottedBase + static_cast<off_t>(random() % kUnslottedSpan);
    if (OthersHold(byte)) continue;
    if (TryLock(byte, writable_ ? F_WRLCK : F_RDLCK)) return;
  }
  // Left uncounted: a report then shows one session fewer, and nothing else changes.
}

DbLocks::Unslotted DbLocks::UnslottedSessions() const {
  Unslotted count;
  // One probe finds one lock of the range; look again on both sides of each.
  std::vector<std::pair<off_t, off_t>> ranges{{kUnslottedBase, kUnslottedBase + kUnslottedSpan}};
  while (!ranges.empty()) {
    const auto [from, to] = ranges.back();
    ranges.pop_back();
    if (from >= to) continue;
    short type = 0;
    const auto held = Conflicting(from, to - from, &type);
    if (!held) continue;
    const off_t start = std::max(held->first, from);
    const off_t end = held->second > to - held->first ? to : held->first + held->second;
    ranges.emplace_back(from, start);
    ranges.emplace_back(end, to);
    ++(type == F_RDLCK ? count.readers : count.writers);
  }
  return count;
}

std::vector<std::pair<int32_t, SessionRecord>> DbLocks::LiveSessions() const {
  std::vector<std::pair<int32_t, SessionRecord>> out;
  for (int32_t slot = 0; slot < kMaxSlots; ++slot) {
    if (slot == slot_ || !OthersHold(SlotByte(slot))) continue;
    auto rec = SessionAt(slot);
    out.emplace_back(slot, rec ? *rec : Unknown());
  }
  return out;
}

std::string DbLocks::DescribeHolders(bool (*match)(const SessionRecord&, int64_t, int64_t),
                                     int64_t a, int64_t b, int max_listed) const {
  std::vector<Who> holders;
  for (const auto& [slot, rec] : LiveSessions()) {
    if (rec.who.user != "unknown" && match(rec, a, b)) holders.push_back(rec.who);
  }
  return backend::DescribeHolders(holders, max_listed);
}

void DbLocks::LockOpen(bool exclusive) {
  if (exclusive && !writable_) {
    throw MakeError(kErrAccessDenied,
                    "opening " + desc_ + " exclusively needs permission to write it");
  }
  record_.exclusive = exclusive;
  Publish();
  if (TryLock(kOpenByte, exclusive ? F_WRLCK : F_RDLCK)) return;
  if (exclusive) {
    throw MakeError(kErrDatabaseExclusive,
                    desc_ + " cannot be opened exclusively: it is open by " +
                        DescribeHolders([](const SessionRecord&, int64_t, int64_t) { return true; },
                                        0, 0, 3));
  }
  throw MakeError(kErrDatabaseExclusive,
                  desc_ + " is held exclusively by " +
                      DescribeHolders([](const SessionRecord& r, int64_t, int64_t) {
                        return r.exclusive;
                      }, 0, 0, 3));
}

int DbLocks::TryHold(int64_t table_id, const std::string& table, const HoldSet& kinds) {
  const off_t mutex = TableByte(table_id, 4);
  bool have_mutex = false;
  if (writable_) {
    const auto deadline = std::chrono::steady_clock::now() + kCheckMutexWait;
    while (!(have_mutex = TryLock(mutex, F_WRLCK))) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw MakeError(kErrBusy, "the holds of table " + Quoted(table) + " stayed busy");
      }
      PauseBriefly();
    }
  }
  struct MutexGuard {
    DbLocks* self;
    off_t byte;
    bool held;
    ~MutexGuard() {
      if (!held) return;
      try {
        self->Unlock(byte);
      } catch (const parvex::Error&) {
        // Held on until the database closes; others meanwhile wait out kCheckMutexWait.
      }
    }
  } guard{this, mutex, have_mutex};

  // Take first, then check (see the banner above); unless all is well, what was taken goes back.
  struct Taken {
    DbLocks* self;
    int64_t table_id;
    HoldSet kinds{};
    bool keep = false;
    ~Taken() {
      if (keep) return;
      for (int k = 0; k < kHoldKinds; ++k) {
        if (!kinds[static_cast<std::size_t>(k)]) continue;
        try {
          self->Unlock(TableByte(table_id, k));
        } catch (const parvex::Error&) {
          // Held on until the database closes; a stray read lock only over-reports a hold.
        }
      }
    }
  } taken{this, table_id};
  for (int k = 0; k < kHoldKinds; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    if (!kinds[ks]) continue;
    if (!TryLock(TableByte(table_id, k), F_RDLCK)) {
      // Only a write lock refuses a read lock, and only the check byte is ever write-locked.
      throw MakeError(kErrBusy, "the holds of table " + Quoted(table) + " stayed busy");
    }
    taken.kinds[ks] = true;
  }
  for (int r = 0; r < static_cast<int>(std::size(kHoldRules)); ++r) {
    const HoldRule& rule = kHoldRules[r];
    if (kinds[static_cast<std::size_t>(rule.ours)] && OthersHold(TableByte(table_id, rule.theirs))) {
      return r;
    }
  }
  taken.keep = true;
  return -1;
}

void DbLocks::HoldTable(int64_t table_id, const std::string& table, const HoldSet& kinds) {
  ProveHeld();
  int conflict = -1;
  for (int attempt = 0; attempt < kHoldTries; ++attempt) {
    if (attempt > 0) PauseBriefly();
    conflict = TryHold(table_id, table, kinds);
    if (conflict < 0) break;
  }
  if (conflict >= 0) {
    const HoldRule& rule = kHoldRules[conflict];
    auto lists = [](const SessionRecord& r, int64_t id, int64_t kind) {
      for (const auto& t : r.tables) {
        if (t.id == id && t.kinds[static_cast<std::size_t>(kind)]) return true;
      }
      return false;
    };
    throw HoldRefusal(rule, table, DescribeHolders(lists, table_id, rule.theirs, 3));
  }
  // Publish what we hold now.
  HoldSet& held = holds_[table_id];
  for (std::size_t k = 0; k < kHoldKinds; ++k) held[k] = held[k] || kinds[k];
  SessionRecord::Table* entry = nullptr;
  for (auto& t : record_.tables) {
    if (t.id == table_id) entry = &t;
  }
  if (entry == nullptr) {
    record_.tables.push_back({table_id, table, {}});
    entry = &record_.tables.back();
  }
  entry->kinds = held;
  Publish();
}

void DbLocks::ReleaseTable(int64_t table_id, const HoldSet& kinds) {
  bool unlock_failed = false;
  for (int k = 0; k < kHoldKinds; ++k) {
    if (!kinds[static_cast<std::size_t>(k)]) continue;
    try {
      Unlock(TableByte(table_id, k));
    } catch (const parvex::Error&) {
      unlock_failed = true;  // the byte stays locked until the database closes
    }
  }
  Unpublish(table_id, kinds);
  if (unlock_failed) {
    throw MakeError(kErrIo, "a table hold on " + desc_ + " could not be released; it ends when "
                            "the database is closed");
  }
}

void DbLocks::Unpublish(int64_t table_id, const HoldSet& kinds) {
  auto it = holds_.find(table_id);
  if (it == holds_.end()) return;
  for (std::size_t k = 0; k < kHoldKinds; ++k) it->second[k] = it->second[k] && !kinds[k];
  const bool none = it->second == HoldSet{};
  for (auto t = record_.tables.begin(); t != record_.tables.end(); ++t) {
    if (t->id != table_id) continue;
    t->kinds = it->second;
    if (none) record_.tables.erase(t);
    break;
  }
  if (none) holds_.erase(it);
  Publish();
}

void DbLocks::LockPage(int64_t table_id, const std::string& table, int64_t page, int64_t record) {
  if (!writable_) {
    throw MakeError(kErrReadOnly, "page locks need permission to write " + desc_);
  }
  ProveHeld();
  if (page < 0 || page > kMaxPage || table_id < 1 || table_id > kMaxPageTable) {
    throw MakeError(kErrCorrupt, "page " + std::to_string(page) + " of table " + Quoted(table) +
                                     " lies outside the range the engine can lock");
  }
  const off_t first = PageByte(table_id, page);
  std::optional<SessionRecord> holder;
  // A refused lock may be freed before we ask who held it: then simply try again, a few times.
  for (int attempt = 0;; ++attempt) {
    if (TryLock(first, F_WRLCK, PageLockLength())) {
      ++pages_held_;
      return;
    }
    const auto held = Conflicting(first, 1);
    if (held || attempt == 2) {
      if (held && held->first == first && held->second <= kMaxSlots) {
        holder = SessionAt(static_cast<int32_t>(held->second - 1));
      }
      break;
    }
  }
  throw MakeError(kErrPageLocked,
                  "page " + std::to_string(page) + " of table " + Quoted(table) +
                      (record > 0 ? " (record " + std::to_string(record) + ")" : "") +
                      " is locked by " +
                      (holder ? holder->who.Describe() : "another user (not identified)"));
}

void DbLocks::ConfirmPage(int64_t table_id, const std::string& table, int64_t page, int64_t record) {
  const off_t first = PageByte(table_id, page);
  // Named only when something went wrong: every pessimistic commit passes here.
  auto the_page = [&] {
    return "page " + std::to_string(page) + " of table " + Quoted(table) +
           (record > 0 ? " (record " + std::to_string(record) + ")" : "");
  };
  // Who holds the page now, when that can be told.
  auto holder_now = [&]() -> std::optional<SessionRecord> {
    try {
      const auto held = Conflicting(first, 1);
      if (held && held->first == first && held->second <= kMaxSlots) {
        return SessionAt(static_cast<int32_t>(held->second - 1));
      }
    } catch (const parvex::Error&) {
      // Not told: the refusal stands without the name.
    }
    return std::nullopt;
  };
  // A loss the share's server can show is told as such, whether or not another user has the
  // page now; taking it again would hide it.
  std::optional<std::string> how;
  try {
    how = LossSeen(kNothingWrittenYet);
  } catch (const parvex::Error&) {
    if (!lost_) throw;  // the share did not answer: not known to be lost
    how = lost_;
  }
  if (how) {
    Lost(*how);
    slot_ = -1;  // no longer this copy's: whoever holds it now may be the one to name
    const auto holder = holder_now();
    throw MakeError(kErrIo, "the lock on " + the_page() + ", held since the edit began, went with " +
                                ShareOf(path_) + ": " + *how +
                                " (it restarted, or could not reach this workstation for a "
                                "while), and the page is now " +
                                (holder ? "locked by " + holder->who.Describe()
                                        : std::string("free or held by another user")) +
                                "; nothing was written. Close the database and open it again");
  }
  bool taken = false;
  try {
    taken = TryLock(first, F_WRLCK, PageLockLength());
  } catch (const parvex::Error& e) {
    if (lost_) throw;
    throw MakeError(e.Number(), DetailOf(e) + "; the edit is still pending; Update again");
  }
  if (taken) return;
  std::optional<SessionRecord> holder = holder_now();
  throw MakeError(kErrPageLocked,
                  "the lock on " + the_page() +
                      ", held since the edit began, was lost (the file server dropped it while "
                      "this workstation could not reach it), and the page is now locked by " +
                      (holder ? holder->who.Describe() : "another user (not identified)") +
                      "; nothing was written");
}

void DbLocks::UnlockPage(int64_t table_id, int64_t page) {
  if (pages_held_ > 0) --pages_held_;
  Unlock(PageByte(table_id, page), PageLockLength());
}

std::vector<DbLocks::PageHolder> DbLocks::PageHolders(int64_t table_id) const {
  std::vector<PageHolder> out;
  if (table_id < 1 || table_id > kMaxPageTable) return out;  // table 0's span counts sessions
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

void CheckLockableTableId(int64_t id, const std::string& table) {
  backend::CheckLockableTableId(id, table, kMaxTableId);
}

}  // namespace parvex::engine::file
