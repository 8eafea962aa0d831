// The record editor end to end: real parvex2 processes on one database file, driven through the
// terminal front end.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine_errors.h"
#include "shared/forms/forms_errors.h"
#include "testing/child_process.h"
#include "testing/terminal_program.h"

namespace parvex2::testing {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::Only;
using ::parvex::testing::Quoted;
using ::parvex::testing::TempDir;
using ::parvex::testing::TerminalProgram;
using Lines = std::vector<std::string>;

// The window line the terminal front end prints for the record editor.
std::string WindowLine(const std::string& title, bool pessimistic, const std::string& button) {
  return "window title=" + Quoted(title) + " Frame1=\"Page Locking\" Option2=" +
         (pessimistic ? "off" : "on") + " Option1=" + (pessimistic ? "on" : "off") +
         " cmdEdit=" + Quoted(button);
}

// A record editor copy: the job-name box first, then the edit cycle on cmdEdit.
class Editor : public TerminalProgram {
 public:
  explicit Editor(const std::string& drive_c) : TerminalProgram(PARVEX2_EXE, drive_c) {}
  Lines Start(const std::optional<std::string>& job_name) {
    return TerminalProgram::Start(std::optional<std::optional<std::string>>(job_name));
  }
  Lines EditRecord(const std::string& reply) { return Do("click cmdEdit", reply); }
  Lines Commit() { return Do("click cmdEdit"); }
};

// A drive root holding the database at the editor's built-in path, spelled in another case on
// disk, as a shared folder often is.
class EditorTest : public ::testing::Test {
 protected:
  void CreateDb(admin::CreateOptions opts = {}) {
    std::filesystem::create_directories(dir_.Path() + "/C/KESTRAM/source/DATA");
    admin::CreateDatabase(DbPath(), opts);
  }
  std::string DriveC() const { return dir_.Path() + "/C"; }
  std::string DbPath() const { return dir_.Path() + "/C/KESTRAM/source/DATA/lindmar.mdb"; }
  parvex::Value ValueAt(int32_t position) {
    return admin::ListRecords(DbPath(), "MasterTable").at(position - 1).value;
  }
  int64_t PageOf(int32_t position) {
    return admin::ListRecords(DbPath(), "MasterTable").at(position - 1).page;
  }
  // The first record after `position` that lies on another page.
  int32_t OnAnotherPage(int32_t position) {
    auto records = admin::ListRecords(DbPath(), "MasterTable");
    for (const auto& r : records)
      if (r.page != records.at(position - 1).page) return r.position;
    return 0;
  }
  // Starts a copy and answers the job-name box.
  std::unique_ptr<Editor> Open(const std::string& job) {
    auto e = std::make_unique<Editor>(DriveC());
    Lines lines = e->Start(job);
    EXPECT_EQ(Only(lines, "window ").size(), 1u) << ::testing::PrintToString(lines);
    return e;
  }

  TempDir dir_;
};

std::string Message(int style, const std::string& title, const std::string& text) {
  return "message style=" + std::to_string(style) + " title=" + Quoted(title) +
         " text=" + Quoted(text);
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// One error report: a critical box titled job + "[cmdEdit]" whose text starts "number: ".
void ExpectOneReport(const Lines& lines, const std::string& job, int32_t number,
                     const std::string& also_contains = "") {
  Lines boxes = Only(lines, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=" + Quoted(job + "[cmdEdit]") +
                                      " text=\"" + std::to_string(number) + ": "))
      << boxes[0];
  if (!also_contains.empty()) {
    EXPECT_NE(boxes[0].find(also_contains), std::string::npos) << boxes[0];
  }
}

TEST_F(EditorTest, PessimisticCopiesMeetAtThePageLock) {
  CreateDb();
  const int32_t neighbour = 2, other = OnAnotherPage(1);
  ASSERT_EQ(PageOf(1), PageOf(neighbour));
  ASSERT_GT(other, 0);

  auto a = Open("A");
  auto b = Open("B");

  Lines edit = a->EditRecord("1");
  EXPECT_EQ(edit, (Lines{"input title=\"A\" prompt=\"Enter Record # to Edit [1 - 100]:\"",
                         Message(0, "parvex2", "Modified field to: [XRecord 1]"),
                         WindowLine("A [Rec: 1]", true, "&Update")}));

  // The same record and its page neighbour are refused, naming the holder's process.
  const std::string holder = std::to_string(a->Process().Pid());
  for (int32_t n : {1, neighbour}) {
    SCOPED_TRACE(n);
    Lines refused = b->EditRecord(std::to_string(n));
    ExpectOneReport(refused, "B", parvex::engine::kErrPageLocked, holder);
    EXPECT_TRUE(Only(refused, "window ").empty()) << "B must stay ready";
  }

  // A record on another page is free.
  Lines free = b->EditRecord(std::to_string(other));
  EXPECT_EQ(Only(free, "window ").back(),
            WindowLine("B [Rec: " + std::to_string(other) + "]", true, "&Update"));
  EXPECT_EQ(Only(b->Commit(), "window ").back(), WindowLine("B", true, "&Edit"));

  EXPECT_EQ(a->Commit(), Lines{WindowLine("A", true, "&Edit")});
  Lines after = b->EditRecord("1");
  EXPECT_EQ(Only(after, "message ")[0], Message(0, "parvex2", "Modified field to: [Record 1]"));
  b->Commit();

  EXPECT_EQ(ValueAt(1), parvex::Value("Record 1"));
  EXPECT_EQ(ValueAt(other), parvex::Value("XRecord " + std::to_string(other)));
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
  EXPECT_TRUE(admin::ListLocks(DbPath()).empty());
}

TEST_F(EditorTest, OptimisticCommitAfterAnotherIsRefusedThenKnowinglyRepeated) {
  CreateDb();
  auto a = Open("A");
  auto b = Open("B");
  EXPECT_EQ(a->Do("click Option2"), Lines{WindowLine("A", false, "&Edit")});
  EXPECT_EQ(b->Do("click Option2"), Lines{WindowLine("B", false, "&Edit")});

  a->EditRecord("5");
  b->EditRecord("5");
  EXPECT_EQ(a->Commit(), Lines{WindowLine("A", false, "&Edit")});

  Lines refused = b->Commit();
  ExpectOneReport(refused, "B", parvex::engine::kErrChangedByOther);
  EXPECT_TRUE(Only(refused, "window ").empty()) << "B stays in the editing state";

  // A third copy started meanwhile begins pessimistic: its edit locks the page at once.
  auto c = Open("C");
  c->EditRecord("6");
  a->EditRecord("7");
  ExpectOneReport(a->Commit(), "A", parvex::engine::kErrPageLocked);
  EXPECT_EQ(c->Close(), 0);  // closing while editing commits nothing and frees the page
  EXPECT_EQ(ValueAt(6), parvex::Value("Record 6"));
  EXPECT_EQ(a->Commit(), Lines{WindowLine("A", false, "&Edit")});

  // B's second commit overwrites A's knowingly.
  EXPECT_EQ(b->Commit(), Lines{WindowLine("B", false, "&Edit")});
  auto r5 = admin::ListRecords(DbPath(), "MasterTable").at(4);
  EXPECT_EQ(r5.value, parvex::Value("XRecord 5"));
  EXPECT_EQ(ValueAt(7), parvex::Value("XRecord 7"));
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
}

struct JobCase {
  const char* name;
  std::optional<std::string> typed;  // nullopt: Cancel
  std::string title;
  friend void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }
};

class JobNameTest : public EditorTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(JobNameTest, TitleIsTheJobNameAsTyped) {
  CreateDb();
  Editor e(DriveC());
  Lines lines = e.Start(GetParam().typed);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "input title=\"parvex2\" prompt=\"Enter Job Name:\"");
  EXPECT_EQ(lines[1], WindowLine(GetParam().title, true, "&Edit"));
  // The job name also titles the record-number box and the error report.
  Lines edit = e.EditRecord("abc");
  EXPECT_EQ(edit.at(0), "input title=" + Quoted(GetParam().title) +
                            " prompt=\"Enter Record # to Edit [1 - 100]:\"");
  ExpectOneReport(edit, GetParam().title, parvex::forms::kErrTypeMismatch);
  EXPECT_EQ(e.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobNameTest,
    ::testing::Values(JobCase{"Cancel", std::nullopt, ""}, JobCase{"Empty", "", ""},
                      JobCase{"BlanksKept", "  Line 4 ", "  Line 4 "},
                      JobCase{"Quotes", "a \"b\" \\c", "a \"b\" \\c"},
                      JobCase{"NonAscii", "Küche 北", "Küche 北"}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies to the record-number box, on a table of 100 records.
struct ReplyCase {
  const char* name;
  std::string reply;
  int32_t error;          // 0: no error report
  int32_t record;         // edited record (0: none)
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyTest : public EditorTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ReplySelectsTheRecordOrReportsOnce) {
  CreateDb();
  auto e = Open("J");
  const ReplyCase& c = GetParam();
  Lines lines = e->EditRecord(c.reply);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(HasPrefix(lines[0], "input title=\"J\""));
  if (c.error != 0) {
    ExpectOneReport(lines, "J", c.error);
    EXPECT_TRUE(Only(lines, "window ").empty());
  } else if (c.record == 0) {
    EXPECT_EQ(lines.size(), 1u) << "nothing happens: " << ::testing::PrintToString(lines);
  } else {
    EXPECT_EQ(Only(lines, "message ").at(0),
              Message(0, "parvex2", "Modified field to: [XRecord " + std::to_string(c.record) + "]"));
    EXPECT_EQ(Only(lines, "window ").at(0),
              WindowLine("J [Rec: " + std::to_string(c.record) + "]", true, "&Update"));
    EXPECT_EQ(e->Commit(), Lines{WindowLine("J", true, "&Edit")});
    EXPECT_EQ(ValueAt(c.record), parvex::Value("XRecord " + std::to_string(c.record)));
  }
  EXPECT_EQ(e->Close(), 0);
  // Nothing else changed and no lock stays behind.
  for (const auto& r : admin::ListRecords(DbPath(), "MasterTable")) {
    if (r.position != c.record) {
      EXPECT_EQ(r.value, parvex::Value("Record " + std::to_string(r.position)));
    }
  }
  EXPECT_TRUE(admin::ListLocks(DbPath()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    ::testing::Values(
        ReplyCase{"Zero", "0", 0, 0}, ReplyCase{"Negative", "-3", 0, 0},
        ReplyCase{"Empty", "", parvex::forms::kErrTypeMismatch, 0},
        ReplyCase{"Cancel", "\x1b", parvex::forms::kErrTypeMismatch, 0},
        ReplyCase{"Text", "abc", parvex::forms::kErrTypeMismatch, 0},
        ReplyCase{"TooLarge", "40000", parvex::forms::kErrOverflow, 0},
        ReplyCase{"First", "1", 0, 1}, ReplyCase{"Last", "100", 0, 100},
        ReplyCase{"OnePastEnd", "101", parvex::engine::kErrNoCurrentRecord, 0},
        ReplyCase{"TwoPastEnd", "102", parvex::engine::kErrNoCurrentRecord, 0},
        ReplyCase{"LeadingZeros", "007", 0, 7}, ReplyCase{"HalfToEvenDown", "2.5", 0, 2},
        ReplyCase{"HalfToEvenUp", "3.5", 0, 4}, ReplyCase{"Blanks", "  9 ", 0, 9}),
    [](const auto& info) { return std::string(info.param.name); });

// The marker rule on the first field of record 1.
struct MarkerCase {
  const char* name;
  parvex::Value before;
  parvex::Value after;  // committed value; nullopt with error != 0: nothing committed
  int32_t error;
  int32_t field_size = 255;
  friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
};

class MarkerTest : public EditorTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, EditTogglesTheLeadingX) {
  const MarkerCase& c = GetParam();
  admin::CreateOptions opts;
  opts.records = 3;
  opts.field_size = c.field_size;
  opts.sample = [&c](int32_t pos) { return pos == 1 ? c.before : parvex::Value("other"); };
  CreateDb(opts);
  auto e = Open("M");
  Lines lines = e->EditRecord("1");
  if (c.error != 0) {
    ExpectOneReport(lines, "M", c.error);
    EXPECT_TRUE(Only(lines, "window ").empty()) << "the button still reads &Edit";
    // The failed step left no edit pending: another copy can lock the page at once.
    ASSERT_EQ(PageOf(1), PageOf(2));
    auto other = Open("O");
    Lines ok = other->EditRecord("2");
    EXPECT_EQ(Only(ok, "window ").size(), 1u) << ::testing::PrintToString(ok);
    EXPECT_EQ(other->Close(), 0);
    EXPECT_EQ(ValueAt(1), c.before);
  } else {
    std::string shown = c.after.value_or("");
    EXPECT_EQ(Only(lines, "message ").at(0),
              Message(0, "parvex2", "Modified field to: [" + shown + "]"));
    EXPECT_EQ(e->Commit(), Lines{WindowLine("M", true, "&Edit")});
    EXPECT_EQ(ValueAt(1), c.after);
  }
  EXPECT_EQ(e->Close(), 0);
}

const std::string k300 = "X" + std::string(299, 'a');
const std::string k255 = std::string(255, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerTest,
    ::testing::Values(
        MarkerCase{"MarkedLosesX", "Xabc", "abc", 0}, MarkerCase{"UnmarkedGetsX", "abc", "Xabc", 0},
        MarkerCase{"LowerXIsNoMarker", "xabc", "Xxabc", 0},
        MarkerCase{"OnlyOneXRemoved", "XXabc", "Xabc", 0}, MarkerCase{"EmptyGetsX", "", "X", 0},
        MarkerCase{"LoneXBecomesEmpty", "X", "", 0},
        MarkerCase{"NullReportsInvalidUse", std::nullopt, std::nullopt,
                   parvex::forms::kErrInvalidUseOfNull},
        MarkerCase{"Marked300KeepsChars2To256", k300, std::string(255, 'a'), 0, 300},
        MarkerCase{"Unmarked255TooLongForField", k255, std::nullopt,
                   parvex::engine::kErrValueTooLong},
        MarkerCase{"NonAsciiCountsCharacters", "Xé" + std::string(253, 'e'),
                   "é" + std::string(253, 'e'), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Start-up failures end the program before the window is shown.
struct StartCase {
  const char* name;
  int32_t records;  // -1: no database file
  int32_t error;    // 0: starts
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class StartTest : public EditorTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, StartUpOpensTheTableAndCounts) {
  const StartCase& c = GetParam();
  if (c.records >= 0) {
    admin::CreateOptions opts;
    opts.records = c.records;
    CreateDb(opts);
  }
  Editor e(DriveC());
  Lines lines = e.Start("S");
  if (c.error == 0) {
    ASSERT_EQ(Only(lines, "window ").size(), 1u);
    Lines edit = e.EditRecord("0");
    EXPECT_EQ(edit.at(0), "input title=\"S\" prompt=\"Enter Record # to Edit [1 - " +
                              std::to_string(c.records) + "]:\"");
    EXPECT_EQ(e.Close(), 0);
  } else {
    EXPECT_TRUE(Only(lines, "window ").empty()) << ::testing::PrintToString(lines);
    Lines boxes = Only(lines, "message ");
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"parvex2\" text=\"" +
                                        std::to_string(c.error) + ": "))
        << boxes[0];
    auto status = e.Process().Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTest,
    ::testing::Values(StartCase{"MissingFile", -1, parvex::engine::kErrFileNotFound},
                      StartCase{"EmptyTable", 0, parvex::engine::kErrNoCurrentRecord},
                      StartCase{"MaxCount", 32767, 0},
                      StartCase{"CountOverflows", 32768, parvex::forms::kErrOverflow}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, ClosingWhileEditingCommitsNothing) {
  CreateDb();
  auto before = parvex::testing::ReadFileBytes(DbPath());
  auto e = Open("Q");
  e->EditRecord("3");
  EXPECT_EQ(e->Close(), 0);
  EXPECT_EQ(ValueAt(3), parvex::Value("Record 3"));
  EXPECT_EQ(parvex::testing::ReadFileBytes(DbPath()), before);
  EXPECT_TRUE(admin::ListLocks(DbPath()).empty());
}

}  // namespace
}  // namespace parvex2::testing
