// The parvex-db tool, run as a real executable.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"

namespace parvex::engine {
namespace {

using testing::Peer;
using testing::TempDir;

// Changes the file behind the engine's back, as damage or a foreign tool would.
void Tamper(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

struct ToolCase {
  const char* name;
  // Prepares the folder (db is the path of a fresh database in it); returns the arguments.
  std::function<std::vector<std::string>(const TempDir&, const std::string& db, Peer& peer)> setup;
  int status;
  std::vector<std::string> out_has;  // parts of standard output (or standard error on failure)
};

const ToolCase kToolCases[] = {
    {"HelpStatesFieldRulesAndWalLimit",
     [](const TempDir&, const std::string&, Peer&) { return std::vector<std::string>{"--help"}; }, 0,
     {"255 characters", "accepts Null", "accepts zero-length", "this one host"}},
    {"CreateStatesFieldRules",
     [](const TempDir& d, const std::string&, Peer&) {
       return std::vector<std::string>{"create", d.File("new.mdb"), "--records", "7"};
     },
     0, {"7 records", "up to 255 characters", "accepts Null", "accepts zero-length"}},
    {"CreateRefusesExistingFile",
     [](const TempDir&, const std::string& db, Peer&) {
       return std::vector<std::string>{"create", db};
     },
     1, {"already exists"}},
    {"CreateRefusesBadOption",
     [](const TempDir& d, const std::string&, Peer&) {
       return std::vector<std::string>{"create", d.File("x.mdb"), "--journal", "memory"};
     },
     2, {"--journal"}},
    {"ListShowsNullApartFromEmptyText",
     [](const TempDir&, const std::string& db, Peer&) {
       admin::SetRecordValue(db, "MasterTable", 1, parvex::Null);
       admin::SetRecordValue(db, "MasterTable", 2, std::string());
       return std::vector<std::string>{"list", db};
     },
     0, {"1\t1\t1\tNull\n", "2\t1\t1\t\"\"\n", "3\t1\t0\t\"Record 3\"\n"}},
    {"ListThroughDriveLetterAnyCase",
     [](const TempDir& d, const std::string&, Peer&) {
       setenv("PARVEX_DRIVE_Q", d.path().c_str(), 1);
       return std::vector<std::string>{"list", "q:\\LINDMAR.MDB", "MASTERTABLE"};
     },
     0, {"\"Record 1\""}},
    {"ListMissingFile",
     [](const TempDir& d, const std::string&, Peer&) {
       return std::vector<std::string>{"list", d.File("none.mdb")};
     },
     1, {"none.mdb", "error 6001"}},
    {"LocksNamesHoldersAndPages",
     [](const TempDir&, const std::string& db, Peer& peer) {
       peer.Ok("open " + db);
       peer.Ok("rs MasterTable 3");
       peer.Ok("goto 30");
       peer.Ok("edit");
       return std::vector<std::string>{"locks", db};
     },
     0, {"program engine_peer", "deny-read deny-write", "page 2 of table MasterTable"}},
    {"LocksWhenNobody",
     [](const TempDir&, const std::string& db, Peer&) {
       return std::vector<std::string>{"locks", db};
     },
     0, {"Nobody has the database open"}},
    {"CheckClean",
     [](const TempDir&, const std::string& db, Peer&) {
       return std::vector<std::string>{"check", db};
     },
     0, {"clean"}},
    {"CheckRefusedWhileInUse",
     [](const TempDir&, const std::string& db, Peer& peer) {
       peer.Ok("open " + db);
       return std::vector<std::string>{"check", db};
     },
     1, {"engine_peer"}},
    {"CheckGarbage",
     [](const TempDir& d, const std::string&, Peer&) {
       testing::WriteFileBytes(d.File("g.mdb"), std::string(4096, 'x'));
       return std::vector<std::string>{"check", d.File("g.mdb")};
     },
     1, {"not a parvex database"}},
    {"CheckFindsPagesOutOfOrder",
     [](const TempDir&, const std::string& db, Peer&) {
       Tamper(db, "UPDATE t1 SET page = 9 WHERE seq = 5");
       return std::vector<std::string>{"check", db};
     },
     1, {"record 5 of table 'MasterTable' is on page 9"}},
    {"CheckFindsValueBreakingFieldRules",
     [](const TempDir&, const std::string& db, Peer&) {
       Tamper(db, "UPDATE t1 SET f0 = hex(zeroblob(150)) WHERE seq = 3");
       return std::vector<std::string>{"check", db};
     },
     1, {"record 3", "at most 255 characters; the value has 300"}},
    {"CheckFindsLostRecordStorage",
     [](const TempDir&, const std::string& db, Peer&) {
       Tamper(db, "DROP TABLE t1");
       return std::vector<std::string>{"check", db};
     },
     1, {"no matching record storage"}},
    {"CheckFindsATableIdOutsideTheLockableRange",
     [](const TempDir&, const std::string& db, Peer&) {
       // A crafted id whose hold bytes would land on session slots' locks.
       Tamper(db, "UPDATE parvex_fields SET table_id = -14; UPDATE parvex_tables SET id = -14;"
                  "ALTER TABLE t1 RENAME TO \"t-14\"");
       return std::vector<std::string>{"check", db};
     },
     1, {"has the id -14 in the catalogue"}},
    {"UnknownCommand",
     [](const TempDir&, const std::string& db, Peer&) {
       return std::vector<std::string>{"drop", db};
     },
     2, {"unknown command"}},
};

class ToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolTest, Runs) {
  const ToolCase& c = GetParam();
  TempDir dir;
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db);
  Peer peer;
  std::vector<std::string> argv = c.setup(dir, db, peer);
  const std::string before = testing::ReadFileBytes(db);
  argv.insert(argv.begin(), PARVEX_DB_TOOL);
  const ::parvex::testing::CommandResult r = testing::RunCommand(argv);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const std::string& shown = c.status == 0 ? r.out : r.err + r.out;
  for (const auto& part : c.out_has) EXPECT_NE(shown.find(part), std::string::npos) << part << " in:\n" << shown;
  if (c.status != 0) {
    EXPECT_FALSE(r.err.empty()) << "a failure says why on standard error";
    EXPECT_EQ(testing::ReadFileBytes(db), before) << "a failure leaves the database alone";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolTest, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::engine
