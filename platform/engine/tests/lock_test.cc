// Page locks and the change counter between real processes on a real file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/database_file.h"
#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/server/testing/storage.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

using testing::Backend;
using testing::BackendName;
using testing::Backends;
using testing::Peer;
using testing::ErrorOf;
using testing::Place;
using testing::TempDir;

using testing::OnEachBackend;

// "Folder_Name" / "Server_Name" for a table of cases run on each backend.
template <typename Case>
std::string OnBackendNamed(const ::testing::TestParamInfo<std::tuple<Backend, Case>>& info) {
  return std::string(BackendName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

// Opens MasterTable as this process's own user and moves to record n (1-based).
Recordset OpenAt(Database& db, int n, bool pessimistic = true) {
  Recordset rs = db.OpenRecordset("mastertable", dbOpenTable, dbSeeChanges);
  rs.LockEdits(pessimistic);
  rs.MoveFirst();
  for (int i = 1; i < n; ++i) rs.MoveNext();
  return rs;
}

// --- Pessimistic: which of my edits does another process's pending edit block? ---------------

struct PageCase {
  const char* name;
  int32_t page_size;  // 0: the default (about 28 sample records a page)
  int peer_record;
  int my_record;
  bool blocked;
};

class PessimisticTest : public ::testing::TestWithParam<std::tuple<Backend, PageCase>> {};

TEST_P(PessimisticTest, EditBlocksItsPageOnly) {
  const PageCase& c = std::get<1>(GetParam());
  Place place(std::get<0>(GetParam()));
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string path = place.Path();
  admin::CreateOptions opts;
  if (c.page_size > 0) opts.page_size = c.page_size;
  admin::CreateDatabase(path, opts);

  Peer peer;
  peer.Ok("open " + path);
  peer.Ok("rs MasterTable 512");
  peer.Ok("goto " + std::to_string(c.peer_record));
  peer.Ok("edit");

  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = OpenAt(db, c.my_record);
  std::string text;
  const int err = ErrorOf([&] { rs.Edit(); }, &text);
  if (!c.blocked) {
    EXPECT_EQ(err, 0) << text;
    return;
  }
  ASSERT_EQ(err, kErrPageLocked) << text;
  // The refusal names who holds the lock, so users can sort it out between themselves.
  EXPECT_NE(text.find("pid " + std::to_string(peer.pid())), std::string::npos) << text;
  EXPECT_NE(text.find("program engine_peer"), std::string::npos) << text;
  EXPECT_NE(text.find("MasterTable"), std::string::npos) << text;
  EXPECT_EQ(rs.EditMode(), dbEditNone);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PessimisticTest,
    ::testing::Combine(::testing::ValuesIn(Backends()),
                       ::testing::Values(PageCase{"SameRecord", 0, 5, 5, true},
                                         PageCase{"NeighbourOnSamePage", 0, 5, 6, true},
                                         PageCase{"FirstAndLastOfPage", 0, 1, 28, true},
                                         PageCase{"RecordOnNextPage", 0, 5, 40, false},
                                         PageCase{"RecordLevelSameRecord", 1, 5, 5, true},
                                         PageCase{"RecordLevelNeighbour", 1, 5, 6, false})),
    OnBackendNamed<PageCase>);

// --- When does another process's page lock go away? --------------------------------------------

struct ReleaseCase {
  const char* name;
  const char* peer_action;  // a peer command, or "KILL" for SIGKILL
  bool freed;
};

class ReleaseTest : public ::testing::TestWithParam<std::tuple<Backend, ReleaseCase>> {};

TEST_P(ReleaseTest, PageLockLastsUntil) {
  const ReleaseCase& c = std::get<1>(GetParam());
  Place place(std::get<0>(GetParam()));
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string path = place.Path();
  admin::CreateDatabase(path);
  Peer peer;
  peer.Ok("open " + path);
  peer.Ok("rs MasterTable 512");
  peer.Ok("goto 3");
  peer.Ok("edit");
  peer.Ok("put X changed");

  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = OpenAt(db, 3);
  ASSERT_EQ(ErrorOf([&] { rs.Edit(); }), kErrPageLocked);

  if (std::string(c.peer_action) == "KILL") {
    peer.Kill();
  } else {
    peer.Ok(c.peer_action);
  }
  if (c.freed) {
    // The kernel frees a killed process's locks shortly after, not at the instant of kill.
    int last = -1;
    EXPECT_TRUE(testing::WaitFor([&] { return (last = ErrorOf([&] { rs.Edit(); })) == 0; }))
        << "last error " << last;
    EXPECT_EQ(rs.EditMode(), dbEditInProgress);
  } else {
    EXPECT_EQ(ErrorOf([&] { rs.Edit(); }), kErrPageLocked);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Release, ReleaseTest,
    ::testing::Combine(::testing::ValuesIn(Backends()),
                       ::testing::Values(ReleaseCase{"Update", "update", true},
                                         ReleaseCase{"CancelUpdate", "cancel", true},
                                         ReleaseCase{"MovingAway", "next", true},
                                         ReleaseCase{"ClosingRecordset", "closers", true},
                                         ReleaseCase{"ClosingDatabase", "close", true},
                                         ReleaseCase{"SigKill", "KILL", true},
                                         ReleaseCase{"IdleFreeLocksKeepsEditLock", "idle", false})),
    OnBackendNamed<ReleaseCase>);

// --- Optimistic locking and the change counter ----------------------------------------------

class OptimisticTest : public OnEachBackend {
 protected:
  void SetUp() override {
    OnEachBackend::SetUp();
    if (IsSkipped()) return;
    path_ = place_.Path();
    admin::CreateDatabase(path_);
    peer_.Ok("open " + path_);
    peer_.Ok("rs MasterTable 512");
    peer_.Ok("lockedits 0");
    peer_.Ok("goto 5");
  }
  parvex::Value Stored(int position) { return admin::ListRecords(path_, "MasterTable")[position - 1].value; }

  std::string path_;
  Peer peer_;
};
PARVEX_ON_EACH_BACKEND(OptimisticTest);

TEST_P(OptimisticTest, ConcurrentCommitIsDetectedNeverLost) {
  peer_.Ok("edit");  // optimistic: the page stays free during the edit
  peer_.Ok("put peer value");

  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = OpenAt(db, 5, /*pessimistic=*/true);
  ASSERT_EQ(ErrorOf([&] { rs.Edit(); }), 0);
  rs.Fields()[0].Value(std::string("my value"));

  // The peer's commit needs the page for the write, which this process now holds.
  const std::string refused = peer_.Send("update");
  EXPECT_EQ(refused.rfind("err " + std::to_string(kErrPageLocked), 0), 0u) << refused;
  EXPECT_NE(refused.find("pid " + std::to_string(getpid())), std::string::npos) << refused;

  rs.Update();
  EXPECT_EQ(Stored(5), "my value");

  // The page is free now, but the record moved on since the peer's Edit. The refusal names who
  // changed it and says what committing again does, in words for the program's user.
  const std::string changed = peer_.Send("update");
  EXPECT_EQ(changed.rfind("err " + std::to_string(kErrChangedByOther), 0), 0u) << changed;
  EXPECT_NE(changed.find("program engine_test after this edit began"), std::string::npos)
      << "the writer is named without its commit's tag: " << changed;
  EXPECT_NE(changed.find("committing it again replaces"), std::string::npos) << changed;
  EXPECT_EQ(changed.find("CancelUpdate"), std::string::npos) << changed;
  EXPECT_EQ(Stored(5), "my value");
  EXPECT_EQ(peer_.Send("get"), "ok peer value");  // the edit stays pending with the user's value

  // Repeating the Update commits knowingly.
  peer_.Ok("update");
  const auto records = admin::ListRecords(path_, "MasterTable");
  EXPECT_EQ(records[4].value, "peer value");
  EXPECT_EQ(records[4].counter, 2);
}

TEST_P(OptimisticTest, TwoOptimisticEditsSecondCommitIsRefused) {
  peer_.Ok("edit");
  peer_.Ok("put peer value");
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = OpenAt(db, 5, /*pessimistic=*/false);
  rs.Edit();
  rs.Fields()[0].Value(std::string("my value"));
  peer_.Ok("update");
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }), kErrChangedByOther);
  EXPECT_EQ(Stored(5), "peer value");
  EXPECT_EQ(rs.EditMode(), dbEditInProgress);
  rs.Update();
  EXPECT_EQ(Stored(5), "my value");
}

TEST_P(OptimisticTest, ForcedUpdateReplacesAConcurrentCommit) {
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = OpenAt(db, 5, /*pessimistic=*/false);
  rs.Edit();
  rs.Fields()[0].Value(std::string("my value"));
  peer_.Ok("edit");
  peer_.Ok("put peer value");
  peer_.Ok("update");
  rs.Update(dbUpdateRegular, /*force=*/true);
  EXPECT_EQ(rs.EditMode(), dbEditNone);
  const auto records = admin::ListRecords(path_, "MasterTable");
  EXPECT_EQ(records[4].value, "my value");
  EXPECT_EQ(records[4].counter, 2) << "both commits count";
  // The recordset knows the counter it wrote: its next edit commits without a false conflict.
  rs.Edit();
  rs.Fields()[0].Value(std::string("again"));
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }), 0);
  EXPECT_EQ(admin::ListRecords(path_, "MasterTable")[4].counter, 3);
}

TEST_P(OptimisticTest, LockEditsChangedDuringEditAppliesFromNextEdit) {
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = OpenAt(db, 5, /*pessimistic=*/false);
  rs.Edit();
  rs.Fields()[0].Value(std::string("my value"));
  rs.LockEdits(true);  // the edit in progress stays optimistic: its page stays free
  peer_.Ok("lockedits 1");
  peer_.Ok("edit");
  peer_.Ok("put peer value");
  peer_.Ok("update");
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }), kErrChangedByOther);
  EXPECT_EQ(Stored(5), "peer value");
  rs.CancelUpdate();
  // The next Edit is pessimistic: the peer can no longer edit that page.
  rs.Edit();
  EXPECT_EQ(peer_.ErrorOf("edit"), kErrPageLocked);
}

// --- SQLite's own write serialisation --------------------------------------------------------

TEST(BusyTest, CommitWaitsOutTheTimeoutThenFailsBusyAndKeepsTheEdit) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = OpenAt(db, 4);
  rs.Edit();
  rs.Fields()[0].Value(std::string("mine"));

  Peer peer;
  peer.Ok("sqlhold " + path);  // another process holds SQLite's write lock and does not let go
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }), kErrBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "a busy file is waited for a while inside the engine";
  EXPECT_EQ(rs.EditMode(), dbEditInProgress) << "a busy commit loses nothing";
  peer.Ok("sqlrelease");
  rs.Update();
  EXPECT_EQ(admin::ListRecords(path, "MasterTable")[3].value, "mine");
}

// What this process's Databases leave open between calls, as another user would meet it ("" for
// nothing). A connection left in the middle of a read holds SQLite's shared lock, and under the
// rollback journal no other process can commit until it lets go: another process must be able
// to take the exclusive lock at once. A server session left in a transaction (or holding a
// snapshot) holds back other users' commits and the server's clean-up.
std::string LeftOpen(const Place& place, Peer& peer, const std::string& path) {
  if (place.backend() == &file::FolderKind()) {
    const std::string reply = peer.Send("sqlexclusive " + path);
    return reply == "ok" ? "" : reply;
  }
  return server::ServerOf(place.storage()).Sql(
      "SELECT string_agg(application_name || ': ' || state, '; ') FROM pg_stat_activity"
      " WHERE application_name LIKE 'pvx/%' AND (state <> 'idle' OR xact_start IS NOT NULL"
      " OR backend_xmin IS NOT NULL)");
}

class NoneLeftOpenTest : public OnEachBackend {};
PARVEX_ON_EACH_BACKEND(NoneLeftOpenTest);

TEST_P(NoneLeftOpenTest, NoCallLeavesAReadOrTransactionOpen) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path, testing::WithRecords(300));  // rollback journal: readers block
  Peer peer;
  ASSERT_EQ(LeftOpen(place_, peer, path), "");
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs;
  struct Step {
    const char* name;
    std::function<void()> call;
  };
  const Step steps[] = {
      {"OpenRecordset", [&] { rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges); }},
      {"MoveNextInsideABatch", [&] { rs.MoveNext(); }},
      {"MoveNextIntoTheNextBatches",
       [&] {
         for (int i = 0; i < 200; ++i) rs.MoveNext();
       }},
      {"MovePrevious", [&] { rs.MovePrevious(); }},
      {"MoveLast", [&] { rs.MoveLast(); }},
      {"MoveFirst", [&] { rs.MoveFirst(); }},
      {"PessimisticEdit", [&] { rs.Edit(); }},
      {"Update",
       [&] {
         rs.Fields()[0].Value(std::string("mine"));
         rs.Update();
       }},
      {"RefusedOptimisticUpdate",
       [&] {
         rs.LockEdits(false);
         rs.Edit();
         admin::SetRecordValue(path, "MasterTable", 1, std::string("theirs"));
         EXPECT_EQ(ErrorOf([&] { rs.Update(); }), kErrChangedByOther);
       }},
      {"ForcedUpdate", [&] { rs.Update(dbUpdateRegular, true); }},
      {"MoveNextFromTheLast",
       [&] {
         rs.MoveLast();
         rs.MoveNext();
       }},
      {"MovePreviousFromPastTheEnd", [&] { rs.MovePrevious(); }},
      {"IdleFreeLocks", [&] { DBEngine().Idle(dbFreeLocks); }},
  };
  for (const Step& step : steps) {
    step.call();
    EXPECT_EQ(LeftOpen(place_, peer, path), "") << "after " << step.name;
  }
}

// --- The session registry ----------------------------------------------------------------------

TEST(SessionTest, KilledSessionIsIgnoredThoughItsRecordStays) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  Peer peer;
  peer.Ok("open " + path);
  peer.Ok("rs MasterTable 3");
  peer.Ok("goto 2");
  peer.Ok("edit");
  const auto sessions = admin::ListLocks(path);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].who.program, "engine_peer");
  EXPECT_EQ(sessions[0].who.pid, peer.pid());
  ASSERT_EQ(sessions[0].pages.size(), 1u);
  EXPECT_EQ(sessions[0].pages[0].page, 1);
  ASSERT_EQ(sessions[0].tables.size(), 1u);
  EXPECT_TRUE(sessions[0].tables[0].holds[::parvex::engine::backend::kHoldDenyRead] && sessions[0].tables[0].holds[::parvex::engine::backend::kHoldDenyWrite]);

  peer.Kill();
  EXPECT_TRUE(testing::WaitFor([&] { return admin::ListLocks(path).empty(); }));
  // The dead session's record is still in the lock file; only its free slot lock says it is dead.
  EXPECT_NE(testing::ReadFileBytes(path + ".plk").find("engine_peer"), std::string::npos);
  // Its slot is taken over by the next user, and its holds are gone.
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead | dbDenyWrite);
  rs.MoveNext();
  rs.Edit();
  const auto now = admin::ListLocks(path);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].who.pid, getpid());
}

// Sixteen copies with the database open and no table yet, then a seventeenth opens the table, as
// a room of record editors does at nine o'clock. The sixteenth session's slot lies where the
// table holds are: were it claimed, its lock would stand on every table's holds, and nobody
// could open a table until that copy closed.
TEST(SessionTest, SixteenOpenSessionsLeaveTheTableHoldsFree) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(std::make_unique<Peer>());
    peers.back()->Ok("open " + path);
  }
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs;
  EXPECT_EQ(ErrorOf([&] { rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges); }), 0);
  EXPECT_EQ(peers.back()->ErrorOf("rs MasterTable 3"), kErrTableInUse)
      << "holds are still seen: the deny holds refuse a table in use";
  EXPECT_EQ(admin::ListLocks(path).size(), 17u) << "every session is listed";
}

// --- Each page lock names its own holder ------------------------------------------------------

std::string PidText(pid_t pid) { return "pid " + std::to_string(pid); }

class EachHolderTest : public OnEachBackend {};
PARVEX_ON_EACH_BACKEND(EachHolderTest);

TEST_P(EachHolderTest, RefusalAndListingNameEachPagesOwnHolder) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);  // 100 records on pages 1-4: 1-28, 29-56, 57-84, 85-100
  // Three other users and this process (on a folder: in session slots 0, 1, 2 and 3); the first
  // locked page is the highest, so a listing that only looked past the first lock found (the
  // kernel reports one) would miss the others.
  Peer a, b, c;
  const std::pair<Peer*, int> edits[] = {{&a, 90}, {&b, 40}, {&c, 5}};
  for (const auto& [peer, record] : edits) {
    peer->Ok("open " + path);
    peer->Ok("rs MasterTable 512");
    peer->Ok("goto " + std::to_string(record));
    peer->Ok("edit");
  }
  Database mine = DBEngine().OpenDatabase(path);
  Recordset my_rs = OpenAt(mine, 60);
  my_rs.Edit();

  Database other = DBEngine().OpenDatabase(path);
  const std::pair<int, pid_t> refusals[] = {
      {85, a.pid()}, {29, b.pid()}, {28, c.pid()}, {57, getpid()}};
  for (const auto& [record, holder] : refusals) {
    Recordset rs = OpenAt(other, record);
    std::string text;
    ASSERT_EQ(ErrorOf([&] { rs.Edit(); }, &text), kErrPageLocked) << "record " << record;
    EXPECT_NE(text.find(PidText(holder)), std::string::npos) << text;
    for (pid_t someone : {a.pid(), b.pid(), c.pid()}) {
      if (someone != holder) {
        EXPECT_EQ(text.find(PidText(someone)), std::string::npos) << text;
      }
    }
  }

  std::map<int64_t, std::set<int64_t>> listed;  // pid -> pages
  for (const auto& s : admin::ListLocks(path)) {
    for (const auto& p : s.pages) {
      EXPECT_EQ(p.table, "MasterTable");
      listed[s.who.pid].insert(p.page);
    }
  }
  const std::map<int64_t, std::set<int64_t>> expected = {
      {a.pid(), {4}}, {b.pid(), {2}}, {c.pid(), {1}}, {getpid(), {3}}};
  EXPECT_EQ(listed, expected);
}

TEST(PageHolderTest, HolderWithoutSessionSlotBlocksOnlyItsPagesAndIsNotNamed) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateOptions opts = testing::WithRecords(10);
  opts.page_size = 1;  // a record a page: record N is page N
  admin::CreateDatabase(path, opts);
  // A user without a slot locks whole page spans; on neighbouring pages they touch and merge.
  Peer slotless;
  slotless.Ok("slotless " + path + " 1 5 6");

  Database db = DBEngine().OpenDatabase(path);
  Recordset before = OpenAt(db, 4), after = OpenAt(db, 7);
  EXPECT_EQ(ErrorOf([&] { before.Edit(); }), 0) << "the page below is free";
  EXPECT_EQ(ErrorOf([&] { after.Edit(); }), 0) << "the page above is free";
  for (int record : {5, 6}) {
    Recordset rs = OpenAt(db, record);
    std::string text;
    EXPECT_EQ(ErrorOf([&] { rs.Edit(); }, &text), kErrPageLocked) << record;
    EXPECT_NE(text.find("not identified"), std::string::npos) << text;
  }
  const auto sessions = admin::ListLocks(path);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].pages.size(), 2u);
  EXPECT_EQ(sessions[0].pages[0].page, 4);
  EXPECT_EQ(sessions[0].pages[1].page, 7);
}

TEST(PageHolderTest, PagesAtTheEndsOfTheLockableRange) {
  using file::kMaxPage;
  using file::kMaxPageTable;
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  Peer peer;
  peer.Ok("slotless " + path + " " + std::to_string(kMaxPageTable) + " " + std::to_string(kMaxPage));
  peer.Ok("slotless " + path + " 1 0");

  file::DatabaseFile opened = file::OpenDatabaseFile(backend::Locate(path), {});
  file::DbLocks* locks = opened.locks.get();
  struct Row {
    const char* name;
    int64_t table, page;
    int32_t expected;
  };
  const Row rows[] = {
      {"LastPageOfLastTableHeld", kMaxPageTable, kMaxPage, kErrPageLocked},
      {"FirstPageOfFirstTableHeld", 1, 0, kErrPageLocked},
      {"PageBelowTheLastIsFree", kMaxPageTable, kMaxPage - 1, 0},
      {"SamePageOfTheTableBelowIsFree", kMaxPageTable - 1, kMaxPage, 0},
      {"NextPageOfTheFirstTableIsFree", 1, 1, 0},
      // Table ids start at 1: table 0's span holds the session slots.
      {"TableZeroIsNoTable", 0, 0, kErrCorrupt},
      {"PastTheLastPage", 1, kMaxPage + 1, kErrCorrupt},
      {"PastTheLastTable", kMaxPageTable + 1, 1, kErrCorrupt},
      {"NegativePage", 1, -1, kErrCorrupt},
  };
  for (const Row& r : rows) {
    std::string text;
    EXPECT_EQ(ErrorOf([&] { locks->LockPage(r.table, "MasterTable", r.page, 0); }, &text),
              r.expected)
        << r.name << ": " << text;
  }
}

// --- Two Databases in one process are two users -----------------------------------------------

class SameProcessTest : public OnEachBackend {};
PARVEX_ON_EACH_BACKEND(SameProcessTest);

TEST_P(SameProcessTest, TwoDatabasesConflictOneDatabaseDoesNot) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  Database a = DBEngine().OpenDatabase(path);
  Database b = DBEngine().OpenDatabase(path);
  Recordset ra = OpenAt(a, 2);
  Recordset ra2 = OpenAt(a, 3);
  Recordset rb = OpenAt(b, 3);
  ra.Edit();
  EXPECT_EQ(ErrorOf([&] { ra2.Edit(); }), 0) << "recordsets of one Database share its locks";
  EXPECT_EQ(ErrorOf([&] { rb.Edit(); }), kErrPageLocked);
  ra.CancelUpdate();
  EXPECT_EQ(ErrorOf([&] { rb.Edit(); }), kErrPageLocked) << "ra2 still holds the page";
  ra2.CancelUpdate();
  EXPECT_EQ(ErrorOf([&] { rb.Edit(); }), 0);
  // Releasing the last handle frees the lock.
  rb = Recordset();
  EXPECT_EQ(ErrorOf([&] { ra.Edit(); }), 0);
}

}  // namespace
}  // namespace parvex::engine
