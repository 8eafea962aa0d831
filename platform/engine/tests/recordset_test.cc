// Moving, counting and field values of a recordset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdarg>
#include <string>
#include <tuple>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

using testing::Backend;
using testing::BackendName;
using testing::Backends;
using testing::Place;

using testing::OnEachBackend;

using testing::ErrorOf;

using testing::TempDir;

// --- Counting ---------------------------------------------------------------------------------

class CountTest : public ::testing::TestWithParam<std::tuple<Backend, int32_t>> {};

TEST_P(CountTest, MoveLastThenRecordCountIsExact) {
  const auto& [backend, n] = GetParam();
  Place place(backend);
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string path = place.Path();
  admin::CreateDatabase(path, testing::WithRecords(n));
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("mastertable", dbOpenTable, dbSeeChanges);
  if (n == 0) {
    EXPECT_TRUE(rs.Eof());
    EXPECT_TRUE(rs.Bof());
    EXPECT_EQ(ErrorOf([&] { rs.MoveLast(); }), kErrNoCurrentRecord);
    EXPECT_EQ(ErrorOf([&] { rs.MoveFirst(); }), kErrNoCurrentRecord);
    EXPECT_EQ(ErrorOf([&] { rs.Edit(); }), kErrNoCurrentRecord);
    EXPECT_EQ(rs.RecordCount(), 0);
    return;
  }
  rs.MoveLast();
  EXPECT_EQ(rs.RecordCount(), n);
  EXPECT_EQ(rs.Fields()[0].Value(), "Record " + std::to_string(n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CountTest,
                         ::testing::Combine(::testing::ValuesIn(Backends()),
                                            ::testing::Values(0, 1, 100, 32767, 32768)),
                         [](const auto& info) {
                           return std::string(BackendName(std::get<0>(info.param))) + "_Records" +
                                  std::to_string(std::get<1>(info.param));
                         });

class MoveTest : public OnEachBackend {};
PARVEX_ON_EACH_BACKEND(MoveTest);

TEST_P(MoveTest, MoveNextPastTheEndLeavesNoCurrentRecord) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path, testing::WithRecords(150));  // more than one read-ahead batch
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  int seen = 0;
  std::string last;
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
    ++seen;
    last = *rs.Fields()[0].Value();
  }
  EXPECT_EQ(seen, 150);
  EXPECT_EQ(last, "Record 150");
  EXPECT_EQ(rs.RecordCount(), 150);
  EXPECT_EQ(ErrorOf([&] { rs.Edit(); }), kErrNoCurrentRecord);
  EXPECT_EQ(ErrorOf([&] { (void)rs.Fields()[0].Value(); }), kErrNoCurrentRecord);
  EXPECT_EQ(ErrorOf([&] { rs.MoveNext(); }), kErrNoCurrentRecord);
  rs.MovePrevious();
  EXPECT_EQ(rs.Fields()[0].Value(), "Record 150");
}

TEST_P(MoveTest, WalkSeesEveryRecordOnceAcrossGrowingBatches) {
  const std::string path = place_.Path();
  constexpr int kRecords = 3000;  // a first batch, then the rest; small again after a step back
  admin::CreateDatabase(path, testing::WithRecords(kRecords));
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  int seen = 0;
  for (; !rs.Eof(); rs.MoveNext()) {
    ++seen;
    ASSERT_EQ(rs.Fields()[0].Value(), "Record " + std::to_string(seen));
    ASSERT_EQ(rs.RecordCount(), seen);
    if (seen == 1000) {
      // Stepping back and on again starts small batches from here, and loses nothing.
      rs.MovePrevious();
      ASSERT_EQ(rs.Fields()[0].Value(), "Record 999");
      rs.MoveNext();
      ASSERT_EQ(rs.Fields()[0].Value(), "Record 1000");
    }
  }
  EXPECT_EQ(seen, kRecords);
}

TEST_P(MoveTest, WalksThatReuseTheirBatchesSeeEachRecordsOwnValue) {
  // Each batch is read into the storage of the one before: a value must never show through
  // from the record that held the storage before (a long text, a Null, an empty text).
  auto value_of = [](int32_t position) -> parvex::Value {
    switch (position % 4) {
      case 0: return parvex::Null;
      case 1: return std::string("");
      case 2: return "a text well past a short string's own room, record " + std::to_string(position);
      default: return "r" + std::to_string(position);
    }
  };
  const std::string path = place_.Path();
  constexpr int kRecords = 2500;  // several batches of every size
  admin::CreateOptions options = testing::WithRecords(kRecords);
  options.sample = value_of;
  admin::CreateDatabase(path, options);
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  for (int walk = 0; walk < 2; ++walk) {
    int seen = 0;
    for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
      ++seen;
      ASSERT_EQ(rs.Fields()[0].Value(), value_of(seen)) << "walk " << walk << ", record " << seen;
    }
    EXPECT_EQ(seen, kRecords);
  }
}

TEST_P(MoveTest, IdleDropsReadAheadButNotThePosition) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path, testing::WithRecords(10));
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  // Another user's commit after our batch was read shows once the batch is dropped.
  admin::SetRecordValue(path, "MasterTable", 2, std::string("changed"));
  DBEngine().Idle(dbFreeLocks);
  rs.MoveNext();
  EXPECT_EQ(rs.Fields()[0].Value(), "changed");
  EXPECT_EQ(ErrorOf([] { DBEngine().Idle(77); }), kErrInvalidArgument);
}

// A walk over the design's largest table reads it in few read transactions (each costs system
// calls, and on a share their round trips): a first batch and the rest, where batches of at most
// 1024 records took 36; and a walk like the last, which went to the end, in one. A walk that
// stopped short, or a recordset moved back, starts small again (a walk may stop soon). Counted
// as SQLite's shared locks taken, through its own table of calls.
int g_shared_locks = 0;
int (*g_fcntl)(int, int, ...) = nullptr;
int CountingFcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_SETLK) {
    const auto* fl = static_cast<const struct flock*>(arg);
    if (fl->l_type == F_RDLCK && fl->l_start == (off_t{1} << 30) + 2) ++g_shared_locks;
  }
  return g_fcntl(fd, cmd, arg);
}

struct WalkCase {
  const char* name;
  void (*before)(Recordset&);  // what the recordset did before the counted walk
  int transactions;
};

int WalkToTheEnd(Recordset& rs) {
  int seen = 0;
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) ++seen;
  return seen;
}

class WalkTransactionsTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTransactionsTest, LargestTableInFewReadTransactions) {
  const WalkCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path, testing::WithRecords(32767));
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  c.before(rs);
  sqlite3_vfs* unix = sqlite3_vfs_find("unix");
  ASSERT_NE(unix, nullptr);
  g_fcntl = reinterpret_cast<int (*)(int, int, ...)>(unix->xGetSystemCall(unix, "fcntl"));
  unix->xSetSystemCall(unix, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(CountingFcntl));
  g_shared_locks = 0;
  const int seen = WalkToTheEnd(rs);
  unix->xSetSystemCall(unix, "fcntl", nullptr);
  EXPECT_EQ(seen, 32767);
  EXPECT_EQ(g_shared_locks, c.transactions);
}

const WalkCase kWalkCases[] = {
    {"FirstWalk", [](Recordset&) {}, 2},
    {"AfterAWalkToTheEnd", [](Recordset& rs) { WalkToTheEnd(rs); }, 1},
    {"AfterTwoWalksToTheEnd",
     [](Recordset& rs) {
       WalkToTheEnd(rs);
       WalkToTheEnd(rs);
     },
     1},
    {"AfterAWalkThatStoppedShort",
     [](Recordset& rs) {
       WalkToTheEnd(rs);
       rs.MoveFirst();
       for (int i = 0; i < 5; ++i) rs.MoveNext();
     },
     2},
    {"AfterMovingBack",
     [](Recordset& rs) {
       WalkToTheEnd(rs);
       rs.MoveLast();
       rs.MovePrevious();
     },
     2},
};

INSTANTIATE_TEST_SUITE_P(Cases, WalkTransactionsTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A walk while another user appends, one transaction after another: batches that end early to
// let the writer commit, and the look past the end, lose and repeat nothing.
TEST(WalkTest, WalkBesideAWriterSeesEveryRecordOnce) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path, testing::WithRecords(32767));
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  ::parvex::testing::ChildProcess grower({{PARVEX_ENGINE_PEER}, {}, {}, ""});
  grower.WriteLine("grow " + path + " 200");
  ASSERT_EQ(grower.ReadLine(), "ok");
  for (int walk = 0; walk < 3; ++walk) {
    int seen = 0;
    for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
      ++seen;
      if (seen <= 32767) {
        ASSERT_EQ(rs.Fields()[0].Value(), "Record " + std::to_string(seen));
      }
    }
    EXPECT_GE(seen, 32767);
  }
  grower.WriteLine("quit");
  const auto grown = grower.ReadUntil("grown ", std::chrono::seconds(60));
  ASSERT_TRUE(grown);
  int seen = 0;
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) ++seen;
  EXPECT_EQ(std::to_string(seen), grown->substr(6)) << "every record once";
}

// Records appended by another user while a walk goes on are seen by it, wherever the walk
// stands when they come: its batch may already hold the rest of the table as it was.
struct AppendCase {
  const char* name;
  int appended_at;  // the walk's position when the other user appends
};

class AppendTest : public ::testing::TestWithParam<std::tuple<Backend, AppendCase>> {};

TEST_P(AppendTest, WalkSeesRecordsAppendedWhileItWalks) {
  const auto& [backend, c] = GetParam();
  Place place(backend);
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string path = place.Path();
  admin::CreateDatabase(path, testing::WithRecords(300));
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  int seen = 0;
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
    ++seen;
    ASSERT_EQ(rs.Fields()[0].Value(), seen <= 300 ? "Record " + std::to_string(seen)
                                                  : "more " + std::to_string(seen - 300));
    if (seen == c.appended_at) {
      admin::AppendRecords(path, "MasterTable", {std::string("more 1"), std::string("more 2")});
    }
  }
  EXPECT_EQ(seen, 302);
}

constexpr AppendCase kAppendCases[] = {
    {"InTheFirstBatch", 10},
    {"AfterTheRestWasRead", 100},
    {"AtTheLastRecord", 300},
};

INSTANTIATE_TEST_SUITE_P(Cases, AppendTest,
                         ::testing::Combine(::testing::ValuesIn(Backends()),
                                            ::testing::ValuesIn(kAppendCases)),
                         [](const auto& info) {
                           return std::string(BackendName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Edit starts from the newest version of the record: another user's commit since the record
// was read shows, however it was read (a walk's batch, this recordset's own commit), and in
// WAL mode too, where commits leave the file's change counter alone.
struct FreshCase {
  const char* name;
  bool wal;              // a folder's write-ahead log (folders only)
  bool own_commit_first; // the record as this recordset's own commit left it
};

class FreshTest : public ::testing::TestWithParam<std::tuple<Backend, FreshCase>> {};

TEST_P(FreshTest, EditSeesAnotherUsersCommitSinceTheRecordWasRead) {
  const auto& [backend, c] = GetParam();
  Place place(backend);
  PARVEX_SKIP_UNLESS_READY(place);
  if (c.wal && BackendName(backend) != "Folder") GTEST_SKIP() << "a folder's journal";
  const std::string path = place.Path();
  admin::CreateOptions options = testing::WithRecords(10);
  if (c.wal) options.storage["journal"] = "wal";
  admin::CreateDatabase(path, options);
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  rs.MoveNext();  // record 2, from the batch read at open
  if (c.own_commit_first) {
    rs.Edit();
    rs.Fields()[0].Value(std::string("first"));
    rs.Update();
  }
  admin::SetRecordValue(path, "MasterTable", 2, std::string("changed"));
  rs.Edit();
  EXPECT_EQ(rs.Fields()[0].Value(), "changed");
  rs.Fields()[0].Value(std::string("mine"));
  EXPECT_NO_THROW(rs.Update()) << "the edit began on the fresh version";
  // With nothing committed since, the record as this commit left it is the newest.
  rs.Edit();
  EXPECT_EQ(rs.Fields()[0].Value(), "mine");
  rs.Fields()[0].Value(std::string("again"));
  EXPECT_NO_THROW(rs.Update());
  EXPECT_EQ(admin::ListRecords(path, "MasterTable")[1].value, "again");
}

constexpr FreshCase kFreshCases[] = {
    {"ReadByTheWalk", false, false},
    {"LeftByItsOwnCommit", false, true},
    {"WalReadByTheWalk", true, false},
    {"WalLeftByItsOwnCommit", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FreshTest,
                         ::testing::Combine(::testing::ValuesIn(Backends()),
                                            ::testing::ValuesIn(kFreshCases)),
                         [](const auto& info) {
                           return std::string(BackendName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

class HandleTest : public OnEachBackend {};
PARVEX_ON_EACH_BACKEND(HandleTest);

TEST_P(HandleTest, NothingAndClosedRefuseEverything) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path, testing::WithRecords(2));
  Recordset nothing;
  EXPECT_EQ(ErrorOf([&] { nothing.MoveFirst(); }), kErrObjectClosed);
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  Recordset copy = rs;
  rs.Close();
  EXPECT_EQ(ErrorOf([&] { copy.MoveNext(); }), kErrObjectClosed);
  Recordset rs2 = db.OpenRecordset("MasterTable");
  db.Close();
  EXPECT_EQ(ErrorOf([&] { rs2.Edit(); }), kErrObjectClosed);
  EXPECT_EQ(ErrorOf([&] { (void)db.OpenRecordset("MasterTable"); }), kErrObjectClosed);
  EXPECT_EQ(DBEngine().CreatedCount(), 1);
  EXPECT_EQ(&DBEngine(), &DBEngine());
}

TEST_P(HandleTest, BadArguments) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path, testing::WithRecords(2));
  Database db = DBEngine().OpenDatabase(path);
  struct Row {
    const char* name;
    std::function<void()> call;
    int32_t expected;
  };
  const Row rows[] = {
      {"NoSuchTable", [&] { db.OpenRecordset("NoSuchTable"); }, kErrTableNotFound},
      {"UnknownType", [&] { db.OpenRecordset("MasterTable", 9); }, kErrInvalidArgument},
      {"UnknownOption", [&] { db.OpenRecordset("MasterTable", dbOpenTable, 4); }, kErrInvalidArgument},
      {"FieldOutOfRange", [&] { db.OpenRecordset("MasterTable").Fields()[1]; }, kErrItemNotFound},
      {"NegativeField", [&] { db.OpenRecordset("MasterTable").Fields()[-1]; }, kErrItemNotFound},
      {"PutWithoutEdit",
       [&] { db.OpenRecordset("MasterTable").Fields()[0].Value(std::string("x")); }, kErrNoEdit},
      {"UpdateWithoutEdit", [&] { db.OpenRecordset("MasterTable").Update(); }, kErrNoEdit},
      {"CancelWithoutEdit", [&] { db.OpenRecordset("MasterTable").CancelUpdate(); }, kErrNoEdit},
  };
  for (const Row& r : rows) EXPECT_EQ(ErrorOf(r.call), r.expected) << r.name;
}

// --- Values -----------------------------------------------------------------------------------

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ValueCase {
  const char* name;
  parvex::Value value;
  bool required;
  bool allow_zero_length;
  int32_t expected;  // 0: accepted, stored and read back unchanged
};

const ValueCase kValueCases[] = {
    {"Ascii255", Repeat("a", 255), false, true, 0},
    {"Ascii256TooLong", Repeat("a", 256), false, true, kErrValueTooLong},
    {"TwoByte255CountsCharacters", Repeat("\xc3\xa9", 255), false, true, 0},
    {"TwoByte256TooLong", Repeat("\xc3\xa9", 256), false, true, kErrValueTooLong},
    {"FourByte255", Repeat("\xf0\x9f\x98\x80", 255), false, true, 0},
    {"Null", parvex::Null, false, true, 0},
    {"ZeroLength", std::string(), false, true, 0},
    {"NullRefusedWhenRequired", parvex::Null, true, true, kErrNullNotAllowed},
    {"ZeroLengthRefused", std::string(), false, false, kErrZeroLength},
    {"InvalidByte", std::string("ab\xff"), false, true, kErrInvalidText},
    {"Overlong", std::string("\xc0\xaf"), false, true, kErrInvalidText},
    {"Surrogate", std::string("\xed\xa0\x80"), false, true, kErrInvalidText},
    {"CutSequence", std::string("x\xe2\x82"), false, true, kErrInvalidText},
};

class ValueTest : public ::testing::TestWithParam<std::tuple<Backend, ValueCase>> {};

TEST_P(ValueTest, PutThenUpdate) {
  const ValueCase& c = std::get<1>(GetParam());
  Place place(std::get<0>(GetParam()));
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string path = place.Path();
  admin::CreateDatabase(path, [&] {
    admin::CreateOptions o = testing::WithRecords(3);
    o.required = c.required;
    o.allow_zero_length = c.allow_zero_length;
    return o;
  }());
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  rs.MoveNext();
  rs.Edit();
  Field f = rs.Fields()[0];
  EXPECT_EQ(ErrorOf([&] { f.Value(c.value); }), c.expected);
  if (c.expected != 0) {
    EXPECT_EQ(f.Value(), "Record 2") << "a refused value leaves the buffer alone";
    rs.Update();
    EXPECT_EQ(admin::ListRecords(path, "MasterTable")[1].value, "Record 2");
    return;
  }
  EXPECT_EQ(f.Value(), c.value) << "the buffered value reads back";
  rs.Update();
  EXPECT_EQ(admin::ListRecords(path, "MasterTable")[1].value, c.value);
  db.Close();  // the check holds the database exclusively
  EXPECT_TRUE(admin::CheckDatabase(path).ok);
}

INSTANTIATE_TEST_SUITE_P(Values, ValueTest,
                         ::testing::Combine(::testing::ValuesIn(Backends()), ::testing::ValuesIn(kValueCases)),
                         [](const auto& info) {
                           return std::string(BackendName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// --- Pages ------------------------------------------------------------------------------------

class PageTest : public OnEachBackend {};
PARVEX_ON_EACH_BACKEND(PageTest);

TEST_P(PageTest, ConsecutiveRecordsSharePagesInInsertionOrder) {
  struct Row {
    const char* name;
    int32_t page_size;
    int32_t records;
    int min_per_page, max_per_page;
    int64_t min_pages;
  };
  const Row rows[] = {
      {"Default", admin::kDefaultPageSize, 100, 20, 50, 3},
      {"RecordLevel", 1, 10, 1, 1, 10},
  };
  for (const Row& r : rows) {
    const std::string path = place_.Path(std::string(r.name) + ".mdb");
    admin::CreateDatabase(path, [&] {
      admin::CreateOptions o = testing::WithRecords(r.records);
      o.page_size = r.page_size;
      return o;
    }());
    const auto records = admin::ListRecords(path, "MasterTable");
    std::map<int64_t, int> per_page;
    int64_t prev = 0;
    for (const auto& rec : records) {
      EXPECT_TRUE(rec.page == prev || rec.page == prev + 1) << r.name << " record " << rec.position;
      prev = rec.page;
      ++per_page[rec.page];
    }
    EXPECT_GE(static_cast<int64_t>(per_page.size()), r.min_pages) << r.name;
    for (const auto& [page, n] : per_page) {
      if (page == prev) continue;  // the last page may be partly filled
      EXPECT_GE(n, r.min_per_page) << r.name << " page " << page;
      EXPECT_LE(n, r.max_per_page) << r.name << " page " << page;
    }
  }
}

}  // namespace
}  // namespace parvex::engine
