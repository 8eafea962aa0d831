// The database engine, as both programs and the admin tool see it.
//
// DBEngine() is the program's one engine object, created on first use and kept until the program
// ends. Database and Recordset are handles: copies share one open object, and releasing the last
// handle (destruction, assignment of an empty handle, or Close) closes it, cancels its pending
// edit and frees every lock and table hold it owns. An empty handle ("Nothing") refuses every
// operation with an engine error. Fields and Field are taken for one statement.
//
// Every open Database is its own user of the database file, even two in one process: page locks
// and table holds conflict between them exactly as between processes. Locks never wait: a refused
// lock fails at once with an engine error that names the holder when it can be told. A process
// that dies leaves no lock behind.
//
// Threads: the objects are not thread-safe; a program uses them from its one thread. Processes:
// any number of processes may open the same database file; the engine arbitrates.
//
// Errors: every failure throws parvex::Error with a number from engine_errors.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace parvex::engine {

// Recordset types.
inline constexpr int32_t dbOpenTable = 1;
inline constexpr int32_t dbOpenDynaset = 2;
// Recordset options (a bit set).
inline constexpr int32_t dbDenyWrite = 1;
inline constexpr int32_t dbDenyRead = 2;
inline constexpr int32_t dbSeeChanges = 512;
// Update types.
inline constexpr int32_t dbUpdateRegular = 1;
// Idle actions.
inline constexpr int32_t dbFreeLocks = 1;
// Recordset::EditMode values.
inline constexpr int32_t dbEditNone = 0;
inline constexpr int32_t dbEditInProgress = 1;

namespace core {
class RecordsetImpl;
class DatabaseImpl;
class EngineImpl;
}  // namespace core

// One field of the current record. Value() reads the engine's current value: inside an edit, the
// buffered value last put. Value(v) puts v into the edit buffer; it fails without a pending edit,
// and for a value the field does not accept (too long, zero-length where not allowed, Null where
// required, text that is not valid UTF-8).
class Field {
 public:
  parvex::Value Value() const;
  void Value(const parvex::Value& value);
  std::string Name() const;

 private:
  friend class Fields;
  Field(std::shared_ptr<core::RecordsetImpl> rs, int16_t index);
  std::shared_ptr<core::RecordsetImpl> rs_;
  int16_t index_;
};

class Fields {
 public:
  // Fails with an item-not-found error for a position outside 0..Count()-1.
  Field Item(int16_t index) const;
  Field operator[](int16_t index) const { return Item(index); }
  int16_t Count() const;

 private:
  friend class Recordset;
  explicit Fields(std::shared_ptr<core::RecordsetImpl> rs);
  std::shared_ptr<core::RecordsetImpl> rs_;
};

class Recordset {
 public:
  Recordset() = default;  // Nothing
  bool IsNothing() const { return impl_ == nullptr; }

  // Positioning in the table's own, stable insertion order. Moving away from a record with a
  // pending edit cancels that edit (and frees its page lock). MoveFirst/MoveLast on an empty
  // table fail with the no-current-record error. MoveNext from the last record leaves no current
  // record (Eof() true); MoveNext when already past the end fails.
  void MoveFirst();
  void MoveLast(int32_t options = 0);
  void MoveNext();
  void MovePrevious();
  bool Eof() const;  // past the last record (named so because EOF is a C macro)
  bool Bof() const;  // before the first record
  // Records visited so far; exact for the whole table after MoveLast.
  int32_t RecordCount() const;

  // True: pessimistic (Edit takes the page lock). False: optimistic (Update takes it just for the
  // write). A new recordset starts True.
  bool LockEdits() const;
  void LockEdits(bool pessimistic);

  void Edit();
  void Update(int32_t type = dbUpdateRegular, bool force = false);
  void CancelUpdate();
  int32_t EditMode() const;

  engine::Fields Fields() const;
  std::string Name() const;  // the table's stored name
  void Close();

 private:
  friend class core::DatabaseImpl;
  explicit Recordset(std::shared_ptr<core::RecordsetImpl> impl) : impl_(std::move(impl)) {}
  core::RecordsetImpl& Impl() const;
  std::shared_ptr<core::RecordsetImpl> impl_;
};

class Database {
 public:
  Database() = default;  // Nothing
  bool IsNothing() const { return impl_ == nullptr; }

  // Table names match without regard to case. type: dbOpenTable or dbOpenDynaset. options: any
  // of dbDenyWrite, dbDenyRead, dbSeeChanges. lock_edits 0 keeps the default (pessimistic).
  Recordset OpenRecordset(std::string_view name, int32_t type = dbOpenTable, int32_t options = 0,
                          int32_t lock_edits = 0);
  std::string Name() const;  // the path as given to OpenDatabase
  void Close();

 private:
  friend class core::EngineImpl;
  explicit Database(std::shared_ptr<core::DatabaseImpl> impl) : impl_(std::move(impl)) {}
  core::DatabaseImpl& Impl() const;
  std::shared_ptr<core::DatabaseImpl> impl_;
};

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // name: a drive-letter path ("C:\DIR\FILE.MDB", through PARVEX_DRIVE_<letter>) or a POSIX
  // path; each component matches exactly, else the one entry equal without regard to case.
  // Default: shared, read and write.
  Database OpenDatabase(std::string_view name, bool exclusive = false, bool read_only = false,
                        std::string_view connect = {});
  // dbFreeLocks frees the read locks and read snapshots the engine holds. It never frees the
  // page lock of a pending pessimistic edit.
  void Idle(int32_t action = 0);

  // How many engine objects this process has created (0 or 1): the object is made once.
  static int CreatedCount();

 private:
  friend Engine& DBEngine();
  Engine();
  ~Engine();
  std::unique_ptr<core::EngineImpl> impl_;
};

// The program's engine object, created on first use.
Engine& DBEngine();

// The engine's generic text for one of its error numbers ("" if the number is not the engine's).
std::string MessageText(int32_t number);

}  // namespace parvex::engine
