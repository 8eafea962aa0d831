#include "platform/engine/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>

#include "platform/engine/errors.h"
#include "platform/engine/lock_file.h"
#include "platform/engine/paths.h"
#include "platform/engine/store.h"
#include "platform/engine/text.h"
#include "shared/engine/engine.h"

namespace parvex::engine::admin {
namespace {

using detail::MakeError;

// An admin call's own session: the file opened the engine's way, with the database-open lock
// (shared or exclusive) and the table holds taken like any user's.
struct AdminSession {
  detail::OpenedFile file;
  std::unique_ptr<detail::LockFile> locks;

  // read_only: the call only reads. It still connects read-write when the user may write, so
  // that SQLite can tidy up after itself (a read-only connection leaves a WAL file behind).
  AdminSession(std::string_view path, bool read_only, bool exclusive)
      : file(Open(path, read_only)) {
    locks = detail::LockFile::Open(file.canonical, !read_only || exclusive);
    if (locks) {
      detail::SessionRecord me = detail::SessionRecord::ForThisProcess();
      me.read_only = read_only;
      locks->ClaimSession(std::move(me));
      locks->LockOpen(exclusive, file.desc);
    }
  }

  static detail::OpenedFile Open(std::string_view path, bool read_only) {
    if (read_only) {
      try {
        return detail::OpenDatabaseFile(path, false);
      } catch (const parvex::Error& e) {
        if (e.Number() != kErrAccessDenied) throw;
      }
    }
    return detail::OpenDatabaseFile(path, read_only);
  }

  const detail::TableDef& Table(std::string_view name) {
    const detail::TableDef* t = file.store->FindTable(name);
    if (t == nullptr) {
      throw MakeError(kErrTableNotFound,
                      "the database " + file.desc + " has no table '" + std::string(name) + "'");
    }
    return *t;
  }
};

// Holds a table for the length of one admin call.
class TableHold {
 public:
  TableHold(detail::LockFile* locks, const detail::TableDef& t, bool write)
      : locks_(locks), id_(t.id) {
    req_.read = true;
    req_.write = write;
    if (locks_) locks_->HoldTable(t.id, t.name, req_);
  }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
  ~TableHold() {
    if (locks_) locks_->ReleaseTable(id_, req_);
  }

 private:
  detail::LockFile* locks_;
  int64_t id_;
  detail::HoldRequest req_;
};

}  // namespace

void CreateDatabase(std::string_view path, const CreateOptions& opts) {
  const std::string resolved = detail::ResolvePath(path);
  const std::string desc = "'" + std::string(path) + "'" +
                           (resolved != path ? " (resolved to '" + resolved + "')" : "");
  if (opts.records < 0) throw MakeError(kErrInvalidArgument, "the number of records is negative");
  if (opts.page_size < 1) throw MakeError(kErrInvalidArgument, "the page size must be at least 1 byte");
  if (opts.field_size < 1 || opts.field_size > 65535) {
    throw MakeError(kErrInvalidArgument, "the field size must be 1 to 65535 characters");
  }
  auto valid_name = [](const std::string& n) {
    const auto count = detail::CountCodePoints(n);
    return count && *count > 0 && *count <= 64;
  };
  if (!valid_name(opts.table_name) || !valid_name(opts.field_name)) {
    throw MakeError(kErrInvalidArgument, "table and field names are 1 to 64 characters of UTF-8");
  }
  detail::TableDef table;
  table.name = opts.table_name;
  table.fields.push_back({opts.field_name, opts.field_size, opts.required, opts.allow_zero_length});
  std::vector<parvex::Value> values;
  values.reserve(static_cast<std::size_t>(opts.records));
  for (int32_t i = 1; i <= opts.records; ++i) {
    parvex::Value v = opts.sample ? opts.sample(i) : parvex::Value("Record " + std::to_string(i));
    detail::CheckValue(table.fields[0], v, "sample record " + std::to_string(i));
    values.push_back(std::move(v));
  }

  struct stat st{};
  if (lstat(resolved.c_str(), &st) == 0) {
    throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
  }
  // Build the database under a temporary name in the same folder and link it into place at the
  // end: the file appears complete or not at all, and link() refuses to replace a file that
  // appeared meanwhile.
  std::string temp = resolved + ".creating-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw detail::ErrnoError("mkstemp", "a new file beside " + desc, errno);
  const mode_t mask = umask(0);
  umask(mask);
  (void)!fchmod(fd, 0666 & ~mask);
  close(fd);  // no SQLite connection can know this new file yet
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      unlink(path.c_str());
      unlink((path + "-journal").c_str());
      unlink((path + "-wal").c_str());
      unlink((path + "-shm").c_str());
    }
  } guard{temp};
  detail::Store::Create(temp, opts.page_size, opts.journal == Journal::kWal, table, values);
  if (link(temp.c_str(), resolved.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
    // Folders that cannot hold hard links: a rename, checked just before.
    if ((err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) && lstat(resolved.c_str(), &st) != 0 &&
        rename(temp.c_str(), resolved.c_str()) == 0) {
      return;
    }
    throw detail::ErrnoError("link", desc, err);
  }
}

void AppendRecords(std::string_view path, std::string_view table,
                   const std::vector<parvex::Value>& values) {
  AdminSession s(path, false, false);
  const detail::TableDef& t = s.Table(table);
  for (std::size_t i = 1; i < t.fields.size(); ++i) {
    if (t.fields[i].required) {
      throw MakeError(kErrNullNotAllowed, "table '" + t.name + "' requires field '" +
                                              t.fields[i].name + "', which appending cannot fill");
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    detail::CheckValue(t.fields[0], values[i],
                       "field '" + t.fields[0].name + "' of appended record " + std::to_string(i + 1));
  }
  TableHold hold(s.locks.get(), t, true);
  s.file.store->Append(t, values);
}

void SetRecordValue(std::string_view path, std::string_view table, int32_t position,
                    const parvex::Value& value) {
  // As an ordinary user would: through the engine, so page locks and holds are respected.
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset(table, dbOpenTable);
  if (position < 1) throw MakeError(kErrNoCurrentRecord, "record positions start at 1");
  rs.MoveFirst();
  for (int32_t i = 1; i < position && !rs.Eof(); ++i) rs.MoveNext();
  if (rs.Eof()) {
    throw MakeError(kErrNoCurrentRecord, "table '" + rs.Name() + "' has no record " +
                                             std::to_string(position));
  }
  rs.LockEdits(false);
  rs.Edit();
  rs.Fields()[0].Value(value);
  rs.Update();
}

DatabaseInfo DescribeDatabase(std::string_view path) {
  AdminSession s(path, true, false);
  DatabaseInfo info;
  info.resolved_path = s.file.resolved;
  info.lock_path = detail::LockFile::PathFor(s.file.canonical);
  info.page_size = s.file.store->page_size();
  info.journal = s.file.store->JournalMode();
  for (const detail::TableDef& t : s.file.store->tables()) {
    TableInfo ti;
    ti.id = t.id;
    ti.name = t.name;
    for (const auto& f : t.fields) ti.fields.push_back({f.name, f.size, f.required, f.allow_zero_length});
    info.tables.push_back(std::move(ti));
  }
  return info;
}

std::vector<RecordInfo> ListRecords(std::string_view path, std::string_view table) {
  AdminSession s(path, true, false);
  const detail::TableDef& t = s.Table(table);
  TableHold hold(s.locks.get(), t, false);
  std::vector<RecordInfo> out;
  int64_t after = 0;
  std::deque<detail::Row> rows;
  for (;;) {
    rows.clear();
    if (s.file.store->ReadForward(t, after, 1024, &rows) == 0) break;
    for (auto& r : rows) {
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
  const std::string resolved = detail::ResolvePath(path);
  struct stat st{};
  if (stat(resolved.c_str(), &st) != 0) {
    const std::string desc = "'" + std::string(path) + "' (resolved to '" + resolved + "')";
    throw detail::ErrnoError("stat", desc, errno, desc + " does not exist");
  }
  char* real = realpath(resolved.c_str(), nullptr);
  const std::string canonical = real != nullptr ? std::string(real) : resolved;
  std::free(real);
  std::vector<SessionInfo> out;
  auto locks = detail::LockFile::OpenForInspection(canonical);
  if (!locks) return out;
  const auto live = locks->LiveSessions();
  // Page locks are found in the lock file itself, on the tables the live sessions hold (a page
  // is only locked through an open recordset, which holds its table).
  std::map<int32_t, std::vector<HeldPage>> pages_by_slot;
  std::map<int64_t, std::string> table_names;
  for (const auto& [slot, rec] : live) {
    for (const auto& t : rec.tables) table_names.emplace(t.id, t.name);
  }
  for (const auto& [id, name] : table_names) {
    for (const auto& held : locks->PageHolders(id)) {
      if (held.slot >= 0) pages_by_slot[held.slot].push_back({id, name, held.page});
    }
  }
  for (auto& [slot, rec] : live) {
    SessionInfo si;
    si.slot = slot;
    si.user = rec.user;
    si.host = rec.host;
    si.program = rec.program;
    si.pid = rec.pid;
    si.exclusive = rec.exclusive;
    si.read_only = rec.read_only;
    for (const auto& t : rec.tables) {
      si.tables.push_back({t.id, t.name, t.kinds[0], t.kinds[1], t.kinds[2], t.kinds[3]});
    }
    si.pages = std::move(pages_by_slot[slot]);
    out.push_back(std::move(si));
  }
  return out;
}

CheckReport CheckDatabase(std::string_view path) {
  CheckReport report;
  try {
    AdminSession s(path, true, true);
    report.problems = s.file.store->Check();
  } catch (const parvex::Error& e) {
    if (e.Number() != kErrNotADatabase && e.Number() != kErrCorrupt) throw;
    report.problems.push_back(e.Description());
  }
  report.ok = report.problems.empty();
  return report;
}

}  // namespace parvex::engine::admin
