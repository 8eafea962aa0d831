// What a server's database holds for parvex: the catalogue of parvex databases, and each
// parvex database's own schema with its tables, fields and records.
//
// Layout (every schema and table name is made by the engine from numbers; names from outside
// are only ever values):
//   parvex.meta(key, value)                 format "parvex-db", version "1"
//   parvex.databases(id, path, given, page_size, created)
//                                           path: the folded path below the drive (identity.h),
//                                           unique; id: the database's number (its schema and
//                                           its lock keys)
//   parvex.take_holds(key, mutex, take, probe)   checks and takes table holds in one statement
//   parvex_<id>.tables(id, name, folded, last_seq, last_page, last_page_fill)
//   parvex_<id>.fields(table_id, position, name, size, required, allow_zero_length)
//   parvex_<id>.t<table>(seq, page, counter, writer, f0, f1, ...)   seq: the table's order;
//                                           writer: who made the last committed change
// A database is made in one transaction (catalogue entry, schema, tables, records): it exists
// complete or not at all. The catalogue itself is made by the first create, under an advisory
// mutex so that two first creates do not race. Not thread-safe (one Connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "platform/engine/server/pg.h"

namespace parvex::engine::server {

inline constexpr int kCatalogueVersion = 1;

struct Entry {
  int64_t id = 0;
  int32_t page_size = 0;
};

// "parvex_<id>", quoted.
std::string SchemaOf(int64_t database);
// "parvex_<id>"."t<table>".
std::string RecordsOf(int64_t database, int64_t table);

// The database at path; nullopt when there is none. Throws kErrNotADatabase when the server's
// database has no parvex catalogue, or one this engine does not know (a newer one).
std::optional<Entry> FindDatabase(Connection& c, const std::string& path);

// The database's tables and fields, in id and position order.
std::vector<backend::TableDef> LoadTables(Connection& c, const Entry& e);

struct PageState {
  int64_t last_seq = 0, last_page = 0, last_fill = 0;
};
// A table's catalogue row: where appending goes on. for_update: locks it for the caller's
// transaction (appends serialise on it).
PageState ReadPageState(Connection& c, const Entry& e, const backend::TableDef& t, bool for_update);

// Makes the catalogue when the server's database has none yet, then the new database at path
// (given: the name as the creator gave it) in one transaction. Throws kErrInvalidArgument when
// path exists already (subject: the database as texts name it).
void CreateDatabase(Connection& c, const std::string& path, const std::string& given,
                    const std::string& subject, const backend::CreatePlan& plan);

// Appends a row in COPY's text form (seq, page, counter, every field).
void AppendCopyRow(std::string& out, const backend::Row& row, std::size_t fields);
// COPY ... FROM STDIN for the records of a table.
std::string CopyRecordsSql(int64_t database, int64_t table, std::size_t fields);
std::string FieldColumns(std::size_t fields);  // ", f0, f1, ..."

}  // namespace parvex::engine::server
