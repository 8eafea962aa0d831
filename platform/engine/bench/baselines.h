// The baselines the engine is measured against: plain F_OFD_SETLK calls on a file and plain
// SQLite statements on a plain table, doing the same work with nothing of ours around it.
//
// This is the one file of the benchmark that talks to SQLite and the locking calls directly;
// nothing here goes through the engine (only the busy handler is the engine's own, so that both
// sides wait alike). Each object owns its descriptor or connection and is not copyable. Not
// thread-safe. Failures throw std::runtime_error with the call that failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace parvex::bench {

// A file locked with F_OFD_SETLK directly. Besides a page lock, the engine holds a few locks of
// its own on the database file (the open byte, a session slot, a table's holds), and a lock's
// cost grows with the locks on the file, so Background() takes the same set for a fair
// comparison.
class RawLockFile {
 public:
  explicit RawLockFile(const std::string& path);
  ~RawLockFile();
  RawLockFile(const RawLockFile&) = delete;
  RawLockFile& operator=(const RawLockFile&) = delete;

  // Read locks on these bytes, write locks on write_bytes: held until destruction.
  void Background(const std::vector<off_t>& read_bytes, const std::vector<off_t>& write_bytes);
  // One write lock on byte and its release; throws if the lock is refused.
  void LockUnlock(off_t byte);
  // A write lock on byte (taken again while held, it stays one lock), or its release.
  void Lock(off_t byte);
  void Unlock(off_t byte);

 private:
  int fd_ = -1;
};

// A plain SQLite table shaped like the engine's record storage: seq INTEGER PRIMARY KEY, page,
// counter, f0 TEXT.
//
// The plainest program that does the engine's work as well as SQLite allows, on the same terms:
// the engine's connection settings (opened SQLITE_OPEN_NOMUTEX, synchronous FULL, the same page
// cache, the engine's own busy handler, extended result codes), the file's journal mode left as
// it is, and every statement prepared once and reused, BEGIN IMMEDIATE and COMMIT included, as
// the engine's statement cache does. What remains between the two sides is the engine's own
// work: its locks, its change counters, its positions and checks.
class RawTable {
 public:
  // Creates a new file with `records` rows "Record 1" ..., paged every `per_page` rows.
  static void Create(const std::string& path, int32_t records, int32_t per_page, bool wal);

  // Opens path on the SQL table `table` ("t1" for an engine file).
  RawTable(const std::string& path, const std::string& table);
  ~RawTable();
  RawTable(const RawTable&) = delete;
  RawTable& operator=(const RawTable&) = delete;

  // BEGIN IMMEDIATE; UPDATE one row (f0 and the counter); COMMIT. False: the file stayed busy
  // past the busy handler's limit and nothing was written (as the engine's busy error).
  bool UpdateOne(int64_t seq, const std::string& value);
  // A pessimistic edit of one row done by hand, step for step as a careful program would do it
  // without the engine: a write lock on the row's page byte in `locks`, the row read in a read
  // transaction of its own (so the edit starts from its newest version), the lock set again
  // just before the write (so a lock lost meanwhile is noticed), BEGIN IMMEDIATE; UPDATE of f0
  // and the counter where the counter is still the one read; COMMIT; the lock released. False
  // as UpdateOne.
  bool EditOne(RawLockFile& locks, off_t page_byte, int64_t seq, const std::string& value);
  // Steps through every row in order reading each column; returns rows seen (and folds the
  // values into a checksum so nothing is optimised away).
  int64_t Walk();
  // SELECT count(*).
  int64_t Count();
  std::string JournalMode();
  // Sets this connection's journal mode ("delete", "truncate"), as the engine sets its own on a
  // share (store.cc), so that both sides commit alike.
  void UseJournal(const std::string& mode);

 private:
  sqlite3_stmt* Prepare(const std::string& sql);
  void Exec(const char* sql);
  bool Run(sqlite3_stmt* statement, int& rc);  // steps to the end; false: failed (rc)
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* update_if_ = nullptr;
  sqlite3_stmt* walk_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  std::string table_;
  uint64_t checksum_ = 0;
};

}  // namespace parvex::bench
