// The engine core's side of a recordset: where it stands in its table (Cursor), what a pending
// edit holds (EditBuffer), and the edit-and-commit rules over both (RecordsetImpl).
//
// Edits, locks and the change counter, as a state chart of one recordset:
//
//   no edit --Edit, LockEdits True---> editing, page locked   (refused at once: kErrPageLocked)
//   no edit --Edit, LockEdits False--> editing, page free
//   editing --Update--> [page free: lock page for the write] --backend's checked write-->
//       counter as at Edit (or Force): written, counter + 1, unlock, no edit
//       counter moved on: kErrChangedByOther naming the writer, edit stays pending on the newer
//           counter, so a repeated commit replaces the other change knowingly
//   editing --CancelUpdate / move / close--> no edit, page unlocked
//
// The LockEdits mode in effect at Edit governs that edit; a change of LockEdits during the edit
// applies from the next Edit. The counter check is made in every mode, so no mode loses an
// update. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/core/database.h"

namespace parvex::engine::core {

// Where a recordset stands in its table's own order. Moving forward reads records ahead in
// batches, a small one first (a walk may stop soon), then at once the rest of the table up to
// the design's 32767 records and a budget of memory (each batch one read of the backend's);
// moving back or to the end reads just the record it needs. Memory is bounded by that budget,
// whatever the table's size. Positions are 1-based ordinals; bof/eof before the first and past
// the last record.
//
// Each batch is one read transaction of the backend's, and each pays a fixed cost (system calls
// for SQLite's locks, the look for a hot journal, the change counter; on a shared folder's file
// system every one of them a network round trip), so a walk of the whole table reads it in two
// (a backend may end a batch early to let a waiting writer commit; the next reads on). Where
// reads show that fixed cost to be long (far_), the first batch is larger too; and once a walk
// from the first record has gone on to the end, the next walk from it (a program that walks its
// table walks it again) reads the whole table at once, in one batch of the size the rest took,
// until a walk stops short or the recordset moves back. Past the last
// record of a batch that reached the end of the table as it was read, one more read looks for
// records appended since, unless the backend tells that nothing was committed since (a folder's
// file does, from its change counter); one that finds none is the end.
class Cursor {
 public:
  Cursor(backend::Session& session, const TableDef& table) : session_(session), table_(table) {}
  void First();
  void Last();  // counts the records too
  void Next();
  void Previous();
  // The current record as read again (an Edit's fresh copy), or gone.
  void Replace(std::optional<Row> fresh);
  void DropReadAhead();

  const std::optional<Row>& current() const { return current_; }
  std::optional<Row>& current() { return current_; }
  bool bof() const { return bof_; }
  bool eof() const { return eof_; }
  int64_t ordinal() const { return ordinal_; }
  int64_t visited() const { return visited_; }

 private:
  // Reads the next batch after seq into ahead_, and sizes the batch after it.
  void ReadAhead(int64_t after_seq);
  void TakeFromAhead();
  bool AheadEmpty() const { return next_ >= ahead_count_; }
  void ClearAhead();

  backend::Session& session_;
  const TableDef& table_;
  bool bof_ = true, eof_ = true;
  std::optional<Row> current_;
  int64_t ordinal_ = 0;
  int64_t visited_ = 0;  // highest position visited
  // The batch read ahead, ahead_[0, ahead_count_): ahead_[next_] is the next record. The rows
  // past it are spare storage, kept for the next batch until DropReadAhead.
  std::vector<Row> ahead_;
  std::size_t ahead_count_ = 0;
  std::size_t next_ = 0;
  int64_t taken_seq_ = 0;  // the seq the batch was read after, then of the record last taken
  int read_ahead_;              // records the next batch asks for
  bool ahead_reaches_end_ = false;  // the batch came back short: the table ended after it
  uint64_t ahead_version_ = 0;      // the stored version the batch was read at (0: unknown)
  bool far_ = false;                // reads pay a long fixed cost (see above)
  bool walking_ = false;  // moving on from First, record by record, and not at the end yet
  bool walks_through_ = false;  // the last walk from First went on to the end
  int through_batch_ = 0;       // the batch that walk's rest was read in
};

// A pending edit's values, checked against the fields' rules as they are put.
class EditBuffer {
 public:
  void Begin(const Row& row) {
    values_ = row.values;
    counter_ = row.counter;
    active_ = true;
    failed_.clear();
  }
  void End() {
    active_ = false;
    values_.clear();
    failed_.clear();
  }
  bool active() const { return active_; }
  const std::vector<parvex::Value>& values() const { return values_; }
  const parvex::Value& Get(std::size_t i) const { return values_[i]; }
  void Put(const TableDef& table, std::size_t i, const parvex::Value& value);
  // The change counter the edit is based on: the commit writes only over that version.
  int64_t counter() const { return counter_; }
  void Rebase(int64_t counter) { counter_ = counter; }

  // A commit attempt of this edit that failed, by its tagged writer (who.h: TaggedWriter). Its
  // acknowledgement may be what was lost: a later attempt that finds the record one version on,
  // written by exactly that attempt, finds this edit's own commit.
  void Failed(std::string writer) { failed_.emplace_back(counter_, std::move(writer)); }
  bool MadeBy(int64_t counter, const std::string& writer) const {
    for (const auto& [based_on, tagged] : failed_) {
      if (counter == based_on + 1 && writer == tagged) return true;
    }
    return false;
  }

 private:
  bool active_ = false;
  std::vector<parvex::Value> values_;
  int64_t counter_ = 0;
  std::vector<std::pair<int64_t, std::string>> failed_;  // (based on counter, tagged writer)
};

class RecordsetImpl {
 public:
  RecordsetImpl(std::shared_ptr<DatabaseImpl> db, TableDef table, HoldSet holds);
  RecordsetImpl(const RecordsetImpl&) = delete;
  RecordsetImpl& operator=(const RecordsetImpl&) = delete;
  ~RecordsetImpl() { Close(); }

  void Close();
  void CheckOpen() const;

  void Start();  // positions on the first record, if any
  void MoveFirst();
  void MoveLast();
  void MoveNext();
  void MovePrevious();
  bool Eof() const;
  bool Bof() const;
  int32_t RecordCount() const;
  bool LockEdits() const;
  void LockEdits(bool pessimistic);
  void Edit();
  void Update(int32_t type, bool force);
  void CancelUpdate();
  int32_t EditMode() const;
  parvex::Value GetField(int16_t index) const;
  void PutField(int16_t index, const parvex::Value& value);
  std::string FieldName(int16_t index) const;
  int16_t FieldCount() const;
  std::string Name() const;
  void FreeReadAhead() { cursor_.DropReadAhead(); }

 private:
  void EndEdit();  // cancels a pending edit and gives back its page lock
  void CheckIndex(int16_t index) const;
  std::string RecordDesc() const;

  std::shared_ptr<DatabaseImpl> db_;
  TableDef table_;
  HoldSet holds_;
  bool closed_ = false;
  bool holding_ = true;
  bool lock_edits_ = true;
  Cursor cursor_;
  EditBuffer edit_;
  bool page_locked_ = false;
};

}  // namespace parvex::engine::core
