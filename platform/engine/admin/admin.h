// Administration of databases, above the engine API and the backends: creating a database,
// reading and appending records, changing a record as an ordinary user would, listing who holds
// what, and checking a database. The interface the parvex-db tool and tests' fixtures use.
//
// Every function takes a database name as a user gives it (a drive path, or a POSIX path) and
// locates it the engine's way (backend/location.h), on a folder or a server drive alike. Each
// call opens the database for itself and closes it before returning; nothing is kept between
// calls. Reads and writes take the table holds any user would, and respect other users' page
// locks where they change records. Failures throw parvex::Error with the engine's numbers. Not
// thread-safe; safe across processes and workstations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "shared/error.h"

namespace parvex::engine::admin {

// Record pages: records fill pages in insertion order (backend.h: PageFiller). Each record is
// counted at insertion as kRecordOverhead bytes plus the UTF-8 bytes of its values; a page takes
// records while their total stays within the page size, and always takes at least one, so a page
// size of 1 gives one record a page (record-level locking). The defaults put the sample records
// ("Record 1" ...) about 28 to a page: 100 records on 4 pages.
using backend::kDefaultPageSize;
using backend::kRecordOverhead;

struct CreateOptions {
  int32_t records = 100;  // sample records to insert
  int32_t page_size = kDefaultPageSize;
  // Options only the kind of storage of path understands (backend/kind.h: Kind::Options), by
  // name: a folder's "journal", "delete" (the rollback journal, sync on every commit: the
  // default) or "wal" (faster, but every process must be on one host). Refused where path's kind
  // takes no such option, unless it asks for what is made without it.
  backend::KindOptions storage;
  std::string table_name = "MasterTable";
  std::string field_name = "Description";
  int32_t field_size = 255;        // characters (code points)
  bool required = false;           // true: Null refused
  bool allow_zero_length = true;   // false: "" refused
  // Value of the sample record at 1-based position; empty function: "Record <position>".
  std::function<parvex::Value(int32_t position)> sample;
};

// Creates a new database with one table of one text field and opts.records records. Refuses an
// existing one. The database appears complete or not at all.
void CreateDatabase(std::string_view path, const CreateOptions& opts = {});

// Appends records (one value each for field 0) at the end of the table, assigning pages.
void AppendRecords(std::string_view path, std::string_view table,
                   const std::vector<parvex::Value>& values);

// Sets field 0 of the record at 1-based position, as an ordinary user would (through the engine
// API): takes the record's page lock for the write (fails if another user holds it) and bumps
// its change counter.
void SetRecordValue(std::string_view path, std::string_view table, int32_t position,
                    const parvex::Value& value);

struct DatabaseInfo {
  backend::Description description;
  std::vector<backend::TableDef> tables;
};

DatabaseInfo DescribeDatabase(std::string_view path);

struct RecordInfo {
  int32_t position = 0;  // 1-based, in the table's order
  int64_t page = 0;
  int64_t counter = 0;   // change counter: bumped by every committed update
  parvex::Value value;   // field 0
};

std::vector<RecordInfo> ListRecords(std::string_view path, std::string_view table);

// The live sessions (open databases of running processes) and what each holds. Sessions of dead
// processes are not listed: their locks died with them.
using backend::SessionInfo;
std::vector<SessionInfo> ListLocks(std::string_view path);

// Holds the database exclusively for the check (fails if anyone has it open), checks storage,
// catalogue and page rules, and removes what a create that was killed part-way left behind.
using backend::CheckReport;
CheckReport CheckDatabase(std::string_view path);

// Copies the database at from to a new database at to, between folders and server drives in
// either direction: the same page size and tables, every record in its order with its page and
// change counter (who made each last change is not copied). Holds from exclusively meanwhile,
// so it is refused while anyone has it open (kErrDatabaseExclusive) and nobody can change it
// during the copy; refuses a from that fails the check's record rules (kErrCorrupt) and a to
// that exists (kErrInvalidArgument). The new database appears complete or not at all. The
// source's options (a folder's journal) are kept where the target's kind understands them.
struct CopyReport {
  std::string from, to;  // the databases as their backends describe them
  int32_t page_size = 0;
  int64_t records = 0, pages = 0;
};
CopyReport CopyDatabase(std::string_view from, std::string_view to);

}  // namespace parvex::engine::admin
