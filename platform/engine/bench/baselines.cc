/*
 * Gives two yardsticks for timing: byte-range locks set straight through fcntl, and prepared
 * SQLite statements run on one table. A table file can be filled once by the static Create and
 * then opened by a RawTable, whose constructor sets up the connection and prepares the statements
 * that the timed calls bind, step and reset. EditOne joins the two halves, holding a page byte in
 * a RawLockFile around its read and its write. Busy results come back as false from the two update
 * calls, while other SQLite failures there throw.
 */
#include "platform/engine/bench/baselines.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/engine/file/store.h"

namespace parvex::bench {
namespace {

// As the engine's connection: the engine's page cache, so that both sides read the same pages
// from memory.
constexpr const char* kCacheSize = "PRAGMA cache_size = -8192";

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The text belongs to the connection and the next SQLite call may replace it, so call this before
// any other call on db. A null db means SQLite could not even allocate the handle.
[[noreturn]] void FailSqlite(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Sets or clears a lock on a single byte without waiting: a conflicting lock elsewhere makes it
// return false at once, with errno set for Fail. The lock belongs to the open file description, so
// a second open() of the same path conflicts even within one process.
bool SetLock(int fd, off_t byte, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  // The F_OFD_ commands require a zero l_pid and otherwise fail with EINVAL.
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

RawLockFile::RawLockFile(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) Fail("open " + path);
}

RawLockFile::~RawLockFile() { close(fd_); }

void RawLockFile::Background(const std::vector<off_t>& read_bytes,
                             const std::vector<off_t>& write_bytes) {
  for (off_t b : read_bytes) {
    if (!SetLock(fd_, b, F_RDLCK)) Fail("F_OFD_SETLK read");
  }
  for (off_t b : write_bytes) {
    if (!SetLock(fd_, b, F_WRLCK)) Fail("F_OFD_SETLK write");
  }
}

void RawLockFile::LockUnlock(off_t byte) {
  if (!SetLock(fd_, byte, F_WRLCK)) Fail("F_OFD_SETLK write");
  if (!SetLock(fd_, byte, F_UNLCK)) Fail("F_OFD_SETLK unlock");
}

void RawLockFile::Lock(off_t byte) {
  if (!SetLock(fd_, byte, F_WRLCK)) Fail("F_OFD_SETLK write");
}

void RawLockFile::Unlock(off_t byte) {
  if (!SetLock(fd_, byte, F_UNLCK)) Fail("F_OFD_SETLK unlock");
}

void RawTable::Create(const std::string& path, int32_t records, int32_t per_page, bool wal) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it still has to be closed;
    // closing null does nothing.
    sqlite3_close_v2(db);
    throw std::runtime_error("creating " + path);
  }
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string msg = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      throw std::runtime_error(std::string(sql) + ": " + msg);
    }
  };
  // Must come before BEGIN, since SQLite cannot switch into or out of WAL inside a transaction.
  exec(wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
  // One transaction around the table and all its rows costs one commit instead of one per row.
  exec("BEGIN IMMEDIATE");
  exec("CREATE TABLE t1(seq INTEGER PRIMARY KEY, page INTEGER NOT NULL, counter INTEGER NOT NULL,"
       " f0 TEXT)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t1(page, counter, f0) VALUES (?, 0, ?)", -1, &ins, nullptr);
  for (int32_t i = 1; i <= records; ++i) {
    const std::string value = "Record " + std::to_string(i);
    // Integer division numbers pages from 1: with 10 rows a page, rows 1 to 10 give page 1 and row
    // 11 gives (11 - 1) / 10 + 1 = 2.
    sqlite3_bind_int64(ins, 1, (i - 1) / per_page + 1);
    sqlite3_bind_text(ins, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec("COMMIT");
  sqlite3_close_v2(db);
}

RawTable::RawTable(const std::string& path, const std::string& table) : table_(table) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    const std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    throw std::runtime_error("opening " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  engine::file::RetryBusyConnection(db_);
  Exec("PRAGMA synchronous = FULL");
  Exec(kCacheSize);
  begin_ = Prepare("BEGIN IMMEDIATE");
  commit_ = Prepare("COMMIT");
  rollback_ = Prepare("ROLLBACK");
  // SQL cannot bind a table name as a parameter, so it is joined into the text; the values stay
  // bound.
  update_ = Prepare("UPDATE " + table_ + " SET f0 = ?1, counter = counter + 1 WHERE seq = ?2");
  read_ = Prepare("SELECT counter, f0 FROM " + table_ + " WHERE seq = ?1");
  update_if_ = Prepare("UPDATE " + table_ +
                       " SET f0 = ?1, counter = counter + 1 WHERE seq = ?2 AND counter = ?3");
  walk_ = Prepare("SELECT seq, page, counter, f0 FROM " + table_ + " ORDER BY seq");
  count_ = Prepare("SELECT count(*) FROM " + table_);
}

RawTable::~RawTable() {
  for (sqlite3_stmt* s : {begin_, commit_, rollback_, update_, read_, update_if_, walk_, count_}) {
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db_);
}

sqlite3_stmt* RawTable::Prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    FailSqlite(db_, sql);
  }
  return s;
}

void RawTable::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) FailSqlite(db_, sql);
}

// Discards any rows. The code in rc is taken from the step, before the reset that makes the
// statement ready for its next use.
bool RawTable::Run(sqlite3_stmt* statement, int& rc) {
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

bool RawTable::UpdateOne(int64_t seq, const std::string& value) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  auto busy = [](int code) { return (code & 0xff) == SQLITE_BUSY; };
  int rc = SQLITE_OK;
  if (!Run(begin_, rc)) {
    if (busy(rc)) return false;
    FailSqlite(db_, "BEGIN IMMEDIATE");
  }
  sqlite3_bind_text(update_, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update_, 2, seq);
  const bool updated = Run(update_, rc);
  sqlite3_clear_bindings(update_);
  if (updated && Run(commit_, rc)) return true;
  // Copied before the rollback, which would overwrite the connection's message. rc still holds the
  // code of whichever step failed, because the rollback reports into its own variable.
  const std::string msg = sqlite3_errmsg(db_);
  int ignored = SQLITE_OK;
  Run(rollback_, ignored);
  if (busy(rc)) return false;
  throw std::runtime_error("UPDATE: " + msg);
}

bool RawTable::EditOne(RawLockFile& locks, off_t page_byte, int64_t seq,
                       const std::string& value) {
  auto busy = [](int code) { return (code & 0xff) == SQLITE_BUSY; };
  locks.Lock(page_byte);
  sqlite3_bind_int64(read_, 1, seq);
  int rc = sqlite3_step(read_);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(read_);
    locks.Unlock(page_byte);
    if (busy(rc)) return false;
    FailSqlite(db_, "reading the row");
  }
  const int64_t counter = sqlite3_column_int64(read_, 0);
  checksum_ += static_cast<uint64_t>(sqlite3_column_bytes(read_, 1));
  // Ends the read transaction, so BEGIN IMMEDIATE starts a new one. The column values must be
  // taken before this.
  sqlite3_reset(read_);
  locks.Lock(page_byte);
  if (!Run(begin_, rc)) {
    locks.Unlock(page_byte);
    if (busy(rc)) return false;
    FailSqlite(db_, "BEGIN IMMEDIATE");
  }
  sqlite3_bind_text(update_if_, 1, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int64(update_if_, 2, seq);
  sqlite3_bind_int64(update_if_, 3, counter);
  // If the counter has moved on since the read, the UPDATE matches no row yet still ends in
  // SQLITE_DONE. Only the change count shows it, and the edit then rolls back and throws instead
  // of returning false.
  const bool updated = Run(update_if_, rc) && sqlite3_changes(db_) == 1;
  sqlite3_clear_bindings(update_if_);
  if (updated && Run(commit_, rc)) {
    locks.Unlock(page_byte);
    return true;
  }
  const std::string msg = sqlite3_errmsg(db_);
  int ignored = SQLITE_OK;
  Run(rollback_, ignored);
  locks.Unlock(page_byte);
  if (busy(rc)) return false;
  throw std::runtime_error("UPDATE: " + msg);
}

int64_t RawTable::Walk() {
  int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(walk_)) == SQLITE_ROW) {
    checksum_ += static_cast<uint64_t>(sqlite3_column_int64(walk_, 0) +
                                       sqlite3_column_int64(walk_, 1) +
                                       sqlite3_column_int64(walk_, 2));
    // Fetched before the byte count below, so the length is that of the UTF-8 text; a NULL column
    // gives a null pointer and adds 0.
    const unsigned char* text = sqlite3_column_text(walk_, 3);
    checksum_ +=
        static_cast<uint64_t>(sqlite3_column_bytes(walk_, 3)) + (text != nullptr ? text[0] : 0);
    ++rows;
  }
  sqlite3_reset(walk_);
  if (rc != SQLITE_DONE) FailSqlite(db_, "the walk");
  return rows;
}

int64_t RawTable::Count() {
  // A real count is never negative, so -1 left in place means the step gave no row.
  int64_t n = -1;
  if (sqlite3_step(count_) == SQLITE_ROW) n = sqlite3_column_int64(count_, 0);
  sqlite3_reset(count_);
  if (n < 0) FailSqlite(db_, "count(*)");
  return n;
}

std::string RawTable::JournalMode() {
  sqlite3_stmt* s = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    // Copied here because finalizing the statement frees the text. A failed query leaves the
    // result empty.
    mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return mode;
}

// SQLite may keep the old mode without reporting an error, so the mode is read back. The
// comparison is exact and SQLite answers in lower case, so "TRUNCATE" would throw even after a
// successful change.
void RawTable::UseJournal(const std::string& mode) {
  Exec(("PRAGMA journal_mode = " + mode).c_str());
  if (JournalMode() != mode) throw std::runtime_error("the plain table cannot use journal " + mode);
}

}  // namespace parvex::bench
