// The table opener end to end: real parvex1 and parvex2 processes on one database, driven through
// the terminal front end; OpenTable run in a real process from its own directory. Every table
// runs on each site (testing/site.h): on this host, and with the database on the lab's shared
// folder, the opener on one workstation and the editors on the other (and the reverse), where a
// holder is named by its own workstation.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"
#include "testing/site_cases.h"
#include "testing/terminal_program.h"

namespace parvex1 {
namespace {

namespace admin = ::parvex::engine::admin;
namespace fs = std::filesystem;
using ::parvex::testing::ChildProcess;
using ::parvex::testing::Only;
using ::parvex::testing::Quoted;
using ::parvex::testing::Site;
using ::parvex::testing::SiteNames;
using ::parvex::testing::SiteOnlyName;
using ::parvex::testing::Sites;
using ::parvex::testing::SiteTest;
using ::parvex::testing::TerminalProgram;
using Lines = std::vector<std::string>;

constexpr char kDataFolder[] = "KESTRAM/SOURCE/DATA";
constexpr char kDb[] = "C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB";
// OpenTable's database: "lindmar.mdb" in the program's own directory.
constexpr char kLocalDb[] = "C:\\KESTRAM\\SOURCE\\DATA\\lindmar.mdb";

const std::string kOpenerWindow = "window title=\"\" Data1=\"Data1\"";

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The report both failure paths show: the message text for the error's number, a carriage
// return, "Exiting Program".
std::string ExitReport(const std::string& title, int32_t number) {
  return "message style=16 title=" + Quoted(title) +
         " text=" + Quoted(parvex::engine::MessageText(number) + "\rExiting Program");
}

// What the opener writes to standard error on a failure (a desktop session's journal keeps it):
// the whole error, as the record editor's report shows it, on one line, naming the routine.
void ExpectLoggedError(const std::string& err, const std::string& where, int32_t number,
                       const std::vector<std::string>& says) {
  const std::string start = "parvex1: " + where + ": " +
                            std::to_string(number) + ": " + parvex::engine::MessageText(number);
  EXPECT_NE(err.find(start), std::string::npos) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1) << err;
  for (const std::string& text : says) EXPECT_NE(err.find(text), std::string::npos) << err;
}

class OpenerTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!IsSkipped()) site().MakeFolders(kDataFolder);
  }
  void CreateDb() { admin::CreateDatabase(kDb); }

  std::unique_ptr<TerminalProgram> Opener(int workstation) {
    return std::make_unique<TerminalProgram>(PARVEX1_EXE, site().DriveC(workstation), "",
                                             site().Launcher(workstation));
  }
  // A record editor that got its window (or its start-up report) on a workstation.
  std::unique_ptr<TerminalProgram> Editor(int workstation, const std::string& job, Lines* lines) {
    auto e = std::make_unique<TerminalProgram>(PARVEX2_EXE, site().DriveC(workstation), "",
                                               site().Launcher(workstation));
    *lines = e->Start(std::optional<std::string>(job));
    return e;
  }
};

TEST_P(OpenerTest, MissingDatabaseIsReportedOnceThenTheProgramEnds) {
  auto opener = Opener(1);
  Lines lines = opener->Start(std::nullopt);
  EXPECT_EQ(lines, Lines{ExitReport("Data1_Error", parvex::engine::kErrFileNotFound)});
  EXPECT_EQ(opener->Process().Wait(), 0);
  // The box says only "Database file not found"; standard error says where it looked and why.
  ExpectLoggedError(opener->Process().Stderr(), "Data1_Error", parvex::engine::kErrFileNotFound,
                    {"lindmar.mdb", "Drive C: stands for ", "mapped by PARVEX_DRIVE_C",
                     "To map it elsewhere, set PARVEX_DRIVE_C"});
}

// The opener on one workstation holds the table against the other workstation's copies.
TEST_P(OpenerTest, FreeTableShowsTheWindowAndHoldsTheTableUntilItEnds) {
  CreateDb();
  auto opener = Opener(1);
  EXPECT_EQ(opener->Start(std::nullopt), Lines{kOpenerWindow});

  // While it runs, a record editor is refused at start-up, naming the holder.
  Lines editor_lines;
  auto editor = Editor(2, "E", &editor_lines);
  Lines boxes = Only(editor_lines, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(editor_lines);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"parvex2\" text=\"" +
                                      std::to_string(parvex::engine::kErrTableDenied) + ": "))
      << boxes[0];
  EXPECT_NE(boxes[0].find("on host " + site().HostName(1) + ", program parvex1, pid " +
                          std::to_string(opener->Process().Pid())),
            std::string::npos)
      << boxes[0];
  EXPECT_TRUE(Only(editor_lines, "window ").empty());
  EXPECT_NE(editor->Process().Wait(), 0);

  // A second opener gets its data control's error event and reports it.
  auto second = Opener(2);
  EXPECT_EQ(second->Start(std::nullopt),
            Lines{ExitReport("Data1_Error", parvex::engine::kErrTableDenied)});
  EXPECT_EQ(second->Process().Wait(), 0);
  ExpectLoggedError(second->Process().Stderr(), "Data1_Error", parvex::engine::kErrTableDenied,
                    {"on host " + site().HostName(1) + ", program parvex1, pid " +
                     std::to_string(opener->Process().Pid())});

  // Once the opener ends, others open the table at once.
  EXPECT_EQ(opener->Close(), 0);
  auto after = Editor(2, "F", &editor_lines);
  EXPECT_EQ(Only(editor_lines, "window ").size(), 1u) << ::testing::PrintToString(editor_lines);
  EXPECT_EQ(after->Close(), 0);
}

// The reverse: a record editor on one workstation keeps the other workstation's opener out.
TEST_P(OpenerTest, TableHeldByARecordEditorIsReportedThenTheProgramEnds) {
  CreateDb();
  Lines editor_lines;
  auto editor = Editor(1, "E", &editor_lines);
  ASSERT_EQ(Only(editor_lines, "window ").size(), 1u);
  auto opener = Opener(2);
  EXPECT_EQ(opener->Start(std::nullopt),
            Lines{ExitReport("Data1_Error", parvex::engine::kErrTableInUse)});
  EXPECT_EQ(opener->Process().Wait(), 0);
  ExpectLoggedError(opener->Process().Stderr(), "Data1_Error", parvex::engine::kErrTableInUse,
                    {"program parvex2, pid " + std::to_string(editor->Process().Pid())});
  EXPECT_EQ(editor->Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, OpenerTest, ::testing::ValuesIn(SiteNames()), SiteOnlyName);

// Where the database is a file in a folder: two files, the file's own bytes, a program's folder.
class OpenerFileTest : public OpenerTest {
 protected:
  std::string DataDir() const { return site().AdminPath(kDataFolder); }
};

// Both spellings of the database's name in one folder: the opener (lower case) and the editor
// (upper case) would open two different files, so each is refused, naming both.
TEST_P(OpenerFileTest, BothSpellingsOfTheNameAreAmbiguousForBothPrograms) {
  CreateDb();
  fs::copy_file(DataDir() + "/LINDMAR.MDB", DataDir() + "/lindmar.mdb");
  auto opener = Opener(1);
  EXPECT_EQ(opener->Start(std::nullopt),
            Lines{ExitReport("Data1_Error", parvex::engine::kErrPathAmbiguous)});
  EXPECT_EQ(opener->Process().Wait(), 0);

  Lines lines;
  auto editor = Editor(2, "E", &lines);
  const Lines boxes = Only(lines, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"parvex2\" text=\"" +
                                      std::to_string(parvex::engine::kErrPathAmbiguous) + ": "))
      << boxes[0];
  for (const char* name : {"LINDMAR.MDB", "lindmar.mdb"}) {
    EXPECT_NE(boxes[0].find(name), std::string::npos) << boxes[0];
  }
  EXPECT_NE(editor->Process().Wait(), 0);
}

TEST_P(OpenerFileTest, NavigationChangesNothingInTheTable) {
  CreateDb();
  const std::string before = parvex::testing::ReadFileBytes(DataDir() + "/LINDMAR.MDB");
  auto opener = Opener(1);
  ASSERT_EQ(opener->Start(std::nullopt), Lines{kOpenerWindow});
  for (const char* move : {"first", "previous", "previous", "next", "next", "last", "next", "next",
                           "previous", "first"}) {
    EXPECT_EQ(opener->Do(std::string("data Data1 ") + move), Lines{}) << move;
  }
  EXPECT_EQ(opener->Close(), 0);
  EXPECT_EQ(parvex::testing::ReadFileBytes(DataDir() + "/LINDMAR.MDB"), before);
}

INSTANTIATE_TEST_SUITE_P(Sites, OpenerFileTest, ::testing::ValuesIn(SiteNames(Sites::kFolders)),
                         SiteOnlyName);

// OpenTable works on "lindmar.mdb" in the program's own directory: each case runs a copy of the
// driver from the database's folder, on the second workstation.
class OpenTableTest : public OpenerFileTest {
 protected:
  std::unique_ptr<ChildProcess> Driver() {
    fs::copy_file(OPENTABLE_DRIVER, DataDir() + "/opentable_driver",
                  fs::copy_options::overwrite_existing);
    ChildProcess::Options o;
    o.argv = site().Launcher(2);
    o.argv.push_back(site().DriveC(2) + "/" + kDataFolder + "/opentable_driver");
    o.env = {{"PARVEX_UI", "terminal"}, {"PARVEX_DRIVE_C", site().DriveC(2)}};
    return std::make_unique<ChildProcess>(o);
  }
  void CreateLocalDb() { admin::CreateDatabase(kLocalDb); }
};

TEST_P(OpenTableTest, MissingDatabaseIsReportedAndTheWindowUnloads) {
  auto d = Driver();
  d->WriteLine("opentable");
  EXPECT_EQ(d->ReadLine(), ExitReport("OpenTable", parvex::engine::kErrFileNotFound));
  d->WriteLine("");  // OK
  EXPECT_EQ(d->ReadLine(), "returned unloaded=1 engines=1");
  ExpectLoggedError(d->Stderr(), "OpenTable", parvex::engine::kErrFileNotFound,
                    {"lindmar.mdb", "(stat: No such file or directory (ENOENT))"});
}

TEST_P(OpenTableTest, TableInUseByAnotherProcessIsReportedAndTheDatabaseReleased) {
  CreateLocalDb();
  Lines editor_lines;
  auto editor = Editor(1, "E", &editor_lines);
  ASSERT_EQ(Only(editor_lines, "window ").size(), 1u) << ::testing::PrintToString(editor_lines);
  auto d = Driver();
  d->WriteLine("opentable");
  EXPECT_EQ(d->ReadLine(), ExitReport("OpenTable", parvex::engine::kErrTableInUse));
  d->WriteLine("");
  EXPECT_EQ(d->ReadLine(), "returned unloaded=1 engines=1");
  // Only the editor's session is left: the routine released its database.
  auto sessions = admin::ListLocks(kLocalDb);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].who.pid, editor->Process().Pid());
  EXPECT_EQ(sessions[0].who.host, site().HostName(1));
  EXPECT_EQ(editor->Close(), 0);
}

TEST_P(OpenTableTest, FreeTableIsHeldOnlyForTheCall) {
  CreateLocalDb();
  auto d = Driver();
  for (int call = 0; call < 2; ++call) {
    d->WriteLine("opentable");
    EXPECT_EQ(d->ReadLine(), "returned unloaded=0 engines=1") << "no message, one engine";
    // Right after it returns another process can open the table.
    EXPECT_TRUE(admin::ListLocks(kLocalDb).empty());
    Lines editor_lines;
    auto editor = Editor(1, "E", &editor_lines);
    EXPECT_EQ(Only(editor_lines, "window ").size(), 1u) << ::testing::PrintToString(editor_lines);
    EXPECT_EQ(editor->Close(), 0);
  }
  d->WriteLine("quit");
  EXPECT_EQ(d->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, OpenTableTest, ::testing::ValuesIn(SiteNames(Sites::kFolders)),
                         SiteOnlyName);

}  // namespace
}  // namespace parvex1
