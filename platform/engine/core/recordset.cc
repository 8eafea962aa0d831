#include "platform/engine/core/recordset.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/engine/backend/errors.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine::core {

using backend::MakeError;
using backend::Quoted;
using backend::UpdateResult;

namespace {

// Records read per batch when moving forward: the first batch, then the rest of the table up to
// the design's limit of records (and one more: a batch that holds the largest table sees its end
// in the same read) and what kReadAheadBytes of records hold (the design's largest table of short
// records, at about a hundred bytes a record, fits).
constexpr int kReadAheadFirst = 64;
constexpr int kReadAheadMost = 32767 + 1;
constexpr std::size_t kReadAheadBytes = std::size_t{4} << 20;
// Where reads are far (Cursor): a read is far when it takes longer than kFarRead and longer than
// kFarReadPerRecord for each record asked for (a quick local read of 1024 records takes well
// under both); a walk from the start then asks kFarGrowth times the first batch at once.
constexpr auto kFarRead = std::chrono::microseconds(1000);
constexpr auto kFarReadPerRecord = std::chrono::nanoseconds(10000);
constexpr int kFarGrowth = 32;
// Records the memory of the next batch is judged from.
constexpr std::size_t kReadAheadSample = 256;

// What a record read ahead takes in memory, roughly: the row, its values, their text beyond what
// a string keeps in place.
std::size_t MemoryOf(const Row& r) {
  std::size_t bytes = sizeof(Row) + r.values.capacity() * sizeof(parvex::Value);
  for (const parvex::Value& v : r.values) {
    if (v && v->capacity() > std::string().capacity()) bytes += v->capacity() + 1;
  }
  return bytes;
}

parvex::Error OutOfOrder(const TableDef& t) {
  return MakeError(kErrCorrupt, "table " + Quoted(t.name) + " is damaged: its records are out of order");
}

// A page lock held for one write: taken when asked (take false: Edit holds it already), given
// back by Release (whose failure is reported), or quietly when an exception leaves.
class PageWriteLock {
 public:
  PageWriteLock(LockBook& locks, const TableDef& table, int64_t page, int64_t record, bool take)
      : locks_(locks), table_(table), page_(page), held_(take) {
    if (take) locks_.LockPage(table, page, record);
  }
  PageWriteLock(const PageWriteLock&) = delete;
  PageWriteLock& operator=(const PageWriteLock&) = delete;
  void Release() {
    if (!held_) return;
    held_ = false;
    locks_.UnlockPage(table_, page_);
  }
  ~PageWriteLock() {
    if (!held_) return;
    try {
      locks_.UnlockPage(table_, page_);
    } catch (const parvex::Error&) {
      // Already leaving with the write's own failure; the lock ends with the database.
    }
  }

 private:
  LockBook& locks_;
  const TableDef& table_;
  int64_t page_;
  bool held_;
};

}  // namespace

// --- Cursor ----------------------------------------------------------------------------------

void Cursor::ClearAhead() {
  ahead_count_ = 0;
  next_ = 0;
  ahead_reaches_end_ = false;
  ahead_version_ = 0;
}

void Cursor::ReadAhead(int64_t after_seq) {
  const auto started = std::chrono::steady_clock::now();
  // Into the batch before, whose records (the records taken from it hold the ones they
  // replaced) keep their storage: a long walk allocates nothing per record.
  bool ended = false;
  std::size_t count = 0;
  try {
    session_.ReadBatch(table_, after_seq, read_ahead_, ahead_, &count, &ended);
  } catch (...) {
    ClearAhead();
    throw;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  next_ = 0;
  taken_seq_ = after_seq;
  ahead_count_ = count;
  ahead_reaches_end_ = ended;
  ahead_version_ = count == 0 ? 0 : ahead_.front().version;
  far_ = far_ || (took > kFarRead && took > kFarReadPerRecord * read_ahead_);
  if (ended || count == 0) return;
  std::size_t bytes = 0;
  const std::size_t sample = std::min(count, kReadAheadSample);
  for (std::size_t i = 0; i < sample; ++i) bytes += MemoryOf(ahead_[i]);
  const std::size_t per_record = std::max<std::size_t>(1, bytes / sample);
  read_ahead_ = static_cast<int>(std::clamp<std::size_t>(kReadAheadBytes / per_record, kReadAheadFirst,
                                                         kReadAheadMost));
}

void Cursor::TakeFromAhead() {
  // A damaged table (its b-tree out of order) can hand back a row that is not past the one
  // before; walking on from it would never reach the end. Checked as each record is taken, so
  // that a walk passes over its batch once.
  if (ahead_[next_].seq <= taken_seq_) {
    ClearAhead();
    throw OutOfOrder(table_);
  }
  taken_seq_ = ahead_[next_].seq;
  // A swap: the record left behind goes back into the batch, its storage reused by the next.
  if (current_) {
    swap(*current_, ahead_[next_++]);
  } else {
    current_ = std::move(ahead_[next_++]);
  }
}

void Cursor::First() {
  ClearAhead();
  // A walk from First that has not reached the end stopped short: the next starts small again.
  if (walking_) walks_through_ = false;
  // Once reads have shown themselves far, a walk from the start asks for more at once: the
  // fixed cost of a read, not its records, is what a first batch would save. A walk like the
  // last, which went to the end, reads the table in one batch (bounded as the rest's was).
  read_ahead_ = walks_through_ ? through_batch_ : far_ ? kReadAheadFirst * kFarGrowth : kReadAheadFirst;
  walking_ = false;
  ReadAhead(0);
  if (AheadEmpty()) {
    current_.reset();
    bof_ = eof_ = true;
    ordinal_ = 0;
    return;
  }
  TakeFromAhead();
  bof_ = eof_ = false;
  ordinal_ = 1;
  visited_ = std::max<int64_t>(visited_, 1);
  walking_ = true;
}

void Cursor::Last() {
  ClearAhead();
  walking_ = walks_through_ = false;
  read_ahead_ = kReadAheadFirst;
  std::optional<backend::LastAndCount> last = session_.ReadLastAndCount(table_);
  if (!last) {
    current_.reset();
    bof_ = eof_ = true;
    ordinal_ = 0;
    throw MakeError(kErrNoCurrentRecord, "table " + Quoted(table_.name) + " has no records");
  }
  current_ = std::move(last->last);
  bof_ = eof_ = false;
  ordinal_ = last->count;
  visited_ = last->count;
}

void Cursor::Next() {
  if (!current_) {  // before the first record
    First();
    if (!current_) eof_ = true;
    return;
  }
  if (AheadEmpty()) {
    // Past the last record of a batch that reached the end, one more read looks for records
    // appended since, unless the backend tells that nothing was committed since.
    if (!ahead_reaches_end_ ||
        (ahead_count_ > 0 && (ahead_version_ == 0 || session_.ChangedSince(ahead_version_)))) {
      ReadAhead(current_->seq);
    }
  }
  ++ordinal_;
  if (AheadEmpty()) {
    if (walking_) {
      walking_ = false;
      walks_through_ = true;
      through_batch_ = read_ahead_;
    }
    ClearAhead();
    current_.reset();
    eof_ = true;
    return;
  }
  TakeFromAhead();
  bof_ = false;
  visited_ = std::max(visited_, ordinal_);
}

void Cursor::Previous() {
  ClearAhead();
  walking_ = walks_through_ = false;
  read_ahead_ = kReadAheadFirst;
  std::optional<Row> row =
      current_ ? session_.ReadPrevious(table_, current_->seq) : session_.ReadLast(table_);
  if (row && current_ && row->seq >= current_->seq) throw OutOfOrder(table_);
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

void Cursor::Replace(std::optional<Row> fresh) { current_ = std::move(fresh); }

void Cursor::DropReadAhead() {
  ClearAhead();
  std::vector<Row>().swap(ahead_);  // the spare rows too
  read_ahead_ = kReadAheadFirst;
}

// --- EditBuffer -------------------------------------------------------------------------------

void EditBuffer::Put(const TableDef& table, std::size_t i, const parvex::Value& value) {
  backend::CheckValue(table.fields[i], value,
                      "field " + Quoted(table.fields[i].name) + " of table " + Quoted(table.name));
  values_[i] = value;
}

// --- RecordsetImpl ---------------------------------------------------------------------------

RecordsetImpl::RecordsetImpl(std::shared_ptr<DatabaseImpl> db, TableDef table, HoldSet holds)
    : db_(std::move(db)), table_(std::move(table)), holds_(holds),
      cursor_(db_->session(), table_) {}

namespace {

// Out of the way of every call that finds the recordset open (each move checks).
[[noreturn, gnu::cold, gnu::noinline]] void ThrowClosed(const TableDef& table) {
  throw MakeError(kErrObjectClosed, "the recordset on table " + Quoted(table.name) + " was closed");
}

}  // namespace

void RecordsetImpl::CheckOpen() const {
  if (closed_ || db_->closed()) [[unlikely]] ThrowClosed(table_);
}

std::string RecordsetImpl::RecordDesc() const {
  return "record " + std::to_string(cursor_.ordinal()) + " of table " + Quoted(table_.name);
}

void RecordsetImpl::Close() {
  if (closed_) return;
  if (!db_->closed()) {
    // Closing cannot fail: a lock that cannot be given back ends with the database at the latest.
    try {
      EndEdit();
    } catch (const parvex::Error&) {
    }
    if (holding_) db_->locks().Release(table_, holds_);
  }
  holding_ = false;
  closed_ = true;
  cursor_.DropReadAhead();
  cursor_.current().reset();
}

void RecordsetImpl::EndEdit() {
  if (!page_locked_ && !edit_.active()) return;  // every move ends an edit; most have none
  const bool unlock = page_locked_ && cursor_.current();
  page_locked_ = false;
  edit_.End();
  if (unlock) db_->locks().UnlockPage(table_, cursor_.current()->page);
}

void RecordsetImpl::Start() {
  EndEdit();
  cursor_.First();
}

void RecordsetImpl::MoveFirst() {
  CheckOpen();
  Start();
  if (!cursor_.current()) {
    throw MakeError(kErrNoCurrentRecord, "table " + Quoted(table_.name) + " has no records");
  }
}

void RecordsetImpl::MoveLast() {
  CheckOpen();
  EndEdit();
  cursor_.Last();
}

void RecordsetImpl::MoveNext() {
  CheckOpen();
  if (cursor_.eof()) {
    throw MakeError(kErrNoCurrentRecord,
                    "already past the last record of table " + Quoted(table_.name));
  }
  EndEdit();
  cursor_.Next();
}

void RecordsetImpl::MovePrevious() {
  CheckOpen();
  if (cursor_.bof()) {
    throw MakeError(kErrNoCurrentRecord,
                    "already before the first record of table " + Quoted(table_.name));
  }
  EndEdit();
  cursor_.Previous();
}

bool RecordsetImpl::Eof() const {
  CheckOpen();
  return cursor_.eof();
}

bool RecordsetImpl::Bof() const {
  CheckOpen();
  return cursor_.bof();
}

int32_t RecordsetImpl::RecordCount() const {
  CheckOpen();
  return static_cast<int32_t>(std::min<int64_t>(cursor_.visited(), INT32_MAX));
}

bool RecordsetImpl::LockEdits() const {
  CheckOpen();
  return lock_edits_;
}

void RecordsetImpl::LockEdits(bool pessimistic) {
  CheckOpen();
  lock_edits_ = pessimistic;
}

int32_t RecordsetImpl::EditMode() const {
  CheckOpen();
  return edit_.active() ? dbEditInProgress : dbEditNone;
}

void RecordsetImpl::Edit() {
  CheckOpen();
  if (!cursor_.current()) {
    throw MakeError(kErrNoCurrentRecord, "there is no current record of table " +
                                             Quoted(table_.name) + " to edit");
  }
  if (db_->read_only()) throw MakeError(kErrReadOnly, db_->ReadOnlyReason());
  EndEdit();
  if (lock_edits_) {
    db_->locks().LockPage(table_, cursor_.current()->page, cursor_.ordinal());
    page_locked_ = true;
  }
  // Until the edit has begun, a failure gives the page lock back.
  struct Abandon {
    RecordsetImpl* rs;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      try {
        rs->EndEdit();
      } catch (const parvex::Error&) {
        // Leaving with the read's own failure; the lock ends with the database.
      }
    }
  } abandon{this};
  // The edit starts from the newest version: the record as read, unless something was committed
  // since it was read (under the page lock, a commit to this page is complete, its version
  // told), else read again under the lock.
  const uint64_t read_at = cursor_.current()->version;
  if (read_at == 0 || db_->session().ChangedSince(read_at)) {
    std::optional<Row> fresh = db_->session().ReadRow(table_, cursor_.current()->seq);
    if (!fresh) throw MakeError(kErrNoCurrentRecord, RecordDesc() + " no longer exists");
    cursor_.Replace(std::move(fresh));
  }
  edit_.Begin(*cursor_.current());
  abandon.armed = false;
}

// ---------------------------------------------------------------------------------------------
// Every commit's outcome is known. Once storage has acknowledged a commit, nothing after it (the
// write lock's release, the edit's page unlock) turns Update into a failure: a lock that cannot
// be given back ends with its session or descriptor, which storage frees anyway. Any failure of
// the write itself leaves the edit pending, so the caller's "Update again" is always allowed.
// A failed attempt may still have been committed when its acknowledgement was lost (a backend
// that cannot find out says so, kErrOutcomeUnknown). Each attempt carries a tag of its own in
// its writer, so the next attempt, whose change-counter check then fails, recognises the record
// one version on and written by that very attempt as this edit's own commit: never reported as
// another user's change, never written twice.
// ---------------------------------------------------------------------------------------------
void RecordsetImpl::Update(int32_t type, bool force) {
  CheckOpen();
  if (type != dbUpdateRegular) {
    throw MakeError(kErrInvalidArgument, "unknown update type " + std::to_string(type));
  }
  if (!edit_.active()) {
    throw MakeError(kErrNoEdit, "Update on table " + Quoted(table_.name) + " without Edit");
  }
  Row& row = *cursor_.current();
  std::string writer = db_->NextCommitWriter();
  UpdateResult result;
  try {
    // Optimistic: the page is locked just for the write. Pessimistic: Edit holds it already, and
    // it is proven still held before anything is written.
    if (page_locked_) db_->locks().ConfirmPage(table_, row.page, cursor_.ordinal());
    PageWriteLock write_lock(db_->locks(), table_, row.page, cursor_.ordinal(), !page_locked_);
    result = db_->session().Update(table_, row.seq, edit_.counter(), force, edit_.values(), writer);
    try {
      write_lock.Release();
    } catch (const parvex::Error&) {
      // Nothing of the outcome depends on it: the lock ends with the session at the latest.
    }
  } catch (const parvex::Error&) {
    edit_.Failed(std::move(writer));
    throw;
  }
  if (result.outcome == UpdateResult::kChanged && edit_.MadeBy(result.counter, result.writer)) {
    result.outcome = UpdateResult::kCommitted;
  }
  switch (result.outcome) {
    case UpdateResult::kMissing:
      EndEdit();
      throw MakeError(kErrNoCurrentRecord, RecordDesc() + " no longer exists");
    case UpdateResult::kChanged:
      // Stay in the edit, now based on the newer version: the user sees the refusal, and a
      // commit repeated after it replaces the other user's value knowingly.
      edit_.Rebase(result.counter);
      throw MakeError(kErrChangedByOther,
                      RecordDesc() + " (page " + std::to_string(row.page) + ") was changed by " +
                          (result.writer.empty() ? "another user" : backend::WriterName(result.writer)) +
                          " after this edit began. This change is still pending: committing it "
                          "again replaces the other change with this one");
    case UpdateResult::kCommitted:
      break;
  }
  row.values = edit_.values();
  row.counter = result.counter;
  row.version = result.version;
  try {
    EndEdit();
  } catch (const parvex::Error&) {
    // Committed: the edit is over whatever its page unlock says (see above).
  }
}

void RecordsetImpl::CancelUpdate() {
  CheckOpen();
  if (!edit_.active()) {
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
  if (edit_.active()) return edit_.Get(i);
  if (!cursor_.current()) {
    throw MakeError(kErrNoCurrentRecord, "no current record of table " + Quoted(table_.name) +
                                             " to read field " + Quoted(table_.fields[i].name));
  }
  return cursor_.current()->values[i];
}

void RecordsetImpl::PutField(int16_t index, const parvex::Value& value) {
  CheckOpen();
  CheckIndex(index);
  const auto i = static_cast<std::size_t>(index);
  if (!edit_.active()) {
    throw MakeError(kErrNoEdit, "field " + Quoted(table_.fields[i].name) + " of table " +
                                    Quoted(table_.name) + " can only be set during Edit");
  }
  edit_.Put(table_, i, value);
}

std::string RecordsetImpl::FieldName(int16_t index) const {
  CheckOpen();
  CheckIndex(index);
  return table_.fields[static_cast<std::size_t>(index)].name;
}

int16_t RecordsetImpl::FieldCount() const {
  CheckOpen();
  return static_cast<int16_t>(table_.fields.size());
}

std::string RecordsetImpl::Name() const {
  CheckOpen();
  return table_.name;
}

}  // namespace parvex::engine::core
