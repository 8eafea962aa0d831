/*
 * Carries out one-shot administrative operations on a database by resolving its name to a location
 * and calling the storage backend of that location's kind. Listing, appending and describing go
 * through an AdminSession, which opens the database and loads its tables, and a TableHold taken
 * after it where records are touched. Creating, checking and listing sessions call the backend
 * directly, while changing a record goes through the public engine API like a user's program.
 * Arguments and values are checked before the writing call, so bad input is refused early.
 * Sessions and holds are local objects, so they end when the call returns or throws.
 */
#include "platform/engine/admin/admin.h"

#include "platform/engine/backend/check.h"
#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/names.h"
#include "shared/engine/engine.h"

namespace parvex::engine::admin {
namespace {

using backend::MakeError;
using backend::Quoted;

// An admin call's own session, opened like any user's, and the table holds it takes.
class AdminSession {
 public:
  // read_only: the call only reads. It still opens for writing when the user may write, so that
  // the storage can tidy up after itself (a read-only SQLite connection leaves a WAL file).
  AdminSession(std::string_view path, bool read_only)
      : where_(backend::Locate(path)), session_(Open(where_, read_only)),
        tables_(session_->LoadTables()) {}

  // The reference points into tables_, which is not changed after construction, so it stays valid
  // exactly as long as the AdminSession. Callers keep the session in a local variable declared
  // before anything that uses the reference.
  const backend::TableDef& Table(std::string_view name) {
    const backend::TableDef* t = backend::FindTable(tables_, name);
    if (t == nullptr) {
      throw MakeError(kErrTableNotFound,
                      "the database " + where_.Desc() + " has no table " + Quoted(name));
    }
    return *t;
  }
  backend::Session& session() { return *session_; }

 private:
  // Static because it runs in the constructor's initialiser list, before the object is complete.
  // It rethrows open failures with the drive mapping hint added, which needs the location and so
  // cannot be done inside Locate.
  static std::unique_ptr<backend::Session> Open(const backend::Location& where, bool read_only) {
    try {
      return OpenAs(where, read_only);
    } catch (const parvex::Error& e) {
      throw backend::WithDriveMapHint(e, where);
    }
  }
  static std::unique_ptr<backend::Session> OpenAs(const backend::Location& where, bool read_only) {
    backend::Backend& b = where.kind->Storage();
    if (read_only) {
      try {
        return b.Open(where, {});
      } catch (const parvex::Error& e) {
        // Only a refusal of access leads on to the read-only attempt below; other failures, such
        // as a missing database, are reported as they are instead of being hidden by a second
        // open.
        if (e.Number() != kErrAccessDenied) throw;
      }
    }
    backend::OpenRequest request;
    request.read_only = read_only;
    return b.Open(where, request);
  }

  // The order of these three members matters: initialisation follows declaration, so the location
  // exists before the session is opened with it, and the session before the tables are loaded from
  // it.
  backend::Location where_;
  std::unique_ptr<backend::Session> session_;
  std::vector<backend::TableDef> tables_;
};

// Holds a table for the length of one admin call.
class TableHold {
 public:
  // If HoldTable throws, the destructor does not run, so a hold that was refused is never
  // released. The object keeps references to the session and the table, and must therefore be
  // declared after the AdminSession that owns both.
  TableHold(backend::Session& session, const backend::TableDef& t, bool write)
      : session_(session), table_(t) {
    kinds_[backend::kHoldRead] = true;
    kinds_[backend::kHoldWrite] = write;
    session_.HoldTable(t, kinds_);
  }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
  ~TableHold() {
    try {
      // Releases the same kinds that were taken. An exception leaving a destructor would end the
      // process, hence the catch.
      session_.ReleaseTable(table_, kinds_);
    } catch (const parvex::Error&) {
      // Ends with the call's session just after.
    }
  }

 private:
  backend::Session& session_;
  const backend::TableDef& table_;
  backend::HoldSet kinds_{};
};

}  // namespace

void CreateDatabase(std::string_view path, const CreateOptions& opts) {
  const backend::Location where = backend::Locate(path);
  if (opts.records < 0) throw MakeError(kErrInvalidArgument, "the number of records is negative");
  if (opts.page_size < 1) throw MakeError(kErrInvalidArgument, "the page size must be at least 1 byte");
  if (opts.field_size < 1 || opts.field_size > 65535) {
    throw MakeError(kErrInvalidArgument, "the field size must be 1 to 65535 characters");
  }
  // Length is counted in code points, not bytes: 64 two-byte letters make 128 bytes and still
  // pass. A name whose code points cannot be counted is refused just like an empty one.
  auto valid_name = [](const std::string& n) {
    const auto count = backend::CountCodePoints(n);
    return count && *count > 0 && *count <= 64;
  };
  if (!valid_name(opts.table_name) || !valid_name(opts.field_name)) {
    throw MakeError(kErrInvalidArgument, "table and field names are 1 to 64 characters of UTF-8");
  }
  backend::CreatePlan plan;
  plan.table.name = opts.table_name;
  plan.table.fields.push_back({opts.field_name, opts.field_size, opts.required, opts.allow_zero_length});
  plan.page_size = opts.page_size;
  backend::CheckOptions(where, opts.storage);
  plan.options = opts.storage;
  plan.values.reserve(static_cast<std::size_t>(opts.records));
  for (int32_t i = 1; i <= opts.records; ++i) {
    parvex::Value v = opts.sample ? opts.sample(i) : parvex::Value("Record " + std::to_string(i));
    // Sample values pass the same field check as appended ones, and all are checked before Create
    // is called, so one bad value from the callback means nothing is created.
    backend::CheckValue(plan.table.fields[0], v, "sample record " + std::to_string(i));
    plan.values.push_back(std::move(v));
  }
  where.kind->Storage().Create(where, plan);
}

void AppendRecords(std::string_view path, std::string_view table,
                   const std::vector<parvex::Value>& values) {
  AdminSession s(path, false);
  const backend::TableDef& t = s.Table(table);
  // Only field 0 receives a value, so a table with another required field is refused, even when
  // values is empty.
  for (std::size_t i = 1; i < t.fields.size(); ++i) {
    if (t.fields[i].required) {
      throw MakeError(kErrNullNotAllowed, "table " + Quoted(t.name) + " requires field " +
                                              Quoted(t.fields[i].name) + ", which appending cannot fill");
    }
  }
  // Every value is checked before the hold is taken, so a bad one appends nothing and other users
  // are held off only during the write.
  for (std::size_t i = 0; i < values.size(); ++i) {
    backend::CheckValue(t.fields[0], values[i],
                        "field " + Quoted(t.fields[0].name) + " of appended record " + std::to_string(i + 1));
  }
  TableHold hold(s.session(), t, true);
  s.session().Append(t, values);
}

void SetRecordValue(std::string_view path, std::string_view table, int32_t position,
                    const parvex::Value& value) {
  // As an ordinary user would: through the engine, so page locks and holds are respected.
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset(table, dbOpenTable);
  if (position < 1) throw MakeError(kErrNoCurrentRecord, "record positions start at 1");
  rs.MoveFirst();
  // Walks from the first record because positions are counted, not stored: position 3 takes two
  // moves. The walk stops at the end of the table, which the next test turns into an error.
  for (int32_t i = 1; i < position && !rs.Eof(); ++i) rs.MoveNext();
  if (rs.Eof()) {
    throw MakeError(kErrNoCurrentRecord, "table " + Quoted(rs.Name()) + " has no record " +
                                             std::to_string(position));
  }
  // With LockEdits false the page is locked when Update writes, not already at Edit. The value
  // must be set between Edit and Update.
  rs.LockEdits(false);
  rs.Edit();
  rs.Fields()[0].Value(value);
  rs.Update();
}

DatabaseInfo DescribeDatabase(std::string_view path) {
  AdminSession s(path, true);
  DatabaseInfo info;
  info.description = s.session().Describe();
  info.tables = s.session().LoadTables();
  return info;
}

// Reads in batches of up to 1024, each starting after the last sequence number seen. The read hold
// covers all batches, and positions come from the count of records output so far, so they have no
// gaps even where sequence numbers do.
std::vector<RecordInfo> ListRecords(std::string_view path, std::string_view table) {
  AdminSession s(path, true);
  const backend::TableDef& t = s.Table(table);
  TableHold hold(s.session(), t, false);
  std::vector<RecordInfo> out;
  int64_t after = 0;
  for (;;) {
    std::vector<backend::Row> rows = s.session().ReadForward(t, after, 1024);
    if (rows.empty()) break;
    for (auto& r : rows) {
      // Sequence numbers must rise strictly from above 0. This also guarantees that the loop ends,
      // since a repeated number would make the next batch start at the same place again.
      if (r.seq <= after) {
        throw MakeError(kErrCorrupt, "table " + Quoted(t.name) + " is damaged: its records are out of order");
      }
      RecordInfo ri;
      ri.position = static_cast<int32_t>(out.size() + 1);
      ri.page = r.page;
      ri.counter = r.counter;
      ri.value = r.values.empty() ? parvex::Null : r.values[0];
      out.push_back(std::move(ri));
      after = r.seq;
    }
  }
  return out;
}

std::vector<SessionInfo> ListLocks(std::string_view path) {
  const backend::Location where = backend::Locate(path);
  return where.kind->Storage().ListSessions(where, nullptr);
}

CheckReport CheckDatabase(std::string_view path) {
  const backend::Location where = backend::Locate(path);
  return where.kind->Storage().Check(where);
}

// Reads the whole source into memory and checks it before the target is created, so a damaged
// source leaves no target behind. The exclusive session lives until the function returns, which
// keeps the source unchanged while the target is written.
CopyReport CopyDatabase(std::string_view from, std::string_view to) {
  const backend::Location source = backend::Locate(from);
  const backend::Location target = backend::Locate(to);
  backend::OpenRequest request;
  request.exclusive = true;
  std::unique_ptr<backend::Session> s = source.kind->Storage().Open(source, request);
  const std::vector<backend::TableDef> tables = s->LoadTables();
  const backend::Description d = s->Describe();
  if (tables.size() != 1) {
    throw MakeError(kErrInvalidArgument, source.Desc() + " has " + std::to_string(tables.size()) +
                                             " tables; a copy takes a database of one table");
  }
  backend::CreatePlan plan;
  plan.table = tables.front();
  plan.page_size = d.page_size;
  plan.options = backend::OptionsFor(*target.kind, d.options);
  std::vector<std::string> problems;
  backend::RecordChecker checker(plan.table, problems);
  for (int64_t after = 0;;) {
    std::vector<backend::Row> rows = s->ReadForward(plan.table, after, 4096);
    if (rows.empty()) break;
    for (backend::Row& r : rows) {
      checker.Add(r);
      // The sequence number is taken before the row is moved into the plan, as the next batch
      // starts after it.
      after = r.seq;
      plan.rows.push_back(std::move(r));
    }
  }
  checker.Finish(plan.rows.empty() ? 0 : plan.rows.back().page, 0);
  if (!problems.empty()) {
    throw MakeError(kErrCorrupt, source.Desc() + " fails the check (" + problems.front() +
                                     (problems.size() > 1 ? ", and more" : "") + "); nothing was copied");
  }
  target.kind->Storage().Create(target, plan);
  CopyReport report;
  report.from = d.where;
  // Opens the new database once more to get its own description, so a copy that cannot be opened
  // ends in an error and not in a report.
  report.to = DescribeDatabase(to).description.where;
  report.page_size = plan.page_size;
  report.records = static_cast<int64_t>(plan.rows.size());
  report.pages = plan.rows.empty() ? 0 : plan.rows.back().page;
  return report;
}

}  // namespace parvex::engine::admin
