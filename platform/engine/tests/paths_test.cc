// ResolvePath against real folders: one table of named cases, each with its own small tree in a
// fresh temporary folder, its own drive mappings and, where it matters, its own current directory.
#include "platform/engine/file/paths.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shared/engine/engine_errors.h"
#include "shared/error.h"

namespace parvex::engine::file {
namespace {

namespace fs = std::filesystem;

// One entry of a case's tree, relative to its root. A path ending in '/' is a folder, anything
// else a file (parent folders are made as needed); link_to makes a symbolic link instead; mode,
// when set, is applied once the whole tree exists.
struct Entry {
  std::string path;
  std::string link_to = {};
  mode_t mode = 0;
};

struct Case {
  std::string name = {};
  std::vector<Entry> tree = {};
  // PARVEX_DRIVE_<letter> values; every other letter is unset.
  std::vector<std::pair<char, std::string>> drives = {};
  std::string cwd = {};  // below the root, for relative names; empty leaves the current directory
  std::string given = {};
  std::string want = {};  // the resolved path, when no error is expected
  int32_t error = 0;
  std::vector<std::string> mentions = {};  // texts the error's description must contain
  bool as_nobody = false;  // resolve in a child process running as an unprivileged user
};

// Rows print as their names in test output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Entry> kLindmar = {{"Kestram/source/Data/Lindmar.MDB"}};
const std::string kLindmarPath = "{root}/Kestram/source/Data/Lindmar.MDB";
const std::vector<std::pair<char, std::string>> kDriveC = {{'C', "{root}"}};

std::string WithRoot(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// The outcome of one resolution: a path, or an error's number and description.
struct Outcome {
  std::string path;
  int32_t error = 0;
  std::string description;
};

Outcome ResolveHere(const std::string& given) {
  try {
    return Outcome{ResolvePath(given), 0, {}};
  } catch (const parvex::Error& e) {
    return Outcome{{}, e.Number(), e.Description()};
  }
}

// Root ignores permission bits, so a folder it may not read proves nothing unless the resolution
// runs as someone else: a child drops to "nobody" and reports back through a pipe.
Outcome ResolveAsNobody(const std::string& given) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return Outcome{{}, -1, "no user nobody"};
  int fds[2];
  if (::pipe(fds) != 0) return Outcome{{}, -1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    const Outcome o = ResolveHere(given);
    const std::string message = std::to_string(o.error) + '\n' + o.path + o.description;
    ssize_t written = ::write(fds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Outcome{{}, -1, "child failed: " + message};
  const std::size_t newline = message.find('\n');
  Outcome o;
  o.error = std::stoi(message.substr(0, newline));
  (o.error == 0 ? o.path : o.description) = message.substr(newline + 1);
  return o;
}

class ResolvePathTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "parvex-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    cwd_ = fs::current_path();
    for (char letter = 'A'; letter <= 'Z'; ++letter) ::unsetenv(Variable(letter).c_str());
  }

  void TearDown() override {
    fs::current_path(cwd_);
    for (char letter = 'A'; letter <= 'Z'; ++letter) ::unsetenv(Variable(letter).c_str());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::string Variable(char letter) { return std::string("PARVEX_DRIVE_") + letter; }

  void MakeTree(const std::vector<Entry>& tree) {
    for (const Entry& e : tree) {
      const fs::path path = root_ / e.path;
      if (!e.link_to.empty()) {
        fs::create_directories(path.parent_path());
        fs::create_directory_symlink(e.link_to, path);
      } else if (e.path.ends_with('/')) {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "database\n";
      }
    }
    for (const Entry& e : tree) {
      if (e.mode != 0) {
        ASSERT_EQ(::chmod((root_ / e.path).c_str(), e.mode), 0) << e.path;
      }
    }
  }

  fs::path root_;
  fs::path cwd_;
};

TEST_P(ResolvePathTest, Resolves) {
  const Case& c = GetParam();
  if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as nobody";
  if (c.as_nobody) {
    for (fs::path up = root_.parent_path(); up != up.parent_path(); up = up.parent_path()) {
      if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
        GTEST_SKIP() << "nobody cannot reach " << up << "; set TMPDIR to a folder every user can search";
      }
    }
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
  MakeTree(c.tree);
  const std::string root = root_.string();
  for (const auto& [letter, value] : c.drives) {
    ASSERT_EQ(::setenv(Variable(letter).c_str(), WithRoot(value, root).c_str(), 1), 0);
  }
  if (!c.cwd.empty()) fs::current_path(root_ / c.cwd);

  const std::string given = WithRoot(c.given, root);
  const Outcome got = c.as_nobody ? ResolveAsNobody(given) : ResolveHere(given);
  if (c.error == 0) {
    EXPECT_EQ(got.error, 0) << got.description;
    EXPECT_EQ(got.path, WithRoot(c.want, root)) << "given " << given;
  } else {
    EXPECT_EQ(got.error, c.error) << "resolved to " << got.path;
    for (const std::string& m : c.mentions) {
      EXPECT_NE(got.description.find(WithRoot(m, root)), std::string::npos)
          << "description \"" << got.description << "\" lacks \"" << WithRoot(m, root) << "\"";
    }
  }
}

// clang-format off
const Case kCases[] = {
    // The two spellings the programs use name one file, whatever its case on disk.
    {.name = "UpperCaseSpelling", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB)", .want = kLindmarPath},
    {.name = "MixedCaseSpelling", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\KESTRAM\source\DATA\lindmar.mdb)", .want = kLindmarPath},
    {.name = "ExactSpelling", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\Kestram\source\Data\Lindmar.MDB)", .want = kLindmarPath},
    // An exact entry beside one that only matches without regard to case is ambiguous too:
    // otherwise two programs spelling the name differently would open two different files.
    {.name = "ExactBesideCaseVariantFolder", .tree = {{"K/Data/"}, {"K/DATA/"}}, .drives = kDriveC,
     .given = R"(C:\K\DATA\new.mdb)", .error = kErrPathAmbiguous, .mentions = {"'Data'", "'DATA'"}},
    {.name = "ExactBesideCaseVariantFile", .tree = {{"K/LINDMAR.MDB"}, {"K/lindmar.mdb"}},
     .drives = kDriveC, .given = R"(C:\K\lindmar.mdb)", .error = kErrPathAmbiguous,
     .mentions = {"'LINDMAR.MDB'", "'lindmar.mdb'"}},
    {.name = "AmbiguousFolder", .tree = {{"K/Data/x.mdb"}, {"K/data/x.mdb"}}, .drives = kDriveC,
     .given = R"(C:\K\DATA\x.mdb)", .error = kErrPathAmbiguous,
     .mentions = {R"('C:\K\DATA\x.mdb')", "'{root}/K'", "'Data'", "'data'", "'DATA'"}},
    {.name = "AmbiguousFile", .tree = {{"K/a.MDB"}, {"K/A.mdb"}, {"K/b.mdb"}}, .drives = kDriveC,
     .given = R"(C:\K\a.mdb)", .error = kErrPathAmbiguous,
     .mentions = {"'a.MDB'", "'A.mdb'"}},
    // Drive letters.
    {.name = "UnmappedLetter", .tree = kLindmar, .drives = kDriveC,
     .given = R"(Q:\DATA\LINDMAR.MDB)", .error = kErrDriveNotMapped, .mentions = {"Q:", "PARVEX_DRIVE_Q"}},
    {.name = "UnmappedLowerCaseLetter", .given = R"(q:\lindmar.mdb)", .error = kErrDriveNotMapped,
     .mentions = {"Q:", "PARVEX_DRIVE_Q"}},
    {.name = "UnmappedCIsSystemRoot", .given = R"(C:\tmp)", .want = "/tmp"},
    {.name = "LowerCaseDriveLetter", .tree = kLindmar, .drives = kDriveC,
     .given = R"(c:\kestram\source\data\lindmar.mdb)", .want = kLindmarPath},
    {.name = "OtherDriveUsesItsOwnMapping", .tree = {{"c/"}, {"d/Data/Lindmar.mdb"}},
     .drives = {{'C', "{root}/c"}, {'D', "{root}/d"}},
     .given = R"(d:\DATA\LINDMAR.MDB)", .want = "{root}/d/Data/Lindmar.mdb"},
    {.name = "DriveRelativeCountsFromDriveRoot", .tree = kLindmar, .drives = kDriveC, .cwd = "Kestram",
     .given = R"(C:KESTRAM\SOURCE\DATA\LINDMAR.MDB)", .want = kLindmarPath},
    {.name = "DriveRootAlone", .tree = kLindmar, .drives = kDriveC, .given = R"(C:\)", .want = "{root}"},
    {.name = "MappingWithTrailingSlash", .tree = kLindmar, .drives = {{'C', "{root}//"}},
     .given = R"(C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB)", .want = kLindmarPath},
    {.name = "RelativeMappingRefused", .drives = {{'C', "data/here"}}, .given = R"(C:\LINDMAR.MDB)",
     .error = kErrDriveNotMapped, .mentions = {"PARVEX_DRIVE_C", "'data/here'"}},
    // Separators, "." and "..".
    {.name = "ForwardSlashes", .tree = kLindmar, .drives = kDriveC,
     .given = "C:/kestram/source/data/lindmar.mdb", .want = kLindmarPath},
    {.name = "MixedSeparators", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\kestram/SOURCE\\data//LINDMAR.mdb)", .want = kLindmarPath},
    {.name = "DotAndDotDot", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\KESTRAM\.\ARCHIVE\..\SOURCE\DATA\.\LINDMAR.MDB)", .want = kLindmarPath},
    {.name = "DotDotStopsAtDriveRoot", .tree = {{"c/Kestram/source/Data/Lindmar.MDB"}, {"KESTRAM/"}},
     .drives = {{'C', "{root}/c"}},
     .given = R"(C:\..\..\KESTRAM\SOURCE\DATA\LINDMAR.MDB)", .want = "{root}/c/Kestram/source/Data/Lindmar.MDB"},
    // POSIX names follow the same case rule.
    {.name = "PosixAbsolute", .tree = kLindmar,
     .given = "{root}/KESTRAM/Source/data/LINDMAR.MDB", .want = kLindmarPath},
    {.name = "PosixBackslashSeparates", .tree = kLindmar,
     .given = R"({root}\kestram\source\data\lindmar.mdb)", .want = kLindmarPath},
    {.name = "PosixRelative", .tree = kLindmar, .cwd = ".",
     .given = "kestram/SOURCE/data/lindmar.mdb", .want = kLindmarPath},
    {.name = "PosixRelativeClimbsIntoCurrentDirectory", .tree = kLindmar, .cwd = "Kestram/source",
     .given = "../../KESTRAM/SOURCE/DATA/LINDMAR.MDB", .want = kLindmarPath},
    // Names that match nothing keep the given spelling from there on.
    {.name = "MissingFinalComponent", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\KESTRAM\SOURCE\DATA\NEW.MDB)", .want = "{root}/Kestram/source/Data/NEW.MDB"},
    {.name = "MissingMiddleComponent", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\KESTRAM\ARCHIVE\DATA\LINDMAR.MDB)", .want = "{root}/Kestram/ARCHIVE/DATA/LINDMAR.MDB"},
    {.name = "FileWhereFolderExpected", .tree = kLindmar, .drives = kDriveC,
     .given = R"(C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB\X)", .want = "{root}/Kestram/source/Data/Lindmar.MDB/X"},
    // Letters beyond ASCII.
    {.name = "Latin1Letters", .tree = {{"Ärger/Übung.mdb"}}, .drives = kDriveC,
     .given = R"(C:\äRGER\üBUNG.MDB)", .want = "{root}/Ärger/Übung.mdb"},
    {.name = "LatinExtendedLetters", .tree = {{"Śląsk/Łódź.mdb"}}, .drives = kDriveC,
     .given = R"(C:\śLĄSK\łÓDŹ.MDB)", .want = "{root}/Śląsk/Łódź.mdb"},
    {.name = "CyrillicLetters", .tree = {{"Данные/Ёлка.mdb"}}, .drives = kDriveC,
     .given = R"(C:\дАННЫЕ\ёЛКА.MDB)", .want = "{root}/Данные/Ёлка.mdb"},
    // ".." after a symbolic link climbs from the link's target, as the kernel does.
    {.name = "DotDotAfterSymlinkClimbsFromTarget",
     .tree = {{"Kestram/source/Data/Lindmar.MDB"}, {"Shared", "Kestram/source/Data"}},
     .drives = kDriveC, .given = R"(C:\SHARED\..\DATA\LINDMAR.MDB)", .want = kLindmarPath},
    // Symbolic links are followed by the system, and kept in the path.
    {.name = "SymlinkFollowed", .tree = {{"Kestram/source/Data/Lindmar.MDB"}, {"Shared", "Kestram/source"}},
     .drives = kDriveC, .given = R"(C:\SHARED\DATA\LINDMAR.MDB)", .want = "{root}/Shared/Data/Lindmar.MDB"},
    // A folder that may be searched but not read: a name that needs its listing keeps the given
    // spelling; an exact name needs no listing, and matching goes on below it.
    {.name = "UnreadableFolderKeepsSpelling",
     .tree = {{"Kestram/source/Data/Lindmar.MDB"}, {"Kestram/", "", 0311}}, .drives = kDriveC,
     .given = R"(C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB)", .want = "{root}/Kestram/SOURCE/DATA/LINDMAR.MDB",
     .as_nobody = true},
    {.name = "UnreadableFolderExactChild",
     .tree = {{"Kestram/source/Data/Lindmar.MDB"}, {"Kestram/", "", 0311}}, .drives = kDriveC,
     .given = R"(C:\KESTRAM\source\DATA\LINDMAR.MDB)", .want = kLindmarPath, .as_nobody = true},
    // Bad input.
    {.name = "EmptyName", .given = "", .error = kErrInvalidArgument, .mentions = {"empty"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, ResolvePathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace parvex::engine::file
