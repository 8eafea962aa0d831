// Table share holds (deny read, deny write) against another process and against another
// Database of the same process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

using testing::Backend;
using testing::BackendName;
using testing::Backends;
using testing::Peer;
using testing::Place;

struct Opening {
  int32_t options;
  bool read_only;  // the Database is opened read-only (the table is only read)
  int32_t type = dbOpenTable;
};

struct HoldCase {
  const char* name;
  Opening first;
  Opening second;
  int32_t expected;  // 0: the second open succeeds
};

constexpr int32_t kDenyBoth = dbDenyRead | dbDenyWrite;

const HoldCase kHoldCases[] = {
    {"PlainThenPlain", {0, false}, {0, false}, 0},
    {"PlainThenSeeChanges", {dbSeeChanges, false}, {dbSeeChanges, false}, 0},
    {"DenyBothThenPlain", {kDenyBoth, false}, {0, false}, kErrTableDenied},
    {"DenyBothThenReader", {kDenyBoth, false}, {0, true}, kErrTableDenied},
    {"PlainThenDenyBoth", {0, false}, {kDenyBoth, false}, kErrTableInUse},
    {"ReaderThenDenyBoth", {0, true}, {kDenyBoth, false}, kErrTableInUse},
    {"DenyWriteThenWriter", {dbDenyWrite, false}, {0, false}, kErrTableDenied},
    {"DenyWriteThenReader", {dbDenyWrite, false}, {0, true}, 0},
    {"DenyReadThenReader", {dbDenyRead, false}, {0, true}, kErrTableDenied},
    {"ReaderThenDenyWrite", {0, true}, {dbDenyWrite, false}, 0},
    {"WriterThenDenyWrite", {0, false}, {dbDenyWrite, false}, kErrTableInUse},
    {"ReaderThenDenyRead", {0, true}, {dbDenyRead, false}, kErrTableInUse},
    {"DenyWriteThenDenyWrite", {dbDenyWrite, false}, {dbDenyWrite, false}, kErrTableDenied},
    {"DynasetDenyBothThenTable", {kDenyBoth, false, dbOpenDynaset}, {0, false}, kErrTableDenied},
    {"TableThenDynasetDenyBoth", {0, false}, {kDenyBoth, false, dbOpenDynaset}, kErrTableInUse},
};

enum class Where { kOtherProcess, kSameProcess };

class HoldTest : public ::testing::TestWithParam<std::tuple<Backend, Where, HoldCase>> {};

int TryOpen(const std::string& path, const Opening& o, Database* db, Recordset* rs,
            std::string* text) {
  try {
    *db = DBEngine().OpenDatabase(path, false, o.read_only);
    *rs = db->OpenRecordset("MASTERTABLE", o.type, o.options);
  } catch (const parvex::Error& e) {
    *text = e.Description();
    return e.Number();
  }
  return 0;
}

TEST_P(HoldTest, SecondOpen) {
  const auto& [backend, where, c] = GetParam();
  Place place(backend);
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string path = place.Path();
  admin::CreateDatabase(path, testing::WithRecords(3));

  Peer peer;
  Database first_db;
  Recordset first_rs;
  if (where == Where::kOtherProcess) {
    peer.Ok("open " + path + (c.first.read_only ? " readonly" : ""));
    peer.Ok("rs MasterTable " + std::to_string(c.first.options) +
            (c.first.type == dbOpenDynaset ? " dynaset" : ""));
  } else {
    std::string text;
    ASSERT_EQ(TryOpen(path, c.first, &first_db, &first_rs, &text), 0) << text;
  }

  Database db;
  Recordset rs;
  std::string text;
  EXPECT_EQ(TryOpen(path, c.second, &db, &rs, &text), c.expected) << text;
  if (c.expected == 0) return;
  EXPECT_NE(text.find("MasterTable"), std::string::npos) << text;
  if (where == Where::kOtherProcess) {
    EXPECT_NE(text.find("pid " + std::to_string(peer.pid())), std::string::npos) << text;
  }
  // Once the first user lets go of the table, the same open succeeds.
  if (where == Where::kOtherProcess) {
    peer.Ok("closers");
  } else {
    first_rs = Recordset();
  }
  EXPECT_EQ(TryOpen(path, c.second, &db, &rs, &text), 0) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HoldTest,
    ::testing::Combine(::testing::ValuesIn(Backends()),
                       ::testing::Values(Where::kOtherProcess, Where::kSameProcess),
                       ::testing::ValuesIn(kHoldCases)),
    [](const auto& info) {
      return std::string(BackendName(std::get<0>(info.param))) +
             (std::get<1>(info.param) == Where::kOtherProcess ? "_OtherProcess_" : "_SameProcess_") +
             std::get<2>(info.param).name;
    });

class HoldSameDatabaseTest : public testing::OnEachBackend {};
PARVEX_ON_EACH_BACKEND(HoldSameDatabaseTest);

TEST_P(HoldSameDatabaseTest, RecordsetsOfOneDatabaseNeverConflict) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path, testing::WithRecords(3));
  Database db = DBEngine().OpenDatabase(path);
  Recordset a = db.OpenRecordset("MasterTable", dbOpenTable, kDenyBoth);
  Recordset b = db.OpenRecordset("mastertable", dbOpenDynaset, kDenyBoth);
  // Closing one of them must not drop the hold the other still needs.
  a.Close();
  Database other = DBEngine().OpenDatabase(path);
  try {
    other.OpenRecordset("MasterTable");
    ADD_FAILURE() << "the remaining recordset's hold was dropped";
  } catch (const parvex::Error& e) {
    EXPECT_EQ(e.Number(), kErrTableDenied) << e.Description();
  }
  b.Close();
  EXPECT_NO_THROW(other.OpenRecordset("MasterTable"));
}

// Many copies starting at the same instant (a class that opens the record editor together): each
// opens the table as the record editor does and commits a change, and none may be refused for a
// hold that nobody holds (nobody here asks for deny read or deny write), nor for anything else. Forked behind a barrier,
// so that the opens really meet, and several times over.
class OpeningAtOnceTest : public testing::OnEachBackend {};
PARVEX_ON_EACH_BACKEND(OpeningAtOnceTest);

// One copy, in a forked child: waits at the barrier (its read end sees end of file when the parent
// lets go), opens, commits a change to its own record, and writes one line to report: "ok", or
// the error. Never returns.
[[noreturn]] void OpenAndCommit(const std::string& path, int record, int barrier, int report) {
  char c;
  while (read(barrier, &c, 1) > 0) {
  }
  std::string line = "ok";
  try {
    Database db = DBEngine().OpenDatabase(path);
    Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
    rs.LockEdits(false);
    rs.MoveFirst();
    for (int i = 1; i < record; ++i) rs.MoveNext();
    rs.Edit();
    rs.Fields()[0].Value(std::string("X") + std::to_string(record));
    // Sixty-four commits at once may outlast a folder's short wait for its write lock: busy is
    // the storage's own queue, not a hold, and a user simply commits again.
    for (int attempt = 0;; ++attempt) {
      try {
        rs.Update();
        break;
      } catch (const parvex::Error& e) {
        if (e.Number() != kErrBusy || attempt >= 20) throw;
      }
    }
  } catch (const parvex::Error& e) {
    line = std::to_string(e.Number()) + " " + e.Description();
  }
  line += "\n";
  (void)!write(report, line.data(), line.size());
  _exit(0);
}

TEST_P(OpeningAtOnceTest, SixtyFourCopiesAreNeverRefusedForAHoldNobodyHolds) {
  constexpr int kCopies = 64;
  constexpr int kRounds = 4;
  const std::string path = place_.Path();
  // A page a record: no copy meets another's page lock either.
  admin::CreateOptions opts = testing::WithRecords(kCopies);
  opts.page_size = backend::kRecordOverhead;
  admin::CreateDatabase(path, opts);
  std::vector<std::string> problems;
  for (int round = 0; round < kRounds; ++round) {
    int barrier[2], report[2];
    ASSERT_EQ(pipe(barrier), 0);
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kCopies; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(barrier[1]);
        close(report[0]);
        OpenAndCommit(path, i + 1, barrier[0], report[1]);
      }
      children.push_back(pid);
    }
    close(barrier[0]);
    close(report[1]);
    close(barrier[1]);  // everyone goes
    std::string lines;
    char buf[4096];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a copy died: " << status;
    }
    int ok = 0;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = lines.substr(at, end - at);
      if (line == "ok") {
        ++ok;
      } else {
        problems.push_back("round " + std::to_string(round + 1) + ": " + line);
      }
    }
    EXPECT_EQ(ok, kCopies) << "round " << round + 1;
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  // Every copy committed once a round: the counters say so.
  for (const admin::RecordInfo& r : admin::ListRecords(path, "MasterTable")) EXPECT_EQ(r.counter, kRounds);
}

}  // namespace
}  // namespace parvex::engine
