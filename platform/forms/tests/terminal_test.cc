// The terminal front end, driven through its line protocol in a real forms_demo process.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/terminal_program.h"

namespace {

using parvex::testing::ChildProcess;
using parvex::testing::FieldValue;

const std::string kWindow =
    R"(window title="Demo" Frame1="Page Locking" Option2=off Option1=on cmdAsk="&Ask" )"
    R"(cmdCaption="&Caption" cmdFail="&Fail" cmdStd="&Std" cmdQuit="&Quit" )"
    R"(cmdSalt="Salt && &Vinegar")";
const std::string kAsk =
    R"(input title="Ask \"me\" \\ now" prompt="Line1\rLine2\tTabbed \u0001 \u007F )"
    "\xc3\xa9\"";
// The demo window has no data control: the commands it names are its own.
const std::string kBogusError =
    R"~(error text="unknown command \"bogus\" (commands: click NAME, key L, close)")~";

std::unique_ptr<ChildProcess> StartDemo(bool fail_load = false) {
  ChildProcess::Options options;
  options.argv = {FORMS_DEMO_PATH};
  options.env = {{"PARVEX_UI", "terminal"}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "FORMS_DEMO_FAIL_LOAD"};
  if (fail_load) options.env["FORMS_DEMO_FAIL_LOAD"] = "1";
  return std::make_unique<ChildProcess>(options);
}

// Sends a command that prints a known error line, and expects it as the very next line: proves
// that the commands before it printed nothing.
void ExpectNothingPrinted(ChildProcess& demo) {
  demo.WriteLine("bogus");
  EXPECT_EQ(demo.ReadLine(), kBogusError);
}

// After the window has gone nothing more is printed and the process ends with status.
void ExpectEnd(ChildProcess& demo, int status) {
  EXPECT_EQ(demo.ReadLine(), std::nullopt);
  EXPECT_EQ(demo.Wait(), status) << demo.Stderr();
}

TEST(TerminalFrontEnd, CloseEndsTheProgramWithStatusZero) {
  auto demo = StartDemo();
  EXPECT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("close");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, EndOfInputIsClose) {
  auto demo = StartDemo();
  EXPECT_EQ(demo->ReadLine(), kWindow);
  demo->CloseInput();
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, HandlerThatUnloadsEndsWithStatusZero) {
  auto demo = StartDemo();
  EXPECT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("click cmdQuit");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, DialogTextsAndRepliesAreEscaped) {
  struct Row {
    const char* name;
    std::string reply;     // as typed, without the line end
    std::string shown;     // the message text line that echoes it
    std::string received;  // the text the handler got, as a reader of the line reads it back
  };
  const Row rows[] = {
      {"QuoteAndBackslash", R"(x"y\z)", R"(You typed: [x\"y\\z])", R"(x"y\z)"},
      {"CrlfLineEnd", "abc\r", "You typed: [abc]", "abc"},
      {"EscapeIsCancel", "\x1b", "You typed: []", ""},
      {"EscapeInsideIsText", "a\x1b", R"(You typed: [a\u001B])", "a\x1b"},
      {"InvalidUtf8", "bad \xff byte", "You typed: [bad \xef\xbf\xbd byte]",
       "bad \xef\xbf\xbd byte"},
      {"TabAndBlanks", "  tab\there ", R"(You typed: [  tab\there ])", "  tab\there "},
  };
  auto demo = StartDemo();
  ASSERT_EQ(demo->ReadLine(), kWindow);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    demo->WriteLine("click cmdAsk");
    EXPECT_EQ(demo->ReadLine(), kAsk);
    demo->WriteLine(row.reply);
    const std::optional<std::string> message = demo->ReadLine();
    EXPECT_EQ(message, R"(message style=0 title="forms_demo" text=")" + row.shown + "\"");
    EXPECT_EQ(FieldValue(message.value_or(""), "text"), "You typed: [" + row.received + "]");
    demo->WriteLine("");
    ExpectNothingPrinted(*demo);  // nothing visible changed: no window line
  }
  demo->WriteLine("close");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, EndOfInputCancelsAnInputBoxAndThenCloses) {
  auto demo = StartDemo();
  ASSERT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("click cmdAsk");
  EXPECT_EQ(demo->ReadLine(), kAsk);
  demo->CloseInput();
  EXPECT_EQ(demo->ReadLine(), R"(message style=0 title="forms_demo" text="You typed: []")");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, BadCommandsPrintAnErrorAndChangeNothing) {
  struct Row {
    const char* command;
    std::string error;
  };
  const Row rows[] = {
      {"bogus", kBogusError},
      {"click", R"~(error text="unknown command \"click\" (commands: click NAME, key L, close)")~"},
      {"click Nope", R"(error text="no control named \"Nope\"")"},
      {"click cmdask", R"(error text="no control named \"cmdask\"")"},
      {"click Frame1", R"(error text="\"Frame1\" is not a command or option button")"},
      {"data cmdAsk first", R"(error text="\"cmdAsk\" is not a data control")"},
      {"key &", R"(error text="no control has the access key \"&\"")"},
      {"key Z", R"(error text="no control has the access key \"Z\"")"},
      {"key ab", R"(error text="key needs one character, not \"ab\"")"},
  };
  auto demo = StartDemo();
  ASSERT_EQ(demo->ReadLine(), kWindow);
  for (const Row& row : rows) {
    demo->WriteLine(row.command);
    EXPECT_EQ(demo->ReadLine(), row.error) << row.command;
  }
  demo->WriteLine("");
  demo->WriteLine("   ");
  ExpectNothingPrinted(*demo);  // blank lines are ignored
  demo->WriteLine("close");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, OptionGroupClicksFollowTheSelection) {
  const std::string kOption2On =
      R"(window title="Demo" Frame1="Page Locking" Option2=on Option1=off cmdAsk="&Ask" )"
      R"(cmdCaption="&Caption" cmdFail="&Fail" cmdStd="&Std" cmdQuit="&Quit" )"
      R"(cmdSalt="Salt && &Vinegar")";
  auto demo = StartDemo();
  // The initial selection raised no click: the window is the first line.
  ASSERT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("click Option2");
  // The click arrives after the change: its handler already sees Option2 selected.
  EXPECT_EQ(demo->ReadLine(),
            R"(message style=0 title="forms_demo" text="Option2_Click: Option1=off Option2=on")");
  demo->WriteLine("");
  EXPECT_EQ(demo->ReadLine(), kOption2On);
  demo->WriteLine("click Option2");  // already selected: no click, no change
  ExpectNothingPrinted(*demo);
  demo->WriteLine("key p");  // access key of Option1, in either case
  EXPECT_EQ(demo->ReadLine(),
            R"(message style=0 title="forms_demo" text="Option1_Click: Option1=on Option2=off")");
  demo->WriteLine("");
  EXPECT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("close");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, AccessKeysClickAndCaptionChangesReprintTheWindow) {
  auto demo = StartDemo();
  ASSERT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("key v");  // "Salt && &Vinegar": the key is V, not the literal ampersand
  EXPECT_EQ(demo->ReadLine(), R"(message style=16 title="Salt" text="cmdSalt_Click")");
  demo->WriteLine("ok");
  ExpectNothingPrinted(*demo);
  demo->WriteLine("key C");
  EXPECT_EQ(demo->ReadLine(),
            R"(window title="Title with \"quotes\"" Frame1="Page Locking" Option2=off )"
            R"(Option1=on cmdAsk="&Ask" cmdCaption="&Captioned" cmdFail="&Fail" cmdStd="&Std" )"
            R"(cmdQuit="&Quit" cmdSalt="Salt && &Vinegar")");
  demo->WriteLine("click cmdCaption");  // sets what is already shown: nothing to print
  ExpectNothingPrinted(*demo);
  demo->WriteLine("close");
  ExpectEnd(*demo, 0);
}

// A window command sent while a message box waits was meant for the window: it is not taken as
// the OK (nor carried out), an error line says so, and the box waits on. Any other line is the
// OK, as scripts send it.
TEST(TerminalFrontEnd, AWindowCommandAtAMessageBoxIsRefusedAndTheBoxStays) {
  const std::string kRefused =
      R"(error text="a message box is open: \"click Option2\" was not carried out; )"
      R"(send any other line (an empty one) for its OK")";
  auto demo = StartDemo();
  ASSERT_EQ(demo->ReadLine(), kWindow);
  demo->WriteLine("key v");
  EXPECT_EQ(demo->ReadLine(), R"(message style=16 title="Salt" text="cmdSalt_Click")");
  for (const char* command : {"click Option2", "  key p", "data Data1 next", "close"}) {
    demo->WriteLine(command);
    const std::optional<std::string> line = demo->ReadLine();
    ASSERT_TRUE(line.has_value()) << command;
    EXPECT_EQ(line->rfind(R"(error text="a message box is open: \")", 0), 0u) << *line;
  }
  demo->WriteLine("click Option2");
  EXPECT_EQ(demo->ReadLine(), kRefused);
  demo->WriteLine("ping");  // the OK
  ExpectNothingPrinted(*demo);  // and none of the refused commands ran meanwhile
  demo->WriteLine("close");
  ExpectEnd(*demo, 0);
}

TEST(TerminalFrontEnd, UntrappedFailureIsReportedThenExitsWithStatusOne) {
  struct Row {
    const char* button;
    std::string report;
  };
  const Row rows[] = {
      {"cmdFail", R"(message style=16 title="forms_demo" text="1234: Deliberate \"failure\"")"},
      {"cmdStd", R"(message style=16 title="forms_demo" text="1199: plain failure")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    auto demo = StartDemo();
    ASSERT_EQ(demo->ReadLine(), kWindow);
    demo->WriteLine(std::string("click ") + row.button);
    EXPECT_EQ(demo->ReadLine(), row.report);
    demo->WriteLine("");
    ExpectEnd(*demo, 1);
  }
}

TEST(TerminalFrontEnd, FailureInLoadNeverShowsTheWindow) {
  auto demo = StartDemo(/*fail_load=*/true);
  EXPECT_EQ(demo->ReadLine(), R"(message style=16 title="forms_demo" )"
                              R"(text="1101: Type mismatch: \"abc\" is not a number")");
  demo->WriteLine("");
  ExpectEnd(*demo, 1);
}

}  // namespace
