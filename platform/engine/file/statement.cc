/*
 * Prepares and steps SQLite statements and turns their failing result codes into engine errors. A
 * Statement either owns what it prepared or borrows it from a StatementCache, and its destructor
 * finalizes the one and rewinds the other. Preparing and stepping first clear this thread's record
 * of failed system calls, so that SqliteError, which reads that record, tells only what went wrong
 * in that step. A cache must outlive the handles that borrow from it.
 */
#include "platform/engine/file/statement.h"

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/journal_trust.h"
#include "platform/engine/file/share_safety.h"
#include "platform/engine/file/sqlite_calls.h"

namespace parvex::engine::file {

using backend::ErrnoText;
using backend::MakeError;

namespace {

struct CodeName {
  int code;
  const char* name;
};
// The # operator takes the argument as spelled, before its macro is expanded, so
// PARVEX_CODE(SQLITE_BUSY) pairs the number with the text "SQLITE_BUSY".
#define PARVEX_CODE(c) {c, #c}
constexpr CodeName kCodeNames[] = {
    PARVEX_CODE(SQLITE_ERROR), PARVEX_CODE(SQLITE_INTERNAL), PARVEX_CODE(SQLITE_PERM),
    PARVEX_CODE(SQLITE_ABORT), PARVEX_CODE(SQLITE_BUSY), PARVEX_CODE(SQLITE_LOCKED),
    PARVEX_CODE(SQLITE_NOMEM), PARVEX_CODE(SQLITE_READONLY), PARVEX_CODE(SQLITE_INTERRUPT),
    PARVEX_CODE(SQLITE_IOERR), PARVEX_CODE(SQLITE_CORRUPT), PARVEX_CODE(SQLITE_NOTFOUND),
    PARVEX_CODE(SQLITE_FULL), PARVEX_CODE(SQLITE_CANTOPEN), PARVEX_CODE(SQLITE_PROTOCOL),
    PARVEX_CODE(SQLITE_SCHEMA), PARVEX_CODE(SQLITE_TOOBIG), PARVEX_CODE(SQLITE_CONSTRAINT),
    PARVEX_CODE(SQLITE_MISMATCH), PARVEX_CODE(SQLITE_MISUSE), PARVEX_CODE(SQLITE_NOLFS),
    PARVEX_CODE(SQLITE_AUTH), PARVEX_CODE(SQLITE_RANGE), PARVEX_CODE(SQLITE_NOTADB),
    PARVEX_CODE(SQLITE_IOERR_READ), PARVEX_CODE(SQLITE_IOERR_SHORT_READ),
    PARVEX_CODE(SQLITE_IOERR_WRITE), PARVEX_CODE(SQLITE_IOERR_FSYNC),
    PARVEX_CODE(SQLITE_IOERR_DIR_FSYNC), PARVEX_CODE(SQLITE_IOERR_TRUNCATE),
    PARVEX_CODE(SQLITE_IOERR_FSTAT), PARVEX_CODE(SQLITE_IOERR_UNLOCK),
    PARVEX_CODE(SQLITE_IOERR_RDLOCK), PARVEX_CODE(SQLITE_IOERR_DELETE),
    PARVEX_CODE(SQLITE_IOERR_NOMEM), PARVEX_CODE(SQLITE_IOERR_ACCESS),
    PARVEX_CODE(SQLITE_IOERR_CHECKRESERVEDLOCK), PARVEX_CODE(SQLITE_IOERR_LOCK),
    PARVEX_CODE(SQLITE_IOERR_CLOSE), PARVEX_CODE(SQLITE_IOERR_DIR_CLOSE),
    PARVEX_CODE(SQLITE_IOERR_SHMOPEN), PARVEX_CODE(SQLITE_IOERR_SHMSIZE),
    PARVEX_CODE(SQLITE_IOERR_SHMLOCK), PARVEX_CODE(SQLITE_IOERR_SHMMAP),
    PARVEX_CODE(SQLITE_IOERR_SEEK), PARVEX_CODE(SQLITE_IOERR_DELETE_NOENT),
    PARVEX_CODE(SQLITE_IOERR_MMAP), PARVEX_CODE(SQLITE_IOERR_DATA),
    PARVEX_CODE(SQLITE_IOERR_CORRUPTFS), PARVEX_CODE(SQLITE_BUSY_RECOVERY),
    PARVEX_CODE(SQLITE_BUSY_SNAPSHOT), PARVEX_CODE(SQLITE_BUSY_TIMEOUT),
    PARVEX_CODE(SQLITE_CANTOPEN_ISDIR), PARVEX_CODE(SQLITE_CANTOPEN_FULLPATH),
    PARVEX_CODE(SQLITE_CANTOPEN_DIRTYWAL), PARVEX_CODE(SQLITE_CANTOPEN_SYMLINK),
    PARVEX_CODE(SQLITE_CORRUPT_INDEX), PARVEX_CODE(SQLITE_READONLY_RECOVERY),
    PARVEX_CODE(SQLITE_READONLY_CANTLOCK), PARVEX_CODE(SQLITE_READONLY_ROLLBACK),
    PARVEX_CODE(SQLITE_READONLY_DBMOVED), PARVEX_CODE(SQLITE_READONLY_CANTINIT),
    PARVEX_CODE(SQLITE_READONLY_DIRECTORY),
};
#undef PARVEX_CODE

// "SQLITE_IOERR_WRITE"; the number for a code without a name here.
std::string NameOfCode(int rc) {
  // Compares the whole extended code and never falls back to the primary one: 2067
  // (SQLITE_CONSTRAINT_UNIQUE) is not listed and gives "SQLite result 2067", not
  // SQLITE_CONSTRAINT.
  for (const CodeName& c : kCodeNames) {
    if (c.code == rc) return c.name;
  }
  return "SQLite result " + std::to_string(rc);
}

// What the failed operation was, from the extended code alone (when no failed call of SQLite's
// was seen: its fsync is not in its table of calls).
const char* OperationOfCode(int rc) {
  // Matches extended codes whole, so a plain SQLITE_IOERR, SQLITE_FULL or an extended form of
  // SQLITE_CANTOPEN gets the general wording of the default.
  switch (rc) {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
      return "reading the database or its journal";
    case SQLITE_IOERR_WRITE:
      return "writing the database or its journal";
    case SQLITE_IOERR_FSYNC:
      return "syncing the database or its journal to the disk";
    case SQLITE_IOERR_DIR_FSYNC:
      return "syncing the database's folder";
    case SQLITE_IOERR_TRUNCATE:
      return "truncating the database or its journal";
    case SQLITE_IOERR_DELETE:
      return "removing the journal";
    case SQLITE_IOERR_LOCK:
    case SQLITE_IOERR_RDLOCK:
    case SQLITE_IOERR_UNLOCK:
    case SQLITE_IOERR_CHECKRESERVEDLOCK:
      return "locking the database";
    case SQLITE_IOERR_ACCESS:
    case SQLITE_IOERR_FSTAT:
      return "looking at the database or its journal";
    case SQLITE_CANTOPEN:
      return "opening the database or its journal";
    default:
      return "a call on the database or its journal";
  }
}

// The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff
// is 10, SQLITE_IOERR.
bool IsSystemFailure(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL;
}

}  // namespace

parvex::Error SqliteError(int rc, sqlite3* db, std::string_view what, std::string_view advice) {
  // A file beside the database that the open guard refused: SQLite knows only that it could
  // not open it; the guard knows why (journal_trust.h).
  if (db != nullptr) {
    // Asked before rc is looked at, so a refusal for this file wins over any result code.
    if (const char* file = sqlite3_db_filename(db, "main")) {
      if (auto refused = TakeRefusal(file)) return std::move(*refused);
    }
  }
  // Must come before the switch below: 1032 & 0xff is 8, plain SQLITE_READONLY, and a moved file
  // would be reported as a read-only one.
  if (rc == SQLITE_READONLY_DBMOVED) {
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return MakeError(kErrDatabaseMoved,
                     backend::Quoted(file != nullptr ? file : "the database") +
                         " was moved or replaced while this program had it open: its name now "
                         "names another file, or none. Nothing was written to either; close the "
                         "database and open it again (" + std::string(what) + ")");
  }
  // Codes that the switch does not name keep kErrIo, a full disk and a broken constraint among
  // them. Store::Update tries again only when the number is kErrIo and IsPassingFault accepts the
  // code, so a new case here can also change what is retried.
  int32_t number = kErrIo;
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      number = kErrBusy;
      break;
    case SQLITE_NOTADB:
      number = kErrNotADatabase;
      break;
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
      number = kErrCorrupt;
      break;
    case SQLITE_READONLY:
      number = kErrReadOnly;
      break;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      number = kErrAccessDenied;
      break;
    default:
      break;
  }
  std::string detail(what);
  if (IsSystemFailure(rc)) {
    // SQLite's own words say only "disk I/O error": the calls that failed say what happened,
    // and on a share whether the share itself stopped answering.
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    const std::string database = file != nullptr ? file : "";
    const std::vector<sqlite_calls::Failure> failures = sqlite_calls::Since();
    std::string calls = sqlite_calls::Describe(failures, database);
    // The first failure counts, since later ones may only follow from it. With none recorded, the
    // connection's last system errno stands in, and 0 means that no cause is known.
    const int err = !failures.empty() ? failures.front().err : db != nullptr ? sqlite3_system_errno(db) : 0;
    if (calls.empty()) {
      calls = std::string(OperationOfCode(rc)) + " failed" + (err != 0 ? ": " + ErrnoText(err) : "");
    }
    // Needs both a file name and an errno, so the share is not asked about when either is missing.
    const std::string trouble = database.empty() || err == 0 ? "" : ShareTrouble(database, err);
    if (!trouble.empty()) detail += ": " + trouble;
    if (!calls.empty()) detail += ": " + calls;
  }
  detail += " (SQLite: ";
  // Without a connection, as when sqlite3_open_v2 could not allocate one, only the general text
  // for the code is available.
  detail += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  detail += ", " + NameOfCode(rc) + ")";
  if (!advice.empty()) {
    detail += ". ";
    detail += advice;
  }
  return MakeError(number, detail);
}

// SQLITE_IOERR_NOMEM shares its low byte with the other I/O errors, so it is excluded by the whole
// code. A caller must therefore pass the extended code, not one already cut to its primary.
bool IsPassingFault(int rc) {
  const int primary = rc & 0xff;
  return (primary == SQLITE_IOERR && rc != SQLITE_IOERR_NOMEM) || primary == SQLITE_CANTOPEN;
}

// The error number alone loses the difference between SQLITE_FULL and SQLITE_IOERR_WRITE, both
// kErrIo; rc_ keeps the code uncut for IsPassingFault.
SqliteFailure::SqliteFailure(int rc, sqlite3* db, std::string_view what, std::string_view advice)
    : parvex::Error(SqliteError(rc, db, what, advice)), rc_(rc) {}

StatementCache::~StatementCache() {
  for (auto& [sql, entry] : cached_) sqlite3_finalize(entry.stmt);
}

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) { Prepare(sql, 0); }

Statement::Statement(StatementCache& cache, const std::string& sql) : db_(cache.db_) {
  // Finds the entry or adds an empty one in a single lookup. Entries of an unordered_map stay
  // where they are when it grows, so in_use_ remains valid while other SQL is added.
  auto [it, fresh] = cache.cached_.try_emplace(sql);
  StatementCache::Cached& entry = it->second;
  if (entry.in_use) {  // the same SQL twice at once: a statement of its own for this handle
    // in_use_ stays null, so the destructor finalizes this private statement and leaves the
    // borrowed one's flag alone.
    Prepare(sql, 0);
    return;
  }
  if (entry.stmt == nullptr) {
    try {
      Prepare(sql, SQLITE_PREPARE_PERSISTENT);
    } catch (...) {
      cache.cached_.erase(it);
      throw;
    }
    entry.stmt = stmt_;
  }
  stmt_ = entry.stmt;
  // Set only after the preparing has succeeded: a constructor that throws runs no destructor, and
  // the destructor is what clears the flag.
  entry.in_use = true;
  in_use_ = &entry.in_use;
}

void Statement::Prepare(const std::string& sql, unsigned flags) {
  sqlite_calls::Begin();
  // The tail pointer is not asked for, so only the first statement in sql is compiled and anything
  // after it is ignored.
  const int rc =
      sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), flags, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SqliteFailure(rc, db_, "preparing a statement");
  }
}

Statement::~Statement() {
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Rewound before the flag is cleared, so the next borrower finds no open read and no old
  // bindings.
  Reset();
  *in_use_ = false;
}

// Parameters count from 1, columns from 0. SQLite refuses to bind on a statement that has been
// stepped and not reset, so loops call Reset between rounds.
void Statement::Bind(int index, int64_t v) { sqlite3_bind_int64(stmt_, index, v); }

void Statement::Bind(int index, const parvex::Value& v) {
  if (v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so callers may pass a
    // temporary value.
    sqlite3_bind_text(stmt_, index, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt_, index);
  }
}

bool Statement::Stepped(int rc) {
  if (rc == SQLITE_DONE) return false;
  // Resetting ends the failed statement's read and returns the step's error again; where it
  // returns SQLITE_OK, the step's own code is used, so a failure is never reported as success.
  const int code = sqlite3_reset(stmt_);
  throw SqliteFailure(code != SQLITE_OK ? code : rc, db_, "reading or writing the database");
}

void Statement::Run(std::string_view what) {
  // Cleared once for the whole run, not for each row, so the error can name failed calls from any
  // of its steps.
  sqlite_calls::Begin();
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  // The statement is not rewound here; a handle that is run again needs Reset first, as the record
  // loop in Store::Create does.
  if (rc == SQLITE_DONE) return;
  const int code = sqlite3_reset(stmt_);
  throw SqliteFailure(code != SQLITE_OK ? code : rc, db_, what);
}

void Statement::NullInto(int col, parvex::Value& value) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_NULL) {
    // sqlite3_column_text signals failure only by its null pointer, so the code is supplied here.
    // IsPassingFault does not accept it.
    throw SqliteFailure(SQLITE_NOMEM, db_, "reading a value");
  }
  // The value may still hold the text of an earlier row, since walks reuse their storage.
  value.reset();
}

void Statement::Reset() {
  // sqlite3_reset keeps the bindings, hence the second call; every parameter must be bound again
  // or it reads as NULL. The result is not looked at because it only repeats a failure of the last
  // step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

}  // namespace parvex::engine::file
