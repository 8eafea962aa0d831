// The record editor as a person sees it at a terminal: the real parvex2 in a pseudo-terminal
// (testing/tty_session.h). No line is ever broken: boxes stay square with a job name in wide
// characters or with combining marks, every line fits a narrow terminal, Ctrl-D ends the line it
// is pressed on, and `help` names only the editor's own commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/text/utf8.h"
#include "testing/child_process.h"
#include "testing/tty_session.h"

namespace parvex2 {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::Joined;
using ::parvex::testing::Occurrences;
using ::parvex::testing::TempDir;
using ::parvex::testing::TtySession;
using ::parvex::text::TextColumns;

class EditorTty : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = drive_.Path() + "/KESTRAM/SOURCE/DATA";
    std::filesystem::create_directories(folder);
    admin::CreateDatabase(folder + "/LINDMAR.MDB");
  }
  std::unique_ptr<TtySession> Start(int columns) {
    return std::make_unique<TtySession>(
        std::vector<std::string>{PARVEX2_EXE},
        std::map<std::string, std::string>{{"PARVEX_UI", "terminal"},
                                           {"PARVEX_DRIVE_C", drive_.Path()},
                                           {"LC_ALL", "C.UTF-8"}},
        columns, 200);
  }
  TempDir drive_;
};

// The boxes on a screen: each run of lines from a '+' border to the next.
std::vector<std::vector<std::string>> Boxes(const std::vector<std::string>& screen) {
  std::vector<std::vector<std::string>> boxes;
  bool inside = false;
  for (const std::string& line : screen) {
    const bool border = line.starts_with('+');
    if (border && !inside) boxes.emplace_back();
    if (border || inside) boxes.back().push_back(line);
    if (border) inside = !inside;
  }
  return boxes;
}

// Every line of every box is as wide as its borders, as the terminal counts columns.
void ExpectSquareBoxes(const std::vector<std::string>& screen, std::size_t at_least) {
  const auto boxes = Boxes(screen);
  EXPECT_GE(boxes.size(), at_least) << Joined(screen);
  for (const auto& box : boxes) {
    for (const std::string& line : box) {
      EXPECT_EQ(TextColumns(line), TextColumns(box.front())) << line << "\n" << Joined(screen);
    }
  }
}

// A job name in wide characters with a combining mark: the window, the record-number box titled
// with it and the error report titled with it are all square. Ctrl-D at each kind of prompt
// ends that line: the next box, the "(cancelled)" note and the shell after the program each
// begin a line of their own.
TEST_F(EditorTty, WideJobNameKeepsBoxesSquareAndCtrlDEndsTheLine) {
  const std::string job = "\xe4\xbd\x9c\xe6\xa5\xad\xe5\x90\x8d Jo\xcc\x88" "b";  // 作業名 Jöb
  auto editor = Start(80);
  ASSERT_TRUE(editor->WaitFor("Enter Job Name:")) << Joined(editor->Screen());
  editor->TypeLine(job);
  ASSERT_TRUE(editor->WaitFor(job + ">")) << Joined(editor->Screen());
  editor->TypeLine("click cmdEdit");
  ASSERT_TRUE(editor->WaitFor("Ctrl-D: Cancel")) << Joined(editor->Screen());
  // Ctrl-D cancels the record-number box: the empty answer is no number, which is reported.
  editor->Press("C-d");
  ASSERT_TRUE(editor->WaitFor(job + "[cmdEdit]")) << Joined(editor->Screen());
  ASSERT_TRUE(editor->WaitFor("OK>")) << Joined(editor->Screen());
  editor->Press("C-d");  // the box's OK
  ASSERT_TRUE(editor->WaitFor(job + ">", 2)) << Joined(editor->Screen());
  editor->Press("C-d");  // closes the window
  EXPECT_EQ(editor->WaitForExit(), 0) << Joined(editor->Screen());

  const std::vector<std::string> screen = editor->Screen();
  ExpectSquareBoxes(screen, 3);
  for (const std::string& line : screen) {
    // Nothing ever follows a prompt on its line but what was typed there.
    for (const char* after : {"> +", "> |", "> [exited", ">  (cancelled)", "> (cancelled)"}) {
      EXPECT_EQ(line.find(after), std::string::npos) << line << "\n" << Joined(screen);
    }
  }
  EXPECT_EQ(Occurrences(screen, "  (cancelled)"), 1) << Joined(screen);
  EXPECT_EQ(Occurrences(screen, "[exited with status 0]"), 1) << Joined(screen);
}

// At 40 columns every line fits, the hints, errors and the command list after the boxes too (the
// screen is read back with the terminal's own wrapped lines joined, so a line the terminal had
// to wrap shows as one wider than 40).
TEST_F(EditorTty, AtFortyColumnsEveryLineFits) {
  auto editor = Start(40);
  ASSERT_TRUE(editor->WaitFor("Enter Job Name:")) << Joined(editor->Screen());
  editor->TypeLine("A");
  ASSERT_TRUE(editor->WaitFor("A>")) << Joined(editor->Screen());
  editor->TypeLine("frobnicate");
  ASSERT_TRUE(editor->WaitFor("error:")) << Joined(editor->Screen());
  editor->TypeLine("help");
  ASSERT_TRUE(editor->WaitFor("A>", 3)) << Joined(editor->Screen());
  editor->TypeLine("click cmdEdit");
  ASSERT_TRUE(editor->WaitFor("Cancel")) << Joined(editor->Screen());
  editor->TypeLine("abc");  // no number: a report
  ASSERT_TRUE(editor->WaitFor("OK>")) << Joined(editor->Screen());
  editor->TypeLine("again");  // refused at the box, with a hint
  ASSERT_TRUE(editor->WaitFor("still open")) << Joined(editor->Screen());
  editor->TypeLine("");
  ASSERT_TRUE(editor->WaitFor("A>", 4)) << Joined(editor->Screen());
  editor->TypeLine("close");
  EXPECT_EQ(editor->WaitForExit(), 0) << Joined(editor->Screen());

  const std::vector<std::string> screen = editor->Screen();
  for (const std::string& line : screen) {
    EXPECT_LE(TextColumns(line), 40u) << line << "\n" << Joined(screen);
  }
  ExpectSquareBoxes(screen, 3);
  // What the wrapped lines say is all there.
  for (const char* shown : {"error: unknown command", "commands: click NAME, key L,",
                            "type the answer,", "Ctrl-D: Cancel", "still open: press Enter"}) {
    EXPECT_GE(Occurrences(screen, shown), 1) << shown << "\n" << Joined(screen);
  }
}

// `help` lists the editor's commands: it has no data control, so no "data" command.
TEST_F(EditorTty, HelpNamesOnlyTheEditorsOwnCommands) {
  auto editor = Start(100);
  ASSERT_TRUE(editor->WaitFor("Enter Job Name:")) << Joined(editor->Screen());
  editor->TypeLine("A");
  ASSERT_TRUE(editor->WaitFor("A>")) << Joined(editor->Screen());
  editor->TypeLine("help");
  ASSERT_TRUE(editor->WaitFor("A>", 2)) << Joined(editor->Screen());
  editor->TypeLine("close");
  EXPECT_EQ(editor->WaitForExit(), 0) << Joined(editor->Screen());
  const std::vector<std::string> screen = editor->Screen();
  EXPECT_EQ(Occurrences(screen, "  commands: click NAME, key L, close"), 2) << Joined(screen);
  EXPECT_EQ(Occurrences(screen, "data NAME"), 0) << Joined(screen);
  EXPECT_EQ(Occurrences(screen, "error:"), 0) << Joined(screen);
}

}  // namespace
}  // namespace parvex2
