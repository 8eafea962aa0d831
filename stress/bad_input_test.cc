// Bad input, one table: damaged or unusable database files, values the field refuses, and
// hostile job names and record-number replies typed into the real parvex2. Each row must give
// one clear error (or the documented behaviour), never a crash, and leave the database file
// byte for byte as it was unless the row commits on purpose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "shared/forms/forms_errors.h"
#include "testing/child_process.h"
#include "testing/terminal_program.h"

namespace parvex::stress {
namespace {

namespace admin = ::parvex::engine::admin;
namespace fs = std::filesystem;
using ::parvex::testing::ChildProcess;
using ::parvex::testing::Only;
using ::parvex::testing::ReadFileBytes;
using ::parvex::testing::WriteFileBytes;
using ::parvex::testing::Quoted;
using ::parvex::testing::TempDir;
using ::parvex::testing::TerminalProgram;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

using namespace ::parvex::engine;  // error numbers
namespace ferr = ::parvex::forms;

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// parvex2 under the terminal front end, optionally as user nobody.
class Editor : public TerminalProgram {
 public:
  Editor(const std::string& drive_c, bool as_nobody)
      : TerminalProgram(PARVEX2_EXE, drive_c, "",
                        as_nobody ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody",
                                                             "--regid=nogroup", "--clear-groups"}
                                  : std::vector<std::string>{}) {}
  Lines Start(const std::string& job) {
    return TerminalProgram::Start(std::optional<std::optional<std::string>>(job));
  }
  Lines EditRecord(const std::string& reply) { return Do("click cmdEdit", reply); }
};

// The editor's built-in path, C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB, under a fresh drive root.
class Fixture {
 public:
  Fixture() { fs::create_directories(Folder()); }
  std::string DriveC() const { return dir_.Path() + "/C"; }
  std::string Folder() const { return dir_.Path() + "/C/KESTRAM/SOURCE/DATA"; }
  std::string Db() const { return Folder() + "/LINDMAR.MDB"; }
  void Create(admin::CreateOptions opts = {}) { admin::CreateDatabase(Db(), opts); }
  // A small valid database, read back as bytes, removed again: material for damaged files.
  std::string ValidBytes() {
    const std::string scratch = dir_.Path() + "/scratch.mdb";
    admin::CreateDatabase(scratch);
    std::string bytes = ReadFileBytes(scratch);
    fs::remove(scratch);
    fs::remove(scratch + ".plk");
    return bytes;
  }
  // A copy that keeps the database open (exclusively) until the fixture goes.
  void HoldExclusively() {
    ChildProcess::Options o;
    o.argv = {PARVEX_STRESS_WORKER, "hold", "--db=" + Db(), "--exclusive"};
    holder_ = std::make_unique<ChildProcess>(o);
    ASSERT_EQ(holder_->ReadLine(), "ready") << holder_->Stderr();
  }
  pid_t HolderPid() const { return holder_ ? holder_->Pid() : 0; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> holder_;
};

enum class Kind {
  kFile,     // a database file parvex2 and the engine must refuse at open
  kValue,    // a value put into field 0 of record 1 through the engine API
  kJobName,  // the reply to parvex2's job-name box
  kReply,    // the reply to parvex2's record-number box
};

struct BadInput {
  const char* name;
  Kind kind;
  // kFile: builds the drive; kValue: creates the database (nullptr: the default one).
  std::function<void(Fixture&)> arrange;
  int32_t error;  // the one error expected (0: none)
  // kValue: the value put; kJobName / kReply: the line typed (raw bytes).
  parvex::Value input = parvex::Null;
  // kFile: the program runs as nobody. kReply: the record edited (0 none).
  int32_t extra = 0;
  // kValue: the value read back after the commit, when it differs from the input.
  std::optional<parvex::Value> stored = std::nullopt;
  friend void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

// The reports of a start-up failure: one critical box titled with the program's name, whose
// text starts with the error number, and the program ends with a failure status.
void ExpectStartRefused(Editor& e, const Lines& lines, int32_t error) {
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "input title=\"parvex2\" prompt=\"Enter Job Name:\"");
  EXPECT_TRUE(Only(lines, "window ").empty()) << ::testing::PrintToString(lines);
  const Lines boxes = Only(lines, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"parvex2\" text=\"" +
                                      std::to_string(error) + ": "))
      << boxes[0];
  const auto status = e.Process().Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_GE(*status, 1);
  EXPECT_LT(*status, 128) << "ended by a signal: " << e.Process().Stderr();
}

void FileRow(const BadInput& c, Fixture& f) {
  c.arrange(f);
  const std::set<std::string> before_names = Listing(f.Folder());
  const std::string before = ReadFileBytes(f.Db());

  // The engine, in this process.
  if (c.extra == 0) {
    try {
      Database db = DBEngine().OpenDatabase(f.Db());
      Recordset rs = db.OpenRecordset("mastertable", dbOpenTable, dbSeeChanges);
      rs.MoveLast();
      const int32_t count = rs.RecordCount();
      int32_t walked = 0;
      for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) ++walked;
      EXPECT_EQ(walked, count);
      EXPECT_EQ(c.error, ferr::kErrOverflow) << "opened a file it should refuse";
      EXPECT_GT(count, 32767);
    } catch (const parvex::Error& e) {
      EXPECT_EQ(e.Number(), c.error) << e.Description();
      EXPECT_FALSE(e.Description().empty());
      if (f.HolderPid() != 0) {
        EXPECT_NE(e.Description().find("pid " + std::to_string(f.HolderPid())), std::string::npos)
            << "the refusal should name its holder: " << e.Description();
      }
    }
  }
  // The program: one report, then it ends.
  {
    Editor e(f.DriveC(), c.extra != 0);
    ExpectStartRefused(e, e.Start("Job"), c.error);
  }
  // The admin tool's check says no, in words, without crashing.
  if (c.extra == 0 && c.error != kErrDatabaseExclusive && c.error != ferr::kErrOverflow &&
      c.error != kErrTableNotFound && c.error != kErrNoCurrentRecord) {
    ChildProcess::Options o;
    o.argv = {PARVEX_DB_TOOL, "check", f.Db()};
    ChildProcess tool(o);
    while (tool.ReadLine(milliseconds(60000))) {
    }
    EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
    EXPECT_NE(tool.Stderr(), "");
  }
  EXPECT_EQ(ReadFileBytes(f.Db()), before) << "the refused file changed";
  std::set<std::string> after_names = Listing(f.Folder());
  // A usable database gets its lock file on first open; nothing else appears.
  if (after_names != before_names) after_names.erase("LINDMAR.MDB.plk");
  EXPECT_EQ(after_names, before_names);
}

void ValueRow(const BadInput& c, Fixture& f) {
  if (c.arrange) {
    c.arrange(f);
  } else {
    f.Create();
  }
  const std::string before = ReadFileBytes(f.Db());
  {
    Database db = DBEngine().OpenDatabase(f.Db());
    Recordset rs = db.OpenRecordset("mastertable", dbOpenTable, dbSeeChanges);
    rs.Edit();
    try {
      rs.Fields()[0].Value(c.input);
      EXPECT_EQ(c.error, 0) << "the field took a value it must refuse";
      rs.Update();
    } catch (const parvex::Error& e) {
      EXPECT_EQ(e.Number(), c.error) << e.Description();
      // The edit is still there with the old value; cancelling it leaves the file alone.
      EXPECT_EQ(rs.EditMode(), dbEditInProgress);
      EXPECT_EQ(rs.Fields()[0].Value(), parvex::Value("Record 1"));
      rs.CancelUpdate();
    }
  }
  const auto records = admin::ListRecords(f.Db(), "MasterTable");
  if (c.error != 0) {
    EXPECT_EQ(ReadFileBytes(f.Db()), before);
  } else {
    // Committed on purpose: stored exactly, and the file still passes the check.
    EXPECT_EQ(records.at(0).value, c.stored.value_or(c.input));
    EXPECT_EQ(records.at(0).counter, 1);
    EXPECT_TRUE(admin::CheckDatabase(f.Db()).ok);
  }
}

void JobNameRow(const BadInput& c, Fixture& f) {
  f.Create();
  const std::string before = ReadFileBytes(f.Db());
  const std::string title = c.stored ? c.stored->value_or("") : c.input.value_or("");
  Editor e(f.DriveC(), false);
  const Lines start = e.Start(c.input.value_or(""));
  ASSERT_EQ(start.size(), 2u) << ::testing::PrintToString(start);
  EXPECT_EQ(start[1], "window title=" + Quoted(title) +
                          " Frame1=\"Page Locking\" Option2=off Option1=on cmdEdit=\"&Edit\"");
  // The name titles the record-number box, the editing window and the error report as typed.
  Lines edit = e.EditRecord("1");
  ASSERT_EQ(edit.size(), 3u) << ::testing::PrintToString(edit);
  EXPECT_EQ(edit[0], "input title=" + Quoted(title) +
                         " prompt=\"Enter Record # to Edit [1 - 100]:\"");
  EXPECT_TRUE(HasPrefix(edit[2], "window title=" + Quoted(title + " [Rec: 1]") + " "));
  Lines commit = e.EditRecord("");  // the commit step opens no box
  EXPECT_EQ(Only(commit, "message ").size(), 0u) << ::testing::PrintToString(commit);
  Lines bad = e.EditRecord("x");
  const Lines boxes = Only(bad, "message ");
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(bad);
  EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=" + Quoted(title + "[cmdEdit]") +
                                      " text=\"" + std::to_string(ferr::kErrTypeMismatch) + ": "))
      << boxes[0];
  EXPECT_EQ(e.Close(), 0);
  // One commit was meant: record 1 got its marker, nothing else moved.
  const auto records = admin::ListRecords(f.Db(), "MasterTable");
  EXPECT_EQ(records.at(0).value, parvex::Value("XRecord 1"));
  EXPECT_EQ(records.at(1).value, parvex::Value("Record 2"));
  EXPECT_NE(ReadFileBytes(f.Db()), before);
}

void ReplyRow(const BadInput& c, Fixture& f) {
  f.Create();
  const std::string before = ReadFileBytes(f.Db());
  Editor e(f.DriveC(), false);
  ASSERT_EQ(Only(e.Start("R"), "window ").size(), 1u);
  const Lines lines = e.EditRecord(c.input.value_or(""));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "input title=\"R\" prompt=\"Enter Record # to Edit [1 - 100]:\"");
  const Lines boxes = Only(lines, "message "), windows = Only(lines, "window ");
  if (c.error != 0) {
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasPrefix(boxes[0], "message style=16 title=\"R[cmdEdit]\" text=\"" +
                                        std::to_string(c.error) + ": "))
        << boxes[0];
    EXPECT_TRUE(windows.empty()) << "the button must still read &Edit";
  } else if (c.extra == 0) {
    EXPECT_EQ(lines.size(), 1u) << "nothing happens: " << ::testing::PrintToString(lines);
  } else {
    const std::string n = std::to_string(c.extra);
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(boxes[0], "message style=0 title=\"parvex2\" text=\"Modified field to: [XRecord " +
                            n + "]\"");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(HasPrefix(windows[0], "window title=\"R [Rec: " + n + "]\" ")) << windows[0];
  }
  // Closing in either state commits nothing.
  EXPECT_EQ(e.Close(), 0);
  EXPECT_EQ(ReadFileBytes(f.Db()), before);
}

TEST_P(BadInputTest, OneClearErrorAndNothingLost) {
  Fixture f;
  const BadInput& c = GetParam();
  switch (c.kind) {
    case Kind::kFile: FileRow(c, f); break;
    case Kind::kValue: ValueRow(c, f); break;
    case Kind::kJobName: JobNameRow(c, f); break;
    case Kind::kReply: ReplyRow(c, f); break;
  }
}

// ---- the catalogue -------------------------------------------------------------------------

std::string RandomBytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

void NoFile(Fixture&) {}
void EmptyFile(Fixture& f) { WriteFileBytes(f.Db(), ""); }
void TruncatedHalf(Fixture& f) {
  const std::string b = f.ValidBytes();
  WriteFileBytes(f.Db(), b.substr(0, b.size() / 2));
}
void TruncatedToOnePage(Fixture& f) { WriteFileBytes(f.Db(), f.ValidBytes().substr(0, 4096)); }
void ShortFile(Fixture& f) { WriteFileBytes(f.Db(), f.ValidBytes().substr(0, 100)); }
void Garbage(Fixture& f) { WriteFileBytes(f.Db(), RandomBytes(32768, 7)); }
void HeaderThenGarbage(Fixture& f) {
  WriteFileBytes(f.Db(), f.ValidBytes().substr(0, 100) + RandomBytes(32668, 11));
}
void TextFile(Fixture& f) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Record " + std::to_string(i) + "\r\n";
  WriteFileBytes(f.Db(), text);
}
void ForeignSqlite(Fixture& f) {
  ASSERT_EQ(std::system(("sqlite3 '" + f.Db() +
                         "' 'CREATE TABLE MasterTable(Description TEXT);"
                         " INSERT INTO MasterTable VALUES (\"Record 1\");'")
                            .c_str()),
            0);
}
// Found by fuzzing: a table whose b-tree hands back its rows out of order. Walking it used to
// never end.
void RowsOutOfOrder(Fixture& f) {
  fs::copy_file(PARVEX_SOURCE_DIR
                "/fuzz/regressions/open_database/rows-out-of-order-walk-never-ends.mdb",
                f.Db());
}
void Folder(Fixture& f) { fs::create_directory(f.Db()); }
void ReadOnlyFile(Fixture& f) {
  f.Create();
  fs::permissions(f.Db(), fs::perms(0444));
}
void ReadOnlyFolder(Fixture& f) {
  // The file itself is writable by everyone; the folder, where commits journal, is not.
  f.Create();
  fs::permissions(f.Db(), fs::perms(0666));
  if (fs::exists(f.Db() + ".plk")) fs::permissions(f.Db() + ".plk", fs::perms(0666));
  fs::permissions(f.Folder(), fs::perms(0755));
}
void HeldExclusively(Fixture& f) {
  f.Create();
  f.HoldExclusively();
}
void MissingTable(Fixture& f) {
  admin::CreateOptions o;
  o.table_name = "MasterTables";
  f.Create(o);
}
void EmptyTable(Fixture& f) {
  admin::CreateOptions o;
  o.records = 0;
  f.Create(o);
}
void Records32768(Fixture& f) {
  admin::CreateOptions o;
  o.records = 32768;
  f.Create(o);
}

std::function<void(Fixture&)> WithOptions(std::function<void(admin::CreateOptions&)> adjust) {
  return [adjust](Fixture& f) {
    admin::CreateOptions o;
    adjust(o);
    f.Create(o);
  };
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const BadInput kCatalogue[] = {
    // Files that are not a usable database.
    {"MissingFile", Kind::kFile, NoFile, kErrFileNotFound},
    {"EmptyFile", Kind::kFile, EmptyFile, kErrNotADatabase},
    {"ShortFile", Kind::kFile, ShortFile, kErrNotADatabase},
    {"TruncatedHalf", Kind::kFile, TruncatedHalf, kErrNotADatabase},
    {"TruncatedToOnePage", Kind::kFile, TruncatedToOnePage, kErrNotADatabase},
    {"Garbage", Kind::kFile, Garbage, kErrNotADatabase},
    {"HeaderThenGarbage", Kind::kFile, HeaderThenGarbage, kErrNotADatabase},
    {"TextFile", Kind::kFile, TextFile, kErrNotADatabase},
    {"ForeignSqlite", Kind::kFile, ForeignSqlite, kErrNotADatabase},
    {"RowsOutOfOrder", Kind::kFile, RowsOutOfOrder, kErrCorrupt},
    {"FolderInsteadOfFile", Kind::kFile, Folder, kErrIsDirectory},
    {"ReadOnlyFileAsNobody", Kind::kFile, ReadOnlyFile, kErrAccessDenied, parvex::Null, 1},
    {"ReadOnlyFolderAsNobody", Kind::kFile, ReadOnlyFolder, kErrAccessDenied, parvex::Null, 1},
    {"HeldExclusively", Kind::kFile, HeldExclusively, kErrDatabaseExclusive},
    {"MissingTable", Kind::kFile, MissingTable, kErrTableNotFound},
    {"EmptyTable", Kind::kFile, EmptyTable, kErrNoCurrentRecord},
    // The engine counts and walks all 32768; the program's 16-bit count cannot hold them.
    {"Records32768", Kind::kFile, Records32768, ferr::kErrOverflow},

    // Values for field 0 (text of up to 255 characters).
    {"NullWhereRequired", Kind::kValue, WithOptions([](auto& o) { o.required = true; }),
     kErrNullNotAllowed, parvex::Null},
    {"NullAllowed", Kind::kValue, nullptr, 0, parvex::Null},
    {"ZeroLengthWhereRefused", Kind::kValue,
     WithOptions([](auto& o) { o.allow_zero_length = false; }), kErrZeroLength, ""},
    {"ZeroLengthAllowed", Kind::kValue, nullptr, 0, ""},
    {"OverLong256", Kind::kValue, nullptr, kErrValueTooLong, std::string(256, 'a')},
    {"OverLongHuge", Kind::kValue, nullptr, kErrValueTooLong, std::string(1 << 20, 'a')},
    {"Exactly255", Kind::kValue, nullptr, 0, std::string(255, 'a')},
    {"OverLongInCharacters", Kind::kValue, nullptr, kErrValueTooLong, Repeat("é", 256)},
    {"MultiByte255", Kind::kValue, nullptr, 0, Repeat("日", 255)},
    {"InvalidUtf8", Kind::kValue, nullptr, kErrInvalidText, std::string("ab\xff\xfe", 4)},
    {"TruncatedUtf8", Kind::kValue, nullptr, kErrInvalidText, std::string("ab\xe6\x97", 4)},
    {"EmbeddedNul", Kind::kValue, nullptr, 0, std::string("a\0b", 3)},
    {"ControlCharacters", Kind::kValue, nullptr, 0, std::string("a\r\nb\t\x01\x7f")},

    // Job names: kept and shown exactly as typed.
    {"JobBlanksOnly", Kind::kJobName, nullptr, 0, "   "},
    {"JobControlCharacters", Kind::kJobName, nullptr, 0, "a\tb\x01" "c\x7f" "d\x1b" "e"},
    {"JobNonAscii", Kind::kJobName, nullptr, 0, "Ünïcode e\xcc\x81 日本 😀 שלום"},
    {"Job10000Characters", Kind::kJobName, nullptr, 0, Repeat("Jé", 5000)},
    {"JobInvalidUtf8", Kind::kJobName, nullptr, 0, std::string("J\xff\xfe", 3), 0,
     parvex::Value("J\xef\xbf\xbd\xef\xbf\xbd")},

    // Record-number replies on a table of 100 records.
    {"ReplyEmpty", Kind::kReply, nullptr, ferr::kErrTypeMismatch, ""},
    {"ReplyLetters", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "abc"},
    {"Reply40000", Kind::kReply, nullptr, ferr::kErrOverflow, "40000"},
    {"ReplyMinusOne", Kind::kReply, nullptr, 0, "-1", 0},
    {"ReplyExponent", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "1e3"},
    {"ReplyBlanksAround", Kind::kReply, nullptr, 0, "  5  ", 5},
    {"ReplyFullwidthDigit", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "５"},
    {"ReplyTabBefore", Kind::kReply, nullptr, 0, "\t3", 3},
    {"ReplyBlankInside", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "1 2"},
    {"ReplyHex", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "0x10"},
    {"ReplyThousands", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "1,000"},
    {"ReplyPlus", Kind::kReply, nullptr, 0, "+6", 6},
    {"ReplyHalfRoundsToZero", Kind::kReply, nullptr, 0, ".5", 0},
    {"Reply32768", Kind::kReply, nullptr, ferr::kErrOverflow, "32768"},
    {"ReplyMinus32769", Kind::kReply, nullptr, ferr::kErrOverflow, "-32769"},
    {"Reply10000Digits", Kind::kReply, nullptr, ferr::kErrOverflow, std::string(10000, '9')},
    {"ReplyArabicIndicDigit", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "\xd9\xa3"},
    {"ReplyControlCharacter", Kind::kReply, nullptr, ferr::kErrTypeMismatch, "3\x01"},
};

INSTANTIATE_TEST_SUITE_P(Catalogue, BadInputTest, ::testing::ValuesIn(kCatalogue),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::stress
