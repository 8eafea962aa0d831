// The current error, error traps, the message table, the default handling of an untrapped
// failure, and the parts of a window that need no front end of their own.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/forms/runtime/form_state.h"
#include "platform/forms/tests/recording_front_end.h"
#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms {
namespace {

// Checks how a failure travels: from a throwing step into the current error, on to an error block,
// a log line or a dialog, and finally to the window's exit status. Err() is state shared by the
// whole program, so tests set or clear it themselves before relying on it. Window tests install a
// recording front end first, then load the window and drive it through its form state, reading
// dialogs back from the recording.
class TrappedTest : public ::testing::Test {
 protected:
  // Leaves a stale error behind, so a test that finds Err() at 0 shows that Trapped cleared it and
  // not that it was never set.
  void SetUp() override { Err().Set(parvex::Error(77, "left over from before")); }
};

TEST_F(TrappedTest, SuccessClearsTheCurrentErrorAndSkipsTheErrorBlock) {
  bool error_block_ran = false;
  Trapped([] {}, [&] { error_block_ran = true; });
  EXPECT_FALSE(error_block_ran);
  EXPECT_EQ(Err().Number(), 0);
  EXPECT_EQ(Err().Description(), "");
}

TEST_F(TrappedTest, ErrorBlockSeesTheFailureWhichIsClearedAfterwards) {
  int32_t seen_number = 0;
  std::string seen_description;
  bool after_failure_ran = false;
  Trapped(
      [&] {
        // CInt yields a 16-bit integer with a maximum of 32767, so 40000 overflows and control
        // leaves the step here.
        CInt(Value("40000"));
        after_failure_ran = true;
      },
      [&] {
        // Copied inside the block, because the current error is cleared once the block has ended.
        seen_number = Err().Number();
        seen_description = Err().Description();
      });
  EXPECT_FALSE(after_failure_ran);  // never resumes the failed step
  EXPECT_EQ(seen_number, kErrOverflow);
  // The description names the offending value as well as the kind of failure.
  EXPECT_NE(seen_description.find("40000"), std::string::npos) << seen_description;
  EXPECT_EQ(Err().Number(), 0);
  EXPECT_EQ(Err().Description(), "");
}

TEST_F(TrappedTest, ForeignExceptionBecomesUnexpectedWithItsText) {
  int32_t seen_number = 0;
  std::string seen_description;
  // A standard exception has no error number, so it arrives under kErrUnexpected with its what()
  // text as the description.
  Trapped([] { throw std::runtime_error("disk on fire"); },
          [&] {
            seen_number = Err().Number();
            seen_description = Err().Description();
          });
  EXPECT_EQ(seen_number, kErrUnexpected);
  EXPECT_EQ(seen_description, "disk on fire");
}

TEST_F(TrappedTest, FailureInsideTheErrorBlockGoesOnAfterClearing) {
  try {
    // The second error leaves Trapped for the caller to catch, while the current error is already
    // back to 0 and keeps neither 1234 nor 5678.
    Trapped([] { throw parvex::Error(1234, "first"); },
            [] { throw parvex::Error(5678, "second"); });
    FAIL() << "the error block's failure was swallowed";
  } catch (const parvex::Error& e) {
    EXPECT_EQ(e.Number(), 5678);
    EXPECT_EQ(Err().Number(), 0);
  }
}

// LogError writes the whole current error as one line that a terminal or a journal shows as
// text: line breaks become blanks, other controls '?', bytes that are not UTF-8 U+FFFD.
TEST(LogErrorTest, OneLineOfTextWithTheWholeError) {
  struct Case {
    const char* name;
    std::string description;
    std::string logged;  // after "PROGRAM: Where: 6001: "
  };
  // Replacement goes character by character: a carriage return with a line feed gives two blanks,
  // the two bytes C2 9B are one control character and give one question mark, and FF FE give one
  // U+FFFD each. The literals are split after \x07 and \x9b because a hex escape would otherwise
  // swallow the hex digit that follows.
  const Case cases[] = {
      {"plain", "Database file not found: 'C:\\X' does not exist. Drive C: ...",
       "Database file not found: 'C:\\X' does not exist. Drive C: ..."},
      {"line breaks", "first\rsecond\nthird\r\nfourth", "first second third  fourth"},
      {"escape and C1", "a\x1b]0;title\x07" "b\xc2\x9b" "2Jc\x7f", "a?]0;title?b?2Jc?"},
      {"not UTF-8", "x\xff\xfey", "x\xef\xbf\xbd\xef\xbf\xbdy"},
      {"wide text kept", "\xe5\x90\x8d\xe5\x89\x8d", "\xe5\x90\x8d\xe5\x89\x8d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err().Set(parvex::Error(6001, c.description));
    ::testing::internal::CaptureStderr();
    LogError("Where");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, ProgramName() + ": Where: 6001: " + c.logged + "\n");
  }
  // The loop leaves its last error set, so it is cleared to test the call with no current error.
  Err().Clear();
  ::testing::internal::CaptureStderr();
  LogError("Where");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no current error, nothing said";
}

TEST(ErrorTextTest, OwnTableThenGenericText) {
  struct Row {
    int32_t number;
    std::string expected;
  };
  // Number 0 means no error and has an empty text, not the generic one.
  const Row rows[] = {
      {kErrTypeMismatch, "Type mismatch"},
      {kErrOverflow, "Overflow"},
      {kErrInvalidUseOfNull, "Invalid use of Null"},
      {0, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorText(row.number), row.expected) << row.number;
  // A number nobody lists still gets a text that names it.
  const std::string unknown = ErrorText(31999);
  EXPECT_NE(unknown.find("31999"), std::string::npos) << unknown;
}

TEST(ErrorTextTest, EveryRunTimeFailureOpensWithItsNumbersText) {
  // The description is the table's text for the number and then what failed, so a report can
  // never say one thing in its number and another in its words.
  auto recording = testing::InstallRecording();
  // Each row must throw parvex::Error. Text and number inputs to CInt are separate rows because
  // they are separate overloads, and 0xD800 is a surrogate code point, which is no character by
  // itself. The recording is installed beforehand because two rows call dialog functions.
  const struct {
    const char* name;
    std::function<void()> fail;
  } rows[] = {
      {"TypeMismatch", [] { CInt(Value("abc")); }},
      {"OverflowOfText", [] { CInt(Value("40000")); }},
      {"OverflowOfNumber", [] { CInt(int32_t{40000}); }},
      {"NullToNumber", [] { CInt(Null); }},
      {"NoCharacter", [] { Chr(0xD800); }},
      {"LeftCount", [] { Left(Value("a"), -1); }},
      {"MidStart", [] { Mid(Value("a"), 0); }},
      {"MidCount", [] { Mid(Value("a"), 1, -1); }},
      {"NullPrompt", [] { MsgBox(Null); }},
      {"NullInputPrompt", [] { InputBox(Null); }},
      {"NoSuchControl", [] { Form(WindowDescription{.name = "F"}).FrameNamed("Frame1"); }},
      {"TwoControlsOfOneName",
       [] {
         // The two controls share the name a, and the constructor itself has to refuse them.
         Form(WindowDescription{.name = "F",
                                .controls = {{.name = "a"}, {.name = "a"}}});
       }},
  };
  for (const auto& row : rows) {
    try {
      row.fail();
      ADD_FAILURE() << row.name << " did not fail";
    } catch (const parvex::Error& e) {
      // For an overflow the description has to begin with "Overflow: ".
      const std::string opening = ErrorText(e.Number()) + ": ";
      EXPECT_EQ(e.Description().substr(0, opening.size()), opening) << row.name;
      // Strictly longer than the opening, so the table's text alone does not pass.
      EXPECT_GT(e.Description().size(), opening.size()) << row.name << ": says nothing more";
    }
  }
}

TEST(ErrorTextTest, EngineNumbersGetTheEnginesText) {
  // Checked for being non-empty first, since two empty texts would also compare equal.
  const std::string own = engine::MessageText(6001);
  ASSERT_FALSE(own.empty()) << "the engine's table has a text for 6001";
  EXPECT_EQ(ErrorText(6001), own);
}

// A window of one frame, two groups of option buttons and buttons whose handlers fail.
class SmallWindow : public Form {
 public:
  SmallWindow() : Form(Layout()) {
    OnClick("cmdFail", [] { throw parvex::Error(1234, "Deliberate failure"); });
    OnClick("cmdStd", [] { throw std::logic_error("plain failure"); });
    // The sign records the button's value as the handler sees it, so A+ means the selection had
    // changed before the click was raised.
    OnClick("OptA", [this] { clicks += "A" + std::string(OptionButtonNamed("OptA").Value() ? "+" : "-"); });
    OnClick("OptB", [this] { clicks += "B" + std::string(OptionButtonNamed("OptB").Value() ? "+" : "-"); });
    OnClick("OptC", [this] { clicks += "C"; });
  }
  std::string clicks;

 private:
  static WindowDescription Layout() {
    using K = ControlKind;
    // OptA alone starts selected. OptC names no container, which puts it in a different group from
    // the two buttons in Frame1.
    return WindowDescription{
        .name = "Form1",
        .caption = "Small",
        .controls = {
            {.name = "Frame1", .kind = K::kFrame, .caption = "&Group"},
            {.name = "OptA", .kind = K::kOptionButton, .container = "Frame1", .caption = "&A",
             .value = true},
            {.name = "OptB", .kind = K::kOptionButton, .container = "Frame1", .caption = "&B"},
            // A group of its own: the client area.
            {.name = "OptC", .kind = K::kOptionButton, .caption = "&C"},
            {.name = "cmdFail", .kind = K::kCommandButton, .caption = "&Fail"},
            {.name = "cmdStd", .kind = K::kCommandButton, .caption = "&Std"},
        }};
  }
};

TEST(DefaultHandlingTest, UntrappedFailureIsReportedAndEndsTheWindowWithStatusOne) {
  struct Row {
    const char* button;
    std::string text;
  };
  // The expected prompt is the error number, a colon and the description; the standard exception
  // is shown under kErrUnexpected.
  const Row rows[] = {{"cmdFail", "1234: Deliberate failure"},
                      {"cmdStd", std::to_string(kErrUnexpected) + ": plain failure"}};
  // Each row needs a new window, because the failure unloads the one it happened in, and a new
  // recording, so that the dialog count starts at zero.
  for (const Row& row : rows) {
    auto recording = testing::InstallRecording();
    SmallWindow window;
    detail::FormState& state = detail::StateOf(window);
    ASSERT_TRUE(state.Load());
    state.Click(*state.Find(row.button));
    // Fatal on a wrong count, because the checks below index the first dialog.
    ASSERT_EQ(recording->dialogs.size(), 1u) << row.button;
    EXPECT_EQ(recording->dialogs[0].kind, "message");
    EXPECT_EQ(recording->dialogs[0].style, 16);
    EXPECT_EQ(recording->dialogs[0].title, "forms_test");
    EXPECT_EQ(recording->dialogs[0].prompt, row.text);
    EXPECT_TRUE(state.Failed());
    EXPECT_TRUE(state.IsUnloaded());
    EXPECT_EQ(state.ExitStatus(), 1);
    // Nothing reaches an unloaded window.
    state.Click(*state.Find(row.button));
    // Still one dialog: the handler would throw and report again if the second click had reached
    // it.
    EXPECT_EQ(recording->dialogs.size(), 1u);
  }
}

TEST(OptionGroupTest, ContainersFormGroupsAndClicksFollowTheChange) {
  auto recording = testing::InstallRecording();
  SmallWindow window;
  detail::FormState& state = detail::StateOf(window);
  ASSERT_TRUE(state.Load());
  EXPECT_EQ(window.clicks, "");  // the initial selection raises none
  // OptC sits on the client area, not in Frame1: it is selected alongside OptA.
  state.Click(*state.Find("OptC"));
  EXPECT_TRUE(window.OptionButtonNamed("OptA").Value());
  EXPECT_TRUE(window.OptionButtonNamed("OptC").Value());
  // The revision has to grow when a selection changes, so it is read just before the click on
  // OptB.
  const uint64_t before = state.Revision();
  state.Click(*state.Find("OptB"));
  EXPECT_GT(state.Revision(), before);
  // Selecting OptB turns OptA off without a click for OptA; otherwise A- would show up in the log.
  EXPECT_FALSE(window.OptionButtonNamed("OptA").Value());
  state.Click(*state.Find("OptB"));  // already selected: no click
  state.AccessKey(U'a');                     // access key, any case, selects
  // C comes from OptC, B+ from the first click on OptB, nothing from the second, and A+ from the
  // access key.
  EXPECT_EQ(window.clicks, "CB+A+");
}

TEST(CaptionTest, AccessKeyMarks) {
  struct Row {
    const char* caption;
    std::optional<char32_t> key;
    const char* shown;
  };
  // A doubled mark stands for one literal ampersand, so "Fish && &Chips" shows "Fish & Chips" with
  // C as its key. A mark at the very end stays as text. With two marks the first gives the key and
  // both disappear. The key is a whole code point, so the two-byte é counts as one letter.
  const Row rows[] = {
      {"&Edit", U'E', "Edit"},          {"Fish && &Chips", U'C', "Fish & Chips"},
      {"&&", std::nullopt, "&"},        {"Trailing&", std::nullopt, "Trailing&"},
      {"No key", std::nullopt, "No key"}, {"&é", U'é', "é"},
      {"&A&B", U'A', "AB"},
  };
  for (const Row& row : rows) {
    const detail::CaptionMarks marks = detail::ParseCaption(row.caption);
    EXPECT_EQ(marks.access_key, row.key) << row.caption;
    EXPECT_EQ(marks.shown, row.shown) << row.caption;
  }
}

TEST(WindowTest, LookupsOfTheWrongKindFail) {
  auto recording = testing::InstallRecording();
  SmallWindow window;
  try {
    // The control exists but is a frame, so the lookup has to check the kind as well as the name.
    window.CommandButtonNamed("Frame1");
    FAIL() << "a frame was taken for a command button";
  } catch (const parvex::Error& e) {
    EXPECT_EQ(e.Number(), kErrObjectNotSet);
    EXPECT_NE(e.Description().find("Frame1"), std::string::npos);
  }
}

TEST(DialogTest, OmittedTitleIsTheProgramName) {
  auto recording = testing::InstallRecording();
  // Queued before the call, because InputBox takes its answer from the recording.
  recording->replies.push_back("typed");
  EXPECT_EQ(InputBox("Enter Job Name:"), "typed");
  MsgBox("hello");
  MsgBox("titled", 16, std::string("Data1_Error"));
  ASSERT_EQ(recording->dialogs.size(), 3u);
  EXPECT_EQ(recording->dialogs[0].title, "forms_test");
  EXPECT_EQ(recording->dialogs[1].title, "forms_test");
  // Leaving out the style gives 0.
  EXPECT_EQ(recording->dialogs[1].style, 0);
  EXPECT_EQ(recording->dialogs[2].title, "Data1_Error");
}

}  // namespace
}  // namespace parvex::forms
