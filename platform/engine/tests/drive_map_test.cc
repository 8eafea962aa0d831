// The drive map: the environment, then parvex/drives.conf in the XDG configuration folders, on
// real files; and what a missing database's error says about the mapping it was looked for by.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/location.h"
#include "platform/engine/server/server_kind.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"

namespace parvex::engine {
namespace {

namespace fs = std::filesystem;
using backend::Location;

// "{root}" in a case's texts stands for the case's own folder.
std::string WithRoot(std::string text, const std::string& root) {
  // The search resumes at the start of the text just put in, so the loop ends only as long as root
  // does not itself contain "{root}". A text without the mark comes back unchanged.
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at)) {
    // 6 is the length of "{root}".
    text.replace(at, 6, root);
  }
  return text;
}

// Every case starts with HOME at {root}/home, XDG_CONFIG_HOME unset and XDG_CONFIG_DIRS at
// {root}/xdg (never this machine's /etc/xdg), no PARVEX_DRIVE_X; env then sets or overrides.
class DriveMapFixture {
 public:
  // The members are built before this body runs, so home_ and dirs_ have already read the
  // process's own values when HOME and XDG_CONFIG_DIRS are overwritten here.
  DriveMapFixture() {
    Clear();
    ::setenv("HOME", (dir_.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_.path() + "/xdg").c_str(), 1);
  }
  // This body runs before the members are destroyed: the case's variables go first, then dirs_ and
  // home_ put back what they saved. What Clear removes is not saved, so it stays unset after the
  // case.
  ~DriveMapFixture() { Clear(); }
  // A copy would carry its own saved values and reset the process's environment a second time when
  // it ended.
  DriveMapFixture(const DriveMapFixture&) = delete;
  DriveMapFixture& operator=(const DriveMapFixture&) = delete;

  const std::string& root() const { return dir_.path(); }
  // Replaces whatever the file held, and makes its folders first, since an ofstream creates a file
  // but no folder. The path is relative to the case's folder, and the content may use "{root}"
  // too.
  void Write(const std::string& file, const std::string& content) {
    const fs::path path = root() + "/" + file;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the code under test opens the file.
    std::ofstream(path) << WithRoot(content, root());
  }
  // Must come after the fixture is built, since its constructor clears these variables; an earlier
  // value of the same variable is replaced.
  void Set(const std::string& variable, const std::string& value) {
    ::setenv(variable.c_str(), WithRoot(value, root()).c_str(), 1);
  }

 private:
  void Clear() {
    // A drive variable from the developer's shell, or left by an earlier case, would win over the
    // files a case writes.
    for (char d = 'A'; d <= 'Z'; ++d) ::unsetenv((std::string("PARVEX_DRIVE_") + d).c_str());
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Declared ahead of home_ and dirs_, so it is destroyed after them: the environment no longer
  // points into this folder by the time it goes.
  testing::TempDir dir_;
  // The test process's own HOME and XDG_CONFIG_DIRS come back after the case.
  struct Saved {
    // The value is copied because a later setenv of the same variable may invalidate the pointer
    // getenv returned. The name is kept as a bare pointer, which is enough for the literals passed
    // below.
    explicit Saved(const char* name) : name(name) {
      if (const char* v = std::getenv(name)) value = v, had = true;
    }
    // The casts to void give both branches of the conditional one type and drop the results.
    ~Saved() { had ? (void)::setenv(name, value.c_str(), 1) : (void)::unsetenv(name); }
    const char* name;
    std::string value;
    // Tells a variable that was set but empty from one that was not set, so that each is put back
    // as it was.
    bool had = false;
  } home_{"HOME"}, dirs_{"XDG_CONFIG_DIRS"};
};

// Where the default configuration folder, ~/.config, leads once the fixture has put HOME at
// {root}/home.
constexpr const char* kHomeFile = "home/.config/parvex/drives.conf";

// One row of the table below: the files and variables to set up, the path to locate, and what must
// come of it. The texts may use "{root}", except for name and given, which are used as they stand.
struct DriveCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // under {root}: content
  std::vector<std::pair<std::string, std::string>> env;
  const char* given;
  int error;              // 0: Locate succeeds
  std::string root_is;    // the location's root (a folder, or a server's URI)
  std::string mapped_by;  // on success: where the mapping came from; on failure: in the text
  // Further pieces the error text must contain; not looked at on success, so most rows leave it
  // out.
  std::vector<std::string> also_in_error = {};
};

const DriveCase kDriveCases[] = {
    {"EnvironmentWinsOverFile", {{kHomeFile, "C = {root}/file\n"}}, {{"PARVEX_DRIVE_C", "{root}/env"}},
     "C:\\DATA\\X.MDB", 0, "{root}/env", "PARVEX_DRIVE_C"},
    {"ConfigHomeDefaultsToDotConfig", {{kHomeFile, "C = /srv/a\n"}}, {}, "c:/x", 0, "/srv/a",
     "{root}/home/.config/parvex/drives.conf line 1"},
    {"ConfigHomeWinsOverConfigDirs",
     {{"cfg/parvex/drives.conf", "C = /from/home\n"}, {"xdg/parvex/drives.conf", "C = /from/dirs\n"}},
     {{"XDG_CONFIG_HOME", "{root}/cfg"}}, "C:\\x", 0, "/from/home",
     "{root}/cfg/parvex/drives.conf line 1"},
    {"RelativeConfigHomeIsIgnored",
     {{"cfg/parvex/drives.conf", "C = /from/cfg\n"}, {kHomeFile, "C = /from/home\n"}},
     {{"XDG_CONFIG_HOME", "cfg"}}, "C:\\x", 0, "/from/home",
     "{root}/home/.config/parvex/drives.conf line 1"},
    {"ConfigDirsCountInOrder",
     {{"d1/parvex/drives.conf", "D = /one\n"}, {"d2/parvex/drives.conf", "C = /two-c\nD = /two-d\n"}},
     {{"XDG_CONFIG_DIRS", "{root}/d1:relative:{root}/d2"}}, "D:\\x", 0, "/one",
     "{root}/d1/parvex/drives.conf line 1"},
    {"LaterFileMapsWhatEarlierOnesDoNot",
     {{kHomeFile, "D = /one\n"}, {"xdg/parvex/drives.conf", "C = /two-c\n"}}, {}, "C:\\x", 0,
     "/two-c", "{root}/xdg/parvex/drives.conf line 1"},
    {"CommentsBlanksAndTheEarlierForm",
     {{kHomeFile, "# the drives\n\n   c:  /srv/c/   # the demo\nD=/srv/d#1\n"}}, {}, "C:\\x", 0,
     "/srv/c", "{root}/home/.config/parvex/drives.conf line 3"},
    {"HashInsideAValueIsKept", {{kHomeFile, "# the drives\nD=/srv/d#1\n"}}, {}, "D:\\x", 0,
     "/srv/d#1", "{root}/home/.config/parvex/drives.conf line 2"},
    {"ServerUriMakesAServerDrive",
     {{kHomeFile, "C = postgresql://parvex@db:5432/parvex?sslmode=require\n"}}, {}, "C:\\x", 0,
     "postgresql://parvex@db:5432/parvex?sslmode=require",
     "{root}/home/.config/parvex/drives.conf line 1"},
    {"NoFilesLeaveCAtTheRoot", {}, {}, "C:\\x", 0, "/", ""},
    {"BrokenLaterFileDoesNotStopAnEarlierMapping",
     {{kHomeFile, "C = /srv/c\n"}, {"xdg/parvex/drives.conf", "nonsense\n"}}, {}, "C:\\x", 0,
     "/srv/c", "{root}/home/.config/parvex/drives.conf line 1"},
    {"LineOfAnotherFormIsRefused", {{kHomeFile, "# mine\nC /srv/c\n"}}, {}, "C:\\x", kErrDriveNotMapped, "",
     "'{root}/home/.config/parvex/drives.conf', line 2", {"'C /srv/c'", "LETTER = TARGET"}},
    {"NotALetterIsRefused", {{kHomeFile, "CD = /srv\n"}}, {}, "C:\\x", kErrDriveNotMapped, "",
     "drives.conf', line 1", {"LETTER = TARGET"}},
    {"RelativeTargetIsRefused", {{kHomeFile, "C = data\n"}}, {}, "C:\\x", kErrDriveNotMapped, "",
     "drives.conf', line 1", {"'data'", "neither an absolute folder nor a server URI"}},
    {"EmptyTargetIsRefused", {{kHomeFile, "C =\n"}}, {}, "C:\\x", kErrDriveNotMapped, "",
     "drives.conf', line 1", {"to nothing"}},
    {"LetterMappedTwiceInAFileIsRefused", {{kHomeFile, "C = /a\nc = /b\n"}}, {}, "C:\\x",
     kErrDriveNotMapped, "", "drives.conf', line 2", {"line 1 maps it already"}},
    {"BrokenEarlierFileIsRefusedForAnyDrive",
     {{kHomeFile, "C /a\n"}, {"xdg/parvex/drives.conf", "D = /d\n"}}, {}, "D:\\x", kErrDriveNotMapped,
     "", "{root}/home/.config/parvex/drives.conf', line 1"},
    {"BadEnvironmentValueNamesTheVariable", {}, {{"PARVEX_DRIVE_C", "relative"}}, "C:\\x",
     kErrDriveNotMapped, "", "PARVEX_DRIVE_C maps it to 'relative'"},
    {"UnmappedLetterSaysHowToMapIt", {}, {}, "Q:\\x", kErrDriveNotMapped, "", "PARVEX_DRIVE_Q",
     {"\"Q = FOLDER\" in ~/.config/parvex/drives.conf"}},
};

class DriveMapTest : public ::testing::TestWithParam<DriveCase> {};

TEST_P(DriveMapTest, Locates) {
  const DriveCase& c = GetParam();
  // Has to live until the end of the case: Locate reads the environment it sets up, and the
  // expected texts need its folder.
  DriveMapFixture f;
  for (const auto& [file, content] : c.files) f.Write(file, content);
  for (const auto& [variable, value] : c.env) f.Set(variable, value);
  std::string text;
  Location where;
  const int error = testing::ErrorOf([&] { where = backend::Locate(c.given); }, &text);
  // Ends the case on a wrong result, so that where is not compared after a failure that left it
  // unassigned.
  ASSERT_EQ(error, c.error) << text;
  if (error == 0) {
    EXPECT_EQ(where.root, WithRoot(c.root_is, f.root()));
    EXPECT_EQ(where.mapped_by, WithRoot(c.mapped_by, f.root()));
    // The table has no column for the kind; it is enough that it agrees with the kind that claims
    // the root, be that a folder or a server URI.
    EXPECT_EQ(where.kind, backend::KindClaiming(where.root));
    return;
  }
  // On failure mapped_by is one more piece to find in the text, not a whole string to compare.
  std::vector<std::string> parts = c.also_in_error;
  parts.push_back(c.mapped_by);
  for (const std::string& part : parts) {
    EXPECT_NE(text.find(WithRoot(part, f.root())), std::string::npos) << part << " in: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveMapTest, ::testing::ValuesIn(kDriveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole map, as `parvex-db drives` shows it: every letter with its source, every file looked
// at; a fault in any file refuses the whole map.
TEST(DriveMapWhole, ListsEveryMappingWithItsSourceAndRefusesAnyBrokenFile) {
  DriveMapFixture f;
  // No file exists under d1 until the end of this test, yet it is expected in the list: a place
  // looked at counts even when nothing is there.
  f.Set("XDG_CONFIG_DIRS", "{root}/d1:{root}/d2");
  f.Set("PARVEX_DRIVE_Q", "/q");
  f.Write(kHomeFile, "C = /c\nQ = /not-q\n");
  f.Write("d2/parvex/drives.conf", "C = /not-c\nS = postgresql://u:secret@db/parvex?password=secret\n");
  const backend::DriveMap map = backend::ReadDriveMap();
  // In order of precedence. The last one lies outside the case's folder, so the count of three
  // mappings below holds as long as that file maps no other letter.
  const std::vector<std::string> files = {f.root() + "/home/.config/parvex/drives.conf",
                                          f.root() + "/d1/parvex/drives.conf",
                                          f.root() + "/d2/parvex/drives.conf", "/etc/parvex/drives.conf"};
  EXPECT_EQ(map.files, files);
  // C and Q are each given twice, and the later source adds nothing: C from the home file, Q from
  // the environment and S from d2 make three.
  ASSERT_EQ(map.mappings.size(), 3u);
  EXPECT_EQ(map.Find('C')->target, "/c");
  EXPECT_EQ(map.Find('C')->source, files[0] + " line 1");
  EXPECT_EQ(map.Find('Q')->target, "/q");
  EXPECT_EQ(map.Find('Q')->source, "PARVEX_DRIVE_Q");
  EXPECT_EQ(map.Find('S')->source, files[2] + " line 2");
  EXPECT_EQ(backend::ShownTarget(map.Find('S')->target), "postgresql://u@db/parvex")
      << "no password, no parameters";

  // C, Q and S are all mapped without this file, but reading the whole map still fails. Locate
  // differs: in the table above, a broken later file does not stop a letter an earlier one maps.
  f.Write("d1/parvex/drives.conf", "oops\n");
  std::string text;
  EXPECT_EQ(testing::ErrorOf([] { backend::ReadDriveMap(); }, &text), kErrDriveNotMapped);
  EXPECT_NE(text.find("d1/parvex/drives.conf', line 1"), std::string::npos) << text;
}

// A server URI is read for its user and password in one place: what a listing shows of it has
// no password and no parameters, and keeps the host, whatever the path holds.
struct ShownCase {
  const char* name;
  const char* target;
  const char* shown;
  std::optional<std::string> password;  // as the server's texts blank it out
  // GoogleTest finds this by argument lookup and prints the row's name instead of the object's
  // bytes.
  friend void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }
};
// The user part ends at the last '@' before the path. In u:p@ss@db/x the password is therefore
// p@ss and the host db, while in u:pw@db:5432/a@b the second '@' comes after the slash and belongs
// to the path.
const ShownCase kShownCases[] = {
    {"PasswordAndParameters", "postgresql://u:secret@db/parvex?password=secret", "postgresql://u@db/parvex",
     "secret"},
    {"AtSignInThePath", "postgresql://u:pw@db:5432/a@b", "postgresql://u@db:5432/a@b", "pw"},
    {"AtSignInThePassword", "postgres://u:p@ss@db/x", "postgres://u@db/x", "p@ss"},
    {"UserWithoutPassword", "postgresql://u@db/x?sslmode=require", "postgresql://u@db/x", std::nullopt},
    {"NoUser", "postgresql://db:5432/x", "postgresql://db:5432/x", std::nullopt},
    {"Folder", "/srv/parvex/C", "/srv/parvex/C", std::nullopt},
};

class ShownTargetTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownTargetTest, ShowsNoSecretAndKeepsTheHost) {
  const ShownCase& c = GetParam();
  EXPECT_EQ(backend::ShownTarget(c.target), c.shown);
  const std::optional<server::UserInfo> u = server::ReadUserInfo(c.target);
  // A target with no user part and a user without a password both come out as nullopt.
  EXPECT_EQ(u ? u->password : std::nullopt, c.password);
}

INSTANTIATE_TEST_SUITE_P(Targets, ShownTargetTest, ::testing::ValuesIn(kShownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A database that is not there: the engine's text first, as it always was, then which mapping
// was used and how to set one.
TEST(DriveMapHint, MissingDatabaseSaysWhichMappingWasUsedAndHowToSetOne) {
  DriveMapFixture f;
  f.Write(kHomeFile, "# mine\nC = {root}/c\n");
  // With the mapped folder in place, what is missing is the database below it.
  fs::create_directories(f.root() + "/c");
  std::string text;
  EXPECT_EQ(testing::ErrorOf([] { DBEngine().OpenDatabase("C:\\DATA\\LINDMAR.MDB"); }, &text),
            kErrFileNotFound);
  // rfind from position 0 can match only at the very start, so a result of 0 means the text begins
  // with this message.
  EXPECT_EQ(text.rfind("Database file not found: 'C:\\DATA\\LINDMAR.MDB' (resolved to '" + f.root() +
                           "/c/DATA/LINDMAR.MDB') does not exist",
                       0),
            0u)
      << text;
  // The literals are wrapped in std::string because a braced list in a range-for needs elements of
  // one type.
  for (const std::string& part :
       {"Drive C: stands for the folder '" + f.root() + "/c', mapped by " + f.root() +
            "/home/.config/parvex/drives.conf line 2",
        std::string("PARVEX_DRIVE_C"), std::string("\"C = FOLDER\""), std::string("parvex-db drives")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  }
  // The admin tool's look at it says the same.
  EXPECT_EQ(testing::ErrorOf([] { admin::ListRecords("C:\\DATA\\LINDMAR.MDB", "MasterTable"); }, &text),
            kErrFileNotFound);
  EXPECT_NE(text.find("mapped by " + f.root()), std::string::npos) << text;

  ::unlink((f.root() + "/" + kHomeFile).c_str());
  // With its one mapping gone, C falls back to the root folder, so the error is still a missing
  // file and not an unmapped drive.
  EXPECT_EQ(testing::ErrorOf([] { DBEngine().OpenDatabase("C:\\NO\\SUCH.MDB"); }, &text), kErrFileNotFound);
  EXPECT_NE(text.find("Drive C: is not mapped, so it stands for the folder /. To map it, set PARVEX_DRIVE_C"),
            std::string::npos)
      << text;
  // A POSIX path has no drive to talk about.
  EXPECT_EQ(testing::ErrorOf([&] { DBEngine().OpenDatabase(f.root() + "/none.mdb"); }, &text), kErrFileNotFound);
  // The text may quote the path, so this relies on the case's folder having no "Drive" in its
  // name.
  EXPECT_EQ(text.find("Drive"), std::string::npos) << text;
}

}  // namespace
}  // namespace parvex::engine
