// The backend interface: what the engine core needs from a kind of storage, and what each kind
// (a folder: SQLite files with locks on the files; a server drive: PostgreSQL) must provide.
//
// Adding a kind of storage is one folder, one row and one CMake target:
//   - a folder of its own beside file/ and server/, holding its Backend and Session (below) and
//     its Kind (kind.h: its name, the drive mappings it claims, how it shows one without
//     secrets, its own create options), and, for the tests, how a case gets a fresh database of
//     it (its testing/ folder: testing/storage.h);
//   - one row PARVEX_ENGINE_KIND(folder, Name) in platform/engine/kinds.def, the one table of
//     kinds;
//   - one block in platform/engine/CMakeLists.txt: its library, linked by the table's target,
//     and its tests' support, a library that the tests' support library links; and its wall
//     check (cmake/tests/CMakeLists.txt).
// Nothing else names a kind: the drive map, the core, the admin functions, parvex-db and the
// tests' tables of cases (each row run once on every kind) all go through the table.
//
// The core (platform/engine/core) owns everything that is the same for every kind: the handles
// of the engine API, a recordset's position and read-ahead, the edit buffer and the field rules,
// the LockEdits rules, the reference counts of one Database's holds and page locks, the decision
// of the change-counter check, and the error texts (backend/errors.h). A backend owns storage
// (catalogue, records, transactions), locks (the database-open hold, table holds, page locks),
// sessions (who holds what, to name holders) and what a location names (backend/location.h).
//
// What every backend promises, and what the core may assume:
//   - One Session is one open Database, i.e. one user of the database: its holds and page locks
//     conflict with every other Session's exactly as between processes on different
//     workstations, even two Sessions in one process. A Session is used from one thread.
//   - Nothing waits on another user. A refused lock or hold throws at once (kErrPageLocked,
//     kErrTableInUse, kErrTableDenied, kErrDatabaseExclusive) with a description naming the
//     holder (user, host, program, pid) when it can be told. Short waits of the storage's own
//     write serialisation are the backend's business and end in kErrBusy.
//   - No call leaves a transaction or read snapshot open when it returns: another user can
//     always commit between two calls. What a backend keeps instead is a version: a record read
//     carries the stored version it was read at, and ChangedSince tells, without a transaction,
//     whether anything was committed since; a backend that cannot tell says 0 and true.
//   - Locks end with the Session, and with the process or connection that holds them: a killed
//     client never leaves a lock behind for longer than the backend documents.
//   - Every failure is a parvex::Error with an engine number (shared/engine/engine_errors.h) made
//     by backend/errors.h; names from outside never reach SQL, a command or a path unchecked.
//   - The core calls HoldTable only with kinds the Session does not hold yet, LockPage only for
//     pages it does not hold yet, and the releases only for what it holds (it keeps the counts).
//   - Update is atomic: it writes only when the record's counter is still `expected` (or, with
//     force, whatever it is), bumps the counter and records the writer, all in one transaction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/backend/kind.h"
#include "platform/engine/backend/location.h"
#include "platform/engine/backend/who.h"
#include "shared/engine/engine_errors.h"
#include "shared/error.h"

namespace parvex::engine::backend {

// --- The catalogue and records ---------------------------------------------------------------

struct FieldDef {
  std::string name;
  int32_t size = 255;  // characters (code points)
  bool required = false;
  bool allow_zero_length = true;
};

struct TableDef {
  int64_t id = 0;
  std::string name;
  std::vector<FieldDef> fields;
};

struct Row {
  int64_t seq = 0;      // the table's own order: ascending, stable
  int64_t page = 0;     // the lock unit; pages fill in order, several records a page
  int64_t counter = 0;  // bumped by every committed change
  std::vector<parvex::Value> values;
  // The stored version of the database this record was read at (0: the backend cannot tell).
  // While Session::ChangedSince(version) is false, the record is still as read.
  uint64_t version = 0;

  // Member by member (a walk swaps every record out of its batch): a member added above is
  // added here too.
  friend void swap(Row& a, Row& b) noexcept {
    using std::swap;
    swap(a.seq, b.seq);
    swap(a.page, b.page);
    swap(a.counter, b.counter);
    a.values.swap(b.values);
    swap(a.version, b.version);
  }
};
static_assert(sizeof(Row) == 4 * sizeof(int64_t) + sizeof(std::vector<parvex::Value>),
              "a member of Row that its swap leaves out");

// Records fill pages in insertion order: each counts kRecordOverhead bytes plus the UTF-8 bytes
// of its values (Null counts 0), and a page takes records while their total stays within the
// page size, always at least one. Every backend fills pages by this one rule (PageFiller).
inline constexpr int32_t kRecordOverhead = 64;
inline constexpr int32_t kDefaultPageSize = 2048;

// The table of that name without regard to case (names.h); nullptr when there is none.
const TableDef* FindTable(const std::vector<TableDef>& tables, std::string_view name);

// Checks value against the field's rules (Null where required, zero-length where not allowed,
// longer than its size, not UTF-8); throws the matching engine error. where: which field of
// which table, for the text.
void CheckValue(const FieldDef& field, const parvex::Value& value, const std::string& where);

// Throws kErrCorrupt when a catalogue's table id lies outside [1, max_id]: the ids a backend's
// lock layout can carry, so that a crafted id never makes a table's locks land on others'.
void CheckLockableTableId(int64_t id, const std::string& table, int64_t max_id);

// bytes random bytes from the kernel's generator, as lower-case hex (identities and tags).
std::string RandomHex(std::size_t bytes);

// The bytes a record counts for on its page, by the rule above.
int64_t RecordSize(const std::vector<parvex::Value>& values);

class PageFiller {
 public:
  PageFiller(int32_t page_size, int64_t last_page, int64_t last_fill)
      : page_size_(page_size), page_(last_page), fill_(last_fill) {}
  // The page of the next record appended.
  int64_t Next(const std::vector<parvex::Value>& values);
  int64_t page() const { return page_; }
  int64_t fill() const { return fill_; }

 private:
  int32_t page_size_;
  int64_t page_, fill_;
};

// --- Holds ----------------------------------------------------------------------------------

enum HoldKind : int { kHoldRead = 0, kHoldWrite = 1, kHoldDenyRead = 2, kHoldDenyWrite = 3 };
inline constexpr int kHoldKinds = 4;
using HoldSet = std::array<bool, kHoldKinds>;  // one flag per HoldKind
const char* HoldKindName(int kind);            // "read", "write", "deny read", "deny write"

// Which of others' holds refuse each of ours: our use against their deny, our deny against
// their use. Every backend applies this one table.
struct HoldRule {
  int ours, theirs;
  int32_t number;  // kErrTableDenied or kErrTableInUse
};
inline constexpr HoldRule kHoldRules[] = {
    {kHoldRead, kHoldDenyRead, kErrTableDenied},
    {kHoldWrite, kHoldDenyWrite, kErrTableDenied},
    {kHoldDenyRead, kHoldRead, kErrTableInUse},
    {kHoldDenyWrite, kHoldWrite, kErrTableInUse},
};
// The refusal for a rule, naming the holders ("user U on host H, ..." or "another user (not
// identified)").
parvex::Error HoldRefusal(const HoldRule& rule, const std::string& table, const std::string& who);

// --- Sessions ---------------------------------------------------------------------------------

struct OpenRequest {
  bool read_only = false;  // no write to the database; read holds only
  bool exclusive = false;  // hold the whole database against every other user
};

struct UpdateResult {
  enum Outcome { kCommitted, kChanged, kMissing } outcome = kMissing;
  int64_t counter = 0;  // the record's counter afterwards (the newer one on kChanged)
  std::string writer;   // kChanged: who made the newer version, as Who::DescribeWriter ("": unknown)
  uint64_t version = 0;  // kCommitted: the stored version this commit made (0: cannot tell)
};

struct LastAndCount {
  Row last;
  int64_t count = 0;
};

// What a database says about itself (parvex-db create and list).
struct Description {
  std::string where;    // the resolved location: a path, or the server and database
  std::string names;    // where holders' names are kept (the lock file; the server's tables)
  int32_t page_size = 0;
  KindOptions options;  // the kind's own options, as the database has them (a folder's journal)
  std::string storage;  // how it is stored, for people ("journal: delete (rollback journal)")
};

class Session {
 public:
  virtual ~Session() = default;

  // The catalogue as stored now.
  virtual std::vector<TableDef> LoadTables() = 0;
  virtual Description Describe() = 0;

  // Reads, each a short statement of its own (no snapshot left open).
  virtual std::vector<Row> ReadForward(const TableDef& t, int64_t after_seq, int limit) = 0;
  // The same into rows (what it held is replaced), for a caller that reads batch after batch:
  // a backend may reuse the storage of the vector and of its records, so that a long walk does
  // not allocate every record anew.
  virtual void ReadForwardInto(const TableDef& t, int64_t after_seq, int limit,
                               std::vector<Row>& rows) {
    rows = ReadForward(t, after_seq, limit);
  }
  // A walk's batch: as ReadForwardInto, into rows[0, *count), the rows past it being spare
  // storage that a backend may keep for the next batch (so that walk after walk allocates
  // nothing per record); and a backend may end it before limit to let another user who waits
  // to write go first (a long read holds off commits). *ended: the batch reaches the end of the
  // table as it was read.
  virtual void ReadBatch(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows,
                         std::size_t* count, bool* ended) {
    ReadForwardInto(t, after_seq, limit, rows);
    *count = rows.size();
    *ended = rows.size() < static_cast<std::size_t>(limit);
  }
  // Whether anything may have been committed since the stored version (a Row's or an
  // UpdateResult's, never 0): one cheap look, no transaction. True when the backend cannot tell.
  virtual bool ChangedSince(uint64_t /*version*/) { return true; }
  virtual std::optional<Row> ReadPrevious(const TableDef& t, int64_t before_seq) = 0;
  virtual std::optional<Row> ReadLast(const TableDef& t) = 0;
  virtual std::optional<LastAndCount> ReadLastAndCount(const TableDef& t) = 0;
  virtual std::optional<Row> ReadRow(const TableDef& t, int64_t seq) = 0;

  // Writes. writer: this user, as Who::DescribeWriter, kept with the record.
  virtual UpdateResult Update(const TableDef& t, int64_t seq, int64_t expected, bool force,
                              const std::vector<parvex::Value>& values, const std::string& writer) = 0;
  // Appends records (values for field 0, other fields Null) at the end, assigning pages.
  virtual void Append(const TableDef& t, const std::vector<parvex::Value>& values) = 0;

  // Locks (see the file comment for what the core promises about counts).
  virtual void HoldTable(const TableDef& t, const HoldSet& kinds) = 0;
  virtual void ReleaseTable(const TableDef& t, const HoldSet& kinds) = 0;
  virtual void LockPage(const TableDef& t, int64_t page, int64_t record) = 0;
  virtual void UnlockPage(const TableDef& t, int64_t page) = 0;
  // Before a write under a page lock taken earlier (a pessimistic edit's): proves the lock is
  // still this session's. A file server or database server may have dropped it while this
  // workstation was cut off, without telling it; then another user may hold the page now
  // (kErrPageLocked, naming them), or the server may be unreachable (the backend's error). When
  // the lock was dropped and the page is free, it is taken again, and the change-counter check
  // of the write that follows refuses to overwrite what another user committed meanwhile.
  virtual void ConfirmPage(const TableDef& t, int64_t page, int64_t record) = 0;

  // Idle(dbFreeLocks): give up read locks and snapshots the backend keeps between calls.
  virtual void FreeReadLocks() = 0;

  // Why this user may only read, though the database was not opened read-only ("" when it may
  // write): the storage lets it read the records but not change them (a server's role). The
  // core then uses the database as one opened read-only (no write hold, no page lock) and
  // refuses Edit with this reason.
  virtual std::string WritesRefused() const { return {}; }
};

// --- Administration -----------------------------------------------------------------------------

struct CreatePlan {
  TableDef table;  // one table; its id is the backend's to give
  int32_t page_size = kDefaultPageSize;
  KindOptions options;  // options only the location's kind understands (CheckOptions: kind.h)
  std::vector<parvex::Value> values;  // new records: field 0 of each, in order
  // Or a copy's records, stored as they are: ascending seq, their pages, counters and a value
  // for every field (values is then empty).
  std::vector<Row> rows;
};

// Where the records of a table end: what a backend keeps so that records appended later go on
// from there (the last page's fill counted by the page rule).
struct RecordsEnd {
  int64_t last_seq = 0, last_page = 0, last_fill = 0;
};

// Hands each record of a new database to emit, in order (one Row, reused): its rows as they are,
// else new records from its values (field 0 the value, the other fields Null; seq 1, 2, ...;
// pages by PageFiller; counters 0). Records are made one at a time, so a large create costs no more
// memory than its values.
RecordsEnd ForEachRecord(const CreatePlan& plan, const std::function<void(const Row&)>& emit);

// New records after last_seq, made the same way, for appending.
std::vector<Row> NewRecords(std::size_t fields, const std::vector<parvex::Value>& values,
                            int64_t last_seq, PageFiller& pages);

struct SessionInfo {
  int32_t slot = 0;  // the backend's number for the session
  Who who;
  // When the session opened the database, in seconds since 1970 (UTC); 0 when not known (a
  // session of an engine that did not record it).
  int64_t opened = 0;
  bool exclusive = false;
  bool read_only = false;
  struct Table {
    int64_t id = 0;
    std::string name;
    HoldSet holds{};
  };
  std::vector<Table> tables;
  struct Page {
    int64_t table_id = 0;
    std::string table;
    int64_t page = 0;
  };
  std::vector<Page> pages;
};

// Open databases that a listing of sessions cannot name: a folder's sessions for which its lock
// file had no free slot, and those of users who may only read it (who record no name).
struct UnlistedSessions {
  int64_t without_slot = 0;
  int64_t read_only = 0;
  int64_t total() const { return without_slot + read_only; }
};

// How a table's records lie on its pages: each page that has records, in order, with how many.
// Records fill pages in their order, so page N's records follow page N-1's.
struct TablePages {
  int64_t id = 0;
  std::string name;
  struct Page {
    int64_t page = 0;
    int64_t records = 0;
  };
  std::vector<Page> pages;
};

struct CheckReport {
  bool ok = true;
  std::vector<std::string> problems;  // empty when ok
  std::vector<std::string> tidied;    // what the check removed (leftovers of a killed create)
  // What needs mending beside a sound database (a lock file that costs names), with how.
  std::vector<std::string> notes;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Session> Open(const Location& where, const OpenRequest& request) = 0;
  // A new database; refuses one that exists. It appears complete or not at all.
  virtual void Create(const Location& where, const CreatePlan& plan) = 0;
  // The live sessions and what each holds, without taking part; *unlisted (when given): the
  // live sessions that could not be listed by name, counted.
  virtual std::vector<SessionInfo> ListSessions(const Location& where,
                                                UnlistedSessions* unlisted) = 0;
  // Each table's pages and their record counts, likewise without taking part: no hold, no lock,
  // nothing another user's open, hold or page lock could be refused by.
  // where_found: where the database was found, as Description::where says it.
  virtual std::vector<TablePages> ListPages(const Location& where, std::string* where_found) = 0;
  // Holds the database exclusively and checks storage, catalogue and page rules.
  virtual CheckReport Check(const Location& where) = 0;
};

}  // namespace parvex::engine::backend
