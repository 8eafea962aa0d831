/*
 * Opens recordsets on a database and counts the table holds and page locks they share, so that the
 * backend session sees only the first taking and the last release of each. OpenRecordset checks
 * its arguments, takes the holds through the LockBook and passes them to a RecordsetImpl, which
 * gives them back. The database keeps only weak pointers to its recordsets, through which Close
 * and FreeReadLocks reach those still alive. Close shuts them before it drops the session, because
 * the LockBook releases through that session.
 */
#include "platform/engine/core/database.h"

#include <algorithm>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/names.h"
#include "platform/engine/core/recordset.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine::core {

using backend::MakeError;
using backend::Quoted;

// --- LockBook ---------------------------------------------------------------------------------

void LockBook::Hold(const TableDef& t, const HoldSet& kinds) {
  // The lookup makes an all-zero entry for a table not held yet, which the failure path below has
  // to take out again.
  std::array<int, backend::kHoldKinds>& counts = holds_[t.id];
  HoldSet fresh{};
  bool any = false;
  for (std::size_t k = 0; k < backend::kHoldKinds; ++k) {
    // Only kinds going from 0 to 1 reach the session: with read at 2 and write at 0, asking for
    // both sends write alone.
    fresh[k] = kinds[k] && counts[k] == 0;
    any = any || fresh[k];
  }
  try {
    if (any) session_.HoldTable(t, fresh);
  } catch (...) {
    if (counts == std::array<int, backend::kHoldKinds>{}) holds_.erase(t.id);
    throw;
  }
  // Counts rise only once the session has granted the holds, so a throw leaves them unchanged.
  for (std::size_t k = 0; k < backend::kHoldKinds; ++k) counts[k] += kinds[k] ? 1 : 0;
}

void LockBook::Release(const TableDef& t, const HoldSet& kinds) noexcept {
  auto it = holds_.find(t.id);
  if (it == holds_.end()) return;
  HoldSet last{};
  bool any = false;
  for (std::size_t k = 0; k < backend::kHoldKinds; ++k) {
    if (!kinds[k] || it->second[k] == 0) continue;
    // With read at 2 and write at 1, releasing both leaves read at 1 and sends only write to the
    // session.
    last[k] = --it->second[k] == 0;
    any = any || last[k];
  }
  if (it->second == std::array<int, backend::kHoldKinds>{}) holds_.erase(it);
  if (!any) return;
  try {
    session_.ReleaseTable(t, last);
  } catch (const parvex::Error&) {
    // It ends with the database's session at the latest; closing a recordset cannot fail.
  }
}

void LockBook::LockPage(const TableDef& t, int64_t page, int64_t record) {
  const auto key = std::make_pair(t.id, page);
  auto it = pages_.find(key);
  // The key is table and page, so locking a second record on a held page just raises the count;
  // its record number never reaches the session.
  if (it != pages_.end()) {
    ++it->second;
    return;
  }
  session_.LockPage(t, page, record);
  pages_.emplace(key, 1);
}

void LockBook::UnlockPage(const TableDef& t, int64_t page) {
  auto it = pages_.find(std::make_pair(t.id, page));
  if (it == pages_.end()) return;
  if (--it->second > 0) return;
  pages_.erase(it);
  session_.UnlockPage(t, page);
}

// --- DatabaseImpl ------------------------------------------------------------------------------

DatabaseImpl::DatabaseImpl(std::string given, std::unique_ptr<backend::Session> session,
                           bool read_only)
    : given_(std::move(given)), session_(std::move(session)), locks_(*session_),
      read_only_(read_only || !session_->WritesRefused().empty()),
      writer_(backend::Who::ThisProcess().DescribeWriter()),
      id_(backend::RandomHex(8)),
      tables_(session_->LoadTables()) {}

// After Close there is no session to ask, so the text falls back to the plain read-only wording.
std::string DatabaseImpl::ReadOnlyReason() const {
  const std::string refused = session_ ? session_->WritesRefused() : std::string();
  return "the database " + Quoted(given_) +
         (refused.empty() ? " was opened read-only" : " can only be read by this user: " + refused);
}

void DatabaseImpl::CheckOpen() const {
  if (closed_) throw MakeError(kErrObjectClosed, "the database " + Quoted(given_) + " was closed");
}

void DatabaseImpl::Close() {
  if (closed_) return;
  for (auto& weak : recordsets_) {
    if (auto rs = weak.lock()) rs->Close();
  }
  recordsets_.clear();
  closed_ = true;
  session_.reset();  // ends every lock and hold of this Database
}

void DatabaseImpl::FreeReadLocks() {
  if (closed_) return;
  for (auto& weak : recordsets_) {
    if (auto rs = weak.lock()) rs->FreeReadAhead();
  }
  session_->FreeReadLocks();
}

const TableDef* DatabaseImpl::FindTable(std::string_view name) {
  if (const TableDef* t = backend::FindTable(tables_, name)) return t;
  // A miss reloads the list once, which finds a table created since the last load. The reload
  // replaces tables_, so a pointer from an earlier call must not be kept.
  tables_ = session_->LoadTables();
  return backend::FindTable(tables_, name);
}

Recordset DatabaseImpl::OpenRecordset(std::string_view name, int32_t type, int32_t options,
                                      int32_t lock_edits) {
  CheckOpen();
  if (type != dbOpenTable && type != dbOpenDynaset) {
    throw MakeError(kErrInvalidArgument, "unknown recordset type " + std::to_string(type));
  }
  if ((options & ~(dbDenyWrite | dbDenyRead | dbSeeChanges)) != 0) {
    throw MakeError(kErrInvalidArgument, "unknown recordset options " + std::to_string(options));
  }
  if (lock_edits != 0) {
    throw MakeError(kErrInvalidArgument,
                    "unknown lock-edits argument " + std::to_string(lock_edits) +
                        " (0 keeps the default; set LockEdits on the recordset)");
  }
  const TableDef* table = FindTable(name);
  if (table == nullptr) {
    throw MakeError(kErrTableNotFound,
                    "the database " + Quoted(given_) + " has no table " + Quoted(name));
  }
  HoldSet holds{};
  holds[backend::kHoldRead] = true;
  // A read-only database takes no write hold.
  holds[backend::kHoldWrite] = !read_only_;
  holds[backend::kHoldDenyRead] = (options & dbDenyRead) != 0;
  holds[backend::kHoldDenyWrite] = (options & dbDenyWrite) != 0;
  locks_.Hold(*table, holds);
  auto rs = std::make_shared<RecordsetImpl>(shared_from_this(), *table, holds);
  rs->Start();  // on failure the recordset's destructor gives the holds back
  // The list does not keep a recordset alive; the returned Recordset does.
  recordsets_.push_back(rs);
  // Forget recordsets that are gone, so a long-lived Database does not collect them.
  std::erase_if(recordsets_, [](const std::weak_ptr<RecordsetImpl>& w) { return w.expired(); });
  return Recordset(rs);
}

}  // namespace parvex::engine::core
