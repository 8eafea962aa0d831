// The storage of one database file in SQLite: our catalogue, the records of each table in the
// engine's order with their page numbers and change counters, and the few statements the engine
// runs on them.
//
// Schema (ours): parvex_meta(key, value) holds format, version, page size and the database's
// identity (id: random hex, also written in the lock file's header); parvex_tables(id, name,
// folded, last_page, last_page_fill) and parvex_fields(table_id, position, name, size, required,
// allow_zero_length) are the catalogue; the records of table N live in "t<N>"(seq INTEGER
// PRIMARY KEY, page, counter, f0, f1, ..., writer). seq is the insertion order; writer names who
// made the last committed change ("user U on host H, program P"). Names from outside are only
// ever bound as values, never spliced into SQL: tables are known by number. A database made by
// the engine before identities has none (and is never given one: opening never writes); a
// table made before the writer column gets it with its first committed change. Older engines
// ignore both, so such a file stays usable by them.
//
// A Store is one SQLite connection, used from one thread. It never keeps a read transaction
// open between calls: every read is one short statement, every write one BEGIN IMMEDIATE
// transaction, begun in the writers' turn (writer_turn.h) and under the connection's busy
// timeout. Its statements are prepared once and kept
// (reset) for the life of the connection.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "platform/engine/file/statement.h"
#include "platform/engine/file/writer_turn.h"
#include "shared/error.h"

namespace parvex::engine::file {

using backend::FieldDef;
using backend::LastAndCount;
using backend::Row;
using backend::TableDef;
using backend::UpdateResult;

// Gives the connection the engine's busy handler: short tries for SQLite's writer serialisation
// (store.cc says why not SQLite's own timeout handler), kErrBusy after five seconds. The
// benchmark's plain SQLite writers use it too, so both sides wait alike.
void RetryBusyConnection(sqlite3* db);

class Store {
 public:
  // Opens an existing file and proves it is one of ours (no writes). fd: the engine's own
  // descriptor of the same file (the file's size is read from it under SQLite's shared lock, and
  // the connection is checked to be on the same file). desc names the file in error texts.
  // on_share: the file is on a network or FUSE file system, where a connection that writes keeps
  // its journal between commits (store.cc says why).
  static std::unique_ptr<Store> Open(const std::string& path, const std::string& desc,
                                     bool read_only, int fd, bool on_share);
  // Builds the new database (backend.h: CreatePlan) in an empty new file at path
  // (one transaction), with identity id. fd: the engine's own descriptor of that file, held open
  // meanwhile.
  static void Create(const std::string& path, int fd, const std::string& id,
                     const backend::CreatePlan& plan);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }
  int32_t page_size() const { return page_size_; }
  std::string JournalMode();
  // The catalogue as loaded last (at open, and by LoadCatalogue).
  const std::vector<TableDef>& tables() const { return tables_; }
  // Reads the catalogue again.
  void LoadCatalogue();
  // The database's identity; "" for a database made before identities.
  const std::string& identity() const { return identity_; }

  // Up to limit records after after_seq, in order.
  std::vector<Row> ReadForward(const TableDef& t, int64_t after_seq, int limit);
  // The same into rows, reusing their storage (backend.h: Session::ReadForwardInto).
  void ReadForwardInto(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows);
  // A walk's batch into rows[0, *count) (backend.h: Session::ReadBatch), ended early when
  // another user waits to commit; true when it reaches the end of the table.
  bool ReadBatch(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows,
                 std::size_t* count);
  // The file's stored version as it is now, without a transaction: its change counter (which
  // every commit in the rollback journal's modes bumps), plus one; 0 when it cannot be told (WAL
  // mode, where commits leave the counter alone, no descriptor, a failed read). The records
  // ReadForwardInto, ReadBatch and ReadRow return carry the version they were read at (read
  // under SQLite's shared lock), a committed Update the version it made.
  uint64_t FileVersion() const;
  std::optional<Row> ReadPrevious(const TableDef& t, int64_t before_seq);
  std::optional<Row> ReadLast(const TableDef& t);
  // The last record and the number of records, read together in one statement.
  std::optional<LastAndCount> ReadLastAndCount(const TableDef& t);
  std::optional<Row> ReadRow(const TableDef& t, int64_t seq);
  // Each page that has records, in order, and how many it has (one statement).
  std::vector<std::pair<int64_t, int64_t>> CountPages(const TableDef& t);

  // One transaction: if the record's counter is still expected (or force), writes values,
  // writer and bumps the counter. The caller holds the record's page lock. Passing faults of the
  // file system are tried again; a commit that failed is read back (store.cc). Every failure
  // thrown means nothing was written, but kErrOutcomeUnknown: the commit may have been made, and
  // the record could not be read back.
  UpdateResult Update(const TableDef& t, int64_t seq, int64_t expected, bool force,
                      const std::vector<parvex::Value>& values, const std::string& writer);
  // One transaction: appends records (field 0 = value, other fields Null) and assigns pages.
  void Append(const TableDef& t, const std::vector<parvex::Value>& values);

  // SQLite's integrity check plus our catalogue and page rules; empty when clean.
  std::vector<std::string> Check();

 private:
  // The SQL of one table's statements, built once.
  struct TableStatements {
    std::size_t fields = 0;
    std::string forward, previous, last, last_and_count, row, counter, update_checked;
  };
  // Closes the connection before its file's descriptors may close (file_users.h).
  struct Connection {
    sqlite3* db = nullptr;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool registered = false;
    ~Connection();
  };
  // fd: the engine's own descriptor of the file (-1: none); turn_fd: the one the writers' turn
  // is taken on (-1: none).
  Store(sqlite3* db, std::string path, int fd, int turn_fd);
  // Whether another user waits to commit (holds SQLite's pending lock): a reader that lets go
  // lets them.
  bool WriterWaiting() const;
  // count null: rows is resized to what was read; else it keeps its spare rows.
  bool ReadInto(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows,
                bool may_end_early, std::size_t* count);
  // One try of Update. again: an earlier try of this call failed, and may have been committed.
  UpdateResult UpdateOnce(const TableDef& t, int64_t seq, int64_t expected, bool force,
                          const std::vector<parvex::Value>& values, const std::string& writer,
                          bool again);
  // After the failed COMMIT of a change of the record at seq from counter expected: whether it
  // was made, from the record read back (store.cc).
  UpdateResult ReadBack(const TableDef& t, int64_t seq, int64_t expected, const std::string& writer,
                        const SqliteFailure& commit);
  void Register(int fd, const std::string& desc);
  bool HasWriterColumn(int64_t table_id);
  void AddWriterColumn(const TableDef& t);  // inside the caller's write transaction
  void Exec(const char* sql, const std::string& what);
  const TableStatements& SqlFor(const TableDef& t);
  Row ReadRowFrom(const Statement& s, const TableDef& t) const;
  void FillRowFrom(const Statement& s, const TableDef& t, Row& r) const;

  Connection connection_;
  sqlite3* db_;
  int fd_;
  // The connection was in WAL mode when opened: there the header's counter tells nothing, so it
  // is not read. FileVersion is then 0, which has every caller read afresh, whatever the mode.
  bool wal_ = false;
  WriterTurn turn_;
  std::string path_;
  std::string desc_;  // the file as error texts name it
  int32_t page_size_ = 0;
  std::string identity_;
  std::map<int64_t, bool> has_writer_;  // table id -> its records keep their writer
  std::vector<TableDef> tables_;
  std::map<int64_t, TableStatements> sql_;  // table id -> its statements' SQL
  StatementCache statements_;               // finalized before connection_ closes
};

}  // namespace parvex::engine::file
