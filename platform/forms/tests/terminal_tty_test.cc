// The terminal front end as a person sees it: forms_demo in a real pseudo-terminal of a fixed
// size (testing/tty_session.h), typed at and read back from the screen.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/forms/terminal/human_view.h"
#include "platform/text/utf8.h"
#include "testing/tty_session.h"

namespace {

using parvex::testing::Joined;
using parvex::testing::Occurrences;
using parvex::testing::TtySession;


std::unique_ptr<TtySession> StartDemo() {
  return std::make_unique<TtySession>(std::vector<std::string>{FORMS_DEMO_PATH},
                                      std::map<std::string, std::string>{
                                          {"PARVEX_UI", "terminal"}, {"LC_ALL", "C.UTF-8"}},
                                      80, 60);
}

// Text that must be on the screen, and stays there once shown: each wait is for the count
// after the step.
#define EXPECT_SHOWN(session, text, count) \
  EXPECT_TRUE((session).WaitFor(text, count)) << (text) << "\n" << Joined((session).Screen())

TEST(TerminalTty, TheWindowShowsCaptionsTheSelectionAndAccessKeys) {
  auto demo = StartDemo();
  EXPECT_SHOWN(*demo, "+= Demo =", 1);
  const std::vector<std::string> screen = demo->Screen();
  for (const char* shown : {"| Frame1      Page Locking", "|   Option1     (*) Pessimistic  key P",
                            "|   Option2     ( ) Optimistic  key O", "[ Ask ]  key A",
                            "[ Salt & Vinegar ]  key V", "Demo>"}) {
    EXPECT_EQ(Occurrences(screen, shown), 1) << shown << "\n" << Joined(screen);
  }
  // The access-key sign is never shown as such; "&&" is one literal ampersand.
  EXPECT_EQ(Occurrences(screen, "&Ask"), 0);
  EXPECT_EQ(Occurrences(screen, "&&"), 0);
  demo->TypeLine("click Option2");
  EXPECT_SHOWN(*demo, "Option2_Click: Option1=off Option2=on", 1);
  EXPECT_SHOWN(*demo, "[ OK ]   Enter: OK", 1);
  demo->TypeLine("");
  EXPECT_SHOWN(*demo, "(*) Optimistic", 1);
  demo->TypeLine("close");
  EXPECT_EQ(demo->WaitForExit(), 0);
}

TEST(TerminalTty, DialogsAreBoxedWithLineBreaksAndNothingTypedAtAMessageIsLost) {
  auto demo = StartDemo();
  EXPECT_SHOWN(*demo, "Demo>", 1);
  demo->TypeLine("click cmdAsk");
  // The title heads the box; character 13 breaks the line; control characters are written out,
  // never sent to the terminal.
  EXPECT_SHOWN(*demo, "+- Ask \"me\" \\ now -", 1);
  EXPECT_SHOWN(*demo, "| Line1 ", 1);
  EXPECT_SHOWN(*demo, "| Line2 Tabbed \\u0001 \\u007F \xc3\xa9", 1);
  EXPECT_EQ(Occurrences(demo->Screen(), "\\r"), 0) << Joined(demo->Screen());
  demo->TypeLine("gr\xc3\xbc\xc3\x9f dich");
  EXPECT_SHOWN(*demo, "| You typed: [gr\xc3\xbc\xc3\x9f dich]", 1);
  // A command typed while the message waits is refused with a hint, and the box stays.
  demo->TypeLine("click cmdSalt");
  EXPECT_SHOWN(*demo, "The message is still open: press Enter for OK", 1);
  EXPECT_EQ(Occurrences(demo->Screen(), "cmdSalt_Click"), 0);
  demo->TypeLine("ok");
  EXPECT_SHOWN(*demo, "Demo>", 2);
  // The arrow key brings back the last command: the same box again; Ctrl-D cancels it.
  demo->Press("Up");
  demo->Press("Enter");
  EXPECT_SHOWN(*demo, "+- Ask \"me\" \\ now -", 2);
  demo->Press("C-d");
  EXPECT_SHOWN(*demo, "(cancelled)", 1);
  EXPECT_SHOWN(*demo, "| You typed: []", 1);
  demo->TypeLine("");
  // A critical box carries its icon word and its own title.
  demo->TypeLine("key v");
  EXPECT_SHOWN(*demo, "+- (X) Salt -", 1);
  demo->TypeLine("");
  // Ctrl-D at the window closes it.
  EXPECT_SHOWN(*demo, "Demo>", 4);
  demo->Press("C-d");
  EXPECT_EQ(demo->WaitForExit(), 0) << Joined(demo->Screen());
}

TEST(TerminalTty, AnUntrappedFailureIsShownThenTheProgramEndsWithStatusOne) {
  auto demo = StartDemo();
  EXPECT_SHOWN(*demo, "Demo>", 1);
  demo->TypeLine("click cmdFail");
  EXPECT_SHOWN(*demo, "| 1234: Deliberate \"failure\"", 1);
  demo->TypeLine("");
  EXPECT_EQ(demo->WaitForExit(), 1) << Joined(demo->Screen());
}

// A box is as wide as its text, and keeps inside the terminal's width by breaking long lines
// at blanks.
TEST(HumanView, LongTextsWrapInsideTheWidth) {
  const std::string text(30, 'a');
  const std::vector<std::string> box =
      parvex::forms::detail::MessageView(text + " " + text + "\r\nshort", 16, "Title", 40);
  const std::vector<std::string> expected = {
      "+- (X) Title --------------------+",
      "| aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa |",
      "| aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa |",
      "| short                          |",
      "+--------------------------------+",
      "  [ OK ]   Enter: OK",
  };
  EXPECT_EQ(box, expected);
}

// Wide characters take two columns and combining marks none: a box around them is square, and
// a line is cut between characters, never inside a wide one or before a mark.
TEST(HumanView, WideAndCombiningCharactersKeepTheBoxSquare) {
  using parvex::text::TextColumns;
  const std::string wide = "\xe4\xbd\x9c\xe6\xa5\xad\xe5\x90\x8d";  // three ideographs
  const std::string marked = "Jo\xcc\x88" "b";                          // o + U+0308
  for (const std::size_t width : {std::size_t{80}, std::size_t{30}, std::size_t{24}}) {
    const std::vector<std::string> box = parvex::forms::detail::MessageView(
        wide + wide + wide + " " + marked + " " + wide + wide + wide + wide + wide, 16,
        wide + " " + marked, width);
    ASSERT_GE(box.size(), 4u);
    for (std::size_t i = 0; i + 1 < box.size(); ++i) {  // the last line is the hint
      EXPECT_EQ(TextColumns(box[i]), TextColumns(box[0])) << width << ": " << box[i];
      EXPECT_LE(TextColumns(box[i]), width) << box[i];
    }
  }
}

// Lines outside the boxes are broken at blanks to the width, keeping their indent.
TEST(HumanView, HintsAndErrorsWrapWithTheirIndent) {
  const std::vector<std::string> lines = parvex::forms::detail::WrappedLine(
      "  error: unknown command \"frobnicate\" (commands: click NAME, key L, close)", 30);
  const std::vector<std::string> expected = {"  error: unknown command",
                                             "  \"frobnicate\" (commands:",
                                             "  click NAME, key L, close)"};
  EXPECT_EQ(lines, expected);
  const std::vector<std::string> input = parvex::forms::detail::InputView("Number?", "T", 40);
  for (const std::string& line : input) EXPECT_LE(line.size(), 40u) << line;
  EXPECT_EQ(input.back(), "  Enter: OK, Ctrl-D: Cancel");
}

}  // namespace