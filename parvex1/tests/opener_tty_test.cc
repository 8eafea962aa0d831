// The table opener as a person sees it at a terminal: the real parvex1 in a pseudo-terminal of a
// fixed size (testing/tty_session.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "testing/child_process.h"
#include "testing/tty_session.h"

namespace parvex1 {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::Joined;
using ::parvex::testing::Occurrences;
using ::parvex::testing::TempDir;
using ::parvex::testing::TtySession;


class OpenerTty : public ::testing::Test {
 protected:
  std::unique_ptr<TtySession> Start() {
    return std::make_unique<TtySession>(
        std::vector<std::string>{PARVEX1_EXE},
        std::map<std::string, std::string>{{"PARVEX_UI", "terminal"},
                                           {"PARVEX_DRIVE_C", drive_.Path()},
                                           {"LC_ALL", "C.UTF-8"}},
        80, 60);
  }
  void CreateDb(int32_t records) {
    const std::string folder = drive_.Path() + "/KESTRAM/SOURCE/DATA";
    std::filesystem::create_directories(folder);
    admin::CreateOptions options;
    options.records = records;
    admin::CreateDatabase(folder + "/LINDMAR.MDB", options);
  }
  TempDir drive_;
};

// Every move shows where the control now stands; a move past either end stays there.
TEST_F(OpenerTty, EachMoveShowsTheDataControlsPosition) {
  CreateDb(5);
  auto opener = Start();
  ASSERT_TRUE(opener->WaitFor("+= (no title) =")) << Joined(opener->Screen());
  EXPECT_EQ(Occurrences(opener->Screen(), "| Data1  [|<] [<]  Data1  [>] [>|]  record 1"), 1)
      << Joined(opener->Screen());
  struct Row {
    const char* move;
    const char* shown;
  };
  const Row rows[] = {{"next", "Data1: record 2"},      {"last", "Data1: record 5 of 5"},
                      {"next", "Data1: record 5 of 5"}, {"previous", "Data1: record 4 of 5"},
                      {"first", "Data1: record 1 of 5"}, {"previous", "Data1: record 1 of 5"}};
  std::map<std::string, int> seen;
  for (const Row& row : rows) {
    opener->TypeLine(std::string("data Data1 ") + row.move);
    EXPECT_TRUE(opener->WaitFor(std::string("  ") + row.shown, ++seen[row.shown]))
        << row.move << "\n" << Joined(opener->Screen());
  }
  // help names the opener's commands, its data control's moves among them.
  opener->TypeLine("help");
  EXPECT_TRUE(opener->WaitFor("  commands: click NAME, key L, data NAME first|previous|next|last, close", 2))
      << Joined(opener->Screen());
  opener->TypeLine("close");
  EXPECT_EQ(opener->WaitForExit(), 0);
}

// The report's line break is a line break on the screen, in a box titled with the handler.
TEST_F(OpenerTty, AMissingDatabaseIsReportedOnTwoLinesThenTheProgramEnds) {
  auto opener = Start();
  ASSERT_TRUE(opener->WaitFor("+- (X) Data1_Error -")) << Joined(opener->Screen());
  EXPECT_TRUE(opener->WaitFor("| Exiting Program")) << Joined(opener->Screen());
  EXPECT_EQ(Occurrences(opener->Screen(), "\\r"), 0) << Joined(opener->Screen());
  opener->TypeLine("");
  EXPECT_EQ(opener->WaitForExit(), 0) << Joined(opener->Screen());
}

}  // namespace
}  // namespace parvex1
