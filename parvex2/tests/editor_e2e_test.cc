// The record editor end to end: real parvex2 processes on one database, driven through the
// terminal front end. Every table runs on each site (testing/site.h): on this host, and with the
// database on the lab's shared folder and the copies on separate workstations, where a holder is
// named by its own workstation. A workstation that dies, or is cut off from the file server, is
// tried on the lab only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "shared/forms/forms_errors.h"
#include "testing/child_process.h"
#include "testing/site_cases.h"
#include "testing/terminal_program.h"

namespace parvex2::testing {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::CaseOnSiteName;
using ::parvex::testing::CasesOnSites;
using ::parvex::testing::First;
using ::parvex::testing::Lab;
using ::parvex::testing::Last;
using ::parvex::testing::Only;
using ::parvex::testing::Quoted;
using ::parvex::testing::Share;
using ::parvex::testing::Site;
using ::parvex::testing::SiteCaseTest;
using ::parvex::testing::SiteNames;
using ::parvex::testing::SiteOnlyName;
using ::parvex::testing::Sites;
using ::parvex::testing::SiteTest;
using ::parvex::testing::TerminalProgram;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The database at the editor's built-in path, spelled in another case on disk, as a shared
// folder often is; the test reaches it by the same drive path (the site maps the drive).
constexpr char kFolder[] = "KESTRAM/source/DATA";
constexpr char kDb[] = "C:\\KESTRAM\\source\\DATA\\lindmar.mdb";

// The window line the terminal front end prints for the record editor.
std::string WindowLine(const std::string& title, bool pessimistic, const std::string& button) {
  return "window title=" + Quoted(title) + " Frame1=\"Page Locking\" Option2=" +
         (pessimistic ? "off" : "on") + " Option1=" + (pessimistic ? "on" : "off") +
         " cmdEdit=" + Quoted(button);
}

// A record editor copy on one of the site's workstations: the job-name box first, then the edit
// cycle on cmdEdit.
class Editor : public TerminalProgram {
 public:
  Editor(const Site& site, int workstation)
      : TerminalProgram(PARVEX2_EXE, site.DriveC(workstation), "", site.Launcher(workstation)) {}
  Lines Start(const std::optional<std::string>& job_name) {
    return TerminalProgram::Start(std::optional<std::optional<std::string>>(job_name));
  }
  Lines EditRecord(const std::string& reply) { return Do("click cmdEdit", reply); }
  Lines Commit() { return Do("click cmdEdit"); }
};

void CreateDb(const Site& site, admin::CreateOptions opts = {}) {
  site.MakeFolders(kFolder);
  admin::CreateDatabase(kDb, opts);
}
parvex::Value ValueAt(int32_t position) {
  return admin::ListRecords(kDb, "MasterTable").at(position - 1).value;
}
int64_t PageOf(int32_t position) { return admin::ListRecords(kDb, "MasterTable").at(position - 1).page; }
// The first record that lies on another page than `position`.
int32_t OnAnotherPage(int32_t position) {
  auto records = admin::ListRecords(kDb, "MasterTable");
  for (const auto& r : records)
    if (r.page != records.at(position - 1).page) return r.position;
  return 0;
}
// Starts a copy on a workstation and answers the job-name box.
std::unique_ptr<Editor> Open(const Site& site, int workstation, const std::string& job) {
  auto e = std::make_unique<Editor>(site, workstation);
  Lines lines = e->Start(job);
  EXPECT_EQ(Only(lines, "window ").size(), 1u) << ::testing::PrintToString(lines);
  return e;
}

std::string Message(int style, const std::string& title, const std::string& text) {
  return "message style=" + std::to_string(style) + " title=" + Quoted(title) +
         " text=" + Quoted(text);
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// How a holder or writer on workstation k is named: user, host and program (then its pid).
std::string Named(const Site& site, int workstation) {
  return "on host " + site.HostName(workstation) + ", program parvex2";
}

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

// Edits the record again and again until the edit begins (the page is free) or the deadline
// passes; true when it began.
bool EditOnceFree(Editor& e, const std::string& record, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  const std::string editing = "[Rec: " + record + "]";
  for (;;) {
    Lines lines = e.EditRecord(record);
    if (Last(lines, "window ").find(editing) != std::string::npos) {
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class EditorTest : public SiteTest {};

TEST_P(EditorTest, PessimisticCopiesMeetAtThePageLock) {
  CreateDb(site());
  const int32_t neighbour = 2, other = OnAnotherPage(1);
  ASSERT_EQ(PageOf(1), PageOf(neighbour));
  ASSERT_GT(other, 0);

  auto a = Open(site(), 1, "A");
  auto b = Open(site(), 2, "B");

  Lines edit = a->EditRecord("1");
  EXPECT_EQ(edit, (Lines{"input title=\"A\" prompt=\"Enter Record # to Edit [1 - 100]:\"",
                         Message(0, "parvex2", "Modified field to: [XRecord 1]"),
                         WindowLine("A [Rec: 1]", true, "&Update")}));

  // The same record and its page neighbour are refused, naming the holder's workstation and
  // process.
  const std::string holder = Named(site(), 1) + ", pid " + std::to_string(a->Process().Pid());
  for (int32_t n : {1, neighbour}) {
    SCOPED_TRACE(n);
    Lines refused = b->EditRecord(std::to_string(n));
    ExpectOneReport(refused, "B", parvex::engine::kErrPageLocked, holder);
    EXPECT_TRUE(Only(refused, "window ").empty()) << "B must stay ready";
  }

  // A record on another page is free.
  Lines free = b->EditRecord(std::to_string(other));
  EXPECT_EQ(Last(free, "window "),
            WindowLine("B [Rec: " + std::to_string(other) + "]", true, "&Update"));
  EXPECT_EQ(Last(b->Commit(), "window "), WindowLine("B", true, "&Edit"));

  EXPECT_EQ(a->Commit(), Lines{WindowLine("A", true, "&Edit")});
  Lines after = b->EditRecord("1");
  EXPECT_EQ(First(after, "message "), Message(0, "parvex2", "Modified field to: [Record 1]"));
  b->Commit();

  EXPECT_EQ(ValueAt(1), parvex::Value("Record 1"));
  EXPECT_EQ(ValueAt(other), parvex::Value("XRecord " + std::to_string(other)));
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
  EXPECT_TRUE(admin::ListLocks(kDb).empty());
}

TEST_P(EditorTest, OptimisticCommitAfterAnotherIsRefusedThenKnowinglyRepeated) {
  CreateDb(site());
  auto a = Open(site(), 1, "A");
  auto b = Open(site(), 2, "B");
  EXPECT_EQ(a->Do("click Option2"), Lines{WindowLine("A", false, "&Edit")});
  EXPECT_EQ(b->Do("click Option2"), Lines{WindowLine("B", false, "&Edit")});

  a->EditRecord("5");
  b->EditRecord("5");
  EXPECT_EQ(a->Commit(), Lines{WindowLine("A", false, "&Edit")});

  // The refusal names who committed meanwhile, by workstation.
  Lines refused = b->Commit();
  ExpectOneReport(refused, "B", parvex::engine::kErrChangedByOther, Named(site(), 1));
  EXPECT_TRUE(Only(refused, "window ").empty()) << "B stays in the editing state";

  // A third copy started meanwhile begins pessimistic: its edit locks the page at once.
  auto c = Open(site(), 2, "C");
  c->EditRecord("6");
  a->EditRecord("7");
  ExpectOneReport(a->Commit(), "A", parvex::engine::kErrPageLocked,
                  Named(site(), 2) + ", pid " + std::to_string(c->Process().Pid()));
  EXPECT_EQ(c->Close(), 0);  // closing while editing commits nothing and frees the page
  EXPECT_EQ(ValueAt(6), parvex::Value("Record 6"));
  EXPECT_EQ(a->Commit(), Lines{WindowLine("A", false, "&Edit")});

  // B's second commit overwrites A's knowingly.
  EXPECT_EQ(b->Commit(), Lines{WindowLine("B", false, "&Edit")});
  auto r5 = admin::ListRecords(kDb, "MasterTable").at(4);
  EXPECT_EQ(r5.value, parvex::Value("XRecord 5"));
  EXPECT_EQ(ValueAt(7), parvex::Value("XRecord 7"));
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
}

// A copy killed while it holds a page leaves no lock: another workstation edits the page at once.
TEST_P(EditorTest, KilledCopyFreesItsPage) {
  CreateDb(site());
  auto a = Open(site(), 1, "A");
  auto b = Open(site(), 2, "B");
  a->EditRecord("1");
  ExpectOneReport(b->EditRecord("2"), "B", parvex::engine::kErrPageLocked, Named(site(), 1));
  a->Process().Kill(SIGKILL);
  a->Process().Wait();
  EXPECT_TRUE(EditOnceFree(*b, "2", std::chrono::seconds(10)));
  EXPECT_EQ(Last(b->Commit(), "window "), WindowLine("B", true, "&Edit"));
  EXPECT_EQ(ValueAt(1), parvex::Value("Record 1")) << "the killed copy committed nothing";
  EXPECT_EQ(ValueAt(2), parvex::Value("XRecord 2"));
  EXPECT_EQ(b->Close(), 0);
  EXPECT_TRUE(admin::ListLocks(kDb).empty());
}

INSTANTIATE_TEST_SUITE_P(Sites, EditorTest, ::testing::ValuesIn(SiteNames()), SiteOnlyName);

// Where the database is a file: the file itself is left as it was.
class EditorFileTest : public SiteTest {};

TEST_P(EditorFileTest, ClosingWhileEditingCommitsNothing) {
  CreateDb(site());
  auto before = parvex::testing::ReadFileBytes(site().AdminPath(std::string(kFolder) + "/lindmar.mdb"));
  auto e = Open(site(), 1, "Q");
  e->EditRecord("3");
  EXPECT_EQ(e->Close(), 0);
  EXPECT_EQ(ValueAt(3), parvex::Value("Record 3"));
  EXPECT_EQ(parvex::testing::ReadFileBytes(site().AdminPath(std::string(kFolder) + "/lindmar.mdb")), before);
  EXPECT_TRUE(admin::ListLocks(kDb).empty());
}

INSTANTIATE_TEST_SUITE_P(Sites, EditorFileTest, ::testing::ValuesIn(SiteNames(Sites::kFolders)),
                         SiteOnlyName);

struct JobCase {
  const char* name;
  std::optional<std::string> typed;  // nullopt: Cancel
  std::string title;
  friend void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }
};

class JobNameTest : public SiteCaseTest<JobCase> {};

TEST_P(JobNameTest, TitleIsTheJobNameAsTyped) {
  const JobCase& c = GetCase();
  CreateDb(site());
  Editor e(site(), 1);
  Lines lines = e.Start(c.typed);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "input title=\"parvex2\" prompt=\"Enter Job Name:\"");
  EXPECT_EQ(lines[1], WindowLine(c.title, true, "&Edit"));
  // The job name also titles the record-number box and the error report.
  Lines edit = e.EditRecord("abc");
  EXPECT_EQ(edit.at(0), "input title=" + Quoted(c.title) +
                            " prompt=\"Enter Record # to Edit [1 - 100]:\"");
  ExpectOneReport(edit, c.title, parvex::forms::kErrTypeMismatch);
  EXPECT_EQ(e.Close(), 0);
}

const JobCase kJobCases[] = {JobCase{"Cancel", std::nullopt, ""}, JobCase{"Empty", "", ""},
                             JobCase{"BlanksKept", "  Line 4 ", "  Line 4 "},
                             JobCase{"Quotes", "a \"b\" \\c", "a \"b\" \\c"},
                             JobCase{"NonAscii", "Küche 北", "Küche 北"}};
// The job name only titles the program's own dialogs: no site changes that.
INSTANTIATE_TEST_SUITE_P(Cases, JobNameTest, CasesOnSites(SiteNames(Sites::kHere), kJobCases),
                         CaseOnSiteName<JobCase>);

// Replies to the record-number box, on a table of 100 records.
struct ReplyCase {
  const char* name;
  std::string reply;
  int32_t error;          // 0: no error report
  int32_t record;         // edited record (0: none)
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyTest : public SiteCaseTest<ReplyCase> {};

TEST_P(ReplyTest, ReplySelectsTheRecordOrReportsOnce) {
  CreateDb(site());
  auto e = Open(site(), 1, "J");
  const ReplyCase& c = GetCase();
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
  for (const auto& r : admin::ListRecords(kDb, "MasterTable")) {
    if (r.position != c.record) {
      EXPECT_EQ(r.value, parvex::Value("Record " + std::to_string(r.position)));
    }
  }
  EXPECT_TRUE(admin::ListLocks(kDb).empty());
}

const ReplyCase kReplyCases[] = {
    ReplyCase{"Zero", "0", 0, 0}, ReplyCase{"Negative", "-3", 0, 0},
    ReplyCase{"Empty", "", parvex::forms::kErrTypeMismatch, 0},
    ReplyCase{"Cancel", "\x1b", parvex::forms::kErrTypeMismatch, 0},
    ReplyCase{"Text", "abc", parvex::forms::kErrTypeMismatch, 0},
    ReplyCase{"TooLarge", "40000", parvex::forms::kErrOverflow, 0},
    ReplyCase{"First", "1", 0, 1}, ReplyCase{"Last", "100", 0, 100},
    ReplyCase{"OnePastEnd", "101", parvex::engine::kErrNoCurrentRecord, 0},
    ReplyCase{"TwoPastEnd", "102", parvex::engine::kErrNoCurrentRecord, 0},
    ReplyCase{"LeadingZeros", "007", 0, 7}, ReplyCase{"HalfToEvenDown", "2.5", 0, 2},
    ReplyCase{"HalfToEvenUp", "3.5", 0, 4}, ReplyCase{"Blanks", "  9 ", 0, 9}};
INSTANTIATE_TEST_SUITE_P(Cases, ReplyTest, CasesOnSites(SiteNames(), kReplyCases),
                         CaseOnSiteName<ReplyCase>);

// The marker rule on the first field of record 1.
struct MarkerCase {
  const char* name;
  parvex::Value before;
  parvex::Value after;  // committed value; nullopt with error != 0: nothing committed
  int32_t error;
  int32_t field_size = 255;
  friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
};

class MarkerTest : public SiteCaseTest<MarkerCase> {};

TEST_P(MarkerTest, EditTogglesTheLeadingX) {
  const MarkerCase& c = GetCase();
  admin::CreateOptions opts;
  opts.records = 3;
  opts.field_size = c.field_size;
  opts.sample = [&c](int32_t pos) { return pos == 1 ? c.before : parvex::Value("other"); };
  CreateDb(site(), opts);
  auto e = Open(site(), 1, "M");
  Lines lines = e->EditRecord("1");
  if (c.error != 0) {
    ExpectOneReport(lines, "M", c.error);
    EXPECT_TRUE(Only(lines, "window ").empty()) << "the button still reads &Edit";
    // The failed step left no edit pending: a copy on another workstation can lock the page.
    ASSERT_EQ(PageOf(1), PageOf(2));
    auto other = Open(site(), 2, "O");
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

const MarkerCase kMarkerCases[] = {
    MarkerCase{"MarkedLosesX", "Xabc", "abc", 0}, MarkerCase{"UnmarkedGetsX", "abc", "Xabc", 0},
    MarkerCase{"LowerXIsNoMarker", "xabc", "Xxabc", 0},
    MarkerCase{"OnlyOneXRemoved", "XXabc", "Xabc", 0}, MarkerCase{"EmptyGetsX", "", "X", 0},
    MarkerCase{"LoneXBecomesEmpty", "X", "", 0},
    MarkerCase{"NullReportsInvalidUse", std::nullopt, std::nullopt,
               parvex::forms::kErrInvalidUseOfNull},
    MarkerCase{"Marked300KeepsChars2To256", k300, std::string(255, 'a'), 0, 300},
    MarkerCase{"Unmarked255TooLongForField", k255, std::nullopt, parvex::engine::kErrValueTooLong},
    MarkerCase{"NonAsciiCountsCharacters", "Xé" + std::string(253, 'e'),
               "é" + std::string(253, 'e'), 0}};
INSTANTIATE_TEST_SUITE_P(Cases, MarkerTest, CasesOnSites(SiteNames(), kMarkerCases),
                         CaseOnSiteName<MarkerCase>);

// Start-up failures end the program before the window is shown.
struct StartCase {
  const char* name;
  int32_t records;  // -1: no database file
  int32_t error;    // 0: starts
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class StartTest : public SiteCaseTest<StartCase> {};

TEST_P(StartTest, StartUpOpensTheTableAndCounts) {
  const StartCase& c = GetCase();
  site().MakeFolders(kFolder);
  if (c.records >= 0) {
    admin::CreateOptions opts;
    opts.records = c.records;
    CreateDb(site(), opts);
  }
  Editor e(site(), 1);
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

const StartCase kStartCases[] = {StartCase{"MissingFile", -1, parvex::engine::kErrFileNotFound},
                                 StartCase{"EmptyTable", 0, parvex::engine::kErrNoCurrentRecord},
                                 StartCase{"MaxCount", 32767, 0},
                                 StartCase{"CountOverflows", 32768, parvex::forms::kErrOverflow}};
INSTANTIATE_TEST_SUITE_P(Cases, StartTest, CasesOnSites(SiteNames(), kStartCases),
                         CaseOnSiteName<StartCase>);

// --- Workstations that die or are cut off (sites whose workstations are lab hosts) ----------

class LostWorkstationTest : public SiteTest {};

// A workstation that crashes (its share client dies with it) frees its page at the file server.
TEST_P(LostWorkstationTest, CrashedWorkstationFreesItsPage) {
  if (!site().LabShare()) GTEST_SKIP() << "the database is on no share of the lab";
  Lab& lab = *site().GetLab();
  CreateDb(site());
  auto a = Open(site(), 1, "A");
  auto b = Open(site(), 2, "B");
  a->EditRecord("1");
  ExpectOneReport(b->EditRecord("2"), "B", parvex::engine::kErrPageLocked, Named(site(), 1));
  struct Remount {
    Lab& lab;
    std::string ws;
    Share share;
    ~Remount() { lab.Remount(ws, share); }
  } remount{lab, site().LabHost(1), *site().LabShare()};
  lab.KillShareClient(site().LabHost(1), *site().LabShare());
  EXPECT_TRUE(EditOnceFree(*b, "2", std::chrono::seconds(10)));
  EXPECT_EQ(Last(b->Commit(), "window "), WindowLine("B", true, "&Edit"));
  // The crashed workstation's copy cannot commit, and says so once.
  Lines dead = a->Commit();
  EXPECT_EQ(Only(dead, "message ").size(), 1u) << ::testing::PrintToString(dead);
  EXPECT_EQ(ValueAt(1), parvex::Value("Record 1"));
  EXPECT_EQ(ValueAt(2), parvex::Value("XRecord 2"));
  EXPECT_EQ(b->Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, LostWorkstationTest, ::testing::ValuesIn(SiteNames(Sites::kOnLab)),
                         SiteOnlyName);

// The holder loses its lock while it edits: its workstation is cut off from the file server
// (which drops its locks after the lost-client time), or the file server restarts (and forgets
// every lock). The other workstation then gets the page; the holder's commit must fail, saying
// that its lock went with the share, and overwrite nothing.
struct PartitionCase {
  const char* name;
  bool server_restarts;      // false: the holder's workstation is cut off, then comes back
  bool other_commits_first;  // false: the other workstation still holds the page at the commit
  int32_t error;             // the returning copy's refusal
  const char* says;          // part of its text
  friend void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }
};

class PartitionTest : public SiteCaseTest<PartitionCase> {};

TEST_P(PartitionTest, ReturningHolderCommitsNothing) {
  const PartitionCase& c = GetCase();
  Lab& lab = *site().GetLab();
  CreateDb(site());
  auto a = Open(site(), 1, "A");
  auto b = Open(site(), 2, "B");
  a->EditRecord("1");
  if (c.server_restarts) {
    lab.RestartFileServer(*site().LabShare());
    ASSERT_TRUE(EditOnceFree(*b, "1", std::chrono::seconds(30)))
        << "the page stayed locked after the file server restarted";
    if (c.other_commits_first) {
      EXPECT_EQ(Only(b->Commit(), "window ").back(), WindowLine("B", true, "&Edit"));
    }
  } else {
    struct Heal {
      Lab& lab;
      std::string ws;
      bool healed = false;
      ~Heal() {
        if (!healed) lab.Heal(ws);
      }
    } cut{lab, site().LabHost(1)};
    lab.Partition(cut.ws);
    const auto since = Clock::now();
    ASSERT_TRUE(EditOnceFree(*b, "1", lab.Options().lost_client_timeout + std::chrono::seconds(30)))
        << "the page of the cut-off workstation never came free";
    std::cout << "page free for the other workstation " << std::chrono::duration<double>(Clock::now() - since).count()
              << " s after the cut" << std::endl;
    if (c.other_commits_first) {
      EXPECT_EQ(Last(b->Commit(), "window "), WindowLine("B", true, "&Edit"));
    }
    lab.Heal(cut.ws);
    cut.healed = true;
  }
  const auto before = admin::ListRecords(kDb, "MasterTable").at(0);
  Lines refused = a->Commit();
  ExpectOneReport(refused, "A", c.error, c.says);
  // The one who has the page now is named; a page given back again is free.
  if (!c.other_commits_first) ExpectOneReport(refused, "A", c.error, Named(site(), 2));
  EXPECT_TRUE(Only(refused, "window ").empty()) << "A stays in the editing state";
  const auto after = admin::ListRecords(kDb, "MasterTable").at(0);
  EXPECT_EQ(after.value, before.value) << "the returning copy overwrote the other's change";
  EXPECT_EQ(after.counter, before.counter);
  if (!c.other_commits_first) {
    EXPECT_EQ(Last(b->Commit(), "window "), WindowLine("B", true, "&Edit"));
  }
  EXPECT_EQ(ValueAt(1), parvex::Value("XRecord 1")) << "the other workstation's commit stands";
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
}

const PartitionCase kPartitionCases[] = {
    {"OtherStillHoldsThePage", false, false, parvex::engine::kErrIo, "went with the share"},
    {"OtherCommittedMeanwhile", false, true, parvex::engine::kErrIo, "went with the share"},
    {"ServerRestartedOtherHoldsThePage", true, false, parvex::engine::kErrIo, "went with the share"},
    {"ServerRestartedOtherCommitted", true, true, parvex::engine::kErrIo, "went with the share"}};
INSTANTIATE_TEST_SUITE_P(Cases, PartitionTest, CasesOnSites(SiteNames(Sites::kOnLab), kPartitionCases),
                         CaseOnSiteName<PartitionCase>);

// --- Shares the engine refuses ----------------------------------------------------------------

// A database on a lab share that cannot keep it safe: the editor ends at start-up with one
// report that names the mount and why.
struct UnsafeCase {
  const char* name;
  Share share;
  const char* journal;  // the folder's journal: "delete" or "wal"
  const char* says;
  friend void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }
};

class UnsafeShareTest : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeShareTest, EditorRefusesToStart) {
  const UnsafeCase& c = GetParam();
  std::string why_not;
  Lab* lab = ::parvex::testing::SiteLab(&why_not);
  if (lab == nullptr) GTEST_SKIP() << why_not;
  // Made on this host's disk and copied onto the share, since nothing is made on a share that is
  // refused.
  ::parvex::testing::TempDir local;
  admin::CreateOptions opts;
  opts.storage["journal"] = c.journal;
  admin::CreateDatabase(local.Path() + "/lindmar.mdb", opts);
  const std::string drive = lab->MountPoint("ws1", c.share) + "/unsafe-" + c.name + "-" +
                            std::to_string(getpid());
  std::filesystem::create_directories(drive + "/" + kFolder);
  std::filesystem::copy_file(local.Path() + "/lindmar.mdb", drive + "/" + kFolder + "/lindmar.mdb");
  TerminalProgram e(PARVEX2_EXE, drive, "", lab->Launcher("ws1"));
  Lines lines = e.Start(std::optional<std::optional<std::string>>("U"));
  EXPECT_TRUE(Only(lines, "window ").empty()) << ::testing::PrintToString(lines);
  Lines boxes = Only(lines, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"parvex2\" text=\"" +
                                      std::to_string(parvex::engine::kErrUnsafeShare) + ": "))
      << boxes[0];
  EXPECT_NE(boxes[0].find("'" + lab->MountPoint("ws1", c.share) + "'"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(c.says), std::string::npos) << boxes[0];
  EXPECT_NE(e.Process().Wait(), 0);
  std::error_code ec;
  std::filesystem::remove_all(drive, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeShareTest,
    ::testing::Values(UnsafeCase{"lab_LocksStayOnTheClient", Share::kSshfs, "delete",
                                 "an sshfs share"},
                      UnsafeCase{"lab_WalOnAShare", Share::kSafe, "wal",
                                 "write-ahead log"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex2::testing
