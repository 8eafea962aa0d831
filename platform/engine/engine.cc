// The engine API: DBEngine, Database, Recordset, Fields, Field over the Store (SQLite) and the
// database file's locks (DbLocks: OFD locks on the file itself).
//
// Edits, locks and the change counter, as a state chart of one recordset:
//
//   no edit --Edit, LockEdits True---> editing, page locked   (refused at once: kErrPageLocked)
//   no edit --Edit, LockEdits False--> editing, page free
//   editing --Update--> [page free: lock page for the write] --BEGIN IMMEDIATE, counter check-->
//       counter as at Edit (or Force): write, counter + 1, unlock, no edit
//       counter moved on: kErrChangedByOther, edit stays pending on the newer counter, so a
//           repeated Update writes this user's value knowingly
//   editing --CancelUpdate / move / close--> no edit, page unlocked
//
// The LockEdits mode in effect at Edit governs that edit; a change of LockEdits during the edit
// applies from the next Edit. The counter check is made in every mode, so no mode loses an update.
//
// Reads never hold a SQLite transaction between calls: each read is one short statement. Moving
// forward reads a bounded batch of records ahead, a small one first, growing while the walk goes
// on (each batch is a statement and a read transaction of its own); Idle(dbFreeLocks) drops those
// batches, and Edit always re-reads its record.
#include <atomic>
#include <climits>
#include <deque>
#include <vector>

#include "platform/engine/database_file.h"
#include "platform/engine/errors.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace detail {

namespace {
// Records read per read transaction when moving forward: the first batch, doubling up to the
// largest. Bounded, so that memory does not grow with the table.
constexpr int kReadAheadFirst = 64;
constexpr int kReadAheadMost = 1024;
std::atomic<int> g_created_count{0};
}  // namespace

class DatabaseImpl;

// A page lock held for one write: taken when asked (held false: the caller holds it already),
// given back by Release (whose failure is reported), or quietly when an exception leaves.
class PageWriteLock {
 public:
  PageWriteLock(DbLocks& locks, const TableDef& table, int64_t page, int64_t record, bool take)
      : locks_(locks), table_id_(table.id), page_(page), held_(take) {
    if (take) locks_.LockPage(table.id, table.name, page, record);
  }
  PageWriteLock(const PageWriteLock&) = delete;
  PageWriteLock& operator=(const PageWriteLock&) = delete;
  void Release() {
    if (!held_) return;
    held_ = false;
    locks_.UnlockPage(table_id_, page_);
  }
  ~PageWriteLock() {
    if (!held_) return;
    try {
      locks_.UnlockPage(table_id_, page_);
    } catch (const parvex::Error&) {
      // Already leaving with the write's own failure; the lock ends with the database.
    }
  }

 private:
  DbLocks& locks_;
  int64_t table_id_, page_;
  bool held_;
};

class RecordsetImpl {
 public:
  RecordsetImpl(std::shared_ptr<DatabaseImpl> db, TableDef table, HoldSet holds)
      : db_(std::move(db)), table_(std::move(table)), holds_(holds) {}
  RecordsetImpl(const RecordsetImpl&) = delete;
  RecordsetImpl& operator=(const RecordsetImpl&) = delete;
  ~RecordsetImpl() { Close(); }

  void Close();
  void CheckOpen() const;

  void Start();  // position on the first record, if any
  void MoveFirst();
  void MoveLast();
  void MoveNext();
  void MovePrevious();
  bool Eof() const { CheckOpen(); return eof_; }
  bool Bof() const { CheckOpen(); return bof_; }
  int32_t RecordCount() const {
    CheckOpen();
    return static_cast<int32_t>(std::min<int64_t>(visited_, INT32_MAX));
  }
  bool LockEdits() const { CheckOpen(); return lock_edits_; }
  void LockEdits(bool pessimistic) { CheckOpen(); lock_edits_ = pessimistic; }
  void Edit();
  void Update(int32_t type, bool force);
  void CancelUpdate();
  int32_t EditMode() const { CheckOpen(); return editing_ ? dbEditInProgress : dbEditNone; }
  parvex::Value GetField(int16_t index) const;
  void PutField(int16_t index, const parvex::Value& value);
  std::string FieldName(int16_t index) const;
  int16_t FieldCount() const { CheckOpen(); return static_cast<int16_t>(table_.fields.size()); }
  std::string Name() const { CheckOpen(); return table_.name; }
  void FreeReadCache() {
    ahead_.clear();
    ahead_.shrink_to_fit();
    read_ahead_ = kReadAheadFirst;
  }

 private:
  Store& store() const;
  DbLocks& locks() const;
  void EndEdit();
  void CheckIndex(int16_t index) const;
  std::string RecordDesc() const {
    return "record " + std::to_string(ordinal_) + " of table " + Quoted(table_.name);
  }

  std::shared_ptr<DatabaseImpl> db_;
  TableDef table_;
  HoldSet holds_;
  bool closed_ = false;
  bool holding_ = true;
  bool lock_edits_ = true;

  bool bof_ = true, eof_ = true;
  std::optional<Row> current_;
  int64_t ordinal_ = 0;  // 1-based position of the current record
  int64_t visited_ = 0;  // highest position visited
  std::deque<Row> ahead_;
  int read_ahead_ = kReadAheadFirst;  // the next batch's size

  bool editing_ = false;
  bool page_locked_ = false;
  int64_t edit_counter_ = 0;
  std::vector<parvex::Value> buffer_;
};

class DatabaseImpl : public std::enable_shared_from_this<DatabaseImpl> {
 public:
  DatabaseImpl(std::string given, DatabaseFile file, bool read_only)
      : given_(std::move(given)), file_(std::move(file)), read_only_(read_only),
        writer_(SessionRecord::ForThisProcess().DescribeWriter()) {}
  DatabaseImpl(const DatabaseImpl&) = delete;
  DatabaseImpl& operator=(const DatabaseImpl&) = delete;
  ~DatabaseImpl() { Close(); }

  void CheckOpen() const {
    if (closed_) throw MakeError(kErrObjectClosed, "the database " + Quoted(given_) + " was closed");
  }
  Recordset Open(std::string_view name, int32_t type, int32_t options, int32_t lock_edits);
  void Close() {
    if (closed_) return;
    for (auto& weak : recordsets_) {
      if (auto rs = weak.lock()) rs->Close();
    }
    recordsets_.clear();
    closed_ = true;
    file_.store.reset();
    file_.locks.reset();  // releases every lock this Database holds on the file
  }
  void FreeReadCaches() {
    for (auto& weak : recordsets_) {
      if (auto rs = weak.lock()) rs->FreeReadCache();
    }
  }

  const std::string given_;
  DatabaseFile file_;
  const bool read_only_;
  const std::string writer_;  // who this user is, as kept with each record it commits
  bool closed_ = false;

 private:
  std::vector<std::weak_ptr<RecordsetImpl>> recordsets_;
};

// --- RecordsetImpl ---------------------------------------------------------------------------

Store& RecordsetImpl::store() const { return *db_->file_.store; }
DbLocks& RecordsetImpl::locks() const { return *db_->file_.locks; }

void RecordsetImpl::CheckOpen() const {
  if (closed_ || db_->closed_) {
    throw MakeError(kErrObjectClosed, "the recordset on table " + Quoted(table_.name) + " was closed");
  }
}

void RecordsetImpl::Close() {
  if (closed_) return;
  if (!db_->closed_) {
    // Closing cannot fail: a lock that cannot be given back ends with the database at the latest.
    try {
      EndEdit();
    } catch (const parvex::Error&) {
    }
    if (holding_) {
      try {
        locks().ReleaseTable(table_.id, holds_);
      } catch (const parvex::Error&) {
      }
    }
  }
  holding_ = false;
  closed_ = true;
  ahead_.clear();
  current_.reset();
}

void RecordsetImpl::EndEdit() {
  const bool unlock = page_locked_ && current_;
  page_locked_ = false;
  editing_ = false;
  buffer_.clear();
  if (unlock) locks().UnlockPage(table_.id, current_->page);
}

void RecordsetImpl::Start() {
  EndEdit();
  ahead_.clear();
  read_ahead_ = kReadAheadFirst;
  store().ReadForward(table_, 0, read_ahead_, &ahead_);
  if (ahead_.empty()) {
    current_.reset();
    bof_ = eof_ = true;
    ordinal_ = 0;
    return;
  }
  current_ = std::move(ahead_.front());
  ahead_.pop_front();
  bof_ = eof_ = false;
  ordinal_ = 1;
  visited_ = std::max<int64_t>(visited_, 1);
}

void RecordsetImpl::MoveFirst() {
  CheckOpen();
  Start();
  if (!current_) {
    throw MakeError(kErrNoCurrentRecord, "table " + Quoted(table_.name) + " has no records");
  }
}

void RecordsetImpl::MoveLast() {
  CheckOpen();
  EndEdit();
  ahead_.clear();
  read_ahead_ = kReadAheadFirst;
  int64_t count = 0;
  std::optional<Row> last = store().ReadLastAndCount(table_, &count);
  if (!last) {
    current_.reset();
    bof_ = eof_ = true;
    ordinal_ = 0;
    throw MakeError(kErrNoCurrentRecord, "table " + Quoted(table_.name) + " has no records");
  }
  current_ = std::move(last);
  bof_ = eof_ = false;
  ordinal_ = count;
  visited_ = count;
}

void RecordsetImpl::MoveNext() {
  CheckOpen();
  if (eof_) {
    throw MakeError(kErrNoCurrentRecord,
                    "already past the last record of table " + Quoted(table_.name));
  }
  EndEdit();
  if (!current_) {  // before the first record
    Start();
    if (!current_) eof_ = true;
    return;
  }
  if (ahead_.empty()) {
    store().ReadForward(table_, current_->seq, read_ahead_, &ahead_);
    read_ahead_ = std::min(read_ahead_ * 2, kReadAheadMost);
  }
  ++ordinal_;
  if (ahead_.empty()) {
    current_.reset();
    eof_ = true;
    return;
  }
  current_ = std::move(ahead_.front());
  ahead_.pop_front();
  bof_ = false;
  visited_ = std::max(visited_, ordinal_);
}

void RecordsetImpl::MovePrevious() {
  CheckOpen();
  if (bof_) {
    throw MakeError(kErrNoCurrentRecord,
                    "already before the first record of table " + Quoted(table_.name));
  }
  EndEdit();
  ahead_.clear();
  read_ahead_ = kReadAheadFirst;
  std::optional<Row> row =
      current_ ? store().ReadPrevious(table_, current_->seq) : store().ReadLast(table_);
  --ordinal_;
  if (!row) {
    current_.reset();
    bof_ = true;
    ordinal_ = 0;
    return;
  }
  current_ = std::move(row);
  eof_ = false;
}

void RecordsetImpl::Edit() {
  CheckOpen();
  if (!current_) {
    throw MakeError(kErrNoCurrentRecord, "there is no current record of table " +
                                             Quoted(table_.name) + " to edit");
  }
  if (db_->read_only_) {
    throw MakeError(kErrReadOnly, "the database " + Quoted(db_->given_) + " was opened read-only");
  }
  EndEdit();
  const bool pessimistic = lock_edits_;
  if (pessimistic) {
    locks().LockPage(table_.id, table_.name, current_->page, ordinal_);
    page_locked_ = true;
  }
  // Re-read under the lock: the batch read ahead may be older than another user's commit.
  std::optional<Row> fresh;
  try {
    fresh = store().ReadRow(table_, current_->seq);
  } catch (...) {
    EndEdit();
    throw;
  }
  if (!fresh) {
    EndEdit();
    throw MakeError(kErrNoCurrentRecord, RecordDesc() + " no longer exists");
  }
  current_ = std::move(fresh);
  buffer_ = current_->values;
  edit_counter_ = current_->counter;
  editing_ = true;
}

void RecordsetImpl::Update(int32_t type, bool force) {
  CheckOpen();
  if (type != dbUpdateRegular) {
    throw MakeError(kErrInvalidArgument, "unknown update type " + std::to_string(type));
  }
  if (!editing_) {
    throw MakeError(kErrNoEdit, "Update on table " + Quoted(table_.name) + " without Edit");
  }
  Store::UpdateResult result;
  {
    // Optimistic: the page is locked just for the write. Pessimistic: Edit holds it already.
    PageWriteLock write_lock(locks(), table_, current_->page, ordinal_, !page_locked_);
    result = store().Update(table_, current_->seq, edit_counter_, force, buffer_, db_->writer_);
    if (result.outcome == Store::UpdateResult::kCommitted) {
      current_->values = buffer_;
      current_->counter = result.counter;
    }
    write_lock.Release();
  }
  switch (result.outcome) {
    case Store::UpdateResult::kMissing:
      EndEdit();
      throw MakeError(kErrNoCurrentRecord, RecordDesc() + " no longer exists");
    case Store::UpdateResult::kChanged:
      // Stay in the edit, now based on the newer version: the user sees the refusal, and a
      // commit repeated after it replaces the other user's value knowingly.
      edit_counter_ = result.counter;
      throw MakeError(kErrChangedByOther,
                      RecordDesc() + " (page " + std::to_string(current_->page) +
                          ") was changed by " +
                          (result.writer.empty() ? "another user" : result.writer) +
                          " after this edit began. This change is still pending: committing it "
                          "again replaces the other change with this one");
    case Store::UpdateResult::kCommitted:
      break;
  }
  EndEdit();
}

void RecordsetImpl::CancelUpdate() {
  CheckOpen();
  if (!editing_) {
    throw MakeError(kErrNoEdit, "CancelUpdate on table " + Quoted(table_.name) + " without Edit");
  }
  EndEdit();
}

void RecordsetImpl::CheckIndex(int16_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= table_.fields.size()) {
    throw MakeError(kErrItemNotFound, "table " + Quoted(table_.name) + " has no field " +
                                          std::to_string(index) + " (it has " +
                                          std::to_string(table_.fields.size()) + ", from 0)");
  }
}

parvex::Value RecordsetImpl::GetField(int16_t index) const {
  CheckOpen();
  CheckIndex(index);
  const auto i = static_cast<std::size_t>(index);
  if (editing_) return buffer_[i];
  if (!current_) {
    throw MakeError(kErrNoCurrentRecord, "no current record of table " + Quoted(table_.name) +
                                             " to read field " + Quoted(table_.fields[i].name));
  }
  return current_->values[i];
}

void RecordsetImpl::PutField(int16_t index, const parvex::Value& value) {
  CheckOpen();
  CheckIndex(index);
  const auto i = static_cast<std::size_t>(index);
  if (!editing_) {
    throw MakeError(kErrNoEdit, "field " + Quoted(table_.fields[i].name) + " of table " +
                                    Quoted(table_.name) + " can only be set during Edit");
  }
  CheckValue(table_.fields[i], value,
             "field " + Quoted(table_.fields[i].name) + " of table " + Quoted(table_.name));
  buffer_[i] = value;
}

std::string RecordsetImpl::FieldName(int16_t index) const {
  CheckOpen();
  CheckIndex(index);
  return table_.fields[static_cast<std::size_t>(index)].name;
}

// --- DatabaseImpl ----------------------------------------------------------------------------

Recordset DatabaseImpl::Open(std::string_view name, int32_t type, int32_t options,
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
  const TableDef* table = file_.store->FindTable(name);
  if (table == nullptr) {
    throw MakeError(kErrTableNotFound,
                    "the database " + Quoted(given_) + " has no table " + Quoted(name));
  }
  CheckLockableTableId(table->id, table->name);
  HoldSet holds{};
  holds[kHoldRead] = true;
  holds[kHoldWrite] = !read_only_;
  holds[kHoldDenyRead] = (options & dbDenyRead) != 0;
  holds[kHoldDenyWrite] = (options & dbDenyWrite) != 0;
  file_.locks->HoldTable(table->id, table->name, holds);
  auto rs = std::make_shared<RecordsetImpl>(shared_from_this(), *table, holds);
  rs->Start();  // on failure the recordset's destructor gives the holds back
  recordsets_.push_back(rs);
  // Forget recordsets that are gone, so a long-lived Database does not collect them.
  std::erase_if(recordsets_, [](const std::weak_ptr<RecordsetImpl>& w) { return w.expired(); });
  return Recordset(rs);
}

// --- EngineImpl ------------------------------------------------------------------------------

class EngineImpl {
 public:
  Database Open(std::string_view name, bool exclusive, bool read_only);
  void FreeReadCaches() {
    for (auto& weak : databases_) {
      if (auto db = weak.lock()) {
        if (!db->closed_) db->FreeReadCaches();
      }
    }
    std::erase_if(databases_, [](const std::weak_ptr<DatabaseImpl>& w) { return w.expired(); });
  }

 private:
  std::vector<std::weak_ptr<DatabaseImpl>> databases_;
};

Database EngineImpl::Open(std::string_view name, bool exclusive, bool read_only) {
  const std::string given(name);
  OpenRequest request;
  request.read_only = read_only;
  request.exclusive = exclusive;
  auto db = std::make_shared<DatabaseImpl>(given, OpenDatabaseFile(name, request), read_only);
  databases_.push_back(db);
  std::erase_if(databases_, [](const std::weak_ptr<DatabaseImpl>& w) { return w.expired(); });
  return Database(db);
}

}  // namespace detail

// --- Handles ---------------------------------------------------------------------------------

Field::Field(std::shared_ptr<detail::RecordsetImpl> rs, int16_t index)
    : rs_(std::move(rs)), index_(index) {}

parvex::Value Field::Value() const { return rs_->GetField(index_); }
void Field::Value(const parvex::Value& value) { rs_->PutField(index_, value); }
std::string Field::Name() const { return rs_->FieldName(index_); }

Fields::Fields(std::shared_ptr<detail::RecordsetImpl> rs) : rs_(std::move(rs)) {}

Field Fields::Item(int16_t index) const {
  rs_->FieldName(index);  // checks that the recordset is open and the position exists
  return Field(rs_, index);
}

int16_t Fields::Count() const { return rs_->FieldCount(); }

detail::RecordsetImpl& Recordset::Impl() const {
  if (!impl_) throw detail::MakeError(kErrObjectClosed, "the recordset is Nothing");
  impl_->CheckOpen();
  return *impl_;
}

void Recordset::MoveFirst() { Impl().MoveFirst(); }
void Recordset::MoveLast(int32_t options) {
  if (options != 0) {
    throw detail::MakeError(kErrInvalidArgument, "unknown MoveLast option " + std::to_string(options));
  }
  Impl().MoveLast();
}
void Recordset::MoveNext() { Impl().MoveNext(); }
void Recordset::MovePrevious() { Impl().MovePrevious(); }
bool Recordset::Eof() const { return Impl().Eof(); }
bool Recordset::Bof() const { return Impl().Bof(); }
int32_t Recordset::RecordCount() const { return Impl().RecordCount(); }
bool Recordset::LockEdits() const { return Impl().LockEdits(); }
void Recordset::LockEdits(bool pessimistic) { Impl().LockEdits(pessimistic); }
void Recordset::Edit() { Impl().Edit(); }
void Recordset::Update(int32_t type, bool force) { Impl().Update(type, force); }
void Recordset::CancelUpdate() { Impl().CancelUpdate(); }
int32_t Recordset::EditMode() const { return Impl().EditMode(); }
engine::Fields Recordset::Fields() const {
  Impl();
  return engine::Fields(impl_);
}
std::string Recordset::Name() const { return Impl().Name(); }
void Recordset::Close() {
  if (!impl_) throw detail::MakeError(kErrObjectClosed, "the recordset is Nothing");
  impl_->Close();
}

detail::DatabaseImpl& Database::Impl() const {
  if (!impl_) throw detail::MakeError(kErrObjectClosed, "the database is Nothing");
  impl_->CheckOpen();
  return *impl_;
}

Recordset Database::OpenRecordset(std::string_view name, int32_t type, int32_t options,
                                  int32_t lock_edits) {
  return Impl().Open(name, type, options, lock_edits);
}
std::string Database::Name() const { return Impl().given_; }
void Database::Close() {
  if (!impl_) throw detail::MakeError(kErrObjectClosed, "the database is Nothing");
  impl_->Close();
}

Engine::Engine() : impl_(std::make_unique<detail::EngineImpl>()) { ++detail::g_created_count; }
Engine::~Engine() = default;

// connect is accepted and ignored: every database of ours is the same kind of file.
Database Engine::OpenDatabase(std::string_view name, bool exclusive, bool read_only,
                              std::string_view /*connect*/) {
  return impl_->Open(name, exclusive, read_only);
}

void Engine::Idle(int32_t action) {
  if (action == 0) return;
  if (action != dbFreeLocks) {
    throw detail::MakeError(kErrInvalidArgument, "unknown Idle action " + std::to_string(action));
  }
  impl_->FreeReadCaches();
}

int Engine::CreatedCount() { return detail::g_created_count.load(); }

Engine& DBEngine() {
  // Made once and never destroyed: handles held by static objects may outlive any destruction
  // order, and the kernel frees every lock at exit anyway.
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace parvex::engine
