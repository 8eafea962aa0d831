// Failures of the engine's own system calls, injected through its table of calls: each one
// gives a clear error naming the call's file and what it meant, loses nothing, and leaves no
// lock or half-made file behind. A second process checks what is left.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/os_faults.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::ErrorOf;
using testing::Fault;
using testing::Peer;
using testing::TempDir;

struct Ctx {
  TempDir dir;
  std::string db = dir.File("lindmar.mdb");
  Database database;
  Recordset rs;
  Peer peer;
  std::string before;  // the database's bytes before the fault
};

enum class Where { kDatabase, kLockFile, kFolder, kNewDatabase };

struct FaultCase {
  const char* name;
  Call call;
  int err;
  Where where;
  int times;  // -1: every matching call
  std::function<void(Ctx&)> before;  // with no fault yet
  std::function<void(Ctx&)> act;     // under the fault
  int32_t expected;                  // the act's error (0: it succeeds)
  const char* mention;               // part of its description
  std::function<void(Ctx&)> after;   // with the fault gone: nothing lost, nothing held
  int skip = 0;                      // matching calls that go through before the fault strikes
};

void Nothing(Ctx&) {}

void OpenAndClose(Ctx& c) { DBEngine().OpenDatabase(c.db).Close(); }

void OpenAtFirstRecord(Ctx& c) {
  c.database = DBEngine().OpenDatabase(c.db);
  c.rs = c.database.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
  c.rs.MoveFirst();
}

// Another user can hold the whole database: this process left no lock at all behind.
void NothingHeld(Ctx& c) {
  c.database = Database();
  c.rs = Recordset();
  c.peer.Ok("open " + c.db + " exclusive");
  c.peer.Ok("close");
}

void UnchangedAndNothingHeld(Ctx& c) {
  EXPECT_EQ(testing::ReadFileBytes(c.db), c.before) << "the database was changed";
  NothingHeld(c);
}

// Record 1's edit put and ready to commit, pessimistic (the page locked at Edit) or optimistic.
std::function<void(Ctx&)> EditPending(bool pessimistic) {
  return [pessimistic](Ctx& c) {
    OpenAtFirstRecord(c);
    c.rs.LockEdits(pessimistic);
    c.rs.Edit();
    c.rs.Fields()[0].Value(std::string("committed once"));
  };
}

// The commit stands, once, and the edit is over: no "Update" left pending behind a success. The
// page is free for another user once this Database has gone.
void CommittedOnceAndOver(Ctx& c) {
  EXPECT_EQ(c.rs.EditMode(), dbEditNone) << "a commit that was made leaves no edit pending";
  EXPECT_EQ(ErrorOf([&] { c.rs.Update(); }), kErrNoEdit);
  c.database = Database();
  c.rs = Recordset();
  const auto records = admin::ListRecords(c.db, "MasterTable");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].value, parvex::Value("committed once"));
  EXPECT_EQ(records[0].counter, 1) << "written exactly once";
  c.peer.Ok("open " + c.db);
  c.peer.Ok("rs MasterTable 512");
  c.peer.Ok("goto 1");
  c.peer.Ok("edit");
  c.peer.Ok("close");
}

// The database opened under the fault holds its page against another user, who is told of
// "another user (not identified)"; then nothing was changed and nothing is left held.
void LocksWorkUnnamed(Ctx& c) {
  Recordset rs = c.database.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
  rs.MoveFirst();
  rs.Edit();
  c.peer.Ok("open " + c.db);
  c.peer.Ok("rs MasterTable 512");
  c.peer.Ok("goto 2");
  const std::string reply = c.peer.Send("edit");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrPageLocked), 0), 0u) << reply;
  EXPECT_NE(reply.find("not identified"), std::string::npos) << reply;
  c.peer.Ok("close");
  rs.CancelUpdate();
  rs = Recordset();
  UnchangedAndNothingHeld(c);
}

void NoNewDatabaseAndNoLeftovers(Ctx& c) {
  EXPECT_FALSE(fs::exists(c.dir.File("new.mdb")));
  for (const auto& e : fs::directory_iterator(c.dir.path())) {
    const std::string name = e.path().filename();
    EXPECT_EQ(name.find("new.mdb"), std::string::npos) << "left behind: " << name;
  }
}

const FaultCase kCases[] = {
    // The lock file only names holders: when it cannot be made, read or written, the database
    // opens all the same, its locks work, and its holders go unnamed.
    {"LockFileRecordOnAFullDisk", Call::kPwrite, ENOSPC, Where::kLockFile, -1, OpenAndClose,
     [](Ctx& c) { c.database = DBEngine().OpenDatabase(c.db); }, 0, "", LocksWorkUnnamed},
    {"NewLockFileOnAFullDisk", Call::kPwrite, ENOSPC, Where::kLockFile, -1, Nothing,
     [](Ctx& c) { c.database = DBEngine().OpenDatabase(c.db); }, 0, "",
     [](Ctx& c) {
       for (const auto& e : fs::directory_iterator(c.dir.path())) {
         EXPECT_EQ(e.path().filename().string().find(".plk.new-"), std::string::npos)
             << "left behind: " << e.path();
       }
       LocksWorkUnnamed(c);
     }},
    {"LockFileOwnerCannotBeSet", Call::kFchown, EIO, Where::kLockFile, -1, Nothing,
     [](Ctx& c) { c.database = DBEngine().OpenDatabase(c.db); }, 0, "",
     [](Ctx& c) {
       EXPECT_FALSE(fs::exists(c.db + ".plk")) << "a lock file without its permissions";
       LocksWorkUnnamed(c);
     }},
    {"LockFileHeaderUnreadable", Call::kPread, EIO, Where::kLockFile, -1, OpenAndClose,
     [](Ctx& c) { c.database = DBEngine().OpenDatabase(c.db); }, 0, "", LocksWorkUnnamed},
    {"OwnDescriptorRefused", Call::kOpen, EACCES, Where::kDatabase, 1, Nothing,
     [](Ctx& c) { c.database = DBEngine().OpenDatabase(c.db); }, kErrAccessDenied, "lindmar.mdb",
     UnchangedAndNothingHeld},
    {"PageLockRefusedByTheFileSystem", Call::kLock, ENOLCK, Where::kDatabase, -1, OpenAtFirstRecord,
     [](Ctx& c) { c.rs.Edit(); }, kErrIo, "No locks available",
     [](Ctx& c) {
       EXPECT_EQ(c.rs.EditMode(), dbEditNone) << "no edit is left pending without its lock";
       c.peer.Ok("open " + c.db);
       c.peer.Ok("rs MasterTable 512");
       c.peer.Ok("goto 1");
       c.peer.Ok("edit");  // the page is free
       c.peer.Ok("close");
       UnchangedAndNothingHeld(c);
     }},
    {"PageLockInterruptedIsRetried", Call::kLock, EINTR, Where::kDatabase, 1, OpenAtFirstRecord,
     [](Ctx& c) { c.rs.Edit(); }, 0, "",
     [](Ctx& c) {
       EXPECT_EQ(c.rs.EditMode(), dbEditInProgress);
       c.peer.Ok("open " + c.db);
       c.peer.Ok("rs MasterTable 512");
       c.peer.Ok("goto 1");
       EXPECT_EQ(c.peer.ErrorOf("edit"), kErrPageLocked) << "the retried lock is held";
       c.peer.Ok("close");
     }},
    {"TableHoldRefusedByTheFileSystem", Call::kLock, ENOLCK, Where::kDatabase, -1,
     [](Ctx& c) { c.database = DBEngine().OpenDatabase(c.db); },
     [](Ctx& c) { c.rs = c.database.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead | dbDenyWrite); },
     kErrIo, "No locks available",
     [](Ctx& c) {
       c.peer.Ok("open " + c.db);
       c.peer.Ok("rs MasterTable 3");  // no hold of ours was left half-taken
       c.peer.Ok("close");
       UnchangedAndNothingHeld(c);
     }},
    // The lock calls of a pessimistic commit: the proof that the page is still held, then the
    // release after the write; of an optimistic one: the write's lock, then its release.
    {"PessimisticCommitStandsWhenItsUnlockFails", Call::kLock, EIO, Where::kDatabase, 1,
     EditPending(true), [](Ctx& c) { c.rs.Update(); }, 0, "", CommittedOnceAndOver, /*skip=*/1},
    {"OptimisticCommitStandsWhenItsUnlockFails", Call::kLock, EIO, Where::kDatabase, 1,
     EditPending(false), [](Ctx& c) { c.rs.Update(); }, 0, "", CommittedOnceAndOver, /*skip=*/1},
    {"NewNameNotDurable", Call::kFsync, EIO, Where::kFolder, -1, Nothing,
     [](Ctx& c) { admin::CreateDatabase(c.dir.File("new.mdb")); }, kErrIo, "removed",
     NoNewDatabaseAndNoLeftovers},
    {"NewDatabaseCannotBePutInPlace", Call::kRenameNoReplace, EIO, Where::kNewDatabase, -1, Nothing,
     [](Ctx& c) { admin::CreateDatabase(c.dir.File("new.mdb")); }, kErrIo, "new.mdb",
     NoNewDatabaseAndNoLeftovers},
};

class OsFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OsFaultTest, ClearErrorNothingLostNothingHeld) {
  const FaultCase& f = GetParam();
  Ctx c;
  admin::CreateDatabase(c.db);
  f.before(c);
  c.before = testing::ReadFileBytes(c.db);
  std::string where;
  switch (f.where) {
    case Where::kDatabase:
      where = c.db;
      break;
    case Where::kLockFile:
      where = c.db + ".plk";
      break;
    case Where::kFolder:
      where = c.dir.path();
      break;
    case Where::kNewDatabase:
      where = c.dir.File("new.mdb");
      break;
  }
  int32_t number = 0;
  std::string text;
  {
    Fault fault(f.call, f.err, where, f.skip, f.times);
    try {
      f.act(c);
    } catch (const parvex::Error& e) {
      number = e.Number();
      text = e.Description();
    }
    EXPECT_GT(fault.hits(), 0) << "the fault never struck";
  }
  EXPECT_EQ(number, f.expected) << text;
  EXPECT_NE(text.find(f.mention), std::string::npos) << text;
  f.after(c);
}

INSTANTIATE_TEST_SUITE_P(Calls, OsFaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::engine
