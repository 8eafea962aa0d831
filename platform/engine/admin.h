// Administration of database files, below the engine API: creating a database, reading and
// changing records by position, listing who holds what, and checking a file's integrity.
//
// Used by the parvex-db tool and by tests to build fixtures. Every function takes a path as the
// user gave it and resolves it the engine's way (drive letters, case). Each call opens the file
// for itself and closes it before returning; nothing is kept between calls. Writes are single
// BEGIN IMMEDIATE transactions and respect other users' page locks where they change records.
// Failures throw parvex::Error with the engine's numbers. Not thread-safe; safe across processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace parvex::engine::admin {

// Record pages: records fill pages in insertion order. Each record is counted at insertion as
// kRecordOverhead bytes plus the UTF-8 bytes of its values (Null counts 0); a page takes records
// while their total stays within the page size, and always takes at least one record, so a page
// size of 1 gives one record a page (record-level locking). The defaults put the sample records
// ("Record 1" ...) about 28 to a page: 100 records on 4 pages.
inline constexpr int32_t kRecordOverhead = 64;
inline constexpr int32_t kDefaultPageSize = 2048;

enum class Journal { kDelete, kWal };

struct CreateOptions {
  int32_t records = 100;  // sample records to insert
  int32_t page_size = kDefaultPageSize;
  // kDelete: rollback journal, works wherever byte-range locks work (network shares).
  // kWal: faster, but every process must be on one host.
  Journal journal = Journal::kDelete;
  std::string table_name = "MasterTable";
  std::string field_name = "Description";
  int32_t field_size = 255;        // characters (code points)
  bool required = false;           // true: Null refused
  bool allow_zero_length = true;   // false: "" refused
  // Value of the sample record at 1-based position; empty function: "Record <position>".
  std::function<parvex::Value(int32_t position)> sample;
};

// Creates a new database at path with one table of one text field and opts.records records, in
// one transaction. Refuses an existing file. The file appears complete or not at all.
void CreateDatabase(std::string_view path, const CreateOptions& opts = {});

// Appends records (one value each for field 0) at the end of the table, assigning pages.
void AppendRecords(std::string_view path, std::string_view table,
                   const std::vector<parvex::Value>& values);

// Sets field 0 of the record at 1-based position, as an ordinary user would: takes the record's
// page lock for the write (fails if another user holds it) and bumps its change counter.
void SetRecordValue(std::string_view path, std::string_view table, int32_t position,
                    const parvex::Value& value);

struct FieldInfo {
  std::string name;
  int32_t size = 0;  // characters
  bool required = false;
  bool allow_zero_length = true;
};

struct TableInfo {
  int64_t id = 0;
  std::string name;
  std::vector<FieldInfo> fields;
};

struct DatabaseInfo {
  std::string resolved_path;
  std::string lock_path;
  int32_t page_size = 0;
  std::string journal;  // "delete" or "wal"
  std::vector<TableInfo> tables;
};

DatabaseInfo DescribeDatabase(std::string_view path);

struct RecordInfo {
  int32_t position = 0;  // 1-based, in the table's order
  int64_t page = 0;
  int64_t counter = 0;   // change counter: bumped by every committed update
  parvex::Value value;   // field 0
};

std::vector<RecordInfo> ListRecords(std::string_view path, std::string_view table);

struct HeldTable {
  int64_t table_id = 0;
  std::string table;
  bool read = false, write = false, deny_read = false, deny_write = false;
};

struct HeldPage {
  int64_t table_id = 0;
  std::string table;
  int64_t page = 0;
};

struct SessionInfo {
  int32_t slot = 0;
  std::string user, host, program;
  int64_t pid = 0;
  bool exclusive = false;
  bool read_only = false;
  std::vector<HeldTable> tables;
  std::vector<HeldPage> pages;
};

// The live sessions (open databases of running processes) and what each holds. Sessions of dead
// processes are not listed: their slot locks died with them.
std::vector<SessionInfo> ListLocks(std::string_view path);

struct CheckReport {
  bool ok = true;
  std::vector<std::string> problems;  // empty when ok
  std::vector<std::string> tidied;    // leftovers of killed creates that the check removed
};

// Holds the database exclusively for the check (fails if anyone has it open), runs SQLite's
// integrity check and our own catalogue and page rules, and removes what a create that was
// killed part-way left beside the database.
CheckReport CheckDatabase(std::string_view path);

}  // namespace parvex::engine::admin
