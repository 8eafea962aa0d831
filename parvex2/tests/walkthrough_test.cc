// The README's walkthrough, typed as it stands: the lines it marks for pane A and pane B go, in
// its order, to two real record editors in pseudo-terminals (the view a person sees), on a fresh
// demo database. So the walkthrough cannot drift from what the programs do: every line it gives
// must be taken (nothing refused, no error), and the outcome it describes must be what happens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "testing/child_process.h"
#include "testing/tty_session.h"

namespace parvex2 {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::Joined;
using ::parvex::testing::Occurrences;
using ::parvex::testing::TempDir;
using ::parvex::testing::TtySession;

struct Typed {
  char pane;
  std::string text;
};

// The lines marked "A: ..." or "B: ..." between the walkthrough's markers.
std::vector<Typed> WalkthroughLines(const std::string& readme) {
  std::ifstream in(readme);
  std::vector<Typed> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<!-- walkthrough", 0) == 0) inside = true;
    if (line.rfind("<!-- /walkthrough", 0) == 0) break;
    // An indented line "A: text" or "B: text" (the code lines of the steps).
    const std::size_t at = line.find_first_not_of(' ');
    if (!inside || at == 0 || at == std::string::npos || line.size() < at + 3) continue;
    const char pane = line[at];
    if ((pane == 'A' || pane == 'B') && line.compare(at + 1, 2, ": ") == 0) {
      lines.push_back({pane, line.substr(at + 3)});
    }
  }
  return lines;
}

// A line where the program asked for input: every line typed leaves one on the screen.
bool IsPrompt(const std::string& line) {
  if (line.empty() || line[0] == '|' || line[0] == '+' || line[0] == ' ') return false;
  return line.find("> ") != std::string::npos || line.back() == '>';
}

// Waits until the pane has taken `typed` lines and asks for the next one.
bool Idle(const TtySession& pane, int typed) {
  for (int i = 0; i < 1000; ++i) {
    const std::vector<std::string> screen = pane.Screen();
    int prompts = 0;
    for (const std::string& line : screen) prompts += IsPrompt(line) ? 1 : 0;
    if (prompts >= typed + 1 && !screen.empty() && screen.back().back() == '>') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}


TEST(Walkthrough, TheReadmesLinesWorkTypedAsTheyStand) {
  const std::vector<Typed> lines = WalkthroughLines(PARVEX_README);
  ASSERT_GE(lines.size(), 10u) << "no walkthrough found in " << PARVEX_README;

  TempDir drive;
  const std::string folder = drive.Path() + "/KESTRAM/SOURCE/DATA";
  std::filesystem::create_directories(folder);
  admin::CreateDatabase(folder + "/LINDMAR.MDB");  // what scripts/demo.sh --reset makes
  const std::map<std::string, std::string> env = {
      {"PARVEX_UI", "terminal"}, {"PARVEX_DRIVE_C", drive.Path()}, {"LC_ALL", "C.UTF-8"}};
  std::map<char, std::unique_ptr<TtySession>> panes;
  std::map<char, int> typed;
  for (const char pane : {'A', 'B'}) {
    panes[pane] = std::make_unique<TtySession>(std::vector<std::string>{PARVEX2_EXE}, env, 100, 60);
    ASSERT_TRUE(Idle(*panes[pane], 0)) << Joined(panes[pane]->Screen());
  }

  for (const Typed& line : lines) {
    SCOPED_TRACE(std::string(1, line.pane) + ": " + line.text);
    TtySession& pane = *panes.at(line.pane);
    pane.TypeLine(line.text);
    ++typed[line.pane];
    if (line.text == "close") {
      EXPECT_EQ(pane.WaitForExit(), 0) << Joined(pane.Screen());
    } else {
      ASSERT_TRUE(Idle(pane, typed[line.pane])) << Joined(pane.Screen());
    }
  }

  const std::vector<std::string> a = panes['A']->Screen(), b = panes['B']->Screen();
  // Every line was taken as the walkthrough means it: nothing refused, no unknown command.
  for (const auto* screen : {&a, &b}) {
    EXPECT_EQ(Occurrences(*screen, "The message is still open"), 0) << Joined(*screen);
    EXPECT_EQ(Occurrences(*screen, "error:"), 0) << Joined(*screen);
  }
  // What the steps say: A's edit; B's refusal (step 3) and refused commit (step 5), each one
  // box titled with the job name; B's optimistic edit; both end ready to edit again.
  EXPECT_EQ(Occurrences(a, "Modified field to: [XRecord 1]"), 1) << Joined(a);
  EXPECT_EQ(Occurrences(b, "(X) B[cmdEdit]"), 2) << Joined(b);
  EXPECT_EQ(Occurrences(b, "6009: The page is locked by another user"), 2) << Joined(b);
  EXPECT_EQ(Occurrences(b, "Modified field to: [XRecord 2]"), 1) << Joined(b);
  for (const auto* screen : {&a, &b}) {
    std::string last_button;
    for (const std::string& l : *screen) {
      if (l.find("| cmdEdit") == 0) last_button = l;
    }
    EXPECT_NE(last_button.find("[ Edit ]"), std::string::npos) << Joined(*screen);
  }
  // And in the table: both commits, nothing else.
  const std::vector<admin::RecordInfo> records =
      admin::ListRecords(folder + "/LINDMAR.MDB", "MasterTable");
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].value, parvex::Value("XRecord 1"));
  EXPECT_EQ(records[1].value, parvex::Value("XRecord 2"));
  EXPECT_EQ(records[2].value, parvex::Value("Record 3"));
}

}  // namespace
}  // namespace parvex2
