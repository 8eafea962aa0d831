// SQLite statements as the file backend runs them: a prepared statement for one use, the cache
// of statements a connection prepares once for its life, and the one mapping of SQLite's result
// codes to engine errors. One thread uses a connection and its statements.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/error.h"

namespace parvex::engine::file {

// A SQLite result code as an engine error (with the connection's message when db is given):
// the file backend's one mapping of SQLite's codes.
parvex::Error SqliteError(int rc, sqlite3* db, std::string_view what);

// The statements one connection keeps prepared (SQLITE_PREPARE_PERSISTENT), by their SQL,
// finalized when the cache goes: before its connection closes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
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
  bool Step();  // true: a row
  // Steps to the end; on failure throws with what as the context (a statement with no rows).
  void Run(std::string_view what);
  int64_t Int(int col) const;
  parvex::Value Text(int col) const;
  // The same into value, reusing its storage.
  void TextInto(int col, parvex::Value& value) const;
  void Reset();

 private:
  void Prepare(const std::string& sql, unsigned flags);
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag while borrowed; null: ours to finalize
};

}  // namespace parvex::engine::file
