// The locks of one open Database: the database-open hold, its session slot, table share holds
// and page locks, all Linux open-file-description (OFD) byte-range locks on the database file
// itself, far above the bytes SQLite locks.
//
// One DbLocks is one open file description of the database file, i.e. one locking identity:
// each open Database owns exactly one, so two Databases in one process conflict like two
// processes. Inside one DbLocks holds and page locks are reference-counted, so recordsets of one
// Database never conflict with each other. Locks never wait: a refused lock throws at once,
// naming the holder when the session registry (session_registry.h) can tell. The kernel drops
// every lock of the description when the process dies; a DbLocks that goes releases its locks at
// once and hands its descriptor to file_users.h. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/file/file_users.h"
#include "platform/engine/file/os.h"
#include "platform/engine/file/session_registry.h"

namespace parvex::engine::file {

using backend::HoldSet;
using backend::kHoldKinds;

class DbLocks {
 public:
  // fd: this Database's own open() of the database file, O_RDWR when writable (write locks
  // need it), O_RDONLY for a user who may only read (who then takes read locks only: the open
  // hold and table holds, so that deny holds keep them out and see them). registry may be null
  // (no names). desc names the database in error texts.
  DbLocks(os::Fd fd, file_users::FileId file, bool writable, std::string desc,
          std::unique_ptr<SessionRegistry> registry);
  // For a user who found no registry at open (one who may not make it): how to look for one
  // made since, when there is a holder to name.
  void LookForRegistryWith(std::function<std::unique_ptr<SessionRegistry>()> open) {
    find_registry_ = std::move(open);
  }
  DbLocks(const DbLocks&) = delete;
  DbLocks& operator=(const DbLocks&) = delete;
  ~DbLocks();

  // On a share (a network or FUSE file system, whose server holds the locks): path is the
  // database's real path, for a second descriptor of the file that can see this Database's locks
  // as the server has them (db_locks.cc: "Locks that go with the share"), and for naming the
  // share when it stops answering.
  void WatchForLoss(const std::string& path);
  // Throws the error that this Database's locks went with the share when the server no longer
  // has them (or had said so already); otherwise does nothing. Only where WatchForLoss was set
  // and a session slot is held (its lock is the one looked at); elsewhere nothing to prove.
  // recent_will_do: a proof made in the last few milliseconds (by the lock call that came just
  // before, in the same action) is enough.
  void ProveHeld(bool recent_will_do = false);
  // Whether this Database holds what keeps others out (a page lock, a deny hold, the database
  // exclusively): what a lost lock would let others in to.
  bool KeepsOthersOut() const;

  // Claims a free session slot (a user who may write) and publishes record in the registry.
  // A full table of slots, or a record that cannot be written, only costs the name.
  void ClaimSession(SessionRecord record);
  // Shared or exclusive use of the database; throws kErrDatabaseExclusive on conflict.
  void LockOpen(bool exclusive);

  // Table share holds, checked and taken atomically against other users' holds: kinds are
  // those not held yet. Throws kErrTableInUse (our deny conflicts with others' use) or
  // kErrTableDenied (others' deny refuses our use), naming the holder.
  void HoldTable(int64_t table_id, const std::string& table, const HoldSet& kinds);
  void ReleaseTable(int64_t table_id, const HoldSet& kinds);

  // The page's write lock; throws kErrPageLocked naming the holder. record: the record's
  // position, for the refusal's text only (0: none). Two system calls a lock+unlock pair and
  // nothing written: the lock itself names its holder.
  void LockPage(int64_t table_id, const std::string& table, int64_t page, int64_t record);
  void UnlockPage(int64_t table_id, int64_t page);
  // Takes a page lock this Database holds again, to prove it still does: on a local file system
  // that changes nothing; on a network file system whose server dropped the lock while this host
  // was cut off, it is refused (another user has the page: kErrPageLocked) or taken anew.
  void ConfirmPage(int64_t table_id, const std::string& table, int64_t page, int64_t record);

  // The live sessions other than this one, with their records (a record that cannot be believed
  // shows as user, host and program "unknown").
  std::vector<std::pair<int32_t, SessionRecord>> LiveSessions() const;
  // The live sessions other than this one that have no slot, so no name: how many may write
  // (and found every slot taken) and how many may only read.
  struct Unslotted {
    int64_t writers = 0, readers = 0;
  };
  Unslotted UnslottedSessions() const;

  struct PageHolder {
    int64_t page = 0;
    int32_t slot = -1;  // -1: a holder without a session slot (cannot be named)
  };
  // The page locks that other users hold on a table's pages, in page order: a few probes per
  // held page, however large the table.
  std::vector<PageHolder> PageHolders(int64_t table_id) const;

  bool writable() const { return writable_; }
  const SessionRegistry* registry() const { return registry_.get(); }

  // What is wrong with the lock file, when something is: it costs names, never locks. Empty when
  // nothing is. Said once on standard error as well when it first goes wrong while the
  // database is open (a write that fails); one found at open is the opener's to tell.
  const std::string& registry_problem() const { return registry_problem_; }
  void SetRegistryProblem(std::string problem) { registry_problem_ = std::move(problem); }

 private:
  bool TryLock(off_t start, short type, off_t length = 1);
  // The error for a lock call that failed with err (not a conflict): the share that stopped
  // answering named, or the locks marked lost when the file system says the descriptor lost them.
  // consequence: what it means for the user ("nothing was written").
  parvex::Error CallFailed(const char* call, int err, const std::string& meaning,
                           const std::string& consequence) const;
  // Marks this Database's locks as gone with the share (how: the evidence) and returns the
  // error for it, about what (a page lock when given) and who holds it now.
  parvex::Error Lost(const std::string& how, const std::string& what = "") const;
  // How the locks were lost, when the server shows they were (or they were found lost before);
  // nullopt while they are held or where that cannot be asked. Throws when the share does not
  // answer the question.
  std::optional<std::string> LossSeen(const char* consequence = "nothing was written");
  // After a loss, for a Database that kept nobody out: claims a session slot again and takes its
  // open hold and table holds again; false when another user has taken what it needs meanwhile.
  bool TakeBack();
  void Unlock(off_t start, off_t length = 1);
  // The range [start, start + length) of a lock of another description found in the given
  // range; nullopt when there is none.
  std::optional<std::pair<off_t, off_t>> Conflicting(off_t start, off_t length) const;
  bool OthersHold(off_t start) const { return Conflicting(start, 1).has_value(); }
  // Conflicting, with the lock's type (F_RDLCK or F_WRLCK).
  std::optional<std::pair<off_t, off_t>> Conflicting(off_t start, off_t length, short* type) const;
  void ClaimUnslotted();
  off_t PageLockLength() const;
  std::optional<SessionRecord> SessionAt(int32_t slot) const;  // a live slot's believable record
  const SessionRegistry* Registry() const;  // registry_, looked for again if missing
  void Publish();
  std::string DescribeHolders(bool (*match)(const SessionRecord&, int64_t, int64_t), int64_t a,
                              int64_t b, int max_listed) const;
  // One try at checking and taking; the rule index of the conflict found, or -1 when taken.
  int TryHold(int64_t table_id, const std::string& table, const HoldSet& kinds);
  void Unpublish(int64_t table_id, const HoldSet& kinds);

  os::Fd fd_;
  file_users::FileId file_;
  bool writable_;
  std::string desc_;
  mutable std::unique_ptr<SessionRegistry> registry_;
  std::function<std::unique_ptr<SessionRegistry>()> find_registry_;
  int32_t slot_ = -1;
  std::string registry_problem_;
  SessionRecord record_;
  std::map<int64_t, HoldSet> holds_;  // what this Database holds of each table, to publish
  int pages_held_ = 0;
  std::string path_;                  // the real path, on a share (WatchForLoss)
  os::Fd probe_;                      // a second descriptor of the file, on a share
  // How the locks went with the share, once they did: found out by any call, even a look.
  mutable std::optional<std::string> lost_;
  std::chrono::steady_clock::time_point proven_{};  // when the server last showed them held
};

// Lock layout on the database file (byte offsets; locks lie past the end of the file, which
// they never change). Exposed for the admin listing and tests.
inline constexpr off_t kLockBase = off_t{1} << 40;  // SQLite locks [2^30, 2^30 + 512)
inline constexpr off_t kOpenByte = kLockBase;
// Write-locked by a copy for one write transaction, taken in turn (writer_turn.h).
inline constexpr off_t kWriterTurnByte = kLockBase + 1;
inline constexpr off_t kSlotBase = kLockBase + (off_t{1} << 20);
inline constexpr off_t kSlotStride = off_t{1} << 20;
inline constexpr uint32_t kMaxTag = static_cast<uint32_t>(kSlotStride) - 2;
// Table holds lie above every session slot's range (the last slot's lock reaches nearly a whole
// stride): were they inside it, a copy's session lock would read as a hold nobody took.
inline constexpr off_t kTableBase = kSlotBase + kMaxSlots * kSlotStride;
inline constexpr off_t kTableStride = 8;  // read, write, deny read, deny write, check mutex
// Pages: table N's pages start at kPageBase + N * kPageStride, kPageSpan bytes a page (the page's
// first byte, then one byte per session slot: a page lock's length names its holder's slot).
inline constexpr off_t kPageBase = kLockBase + (off_t{1} << 32);
inline constexpr off_t kPageSpan = kMaxSlots + 1;
inline constexpr off_t kPageStride = off_t{1} << 40;
// A session without a slot (none was free, or its user may only read and so cannot take the
// write lock a slot is) locks one byte of this span, so that it is counted if not named. It lies
// where table 0's pages would: table ids start at 1.
inline constexpr off_t kUnslottedBase = kPageBase;
inline constexpr off_t kUnslottedSpan = off_t{1} << 20;
inline constexpr int64_t kMaxPage = kPageStride / kPageSpan - 1;  // about 4.3e9 pages a table
inline constexpr int64_t kMaxPageTable =
    (std::numeric_limits<off_t>::max() - kPageBase) / kPageStride - 1;  // about 8.4e6 tables
// The table holds lie inside the span of one session slot (kTableBase is that slot's first
// byte): the slot is never claimed, and the hold bytes end where its span does.
inline constexpr int32_t kSlotOverTables = static_cast<int32_t>((kTableBase - kSlotBase) / kSlotStride);
static_assert(kSlotBase + kSlotOverTables * kSlotStride == kTableBase);
// The largest table id whose hold bytes and pages both fit: the catalogue's ids must lie in
// [1, kMaxTableId], or a crafted id would make its locks land on other tables' or on sessions'.
inline constexpr int64_t kMaxTableId =
    std::min<int64_t>(kMaxPageTable, kSlotStride / kTableStride - 1);
static_assert(kWriterTurnByte > kOpenByte && kWriterTurnByte < kSlotBase);

// Throws kErrCorrupt when a catalogue's table id lies outside [1, kMaxTableId].
void CheckLockableTableId(int64_t id, const std::string& table);

}  // namespace parvex::engine::file
