// The README's walkthrough, typed as it stands: scripts/walkthrough.sh opens two real record
// editors side by side in tmux, inside a tmux session of the user's and in a plain terminal, and
// the lines the README marks for pane A and pane B go, in its order, to those copies (the view a
// person sees), on a fresh demo database. So the walkthrough cannot drift from what the programs
// do: every line it gives must be taken (nothing refused, no error), the outcome it describes
// must be what happens, and the user's own tmux is left as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
using ::parvex::testing::TmuxPane;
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
bool Idle(const TmuxPane& pane, int typed) {
  for (int i = 0; i < 1000; ++i) {
    const std::vector<std::string> screen = pane.Screen();
    int prompts = 0;
    for (const std::string& line : screen) prompts += IsPrompt(line) ? 1 : 0;
    if (prompts >= typed + 1 && !screen.empty() && screen.back().back() == '>') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Where the walkthrough is typed: in a tmux session of the user's own ($TMUX set), or in a
// plain terminal.
enum class Where { kInsideTmux, kPlainTerminal };

class Walkthrough : public ::testing::TestWithParam<Where> {};

// The README's commands, as a person types them at a terminal: scripts/walkthrough.sh opens the
// two copies (the README's step before, scripts/demo.sh --reset --no-run, made the database: here
// the test makes it), then each marked line goes to its copy. Inside tmux the lines are typed in
// the panes of the window the script opened; in a plain terminal they are typed at the terminal,
// into the tmux the script started, switching panes with Ctrl-B and an arrow key.
TEST_P(Walkthrough, TheReadmesLinesWorkTypedAsTheyStand) {
  const bool inside = GetParam() == Where::kInsideTmux;
  const std::vector<Typed> lines = WalkthroughLines(PARVEX_README);
  ASSERT_GE(lines.size(), 10u) << "no walkthrough found in " << PARVEX_README;
  {
    std::ifstream readme(PARVEX_README);
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find("    scripts/walkthrough.sh\n"), std::string::npos) << "the README opens the copies otherwise";
  }

  TempDir drive, home;
  const std::string folder = drive.Path() + "/KESTRAM/SOURCE/DATA";
  std::filesystem::create_directories(folder);
  admin::CreateDatabase(folder + "/LINDMAR.MDB");  // what scripts/demo.sh --reset makes
  // A home of its own: no tmux configuration of the user's; tmux's own sockets (-L) below it.
  const std::map<std::string, std::string> env = {{"PARVEX_DRIVE_C", drive.Path()},
                                                  {"LC_ALL", "C.UTF-8"},
                                                  {"HOME", home.Path()},
                                                  {"TMUX_TMPDIR", home.Path()}};
  const std::vector<std::string> unset = inside ? std::vector<std::string>{}
                                                : std::vector<std::string>{"TMUX", "TMUX_PANE"};
  TtySession terminal({PARVEX_WALKTHROUGH, PARVEX_BUILD_DIR}, env, 200, 60, unset);
  const std::string own_socket = home.Path() + "/tmux-" + std::to_string(getuid()) + "/parvex-walkthrough";
  ::parvex::testing::Cleanup inner;
  inner.Add({"tmux", "-S", own_socket, "kill-server"});

  // The two copies' panes: in a window of the user's session, or in the script's own server.
  std::map<char, TmuxPane> panes;
  if (inside) {
    ASSERT_EQ(terminal.WaitForExit(), 0) << Joined(terminal.Screen());
    panes.emplace('A', terminal.Pane("t:parvex.0"));
    panes.emplace('B', terminal.Pane("t:parvex.1"));
  } else {
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(own_socket); })) << Joined(terminal.Screen());
    panes.emplace('A', TmuxPane(own_socket, "parvex:parvex.0"));
    panes.emplace('B', TmuxPane(own_socket, "parvex:parvex.1"));
  }
  for (const char pane : {'A', 'B'}) {
    ASSERT_TRUE(WaitUntil([&] { return panes.at(pane).Format("#{pane_id}").has_value(); })) << pane;
    // From here on by its id: the indexes change when a pane closes.
    panes.at(pane) = TmuxPane(panes.at(pane).Socket(), *panes.at(pane).Format("#{pane_id}"));
    ASSERT_TRUE(Idle(panes.at(pane), 0)) << pane << "\n" << Joined(panes.at(pane).Screen());
  }
  // A, on the left, has the focus.
  EXPECT_EQ(panes.at('A').Format("#{pane_active} #{pane_at_left}"), "1 1");

  std::map<char, int> typed;
  char focus = 'A';
  std::map<char, bool> closed;
  std::map<char, std::vector<std::string>> last_screen;  // before it closed
  for (const Typed& line : lines) {
    SCOPED_TRACE(std::string(1, line.pane) + ": " + line.text);
    TmuxPane& pane = panes.at(line.pane);
    if (inside) {
      pane.TypeLine(line.text);
    } else {
      // Typed at the terminal: to the other pane first, with tmux's prefix and an arrow key.
      if (focus != line.pane && !closed[focus]) {
        terminal.Press("C-b");
        terminal.Press(line.pane == 'A' ? "Left" : "Right");
        ASSERT_TRUE(WaitUntil([&] { return pane.Format("#{pane_active}") == "1"; }));
      }
      focus = line.pane;
      terminal.TypeLine(line.text);
    }
    ++typed[line.pane];
    if (line.text == "close") {
      closed[line.pane] = true;
      if (inside) {
        // The test's session keeps a pane that ended (its remain-on-exit).
        EXPECT_TRUE(WaitUntil([&] { return pane.Format("#{pane_dead}") == "1"; }))
            << Joined(pane.Screen());
      } else {
        EXPECT_TRUE(WaitUntil([&] { return pane.Format("#{pane_id}") == std::nullopt; }))
            << Joined(terminal.Screen());
      }
    } else {
      ASSERT_TRUE(Idle(pane, typed[line.pane])) << Joined(pane.Screen());
    }
    if (!closed[line.pane]) last_screen[line.pane] = pane.Screen();
  }

  // Every line was taken as the walkthrough means it: nothing refused, no unknown command.
  const std::vector<std::string>& a = last_screen['A'];
  const std::vector<std::string>& b = last_screen['B'];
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

  if (inside) {
    // The user's own window is as it was (one pane: no split), and no other session was made.
    EXPECT_EQ(terminal.List({"list-panes", "-t", "t:0"}).size(), 1u);
    EXPECT_EQ(terminal.List({"list-sessions", "-F", "#{session_name}"}),
              std::vector<std::string>{"t"});
  } else {
    // The copies ended the script's tmux, and the terminal is the shell's again.
    EXPECT_EQ(terminal.WaitForExit(), 0) << Joined(terminal.Screen());
    EXPECT_TRUE(WaitUntil([&] { return !TmuxPane(own_socket, "parvex").Format("#{session_name}"); }))
        << "the walkthrough's tmux server is still there";
    EXPECT_EQ(Occurrences(terminal.Screen(), "nested"), 0) << Joined(terminal.Screen());
  }
  // Both copies closed the database as they ended; and in the table: both commits, nothing else.
  EXPECT_TRUE(WaitUntil([&] { return admin::ListLocks(folder + "/LINDMAR.MDB").empty(); }));
  const std::vector<admin::RecordInfo> records =
      admin::ListRecords(folder + "/LINDMAR.MDB", "MasterTable");
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].value, parvex::Value("XRecord 1"));
  EXPECT_EQ(records[1].value, parvex::Value("XRecord 2"));
  EXPECT_EQ(records[2].value, parvex::Value("Record 3"));
}

INSTANTIATE_TEST_SUITE_P(Terminals, Walkthrough,
                         ::testing::Values(Where::kInsideTmux, Where::kPlainTerminal),
                         [](const auto& info) {
                           return info.param == Where::kInsideTmux ? "InsideTmux" : "PlainTerminal";
                         });

}  // namespace
}  // namespace parvex2
