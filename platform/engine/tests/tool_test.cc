// The parvex-db tool, run as a real executable.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/server/server_kind.h"
#include "platform/engine/server/testing/storage.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"

namespace parvex::engine {
namespace {

using testing::Backend;
using testing::BackendName;
using testing::Backends;
using testing::Peer;
using testing::Place;

// Changes the database behind the engine's back, as damage or a foreign tool would: the folder's
// SQLite file, or the database's schema on the server, which stands for "{s}" in server_sql.
void Tamper(const Place& place, const std::string& path, const char* folder_sql,
            const std::string& server_sql = "") {
  // A kind is known by the address of its one object, so comparing pointers is enough.
  if (place.backend() == &server::ServerKind()) {
    std::string sql = server_sql;
    const std::string schema = server::SchemaOf(place.storage(), path);
    // Starts again from the front after each replacement, which ends because a schema's name does
    // not itself contain "{s}". The 3 is the length of that mark.
    for (auto at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}")) sql.replace(at, 3, schema);
    server::ServerOf(place.storage()).Sql(sql);
    return;
  }
  sqlite3* db = nullptr;
  // Opens the file through SQLite itself, so none of the engine's rules stand in the way.
  // sqlite3_open would create a missing file, so path must name a database that exists. A failed
  // assertion leaves this function but not the calling test.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // sqlite3_exec runs each statement of a list parted by semicolons, so one case can change
  // several tables in one call.
  EXPECT_EQ(sqlite3_exec(db, folder_sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closed before returning, so this process no longer has the file open when the tool is run on
  // it.
  sqlite3_close(db);
}

// One run of the tool: setup brings the storage into the state wanted and gives the arguments
// without the program's own path, and the rest says what the run must return and print.
struct ToolCase {
  const char* name;
  // Prepares the place (db is the path of a fresh database on it); returns the arguments.
  std::function<std::vector<std::string>(const Place&, const std::string& db, Peer& peer)> setup;
  // In the rows below, 0 is success, 1 is a command that could not do its work or found damage,
  // and 2 is a command line the tool does not accept.
  int status;
  std::vector<std::string> out_has;  // parts of standard output (or standard error on failure)
  // A folder's own case (its files, SQLite, or no database at all), run on the folder only.
  bool folder_only = false;
  std::vector<std::string> out_lacks = {};  // parts that must not be there
};

// A row that leaves folder_only out runs on every backend, so its setup has to take paths from the
// place and its expected text has to hold for each kind. Rows that are about the command line
// alone are marked folder_only, as a second backend would add nothing to them.
const ToolCase kToolCases[] = {
    {"HelpListsEveryCommand",
     [](const Place&, const std::string&, Peer&) { return std::vector<std::string>{"--help"}; }, 0,
     {"  create PATH [--records N]", "  list PATH [TABLE]", "  locks PATH [--json | --watch |",
      "  check PATH", "  copy FROM TO", "  share-test FOLDER [--wait SECONDS]", "  drives\n",
      "'parvex-db COMMAND --help'", "-V, --version"},
     true},
    {"CreateHelpStatesFieldRulesAndWalLimit",
     [](const Place&, const std::string&, Peer&) { return std::vector<std::string>{"create", "--help"}; },
     0, {"Usage: parvex-db create PATH", "255 characters", "accepts Null", "accepts zero-length",
         "this one host"}, true, {"Commands:", "--json"}},
    {"EachCommandHasItsOwnHelp",
     [](const Place&, const std::string& db, Peer&) {
       // The help option comes after a path here, and must still give the help of locks alone; the
       // texts that must be lacking belong to other commands or to the general help.
       return std::vector<std::string>{"locks", db, "-h"};
     },
     0, {"Usage: parvex-db locks PATH [--json | --watch | --window]", "--watch", "NO_COLOR"}, true,
     {"share-test", "--records", "Commands:"}},
    {"CreateStatesFieldRules",
     [](const Place& d, const std::string&, Peer&) {
       // A second name on the same place, because the test has already made a database under the
       // default one.
       return std::vector<std::string>{"create", d.Path("new.mdb"), "--records", "7"};
     },
     0, {"7 records", "up to 255 characters", "accepts Null", "accepts zero-length"}},
    {"CreateRefusesExistingFile",
     [](const Place&, const std::string& db, Peer&) {
       // The path is the database the test has just made, and the fingerprint taken around the run
       // shows that the refusal did not touch it.
       return std::vector<std::string>{"create", db};
     },
     1, {"already exists"}},
    {"CreateRefusesBadOption",
     [](const Place& d, const std::string&, Peer&) {
       return std::vector<std::string>{"create", d.Path("x.mdb"), "--journal", "memory"};
     },
     2, {"--journal"}, true},
    {"ListShowsNullApartFromEmptyText",
     [](const Place&, const std::string& db, Peer&) {
       // Null is to be listed as a bare word and empty text as a pair of quotes. Record 3 is left
       // as created for contrast: its third column stays 0, while the two records set here show 1.
       admin::SetRecordValue(db, "MasterTable", 1, parvex::Null);
       admin::SetRecordValue(db, "MasterTable", 2, std::string());
       return std::vector<std::string>{"list", db};
     },
     0, {"1\t1\t1\tNull\n", "2\t1\t1\t\"\"\n", "3\t1\t0\t\"Record 3\"\n"}},
    {"ListThroughDriveLetterAnyCase",
     [](const Place& d, const std::string&, Peer&) {
       // Set in this process and inherited by the tool it starts. The argument reads
       // q:\LINDMAR.MDB, so the drive letter, the file name and the table name all differ in case
       // from what they must find.
       setenv("PARVEX_DRIVE_Q", d.dir().c_str(), 1);
       return std::vector<std::string>{"list", "q:\\LINDMAR.MDB", "MASTERTABLE"};
     },
     0, {"\"Record 1\""}, true},
    {"ListMissingFile",
     [](const Place& d, const std::string&, Peer&) {
       return std::vector<std::string>{"list", d.Path("none.mdb")};
     },
     1, {"none.mdb", "error 6001"}},
    {"LocksNamesHoldersAndPages",
     [](const Place&, const std::string& db, Peer& peer) {
       // The peer is left in the middle of its edit, and it lives until the test ends, so its
       // locks are there for the tool to see. Record 30 of a database made with the defaults is on
       // page 2.
       peer.Ok("open " + db);
       peer.Ok("rs MasterTable 3");
       peer.Ok("goto 30");
       peer.Ok("edit");
       return std::vector<std::string>{"locks", db};
     },
     0, {"program engine_peer", "deny-read deny-write", "page 2 of table MasterTable"}},
    {"LocksRefusesUnknownView",
     [](const Place&, const std::string& db, Peer&) {
       return std::vector<std::string>{"locks", db, "--xml"};
     },
     2, {"parvex-db: unrecognized option '--xml'\nTry 'parvex-db locks --help'.\n"}, true},
    {"LocksRefusesTwoViews",
     [](const Place&, const std::string& db, Peer&) {
       // Either option is accepted alone; it is the pair that is refused.
       return std::vector<std::string>{"locks", db, "--json", "--watch"};
     },
     2, {"at most one of --json, --watch, --window"}, true},
    {"AmbiguousAbbreviationNamesThePossibilities",
     [](const Place&, const std::string& db, Peer&) {
       // "--w" begins both --watch and --window, so the tool must name the two and choose neither.
       return std::vector<std::string>{"locks", db, "--w"};
     },
     2, {"option '--w' is ambiguous; possibilities: '--watch' '--window'"}, true},
    {"UniqueAbbreviationsAreTheirOptions",
     [](const Place& d, const std::string&, Peer&) {
       // "--rec" is short for --records, with its value after an equals sign, and "--page" for
       // --page-size, with its value as the next argument. A page size of 1 puts each record on a
       // page of its own, hence 7 pages for 7 records.
       return std::vector<std::string>{"create", d.Path("new.mdb"), "--rec=7", "--page", "1"};
     },
     0, {"7 records on 7 pages of 1 bytes"}},
    {"FlagGivenAValue",
     [](const Place&, const std::string& db, Peer&) {
       return std::vector<std::string>{"locks", db, "--json=yes"};
     },
     2, {"option '--json' doesn't allow an argument"}, true},
    {"UnknownShortOption",
     [](const Place&, const std::string& db, Peer&) {
       return std::vector<std::string>{"list", db, "-x"};
     },
     2, {"invalid option -- 'x'", "Try 'parvex-db list --help'."}, true},
    {"LocksWatchNeedsATerminal",
     [](const Place&, const std::string& db, Peer&) {
       // The run's output is captured, so it is not a terminal. The status is 1 and not 2 because
       // the command line itself is right.
       return std::vector<std::string>{"locks", db, "--watch"};
     },
     1, {"needs a terminal", "--json"}, true},
    {"LocksWhenNobody",
     [](const Place&, const std::string& db, Peer&) {
       // The peer is running by now but has opened nothing, so it must not be counted as a holder.
       return std::vector<std::string>{"locks", db};
     },
     0, {"Nobody has the database open"}},
    {"CheckClean",
     [](const Place&, const std::string& db, Peer&) {
       return std::vector<std::string>{"check", db};
     },
     0, {"clean"}},
    {"CheckRefusedWhileInUse",
     [](const Place&, const std::string& db, Peer& peer) {
       // The peer keeps the database open during the run, and the refusal has to name the program
       // that is in the way.
       peer.Ok("open " + db);
       return std::vector<std::string>{"check", db};
     },
     1, {"engine_peer"}},
    {"CheckGarbage",
     [](const Place& d, const std::string&, Peer&) {
       // The bad file lies beside the test's real database, and the fingerprint is still taken of
       // the real one.
       testing::WriteFileBytes(d.Path("g.mdb"), std::string(4096, 'x'));
       return std::vector<std::string>{"check", d.Path("g.mdb")};
     },
     1, {"not a parvex database"}, true},
    {"CheckFindsPagesOutOfOrder",
     [](const Place& d, const std::string& db, Peer&) {
       // With the defaults even record 30 is no further than page 2, so page 9 for record 5 breaks
       // the rising order of pages.
       Tamper(d, db, "UPDATE t1 SET page = 9 WHERE seq = 5", "UPDATE {s}.t1 SET page = 9 WHERE seq = 5");
       return std::vector<std::string>{"check", db};
     },
     1, {"record 5 of table 'MasterTable' is on page 9"}},
    {"CheckFindsValueBreakingFieldRules",
     [](const Place& d, const std::string& db, Peer&) {
       // Both statements make a value of 300 characters, over the limit of 255. On the folder,
       // hex() writes two digits for each of the 150 zero bytes; on the server, repeat() does it
       // directly.
       Tamper(d, db, "UPDATE t1 SET f0 = hex(zeroblob(150)) WHERE seq = 3",
              "UPDATE {s}.t1 SET f0 = repeat('x', 300) WHERE seq = 3");
       return std::vector<std::string>{"check", db};
     },
     1, {"record 3", "at most 255 characters; the value has 300"}},
    {"CheckFindsLostRecordStorage",
     [](const Place& d, const std::string& db, Peer&) {
       // The table of records goes while the catalogue still lists MasterTable, and it is this
       // mismatch that check must report.
       Tamper(d, db, "DROP TABLE t1", "DROP TABLE {s}.t1");
       return std::vector<std::string>{"check", db};
     },
     1, {"no matching record storage"}},
    {"CheckFindsATableIdOutsideTheLockableRange",
     [](const Place& d, const std::string& db, Peer&) {
       // A crafted id whose locks would land on other locks: a folder's session slots, another
       // table's keys on a server.
       Tamper(d, db,
              "UPDATE parvex_fields SET table_id = -14; UPDATE parvex_tables SET id = -14;"
              "ALTER TABLE t1 RENAME TO \"t-14\"",
              "UPDATE {s}.fields SET table_id = 300; UPDATE {s}.tables SET id = 300;"
              "ALTER TABLE {s}.t1 RENAME TO t300");
       // The catalogue's two tables and the table of records all move to the new id together, so
       // check meets a bad id and not the missing storage of the case before.
       return std::vector<std::string>{"check", db};
     },
     1, {"in the catalogue, outside 1 to"}},
    {"UnknownCommand",
     [](const Place&, const std::string& db, Peer&) {
       return std::vector<std::string>{"drop", db};
     },
     2, {"unknown command"}, true},
    {"UnknownCommandWithoutPath",
     [](const Place&, const std::string&, Peer&) { return std::vector<std::string>{"frob"}; }, 2,
     {"unknown command 'frob'"}, true},
    {"VersionFromTheVersionRecord",
     [](const Place&, const std::string&, Peer&) { return std::vector<std::string>{"--version"}; }, 0,
     {"parvex-db 1.00 (1.0.0.0)\n"}, true},
    {"VersionAbbreviated",
     [](const Place&, const std::string&, Peer&) { return std::vector<std::string>{"--versio"}; }, 0,
     {"parvex-db 1.00 (1.0.0.0)\n"}, true},
    {"VersionShort",
     [](const Place&, const std::string&, Peer&) { return std::vector<std::string>{"-V"}; }, 0,
     {"parvex-db 1.00 (1.0.0.0)\n"}, true},
    {"OptionBeforeTheCommand",
     [](const Place& d, const std::string&, Peer&) {
       // Before a command is named, options are the tool's own, so --records is unknown there and
       // the hint points to the general help, not to that of create.
       return std::vector<std::string>{"--records", "3", "create", d.Path("x.mdb")};
     },
     2, {"unrecognized option '--records'", "Try 'parvex-db --help'."}, true},
    {"OptionsTakeValuesAfterEquals",
     [](const Place& d, const std::string&, Peer&) {
       // Options may stand on either side of the path, and --page-size is written in full here.
       return std::vector<std::string>{"create", "--records=7", d.Path("new.mdb"), "--page-size=1"};
     },
     0, {"7 records on 7 pages of 1 bytes"}},
    {"OptionWithoutItsValue",
     [](const Place& d, const std::string&, Peer&) {
       return std::vector<std::string>{"create", d.Path("x.mdb"), "--records"};
     },
     2, {"option '--records' requires an argument", "Try 'parvex-db create --help'."}, true},
    {"DoubleDashEndsTheOptions",
     [](const Place&, const std::string&, Peer&) {
       // After "--" the word --help is a path like any other, so the run ends with the same error
       // 6001 as a missing file and prints no help.
       return std::vector<std::string>{"list", "--", "--help"};
     },
     1, {"'--help'", "error 6001"}, true},
    {"OptionUnknownToTheCommand",
     [](const Place&, const std::string& db, Peer&) {
       // --records is a real option, but of create; each command accepts just its own.
       return std::vector<std::string>{"check", db, "--records=3"};
     },
     2, {"unrecognized option '--records=3'"}, true},
    {"DrivesShowsEachMappingAndWhereItComesFrom",
     [](const Place& d, const std::string&, Peer&) {
       setenv("PARVEX_DRIVE_Q", d.dir().c_str(), 1);
       return std::vector<std::string>{"drives"};
     },
     0, {"Q: /", "from PARVEX_DRIVE_Q", "parvex/drives.conf"}, true},
};

// The tool's help and each command's fit 80 columns, and each command's help is its own.
TEST(ToolHelpTest, EveryHelpFitsEightyColumns) {
  // Takes the command names from the general help itself, so a command added there is checked
  // without being listed here.
  const std::string tool = testing::RunCommand({PARVEX_DB_TOOL, "--help"}).out;
  std::vector<std::string> texts = {tool};
  const std::size_t commands = tool.find("\nCommands:\n");
  ASSERT_NE(commands, std::string::npos) << tool;
  int seen = 0;
  // The 11 is the length of "\nCommands:\n", which puts at on the first line of the list. Each
  // step goes to the start of the next line, and the first line not indented by two spaces ends
  // the list.
  for (std::size_t at = commands + 11; tool.compare(at, 2, "  ") == 0; at = tool.find('\n', at) + 1) {
    if (tool.compare(at, 3, "   ") == 0) continue;  // a summary
    // From after the indent to the first space or line end, so "  create PATH [--records N]" gives
    // "create".
    const std::string name = tool.substr(at + 2, tool.find_first_of(" \n", at + 2) - at - 2);
    const ::parvex::testing::CommandResult r = testing::RunCommand({PARVEX_DB_TOOL, name, "--help"});
    EXPECT_EQ(r.status, 0) << name << r.err;
    // rfind with position 0 can match at the very start alone, so this asks whether the help
    // begins with the command's own usage line.
    EXPECT_EQ(r.out.rfind("Usage: parvex-db " + name, 0), 0u) << r.out;
    texts.push_back(r.out);
    ++seen;
  }
  // Guards against a list read too short, or not at all, which would let the loop above pass
  // unnoticed. It has to change when a command is added or removed.
  EXPECT_EQ(seen, 7) << tool;
  for (const std::string& text : texts) {
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t end = text.find('\n', from);
      // Counts bytes without the newline, so a line of exactly 80 passes.
      EXPECT_LE(end - from, 80u) << text.substr(from, end - from);
      from = end + 1;
    }
  }
}

class ToolTest : public ::testing::TestWithParam<std::tuple<Backend, ToolCase>> {};

TEST_P(ToolTest, Runs) {
  const ToolCase& c = std::get<1>(GetParam());
  // Declared before the peer, so it is destroyed after it: the storage outlasts the process that
  // may have it open. It also comes first because a peer inherits whatever drives the place has
  // set in the environment.
  Place place(std::get<0>(GetParam()));
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string db = place.Path();
  admin::CreateDatabase(db);
  Peer peer;
  std::vector<std::string> argv = c.setup(place, db, peer);
  // Taken after setup, so damage a case does on purpose belongs to the starting state, and the
  // comparison below sees just what the tool changed.
  const std::string before = testing::Fingerprint(place, db);
  argv.insert(argv.begin(), PARVEX_DB_TOOL);
  const ::parvex::testing::CommandResult r = testing::RunCommand(argv);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // On failure both streams are searched, errors first. The joined text is a temporary, which the
  // reference keeps alive to the end of the test.
  const std::string& shown = c.status == 0 ? r.out : r.err + r.out;
  for (const auto& part : c.out_has) EXPECT_NE(shown.find(part), std::string::npos) << part << " in:\n" << shown;
  for (const auto& part : c.out_lacks) EXPECT_EQ(shown.find(part), std::string::npos) << part << " in:\n" << shown;
  if (c.status != 0) {
    EXPECT_FALSE(r.err.empty()) << "a failure says why on standard error";
    EXPECT_EQ(testing::Fingerprint(place, db), before) << "a failure leaves the database alone";
  }
}

// Every case on the folder; on the server those that are not a folder's own.
std::vector<std::tuple<Backend, ToolCase>> ToolRuns() {
  std::vector<std::tuple<Backend, ToolCase>> runs;
  for (Backend b : Backends()) {
    for (const ToolCase& c : kToolCases) {
      // Kinds are compared by address here too. A case is copied once for each backend it runs on.
      if (b == &file::FolderKind() || !c.folder_only) runs.emplace_back(b, c);
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolTest, ::testing::ValuesIn(ToolRuns()),
                         [](const auto& info) {
                           // The backend's name comes first, as in "Folder_CheckClean", which
                           // keeps names unique when a case runs on more than one backend.
                           return std::string(BackendName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace parvex::engine
