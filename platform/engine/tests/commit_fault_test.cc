// A commit meets a failure at each system call it makes: the engine's own lock calls (through its
// table, os_faults.h) and SQLite's calls on the journal and the database (through SQLite's table
// and its syncs, sqlite_faults.h). One table of faults, run where the journal is SQLite's default
// (a folder on this host) and where the engine keeps it between commits (the lab's share, with
// the other workstation checking). Every row: the outcome of Update is known and reported (made,
// or an error that says nothing was written, or that the outcome is not known), the record is
// toggled once or not at all, a repeated Update after a failure commits once, and the database
// checks clean.
//
// And a commit killed in its middle leaves a hot journal that another copy rolls back: a plain
// SQLite program in SQLite's own journal mode (as any other program, and every engine before
// journals were kept, reads the file), or this engine.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/os_faults.h"
#include "platform/engine/tests/sqlite_faults.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"
#include "testing/site_cases.h"

namespace parvex::engine {
namespace {

using ::parvex::testing::ChildProcess;
using ::parvex::testing::SiteCaseTest;
using testing::Call;
using testing::Fault;
using testing::SqlAction;
using testing::SqlCall;
using testing::SqliteFault;

constexpr char kFolder[] = "DATA";
constexpr char kDb[] = "C:\\DATA\\LINDMAR.MDB";
constexpr char kFile[] = "DATA/LINDMAR.MDB";

// The journal a row's fault belongs to: SQLite's default, created and unlinked by every commit
// (a folder of this host), the engine's on a share, created once and truncated, or either.
enum class Journal { kAny, kDelete, kKept };
enum class Outcome { kCommitted, kNothingWritten, kUnknown, kLocksLost };

struct SqlFaultPlan {
  SqlCall call = SqlCall::kOpen;
  int err = 0;
  bool journal = false;  // on the journal, else on the database
  int skip = 0;
  int times = -1;
  SqlAction action = SqlAction::kFail;
};

struct CommitFaultCase {
  const char* name;
  Journal journal;
  bool pessimistic;
  // One of: a fault of SQLite's calls (with a second one to go with it), or of the engine's.
  std::optional<SqlFaultPlan> sqlite;
  std::optional<SqlFaultPlan> also;
  std::optional<Call> engine_call;
  int engine_err = 0;
  int engine_times = -1;
  Outcome outcome;
  const char* says = "";  // part of the error's description
  friend void PrintTo(const CommitFaultCase& c, std::ostream* os) { *os << c.name; }
};

SqlFaultPlan OnJournal(SqlCall call, int err, int times, SqlAction action = SqlAction::kFail,
                       int skip = 0) {
  return {call, err, true, skip, times, action};
}
SqlFaultPlan OnDatabase(SqlCall call, int err, int times, SqlAction action = SqlAction::kFail,
                        int skip = 0) {
  return {call, err, false, skip, times, action};
}

const CommitFaultCase kCases[] = {
    // The journal's open: GlusterFS's create that races another workstation's look, which makes
    // the file and says EEXIST (SQLite then falls back to a read-only journal that cannot be
    // written); or a share that does not answer.
    {"JournalCreateRacesALook", Journal::kAny, true,
     OnJournal(SqlCall::kOpen, EEXIST, 1, SqlAction::kDoThenFail), {}, {}, 0, 0, Outcome::kCommitted},
    {"JournalOpenAlwaysRacesALook", Journal::kAny, true,
     OnJournal(SqlCall::kOpen, EEXIST, -1, SqlAction::kDoThenFail), {}, {}, 0, 0,
     Outcome::kNothingWritten, "opening the journal"},
    {"JournalOpenFails", Journal::kAny, false, OnJournal(SqlCall::kOpen, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    {"JournalCannotBeOpened", Journal::kAny, true, OnJournal(SqlCall::kOpen, EIO, -1), {}, {}, 0, 0,
     Outcome::kNothingWritten, "Input/output error (EIO)"},
    // The journal's writes and sync, before anything of the database is written.
    {"JournalWriteFails", Journal::kAny, true, OnJournal(SqlCall::kWrite, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    {"JournalCannotBeWritten", Journal::kAny, false, OnJournal(SqlCall::kWrite, ENOTCONN, -1), {}, {},
     0, 0, Outcome::kNothingWritten, "writing the journal"},
    {"JournalSyncFails", Journal::kAny, true, OnJournal(SqlCall::kSync, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    // The database's write and sync inside COMMIT: half a commit, with a hot journal beside it,
    // which the read-back rolls back.
    {"DatabaseWriteFails", Journal::kAny, true, OnDatabase(SqlCall::kWrite, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    {"DatabaseSyncFails", Journal::kAny, false, OnDatabase(SqlCall::kSync, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    // Not even the rollback of the half-made commit, which the read-back needs, can be synced.
    {"DatabaseCannotBeSynced", Journal::kAny, true, OnDatabase(SqlCall::kSync, EIO, -1), {}, {}, 0,
     0, Outcome::kUnknown, "SQLITE_IOERR_FSYNC"},
    // SQLite's write locks: the reserved lock at BEGIN IMMEDIATE, the pending lock at COMMIT.
    {"WriteLockFailsAtBegin", Journal::kAny, true, OnDatabase(SqlCall::kLock, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    {"WriteLockFailsAtCommit", Journal::kAny, true,
     OnDatabase(SqlCall::kLock, EIO, 1, SqlAction::kFail, /*skip=*/1), {}, {}, 0, 0,
     Outcome::kCommitted},
    // The journal's end, after the database is written and synced: unlinked (SQLite's default)
    // or truncated (kept). Refused, the commit is undone by the read-back's rollback of the
    // journal; done with the answer lost, the read-back finds the commit made.
    {"JournalNotRemoved", Journal::kDelete, true, OnJournal(SqlCall::kUnlink, EIO, 1), {}, {}, 0, 0,
     Outcome::kCommitted},
    {"JournalRemovedAnswerLost", Journal::kDelete, false,
     OnJournal(SqlCall::kUnlink, EIO, 1, SqlAction::kDoThenFail), {}, {}, 0, 0, Outcome::kCommitted},
    {"JournalNotTruncated", Journal::kKept, true, OnJournal(SqlCall::kTruncate, EIO, 1), {}, {}, 0,
     0, Outcome::kCommitted},
    {"JournalTruncatedAnswerLost", Journal::kKept, false,
     OnJournal(SqlCall::kTruncate, EIO, 1, SqlAction::kDoThenFail), {}, {}, 0, 0,
     Outcome::kCommitted},
    // COMMIT fails and the journal cannot even be looked for: whether the commit stands is not
    // known until the share answers again.
    {"CommitAndItsReadBackFail", Journal::kAny, true, OnDatabase(SqlCall::kSync, EIO, 1),
     OnJournal(SqlCall::kStat, EIO, -1), {}, 0, 0, Outcome::kUnknown, "parvex-db list"},
    // The engine's own lock calls: the proof that a pessimistic edit's page is still held, the
    // optimistic write's page lock.
    {"PageLockProofFails", Journal::kAny, true, {}, {}, Call::kLock, EIO, 1,
     Outcome::kNothingWritten, "nothing was written"},
    {"OptimisticPageLockFails", Journal::kAny, false, {}, {}, Call::kLock, EIO, 1,
     Outcome::kNothingWritten, "nothing was written"},
    // A share's file system that says a descriptor lost its locks (GlusterFS's strict locks):
    // this copy writes nothing more until the database is opened again.
    {"DescriptorLostItsLocks", Journal::kKept, true, {}, {}, Call::kLock, EBADFD, 1,
     Outcome::kLocksLost, "went with the share"},
};

// A second user on a workstation of the site: engine_peer, one command a line.
class SitePeer {
 public:
  SitePeer(const ::parvex::testing::Site& site, int workstation) {
    ChildProcess::Options o;
    o.argv = site.Launcher(workstation);
    o.argv.push_back(PARVEX_ENGINE_PEER);
    o.env = {{"PARVEX_DRIVE_C", site.DriveC(workstation)}};
    process_ = std::make_unique<ChildProcess>(o);
  }
  std::string Send(const std::string& command) {
    process_->WriteLine(command);
    auto line = process_->ReadLine(std::chrono::seconds(60));
    return line.value_or("no answer: " + process_->Stderr());
  }
  void Ok(const std::string& command) { EXPECT_EQ(Send(command), "ok") << command; }
  ChildProcess& Process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

int ErrorOf(const std::function<void()>& f, std::string* text) {
  try {
    f();
  } catch (const parvex::Error& e) {
    *text = e.Description();
    return e.Number();
  }
  return 0;
}

// A fresh database of five records at kDb.
void CreateSmallDb(const ::parvex::testing::Site& site) {
  site.MakeFolders(kFolder);
  admin::CreateOptions create;
  create.records = 5;
  admin::CreateDatabase(kDb, create);
}

// The peer's own edit of record 1, begun (pessimistic: its page locked).
void EditFirstRecord(SitePeer& peer) {
  peer.Ok(std::string("open ") + kDb);
  peer.Ok("rs MasterTable 512");
  peer.Ok("goto 1");
  peer.Ok("edit");
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : path;
  free(real);
  return out;
}

int64_t JournalSize(const std::string& db) {
  struct stat st{};
  return stat((db + "-journal").c_str(), &st) == 0 ? st.st_size : -1;
}

// Record 1 holds the one toggle, the page is free for another workstation's copy, and the
// database checks clean there.
void CommittedOnceAndClean(const ::parvex::testing::Site& site) {
  const auto records = admin::ListRecords(kDb, "MasterTable");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].value, parvex::Value("XRecord 1"));
  EXPECT_EQ(records[0].counter, 1) << "written exactly once";
  SitePeer other(site, 1);
  EditFirstRecord(other);
  EXPECT_EQ(other.Send("get"), "ok XRecord 1");
  other.Ok("close");
  ChildProcess::Options o;
  o.argv = site.Launcher(1);
  o.argv.insert(o.argv.end(), {PARVEX_DB_TOOL, "check", kDb});
  o.env = {{"PARVEX_DRIVE_C", site.DriveC(1)}};
  ChildProcess check(o);
  std::string out;
  while (auto line = check.ReadLine(std::chrono::seconds(60))) out += *line + "\n";
  EXPECT_EQ(check.Wait(std::chrono::seconds(60)), 0) << out << check.Stderr();
}

class CommitFaultTest : public SiteCaseTest<CommitFaultCase> {};

TEST_P(CommitFaultTest, OutcomeKnownCommittedOnceAndClean) {
  const CommitFaultCase& c = GetCase();
  CreateSmallDb(site());
  const std::string path = RealPath(site().AdminPath(kFile));
  // The journal this copy keeps: SQLite's default on this host's disk, kept on a share.
  const std::string journal = admin::DescribeDatabase(kDb).description.options.at("journal");
  const bool kept = journal == "truncate";
  ASSERT_EQ(kept, site().LabShare().has_value()) << "journal " << journal;

  Database db = DBEngine().OpenDatabase(kDb);
  Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
  rs.LockEdits(c.pessimistic);
  rs.MoveFirst();
  rs.Edit();
  rs.Fields()[0].Value(std::string("XRecord 1"));

  int32_t number = 0;
  std::string text;
  {
    auto fault_of = [&](const std::optional<SqlFaultPlan>& f) -> std::unique_ptr<SqliteFault> {
      if (!f) return nullptr;
      return std::make_unique<SqliteFault>(f->call, f->err, f->journal ? path + "-journal" : path,
                                           f->skip, f->times, f->action);
    };
    std::unique_ptr<SqliteFault> sqlite = fault_of(c.sqlite), also = fault_of(c.also);
    std::unique_ptr<Fault> engine;
    if (c.engine_call) engine = std::make_unique<Fault>(*c.engine_call, c.engine_err, path, 0, c.engine_times);
    try {
      rs.Update();
    } catch (const parvex::Error& e) {
      number = e.Number();
      text = e.Description();
    }
    if (sqlite) {
      EXPECT_GT(sqlite->hits(), 0) << "the fault never struck";
    }
    if (engine) {
      EXPECT_GT(engine->hits(), 0) << "the fault never struck";
    }
  }
  switch (c.outcome) {
    case Outcome::kCommitted:
      EXPECT_EQ(number, 0) << text;
      EXPECT_EQ(rs.EditMode(), dbEditNone) << "a commit that was made leaves no edit pending";
      break;
    case Outcome::kNothingWritten:
      EXPECT_TRUE(number == kErrIo || number == kErrBusy) << number << " " << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("othing was written"), std::string::npos) << text;
      EXPECT_EQ(text.find("disk I/O error)"), std::string::npos) << "not SQLite's words alone: " << text;
      break;
    case Outcome::kUnknown:
      EXPECT_EQ(number, kErrOutcomeUnknown) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("next Update"), std::string::npos) << text;
      break;
    case Outcome::kLocksLost: {
      EXPECT_EQ(number, kErrIo) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("open it again"), std::string::npos) << text;
      // Nothing is written through locks that are gone, however often it is tried.
      std::string again;
      EXPECT_EQ(ErrorOf([&] { rs.Update(); }, &again), kErrIo);
      EXPECT_NE(again.find(c.says), std::string::npos) << again;
      EXPECT_EQ(admin::ListRecords(kDb, "MasterTable").at(0).counter, 0);
      // Opened again, the database is this copy's to edit as before.
      rs.Close();
      db.Close();
      db = DBEngine().OpenDatabase(kDb);
      rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
      rs.MoveFirst();
      rs.Edit();
      rs.Fields()[0].Value(std::string("XRecord 1"));
      break;
    }
  }
  if (number != 0) {
    // The edit is still pending: the same Update again commits it, once.
    EXPECT_EQ(rs.EditMode(), dbEditInProgress) << text;
    rs.Update();
  }
  if (kept) {
    EXPECT_EQ(JournalSize(path), 0) << "the kept journal is left empty, not hot";
  }
  rs.Close();
  db.Close();
  CommittedOnceAndClean(site());
}

// Each row on the folder sites whose journal has the calls it is about: SQLite's default on this
// host's disk, the kept journal on the lab's share.
std::vector<std::tuple<std::string, CommitFaultCase>> RowsWhereTheyApply() {
  std::vector<std::tuple<std::string, CommitFaultCase>> rows;
  for (const std::string& site : ::parvex::testing::SiteNames(::parvex::testing::Sites::kFolders)) {
    const Journal journal = site.rfind("lab", 0) == 0 ? Journal::kKept : Journal::kDelete;
    for (const CommitFaultCase& c : kCases) {
      if (c.journal == Journal::kAny || c.journal == journal) rows.emplace_back(site, c);
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Faults, CommitFaultTest, ::testing::ValuesIn(RowsWhereTheyApply()),
                         ::parvex::testing::CaseOnSiteName<CommitFaultCase>);

// --- A commit killed in its middle --------------------------------------------------------------

struct CrashCase {
  const char* name;
  bool plain_sqlite;  // the copy that comes next: a plain SQLite program, else this engine
  friend void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }
};

const CrashCase kCrashCases[] = {{"RolledBackByAPlainSqliteProgram", true},
                                 {"RolledBackByTheEngine", false}};

class KilledCommitTest : public SiteCaseTest<CrashCase> {};

TEST_P(KilledCommitTest, NextCopyRollsTheHotJournalBack) {
  const CrashCase& c = GetCase();
  CreateSmallDb(site());
  const std::string here = RealPath(site().AdminPath(kFile));
  // The dying copy works on workstation 1, by its own path of the file.
  const std::string there = site().DriveC(1) + "/" + kFile;
  const std::string before = ::parvex::testing::ReadFileBytes(here);
  {
    SitePeer writer(site(), 1);
    EditFirstRecord(writer);
    writer.Ok("put XRecord 1");
    writer.Ok("dieatwrite " + RealPath(there));
    writer.Process().WriteLine("update");
    EXPECT_EQ(writer.Process().Wait(std::chrono::seconds(60)), 128 + SIGKILL)
        << "the copy was to die in its commit: " << writer.Process().Stderr();
  }
  EXPECT_NE(::parvex::testing::ReadFileBytes(here), before) << "the commit had begun to write";
  EXPECT_GT(JournalSize(here), 0) << "a hot journal is left beside the database";

  // The next copy, on the other workstation, reads the record as it was before the commit.
  SitePeer next(site(), 2);
  if (c.plain_sqlite) {
    EXPECT_EQ(next.Send("sqlget " + site().DriveC(2) + "/" + kFile), "ok 0 Record 1");
  } else {
    next.Ok(std::string("open ") + kDb);
    next.Ok("rs MasterTable 512");
    next.Ok("goto 1");
    EXPECT_EQ(next.Send("get"), "ok Record 1");
    next.Ok("close");
  }
  EXPECT_LE(JournalSize(here), 0) << "the hot journal was rolled back";
  const auto records = admin::ListRecords(kDb, "MasterTable");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].value, parvex::Value("Record 1"));
  EXPECT_EQ(records[0].counter, 0);
  const admin::CheckReport report = admin::CheckDatabase(kDb);
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
}

INSTANTIATE_TEST_SUITE_P(Crashes, KilledCommitTest,
                         ::parvex::testing::CasesOnSites(::parvex::testing::SiteNames(::parvex::testing::Sites::kFolders),
                                      kCrashCases),
                         ::parvex::testing::CaseOnSiteName<CrashCase>);

// --- A share that stopped answering -------------------------------------------------------------

// The workstation's share client is gone (a crashed client, a server that does not answer): an
// open says that the share stopped answering, naming it, and never that the file does not exist;
// a commit says so too, and that nothing was written.
class StoppedShareTest : public ::parvex::testing::SiteTest {};

TEST_P(StoppedShareTest, SaysTheShareStoppedAnsweringAndNothingWasWritten) {
  ::parvex::testing::Lab& lab = *site().GetLab();
  CreateSmallDb(site());
  SitePeer editor(site(), 1);
  EditFirstRecord(editor);
  editor.Ok("put XRecord 1");
  SitePeer opener(site(), 1);
  struct Remount {
    ::parvex::testing::Lab& lab;
    ~Remount() { lab.Remount("ws1", ::parvex::testing::Share::kSafe); }
  } remount{lab};
  lab.KillShareClient("ws1", ::parvex::testing::Share::kSafe);
  const std::string mount = "'" + lab.MountPoint("ws1", ::parvex::testing::Share::kSafe) + "'";
  const std::string open = opener.Send(std::string("open ") + kDb);
  EXPECT_EQ(open.rfind("err " + std::to_string(kErrIo) + " ", 0), 0u) << open;
  EXPECT_NE(open.find("stopped answering"), std::string::npos) << open;
  EXPECT_NE(open.find(mount), std::string::npos) << open;
  EXPECT_NE(open.find("ENOTCONN"), std::string::npos) << open;
  EXPECT_EQ(open.find("does not exist"), std::string::npos) << open;
  const std::string update = editor.Send("update");
  EXPECT_EQ(update.rfind("err " + std::to_string(kErrIo) + " ", 0), 0u) << update;
  EXPECT_NE(update.find("stopped answering"), std::string::npos) << update;
  EXPECT_NE(update.find(mount), std::string::npos) << update;
  EXPECT_NE(update.find("othing was written"), std::string::npos) << update;
  std::cout << "open on a share that stopped answering: " << open << "\ncommit there: " << update
            << std::endl;
  const auto records = admin::ListRecords(kDb, "MasterTable");
  EXPECT_EQ(records.at(0).counter, 0);
  EXPECT_EQ(records.at(0).value, parvex::Value("Record 1"));
}

INSTANTIATE_TEST_SUITE_P(Sites, StoppedShareTest,
                         ::testing::ValuesIn(::parvex::testing::SiteNames(::parvex::testing::Sites::kOnLab)),
                         ::parvex::testing::SiteOnlyName);

}  // namespace
}  // namespace parvex::engine
