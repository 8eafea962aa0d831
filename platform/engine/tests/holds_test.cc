// Table share holds (deny read, deny write) against another process and against another
// Database of the same process.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace parvex::engine
