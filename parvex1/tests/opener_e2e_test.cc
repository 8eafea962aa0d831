// The table opener end to end: real parvex1 and parvex2 processes on one database file, driven
// through the terminal front end; OpenTable run in a real process from its own directory.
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
#include "testing/terminal_program.h"

namespace parvex1 {
namespace {

namespace admin = ::parvex::engine::admin;
namespace fs = std::filesystem;
using ::parvex::testing::ChildProcess;
using ::parvex::testing::Only;
using ::parvex::testing::Quoted;
using ::parvex::testing::TempDir;
using ::parvex::testing::TerminalProgram;
using Lines = std::vector<std::string>;

const std::string kOpenerWindow = "window title=\"\" Data1=\"Data1\"";

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The report both failure paths show: the message text for the error's number, a carriage
// return, "Exiting Program".
std::string ExitReport(const std::string& title, int32_t number) {
  return "message style=16 title=" + Quoted(title) +
         " text=" + Quoted(parvex::engine::MessageText(number) + "\rExiting Program");
}

class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() { fs::create_directories(DataDir()); }
  std::string DriveC() const { return dir_.Path() + "/C"; }
  std::string DataDir() const { return dir_.Path() + "/C/KESTRAM/SOURCE/DATA"; }
  std::string DbPath() const { return DataDir() + "/LINDMAR.MDB"; }
  void CreateDb() { admin::CreateDatabase(DbPath()); }

  std::unique_ptr<TerminalProgram> Opener() {
    return std::make_unique<TerminalProgram>(PARVEX1_EXE, DriveC());
  }
  // A record editor that got its window (or, with expect_window false, its start-up report).
  std::unique_ptr<TerminalProgram> Editor(const std::string& job, Lines* lines) {
    auto e = std::make_unique<TerminalProgram>(PARVEX2_EXE, DriveC());
    *lines = e->Start(std::optional<std::string>(job));
    return e;
  }

  TempDir dir_;
};

TEST_F(OpenerTest, MissingDatabaseIsReportedOnceThenTheProgramEnds) {
  auto opener = Opener();
  Lines lines = opener->Start(std::nullopt);
  EXPECT_EQ(lines, Lines{ExitReport("Data1_Error", parvex::engine::kErrFileNotFound)});
  EXPECT_EQ(opener->Process().Wait(), 0);
}

// Both spellings of the database's name in one folder: the opener (lower case) and the editor
// (upper case) would open two different files, so each is refused, naming both.
TEST_F(OpenerTest, BothSpellingsOfTheNameAreAmbiguousForBothPrograms) {
  CreateDb();
  fs::copy_file(DbPath(), DataDir() + "/lindmar.mdb");
  auto opener = Opener();
  EXPECT_EQ(opener->Start(std::nullopt),
            Lines{ExitReport("Data1_Error", parvex::engine::kErrPathAmbiguous)});
  EXPECT_EQ(opener->Process().Wait(), 0);

  Lines lines;
  auto editor = Editor("E", &lines);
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

TEST_F(OpenerTest, FreeTableShowsTheWindowAndHoldsTheTableUntilItEnds) {
  CreateDb();
  auto opener = Opener();
  EXPECT_EQ(opener->Start(std::nullopt), Lines{kOpenerWindow});

  // While it runs, a record editor is refused at start-up, naming the holder.
  Lines editor_lines;
  auto editor = Editor("E", &editor_lines);
  Lines boxes = Only(editor_lines, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(editor_lines);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"parvex2\" text=\"" +
                                      std::to_string(parvex::engine::kErrTableDenied) + ": "))
      << boxes[0];
  EXPECT_NE(boxes[0].find(std::to_string(opener->Process().Pid())), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("parvex1"), std::string::npos) << boxes[0];
  EXPECT_TRUE(Only(editor_lines, "window ").empty());
  EXPECT_NE(editor->Process().Wait(), 0);

  // A second opener gets its data control's error event and reports it.
  auto second = Opener();
  EXPECT_EQ(second->Start(std::nullopt),
            Lines{ExitReport("Data1_Error", parvex::engine::kErrTableDenied)});
  EXPECT_EQ(second->Process().Wait(), 0);

  // Once the opener ends, others open the table at once.
  EXPECT_EQ(opener->Close(), 0);
  auto after = Editor("F", &editor_lines);
  EXPECT_EQ(Only(editor_lines, "window ").size(), 1u) << ::testing::PrintToString(editor_lines);
  EXPECT_EQ(after->Close(), 0);
}

TEST_F(OpenerTest, TableHeldByARecordEditorIsReportedThenTheProgramEnds) {
  CreateDb();
  Lines editor_lines;
  auto editor = Editor("E", &editor_lines);
  ASSERT_EQ(Only(editor_lines, "window ").size(), 1u);
  auto opener = Opener();
  EXPECT_EQ(opener->Start(std::nullopt),
            Lines{ExitReport("Data1_Error", parvex::engine::kErrTableInUse)});
  EXPECT_EQ(opener->Process().Wait(), 0);
  EXPECT_EQ(editor->Close(), 0);
}

TEST_F(OpenerTest, NavigationChangesNothingInTheTable) {
  CreateDb();
  const std::string before = parvex::testing::ReadFileBytes(DbPath());
  auto opener = Opener();
  ASSERT_EQ(opener->Start(std::nullopt), Lines{kOpenerWindow});
  for (const char* move : {"first", "previous", "previous", "next", "next", "last", "next", "next",
                           "previous", "first"}) {
    EXPECT_EQ(opener->Do(std::string("data Data1 ") + move), Lines{}) << move;
  }
  EXPECT_EQ(opener->Close(), 0);
  EXPECT_EQ(parvex::testing::ReadFileBytes(DbPath()), before);
}

// OpenTable works on "lindmar.mdb" in the program's own directory: each test runs a copy of the
// driver from a directory of its own.
class OpenTableTest : public OpenerTest {
 protected:
  std::unique_ptr<ChildProcess> Driver() {
    const std::string exe = DataDir() + "/opentable_driver";
    fs::copy_file(OPENTABLE_DRIVER, exe, fs::copy_options::overwrite_existing);
    ChildProcess::Options o;
    o.argv = {exe};
    o.env = {{"PARVEX_UI", "terminal"}, {"PARVEX_DRIVE_C", DriveC()}};
    return std::make_unique<ChildProcess>(o);
  }
  void CreateLocalDb() { admin::CreateDatabase(DataDir() + "/lindmar.mdb"); }
};

TEST_F(OpenTableTest, MissingDatabaseIsReportedAndTheWindowUnloads) {
  auto d = Driver();
  d->WriteLine("opentable");
  EXPECT_EQ(d->ReadLine(), ExitReport("OpenTable", parvex::engine::kErrFileNotFound));
  d->WriteLine("");  // OK
  EXPECT_EQ(d->ReadLine(), "returned unloaded=1 engines=1");
}

TEST_F(OpenTableTest, TableInUseByAnotherProcessIsReportedAndTheDatabaseReleased) {
  CreateLocalDb();
  Lines editor_lines;
  auto editor = Editor("E", &editor_lines);
  ASSERT_EQ(Only(editor_lines, "window ").size(), 1u) << ::testing::PrintToString(editor_lines);
  auto d = Driver();
  d->WriteLine("opentable");
  EXPECT_EQ(d->ReadLine(), ExitReport("OpenTable", parvex::engine::kErrTableInUse));
  d->WriteLine("");
  EXPECT_EQ(d->ReadLine(), "returned unloaded=1 engines=1");
  // Only the editor's session is left: the routine released its database.
  auto sessions = admin::ListLocks(DataDir() + "/lindmar.mdb");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].who.pid, editor->Process().Pid());
  EXPECT_EQ(editor->Close(), 0);
}

TEST_F(OpenTableTest, FreeTableIsHeldOnlyForTheCall) {
  CreateLocalDb();
  auto d = Driver();
  for (int call = 0; call < 2; ++call) {
    d->WriteLine("opentable");
    EXPECT_EQ(d->ReadLine(), "returned unloaded=0 engines=1") << "no message, one engine";
    // Right after it returns another process can open the table.
    EXPECT_TRUE(admin::ListLocks(DataDir() + "/lindmar.mdb").empty());
    Lines editor_lines;
    auto editor = Editor("E", &editor_lines);
    EXPECT_EQ(Only(editor_lines, "window ").size(), 1u) << ::testing::PrintToString(editor_lines);
    EXPECT_EQ(editor->Close(), 0);
  }
  d->WriteLine("quit");
  EXPECT_EQ(d->Wait(), 0);
}

}  // namespace
}  // namespace parvex1
