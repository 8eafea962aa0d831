// SQLite statements as the file backend runs them: a prepared statement for one use, the cache
// of statements a connection prepares once for its life, and the one mapping of SQLite's result
// codes to engine errors. One thread uses a connection and its statements.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/engine/file/sqlite_calls.h"
#include "shared/error.h"

namespace parvex::engine::file {

// A SQLite result code as an engine error (with the connection's message when db is given):
// the file backend's one mapping of SQLite's codes. A failure of the system (an I/O error, a file
// that cannot be opened, a full disk) says which calls failed on which file, in words and with
// errno's name (sqlite_calls.h), whether the share stopped answering, and SQLite's extended
// code. advice, when given, follows: what the failure means for the user and what to do.
parvex::Error SqliteError(int rc, sqlite3* db, std::string_view what, std::string_view advice = {});

// The same, thrown (by Statement and the Store): the engine's error, keeping SQLite's extended
// result code for callers that decide by it (a passing fault tried again, a failed commit read
// back).
class SqliteFailure : public parvex::Error {
 public:
  SqliteFailure(int rc, sqlite3* db, std::string_view what, std::string_view advice = {});
  int rc() const { return rc_; }

 private:
  int rc_;
};

// Faults of the file system that may pass (SQLite's result code): I/O errors other than memory,
// a file that could not be opened. Not a full disk, a damaged file or a lock that stayed busy.
bool IsPassingFault(int rc);

// The statements one connection keeps prepared (SQLITE_PREPARE_PERSISTENT), by their SQL,
// finalized when the cache goes: before its connection closes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  sqlite3* db() const { return db_; }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

 private:
  friend class Statement;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached> cached_;  // SQL -> statement prepared once
};

// A prepared statement for one use. Borrowed from its connection's cache (prepared once for the
// life of the connection), or, when the same SQL is already in use or there is no cache,
// prepared just for this handle. Either way it is reset and its bindings cleared when the handle
// goes, so no statement keeps a read transaction open between calls: a connection in the middle
// of a read would hold off other processes' commits (rollback journal) or checkpoints (WAL).
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  Statement(StatementCache& cache, const std::string& sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();
  void Bind(int index, int64_t v);
  void Bind(int index, const parvex::Value& v);
  // true: a row. Inline, as the column reads below.
  bool Step() {
    sqlite_calls::Begin();
    const int rc = sqlite3_step(stmt_);
    return rc == SQLITE_ROW || Stepped(rc);
  }
  // Steps to the end; on failure throws with what as the context (a statement with no rows).
  void Run(std::string_view what);
  // A walk reads every record's columns through these: kept inline.
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  parvex::Value Text(int col) const {
    parvex::Value value;
    TextInto(col, value);
    return value;
  }
  // The same into value, reusing its storage.
  void TextInto(int col, parvex::Value& value) const {
    // A NULL reads as a null pointer; so does a value SQLite ran out of memory converting, told
    // apart by its type (NullInto). The type is asked only then: every text costs one call fewer.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) [[unlikely]] {
      NullInto(col, value);
      return;
    }
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    if (value) {
      value->assign(p, bytes);
    } else {
      value.emplace(p, bytes);
    }
  }
  void Reset();

 private:
  void Prepare(const std::string& sql, unsigned flags);
  void NullInto(int col, parvex::Value& value) const;
  bool Stepped(int rc);  // after a step that gave no row: false at the end, else throws
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag while borrowed; null: ours to finalize
};

}  // namespace parvex::engine::file
