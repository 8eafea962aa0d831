#include "platform/engine/admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>

#include "platform/engine/database_file.h"
#include "platform/engine/errors.h"
#include "platform/engine/os.h"
#include "platform/engine/paths.h"
#include "platform/engine/session_registry.h"
#include "platform/engine/store.h"
#include "platform/engine/text.h"
#include "shared/engine/engine.h"

namespace parvex::engine::admin {
namespace {

using detail::MakeError;

// An admin call's own session: the file opened the engine's way, with the database-open lock
// (shared or exclusive) and the table holds taken like any user's.
struct AdminSession {
  detail::DatabaseFile file;

  // read_only: the call only reads. It still connects read-write when the user may write, so
  // that SQLite can tidy up after itself (a read-only connection leaves a WAL file behind).
  AdminSession(std::string_view path, bool read_only, bool exclusive)
      : file(Open(path, read_only, exclusive)) {}

  static detail::DatabaseFile Open(std::string_view path, bool read_only, bool exclusive) {
    detail::OpenRequest request;
    request.exclusive = exclusive;
    if (read_only) {
      try {
        return detail::OpenDatabaseFile(path, request);
      } catch (const parvex::Error& e) {
        if (e.Number() != kErrAccessDenied) throw;
      }
    }
    request.read_only = read_only;
    return detail::OpenDatabaseFile(path, request);
  }

  const detail::TableDef& Table(std::string_view name) {
    const detail::TableDef* t = file.store->FindTable(name);
    if (t == nullptr) {
      throw MakeError(kErrTableNotFound,
                      "the database " + file.desc + " has no table '" + std::string(name) + "'");
    }
    detail::CheckLockableTableId(t->id, t->name);
    return *t;
  }
};

// Holds a table for the length of one admin call.
class TableHold {
 public:
  TableHold(detail::DbLocks& locks, const detail::TableDef& t, bool write)
      : locks_(locks), id_(t.id) {
    kinds_[detail::kHoldRead] = true;
    kinds_[detail::kHoldWrite] = write;
    locks_.HoldTable(t.id, t.name, kinds_);
  }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
  ~TableHold() {
    try {
      locks_.ReleaseTable(id_, kinds_);
    } catch (const parvex::Error&) {
      // Ends with the call's session just after.
    }
  }

 private:
  detail::DbLocks& locks_;
  int64_t id_;
  detail::HoldSet kinds_{};
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file being built by a live process is write-locked at kLockBase by its maker for as long as
// it works on it: a maker that was killed leaves the file behind with the lock gone.
constexpr off_t kMakerByte = detail::kLockBase;

bool LockAsMaker(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMakerByte;
  fl.l_len = 1;
  return detail::os::LockCall(fd, F_OFD_SETLK, &fl) == 0;
}

// Removes what a killed create (or a killed maker of a lock file) left beside path: files named
// NAME.creating-* or NAME.plk.new-* whose maker is gone, and their SQLite journals. A file whose
// maker still works on it is left alone.
std::vector<std::string> RemoveLeftovers(const std::string& path) {
  std::vector<std::string> removed;
  const std::string folder = FolderOf(path);
  const std::string base = BaseName(path);
  const std::string prefixes[] = {base + ".creating-", base + ".plk.new-"};
  std::vector<std::string> candidates;
  if (DIR* dir = detail::os::OpenDir(folder)) {
    while (const dirent* e = detail::os::ReadDir(dir)) {
      const std::string name = e->d_name;
      for (const auto& prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
            name.find('-', prefix.size()) == std::string::npos) {
          candidates.push_back(name);
        }
      }
    }
    detail::os::CloseDir(dir);
  }
  for (const std::string& name : candidates) {
    const std::string leftover = folder + "/" + name;
    detail::os::Fd fd(detail::os::Open(leftover, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || detail::os::Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!LockAsMaker(fd.get())) continue;  // its maker is still at work
    for (const char* suffix : {"-journal", "-wal", "-shm"}) detail::os::Unlink(leftover + suffix);
    if (detail::os::Unlink(leftover) == 0) removed.push_back(leftover);
  }
  return removed;
}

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
  if (detail::os::Lstat(resolved, &st) == 0) {
    throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
  }
  RemoveLeftovers(resolved);
  detail::SessionRegistry::RemoveStale(resolved);
  // Build the database under a temporary name in the same folder and put it in place at the
  // end: the file appears complete or not at all, and nothing that appeared meanwhile is
  // replaced. The maker's lock on the temporary file tells a later create or check whether a
  // file left there is still being made.
  std::string temp;
  detail::os::Fd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temp = resolved + ".creating-" + detail::RandomHex(6);
    fd = detail::os::Fd(detail::os::Open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && (errno != EEXIST || attempt > 8)) {
      throw detail::ErrnoError("open", "a new file beside " + desc, errno);
    }
  }
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      if (path.empty()) return;
      for (const char* suffix : {"-journal", "-wal", "-shm", ""}) detail::os::Unlink(path + suffix);
    }
  } guard{temp};
  if (!LockAsMaker(fd.get())) throw detail::ErrnoError("fcntl(F_OFD_SETLK)", temp, errno);
  detail::Store::Create(temp, fd.get(), opts.page_size, opts.journal == Journal::kWal,
                        detail::RandomHex(16), table, values);
  // SQLite has closed the file: our descriptor may close now too (file_users.h).
  if (detail::os::RenameNoReplace(temp, resolved) != 0) {
    const int err = errno;
    if (err == EEXIST) throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw detail::ErrnoError("renameat2", desc, err);
    // File systems that cannot rename without replacing: a hard link refuses to replace.
    if (detail::os::Link(temp, resolved) != 0) {
      if (errno == EEXIST) throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
      throw detail::ErrnoError("link", desc, errno);
    }
    detail::os::Unlink(temp);
  }
  guard.path.clear();
  // The new name must survive a crash like the file's content, which SQLite synced.
  detail::os::Fd folder(detail::os::Open(FolderOf(resolved), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || detail::os::Fsync(folder.get()) != 0) {
    const int err = errno;
    detail::os::Unlink(resolved);
    throw detail::ErrnoError("fsync", "the folder of " + desc, err,
                             "the new database " + desc + " could not be made durable, so it was removed");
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
  TableHold hold(*s.file.locks, t, true);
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
  info.lock_path = detail::SessionRegistry::PathFor(s.file.canonical);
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
  TableHold hold(*s.file.locks, t, false);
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
  detail::InspectedFile inspected = detail::InspectDatabaseFile(path);
  const detail::DbLocks* locks = inspected.locks.get();
  std::vector<SessionInfo> out;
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
    for (const detail::TableDef& t : s.file.store->tables()) {
      try {
        detail::CheckLockableTableId(t.id, t.name);
      } catch (const parvex::Error& e) {
        report.problems.push_back(e.Description());
      }
    }
    for (const std::string& removed : RemoveLeftovers(s.file.resolved)) {
      report.tidied.push_back("removed " + removed + ", left by a create that did not finish");
    }
  } catch (const parvex::Error& e) {
    if (e.Number() != kErrNotADatabase && e.Number() != kErrCorrupt) throw;
    report.problems.push_back(e.Description());
  }
  report.ok = report.problems.empty();
  return report;
}

}  // namespace parvex::engine::admin
