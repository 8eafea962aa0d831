// The sidecar lock file of a database: the database-open byte, table share holds, page locks and
// the session registry, all as Linux open-file-description (OFD) byte-range locks.
//
// One LockFile is one open file description, i.e. one locking identity: each open Database owns
// exactly one, so two Databases in one process conflict like two processes. Inside one LockFile
// holds and page locks are reference-counted, so recordsets of one Database never conflict with
// each other. Locks never wait: a refused lock throws at once, naming the holder when a live
// session lists it. The kernel drops every lock of the description when the LockFile is destroyed
// or the process dies. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parvex::engine::detail {

// What a session publishes in its registry record. Page locks are not listed: each page lock
// names its holder's slot itself (see the layout below and lock_file.cc).
struct SessionRecord {
  struct Table {
    int64_t id = 0;
    std::string name;
    std::array<bool, 4> kinds{};  // read, write, deny read, deny write
  };
  std::string user, host, program;
  int64_t pid = 0;
  bool exclusive = false;
  bool read_only = false;
  std::vector<Table> tables;

  std::string Serialize() const;
  static std::optional<SessionRecord> Parse(const std::string& text);
  // "user U on host H, program P, pid N".
  std::string DescribeWho() const;
  // This process, as it would publish itself.
  static SessionRecord ForThisProcess();
};

enum HoldKind : int { kHoldRead = 0, kHoldWrite = 1, kHoldDenyRead = 2, kHoldDenyWrite = 3 };

struct HoldRequest {
  bool read = true;
  bool write = false;
  bool deny_read = false;
  bool deny_write = false;
};

class LockFile {
 public:
  // The sidecar's path for a database file.
  static std::string PathFor(const std::string& database_path);

  // Opens the sidecar, creating it with the database's group and permission bits when missing.
  // writable=false is for read-only users: holds are still taken (read locks), but no session
  // slot or page lock. Returns nullptr when a read-only user finds no sidecar and may not create
  // one (nobody else can be holding anything then).
  static std::unique_ptr<LockFile> Open(const std::string& database_path, bool writable);
  // Opens an existing sidecar only to look (admin listing); nullptr when there is none.
  static std::unique_ptr<LockFile> OpenForInspection(const std::string& database_path);

  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Claims a free session slot and publishes record (best effort: no slot, no name).
  void ClaimSession(SessionRecord record);
  // Shared or exclusive use of the database; throws kErrDatabaseExclusive on conflict.
  void LockOpen(bool exclusive, const std::string& database_desc);

  // Table share holds, checked and taken atomically against other users' holds. Throws
  // kErrTableInUse (our deny conflicts with others' use) or kErrTableDenied (others' deny refuses
  // our use), naming the holder.
  void HoldTable(int64_t table_id, const std::string& table, const HoldRequest& req);
  void ReleaseTable(int64_t table_id, const HoldRequest& req);

  // The page's write lock; throws kErrPageLocked naming the holder. what: the record, for the text.
  // Two system calls a lock+unlock pair, nothing written: the lock itself names its holder.
  void LockPage(int64_t table_id, const std::string& table, int64_t page, const std::string& what);
  void UnlockPage(int64_t table_id, int64_t page);

  // The live sessions other than this one.
  std::vector<std::pair<int32_t, SessionRecord>> LiveSessions() const;

  struct PageHolder {
    int64_t page = 0;
    int32_t slot = -1;  // -1: a holder without a session slot (cannot be named)
  };
  // The page locks that other users hold on a table's pages, in page order: a few probes per
  // held page, however large the table.
  std::vector<PageHolder> PageHolders(int64_t table_id) const;

  bool writable() const { return writable_; }

 private:
  LockFile(int fd, std::string path, bool writable);
  bool TryLock(off_t start, short type, off_t length = 1);
  void Unlock(off_t start, off_t length = 1);
  bool OthersHold(off_t start) const;  // another description holds any lock on the byte
  // The range [start, start + length) of the first lock of another description found in the
  // given range; nullopt when there is none.
  std::optional<std::pair<off_t, off_t>> Conflicting(off_t start, off_t length) const;
  off_t PageLockLength() const;
  std::optional<SessionRecord> SessionAt(int32_t slot) const;  // a live slot's record
  void Publish();
  std::string DescribeHolders(bool (*match)(const SessionRecord&, int64_t, int64_t), int64_t a,
                              int64_t b, int max_listed) const;

  int fd_;
  std::string path_;
  bool writable_;
  int32_t slot_ = -1;
  SessionRecord record_;
  std::map<int64_t, std::array<int, 4>> holds_;              // table id -> counts per kind
  std::map<std::pair<int64_t, int64_t>, int> pages_;         // (table id, page) -> count
};

// Lock-file layout (byte offsets). Exposed for the admin listing and tests.
inline constexpr off_t kOpenByte = 0;
inline constexpr off_t kSlotBase = 16;
inline constexpr int32_t kMaxSlots = 256;
inline constexpr off_t kRecordBase = 4096;
inline constexpr off_t kRecordSize = 2048;
inline constexpr off_t kTableBase = off_t{1} << 24;
inline constexpr off_t kTableStride = 8;  // read, write, deny read, deny write, check mutex
// Pages: table N's pages start at kPageBase + N * kPageStride, kPageSpan bytes a page (the page's
// first byte, then one byte per session slot: a page lock's length names its holder's slot).
inline constexpr off_t kPageBase = off_t{1} << 32;
inline constexpr off_t kPageSpan = kMaxSlots + 1;
inline constexpr off_t kPageStride = off_t{1} << 40;
inline constexpr int64_t kMaxPage = kPageStride / kPageSpan - 1;  // about 4.3e9 pages a table
inline constexpr int64_t kMaxPageTable =
    (std::numeric_limits<off_t>::max() - kPageBase) / kPageStride - 1;  // about 8.4e6 tables

}  // namespace parvex::engine::detail
