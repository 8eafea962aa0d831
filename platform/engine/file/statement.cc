#include "platform/engine/file/statement.h"

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/journal_trust.h"

namespace parvex::engine::file {

using backend::MakeError;

parvex::Error SqliteError(int rc, sqlite3* db, std::string_view what) {
  // A file beside the database that the open guard refused: SQLite knows only that it could
  // not open it; the guard knows why (journal_trust.h).
  if (db != nullptr) {
    if (const char* file = sqlite3_db_filename(db, "main")) {
      if (auto refused = TakeRefusal(file)) return std::move(*refused);
    }
  }
  if (rc == SQLITE_READONLY_DBMOVED) {
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return MakeError(kErrDatabaseMoved,
                     backend::Quoted(file != nullptr ? file : "the database") +
                         " was moved or replaced while this program had it open: its name now "
                         "names another file, or none. Nothing was written to either; close the "
                         "database and open it again (" + std::string(what) + ")");
  }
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
  detail += " (";
  detail += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  detail += ")";
  return MakeError(number, detail);
}

StatementCache::~StatementCache() {
  for (auto& [sql, entry] : cached_) sqlite3_finalize(entry.stmt);
}

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) { Prepare(sql, 0); }

Statement::Statement(StatementCache& cache, const std::string& sql) : db_(cache.db_) {
  auto [it, fresh] = cache.cached_.try_emplace(sql);
  StatementCache::Cached& entry = it->second;
  if (entry.in_use) {  // the same SQL twice at once: a statement of its own for this handle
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
  entry.in_use = true;
  in_use_ = &entry.in_use;
}

void Statement::Prepare(const std::string& sql, unsigned flags) {
  const int rc =
      sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), flags, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SqliteError(rc, db_, "preparing a statement");
  }
}

Statement::~Statement() {
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  Reset();
  *in_use_ = false;
}

void Statement::Bind(int index, int64_t v) { sqlite3_bind_int64(stmt_, index, v); }

void Statement::Bind(int index, const parvex::Value& v) {
  if (v) {
    sqlite3_bind_text(stmt_, index, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt_, index);
  }
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const int code = sqlite3_reset(stmt_);
  throw SqliteError(code != SQLITE_OK ? code : rc, db_, "reading or writing the database");
}

void Statement::Run(std::string_view what) {
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) return;
  const int code = sqlite3_reset(stmt_);
  throw SqliteError(code != SQLITE_OK ? code : rc, db_, what);
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

parvex::Value Statement::Text(int col) const {
  parvex::Value value;
  TextInto(col, value);
  return value;
}

void Statement::TextInto(int col, parvex::Value& value) const {
  // A NULL reads as a null pointer; so does a value SQLite ran out of memory converting, told
  // apart by its type. The type is asked only then: every text costs one call fewer.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) {
    if (sqlite3_column_type(stmt_, col) != SQLITE_NULL) {
      throw SqliteError(SQLITE_NOMEM, db_, "reading a value");
    }
    value.reset();
    return;
  }
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (value) {
    value->assign(p, bytes);
  } else {
    value.emplace(p, bytes);
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

}  // namespace parvex::engine::file
