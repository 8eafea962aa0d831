#include "platform/engine/file/file_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/notice.h"
#include "platform/engine/file/database_file.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/file/made_file.h"
#include "platform/engine/file/os.h"
#include "platform/engine/file/paths.h"
#include "platform/engine/file/share_safety.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

class FileSession : public Session {
 public:
  explicit FileSession(DatabaseFile file) : file_(std::move(file)) {}

  std::vector<TableDef> LoadTables() override {
    // The catalogue was read just now, as the file was proven ours.
    if (!fresh_) file_.store->LoadCatalogue();
    fresh_ = false;
    return file_.store->tables();
  }

  Description Describe() override {
    Description d;
    d.where = file_.resolved;
    d.names = SessionRegistry::PathFor(file_.canonical);
    d.page_size = file_.store->page_size();
    const std::string journal = file_.store->JournalMode();
    d.options = {{kJournalOption, journal}};
    d.storage = JournalText(journal);
    return d;
  }

  std::vector<Row> ReadForward(const TableDef& t, int64_t after_seq, int limit) override {
    return Read([&] { return file_.store->ReadForward(t, after_seq, limit); });
  }
  void ReadForwardInto(const TableDef& t, int64_t after_seq, int limit,
                       std::vector<Row>& rows) override {
    Read([&] {
      file_.store->ReadForwardInto(t, after_seq, limit, rows);
      return 0;
    });
  }
  void ReadBatch(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows,
                 std::size_t* count, bool* ended) override {
    *ended = file_.store->ReadBatch(t, after_seq, limit, rows, count);
  }
  bool ChangedSince(uint64_t version) override {
    const uint64_t now = file_.store->FileVersion();
    return now == 0 || now != version;
  }
  std::optional<Row> ReadPrevious(const TableDef& t, int64_t before_seq) override {
    return Read([&] { return file_.store->ReadPrevious(t, before_seq); });
  }
  std::optional<Row> ReadLast(const TableDef& t) override {
    return Read([&] { return file_.store->ReadLast(t); });
  }
  std::optional<LastAndCount> ReadLastAndCount(const TableDef& t) override {
    return Read([&] { return file_.store->ReadLastAndCount(t); });
  }
  std::optional<Row> ReadRow(const TableDef& t, int64_t seq) override {
    return Read([&] { return file_.store->ReadRow(t, seq); });
  }

  UpdateResult Update(const TableDef& t, int64_t seq, int64_t expected, bool force,
                      const std::vector<parvex::Value>& values, const std::string& writer) override {
    return file_.store->Update(t, seq, expected, force, values, writer);
  }
  void Append(const TableDef& t, const std::vector<parvex::Value>& values) override {
    file_.store->Append(t, values);
  }

  void HoldTable(const TableDef& t, const HoldSet& kinds) override {
    CheckLockableTableId(t.id, t.name);
    file_.locks->HoldTable(t.id, t.name, kinds);
  }
  void ReleaseTable(const TableDef& t, const HoldSet& kinds) override {
    file_.locks->ReleaseTable(t.id, kinds);
  }
  void LockPage(const TableDef& t, int64_t page, int64_t record) override {
    file_.locks->LockPage(t.id, t.name, page, record);
  }
  void UnlockPage(const TableDef& t, int64_t page) override { file_.locks->UnlockPage(t.id, page); }
  void ConfirmPage(const TableDef& t, int64_t page, int64_t record) override {
    file_.locks->ConfirmPage(t.id, t.name, page, record);
  }

  // Reads hold no SQLite lock between calls: nothing to give up.
  void FreeReadLocks() override {}

  DatabaseFile& file() { return file_; }

 private:
  // A read, as its own short transaction: while this Database keeps others out, it first proves
  // that its locks are still there (db_locks.h: ProveHeld), so that a holder whose locks went
  // with the share learns it at its next action. A read that meets a passing fault of the file
  // system (an I/O error, a journal that could not be opened) changes nothing and is simply made
  // again, a few times after short pauses.
  template <typename F>
  auto Read(F read) -> decltype(read()) {
    if (file_.locks->KeepsOthersOut()) file_.locks->ProveHeld(/*recent_will_do=*/true);
    for (int tries = 1;; ++tries) {
      try {
        return read();
      } catch (const SqliteFailure& f) {
        if (tries >= kReadTries || !IsPassingFault(f.rc()) || f.Number() != kErrIo) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * tries));
    }
  }
  static constexpr int kReadTries = 3;

  DatabaseFile file_;
  bool fresh_ = true;
};

// A lock file that costs names is said once, for the user to mend; the open goes on.
void TellAbout(const DbLocks& locks) {
  if (!locks.registry_problem().empty()) TellOnce(locks.registry_problem());
}

class FileBackendImpl : public Backend {
 public:
  std::unique_ptr<Session> Open(const Location& where, const OpenRequest& request) override {
    DatabaseFile f = OpenDatabaseFile(where, request);
    TellAbout(*f.locks);
    return std::make_unique<FileSession>(std::move(f));
  }

  void Create(const Location& where, const CreatePlan& plan) override;
  std::vector<SessionInfo> ListSessions(const Location& where, UnlistedSessions* unlisted) override;
  std::vector<TablePages> ListPages(const Location& where, std::string* where_found) override;
  CheckReport Check(const Location& where) override;
};

void FileBackendImpl::Create(const Location& where, const CreatePlan& plan) {
  const std::string resolved = ResolvePath(where);
  const std::string desc =
      where.Desc() + (resolved != where.given ? " (resolved to " + Quoted(resolved) + ")" : "");
  struct stat st{};
  if (os::Lstat(resolved, &st) == 0) {
    throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
  }
  // Nothing is made on a share that could not keep it safe (share_safety.h).
  if (const auto folder = os::RealPath(FolderOf(resolved))) {
    RefuseUnsafeShare(*folder, WalJournal(plan), desc, /*creating=*/true);
  }
  RemoveLeftovers(resolved);
  SessionRegistry::RemoveStale(resolved);
  // Build the database under a temporary name in the same folder and put it in place at the
  // end: the file appears complete or not at all, and nothing that appeared meanwhile is
  // replaced. The maker's lock on the temporary file tells a later create or check whether a
  // file left there is still being made.
  MadeFile made = MakeFile(resolved + ".creating-", 0666, desc);
  const std::string& temp = made.path;
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      if (path.empty()) return;
      for (const char* suffix : {"-journal", "-wal", "-shm", ""}) os::Unlink(path + suffix);
    }
  } guard{temp};
  Store::Create(temp, made.fd.get(), RandomHex(16), plan);
  // SQLite has closed the file: our descriptor may close now too (file_users.h).
  if (os::RenameNoReplace(temp, resolved) != 0) {
    const int err = errno;
    if (err == EEXIST) throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw ErrnoError("renameat2", desc, err);
    // File systems that cannot rename without replacing: a hard link refuses to replace.
    if (os::Link(temp, resolved) != 0) {
      if (errno == EEXIST) throw MakeError(kErrInvalidArgument, desc + " already exists; it is never overwritten");
      throw ErrnoError("link", desc, errno);
    }
    os::Unlink(temp);
  }
  guard.path.clear();
  // The new name must survive a crash like the file's content, which SQLite synced.
  os::Fd folder(os::Open(FolderOf(resolved), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || os::Fsync(folder.get()) != 0) {
    const int err = errno;
    os::Unlink(resolved);
    throw ErrnoError("fsync", "the folder of " + desc, err,
                     "the new database " + desc + " could not be made durable, so it was removed");
  }
}

std::vector<SessionInfo> FileBackendImpl::ListSessions(const Location& where,
                                                      UnlistedSessions* unlisted) {
  InspectedFile inspected = InspectDatabaseFile(where);
  const DbLocks* locks = inspected.locks.get();
  TellAbout(*locks);
  if (unlisted != nullptr) {
    const DbLocks::Unslotted count = locks->UnslottedSessions();
    unlisted->without_slot = count.writers;
    unlisted->read_only = count.readers;
  }
  std::vector<SessionInfo> out;
  const auto live = locks->LiveSessions();
  // Page locks are found on the database file itself, on the tables the live sessions hold (a
  // page is only locked through an open recordset, which holds its table).
  std::map<int32_t, std::vector<SessionInfo::Page>> pages_by_slot;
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
    si.who = rec.who;
    si.opened = rec.opened;
    si.exclusive = rec.exclusive;
    si.read_only = rec.read_only;
    for (const auto& t : rec.tables) si.tables.push_back({t.id, t.name, t.kinds});
    si.pages = std::move(pages_by_slot[slot]);
    out.push_back(std::move(si));
  }
  return out;
}

std::vector<TablePages> FileBackendImpl::ListPages(const Location& where, std::string* where_found) {
  InspectedFile inspected = InspectDatabaseFile(where);
  TellAbout(*inspected.locks);
  if (where_found != nullptr) *where_found = inspected.resolved;
  std::vector<TablePages> out;
  for (const TableDef& t : inspected.store->tables()) {
    out.push_back({t.id, t.name, {}});
    for (const auto& [page, records] : inspected.store->CountPages(t)) {
      out.back().pages.push_back({page, records});
    }
  }
  return out;
}

CheckReport FileBackendImpl::Check(const Location& where) {
  CheckReport report;
  try {
    OpenRequest request;
    request.exclusive = true;
    DatabaseFile f = OpenDatabaseFile(where, request);
    report.problems = f.store->Check();
    if (!f.locks->registry_problem().empty()) report.notes.push_back(f.locks->registry_problem());
    for (const TableDef& t : f.store->tables()) {
      try {
        CheckLockableTableId(t.id, t.name);
      } catch (const parvex::Error& e) {
        report.problems.push_back(e.Description());
      }
    }
    for (const std::string& removed : RemoveLeftovers(f.resolved)) {
      report.tidied.push_back("removed " + removed + ", left by a create that did not finish");
    }
  } catch (const parvex::Error& e) {
    if (e.Number() != kErrNotADatabase && e.Number() != kErrCorrupt) throw;
    report.problems.push_back(e.Description());
  }
  report.ok = report.problems.empty();
  return report;
}

}  // namespace

Backend& FileBackend() {
  static FileBackendImpl* backend = new FileBackendImpl();
  return *backend;
}

}  // namespace parvex::engine::file
