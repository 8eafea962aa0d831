// The engine core's side of an open Database: its backend session, the counts of the holds and
// page locks its recordsets share, and the recordsets themselves (so that closing the database
// closes them). Behind the handles of shared/engine/engine.h; one thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "shared/engine/engine.h"

namespace parvex::engine::core {

using backend::HoldSet;
using backend::Row;
using backend::TableDef;

// One Database's holds and page locks, counted: recordsets of one Database never conflict with
// each other, so the backend is asked for a kind of hold, or a page, by the first recordset that
// needs it, and gives it back when the last one lets go.
class LockBook {
 public:
  explicit LockBook(backend::Session& session) : session_(session) {}
  void Hold(const TableDef& t, const HoldSet& kinds);
  // Gives back what Hold took; a hold that cannot be given back ends with the database.
  void Release(const TableDef& t, const HoldSet& kinds) noexcept;
  void LockPage(const TableDef& t, int64_t page, int64_t record);
  void UnlockPage(const TableDef& t, int64_t page);
  void ConfirmPage(const TableDef& t, int64_t page, int64_t record) {
    session_.ConfirmPage(t, page, record);
  }

 private:
  backend::Session& session_;
  std::map<int64_t, std::array<int, backend::kHoldKinds>> holds_;  // table id -> counts per kind
  std::map<std::pair<int64_t, int64_t>, int> pages_;               // (table id, page) -> count
};

class RecordsetImpl;

class DatabaseImpl : public std::enable_shared_from_this<DatabaseImpl> {
 public:
  DatabaseImpl(std::string given, std::unique_ptr<backend::Session> session, bool read_only);
  DatabaseImpl(const DatabaseImpl&) = delete;
  DatabaseImpl& operator=(const DatabaseImpl&) = delete;
  ~DatabaseImpl() { Close(); }

  void CheckOpen() const;
  Recordset OpenRecordset(std::string_view name, int32_t type, int32_t options, int32_t lock_edits);
  void Close();
  // Idle(dbFreeLocks): the recordsets' read-ahead and the backend's read locks.
  void FreeReadLocks();

  const std::string& given() const { return given_; }
  bool read_only() const { return read_only_; }
  // Why the database is read-only, for a refused Edit ("was opened read-only", ...).
  std::string ReadOnlyReason() const;
  bool closed() const { return closed_; }
  const std::string& writer() const { return writer_; }
  // The writer to store with the next commit attempt: this user and a tag no other attempt of
  // any Database carries (who.h: TaggedWriter).
  std::string NextCommitWriter() { return backend::TaggedWriter(writer_, id_, ++attempts_); }
  backend::Session& session() { return *session_; }
  LockBook& locks() { return locks_; }

 private:
  // Without regard to case; the catalogue is read again once before giving up.
  const TableDef* FindTable(std::string_view name);

  const std::string given_;
  std::unique_ptr<backend::Session> session_;
  LockBook locks_;
  const bool read_only_;
  const std::string writer_;  // who this user is, as kept with each record it commits
  const std::string id_;      // random, this Database's alone: the tag of its commits
  uint64_t attempts_ = 0;
  bool closed_ = false;
  std::vector<TableDef> tables_;
  std::vector<std::weak_ptr<RecordsetImpl>> recordsets_;
};

}  // namespace parvex::engine::core
