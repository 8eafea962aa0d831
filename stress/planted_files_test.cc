// A shared folder with untrusted neighbours, one table. Each row plants a file beside the
// database as a user who may write the folder but not the database would (a journal or a log
// that would change it, a second name for it, something at the lock file's name, a lock file
// some users may not use), and runs the real programs against it, parvex2 and parvex1 through
// the terminal front end's line protocol and parvex-db list and check, each as a real user
// (setpriv) who may write the database. Every row: the database stays byte for byte as it was;
// the text says what is wrong; where the design can go on (a lock file only names holders),
// nobody who may write is locked out; and no control character reaches any output, though the
// folder's own name holds a terminal's escape sequences.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"
#include "testing/planted_files.h"
#include "testing/run_command.h"
#include "testing/terminal_program.h"

namespace parvex::stress {
namespace {

namespace admin = ::parvex::engine::admin;
namespace fs = std::filesystem;
using ::parvex::testing::FieldValue;
using ::parvex::testing::Only;
using ::parvex::testing::ReadFileBytes;
using ::parvex::testing::TempDir;
using ::parvex::testing::TerminalProgram;
using ::parvex::testing::WriteFileBytes;
using Lines = std::vector<std::string>;
using namespace ::parvex::engine;  // error numbers

struct User {
  uid_t uid;
  gid_t gid;
  std::vector<std::string> Launcher() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups"};
  }
};

// The database's owner, and a neighbour who may write the folder but not the database; neither
// need exist. For the group's rows the system's accounts: bin owns the database, in group games,
// which the user games is in and bin is not.
constexpr User kOwner{1001, 1001};
constexpr User kNeighbour{1002, 1002};

std::optional<User> SystemUser(const char* name) {
  const passwd* pw = getpwnam(name);
  if (pw == nullptr) return std::nullopt;
  return User{pw->pw_uid, pw->pw_gid};
}

// The drive's folder, whose name would clear a terminal and set its title: every path the
// programs and the tool show carries it. The database's folder may be written by every user,
// as in a careless setup.
class Folder {
 public:
  Folder() {
    fs::create_directories(Data());
    fs::create_directory(Scratch());
    chmod(Data().c_str(), 0777);
  }
  std::string DriveC() const { return dir_.Path() + "/drive\x1b]0;owned\x07\x1b[2J\r"; }
  std::string Data() const { return DriveC() + "/KESTRAM/SOURCE/DATA"; }
  std::string Db() const { return Data() + "/LINDMAR.MDB"; }
  std::string Scratch() const { return dir_.Path() + "/scratch"; }

 private:
  TempDir dir_;
};

// What is at path, to compare before and after, without opening what is not a regular file (a
// FIFO would block the reader).
std::string Contents(const std::string& path) {
  const fs::file_status st = fs::symlink_status(path);
  if (fs::is_symlink(st)) return "link to " + fs::read_symlink(path).string();
  if (!fs::is_regular_file(st)) return "not a regular file";
  return ReadFileBytes(path);
}

void PlantAs(const std::string& path, const std::string& bytes, const User& by, mode_t mode) {
  WriteFileBytes(path, bytes);
  ASSERT_EQ(chown(path.c_str(), by.uid, by.gid), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun Tool(const User& as, const std::vector<std::string>& args) {
  std::vector<std::string> argv = as.Launcher();
  argv.push_back(PARVEX_DB_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  const ::parvex::testing::CommandResult r = ::parvex::testing::RunCommand(argv, std::chrono::seconds(30));
  return {r.timed_out ? -1 : r.status, r.out, r.err};
}

// The lock file as the user's first open makes it.
void LockFileMadeBy(const Folder& f, const User& maker) {
  const ToolRun made = Tool(maker, {"list", f.Db()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(fs::exists(f.Db() + ".plk"));
}

struct Planted {
  const char* name;
  std::function<void(Folder&, const User& user)> plant;
  int32_t refused;                // the error every program gives; 0: they all go on
  std::vector<std::string> says;  // in parvex-db's words, besides the file's name
  const char* file;               // the file planted or spoiled, after the database's name
  bool group_database = false;    // bin's database in group games (0660), used by games
  friend void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }
};

const Planted kPlanted[] = {
    {"JournalOfAUserWhoMayNotWrite",
     [](Folder& f, const User&) {
       PlantAs(f.Db() + "-journal", ::parvex::testing::EvilJournal(f.Db(), f.Scratch()), kNeighbour, 0644);
     },
     kErrLockFile, {"belongs to uid 1002, who may not write the database", "nothing was written"},
     "-journal"},
    {"JournalSymlink",
     [](Folder& f, const User&) {
       PlantAs(f.Scratch() + "/hot", ::parvex::testing::EvilJournal(f.Db(), f.Scratch()), kOwner, 0644);
       fs::create_symlink(f.Scratch() + "/hot", f.Db() + "-journal");
     },
     kErrLockFile, {"is a symbolic link", "rm "}, "-journal"},
    {"JournalFifo",
     [](Folder& f, const User&) { ASSERT_EQ(mkfifo((f.Db() + "-journal").c_str(), 0666), 0); },
     kErrLockFile, {"is a FIFO"}, "-journal"},
    {"LogOfAUserWhoMayNotWrite",
     [](Folder& f, const User&) {
       PlantAs(f.Db() + "-wal", ::parvex::testing::EvilLog(f.Db(), f.Scratch()), kNeighbour, 0644);
     },
     kErrLockFile, {"write-ahead log", "belongs to uid 1002"}, "-wal"},
    {"HardLinkToTheDatabase",
     [](Folder& f, const User&) {
       ASSERT_EQ(link(f.Db().c_str(), (f.Data() + "/COPY.MDB").c_str()), 0);
     },
     kErrDatabaseLinked, {"2 names (hard links)", "Remove the other names", "copy the database"}, ""},
    {"SocketAtTheLockFile",
     [](Folder& f, const User&) {
       // A socket's name must be short: bound from inside the folder.
       const std::string cwd = fs::current_path();
       fs::current_path(f.Data());
       const int s = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un addr{};
       addr.sun_family = AF_UNIX;
       std::snprintf(addr.sun_path, sizeof addr.sun_path, "LINDMAR.MDB.plk");
       EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       close(s);
       fs::current_path(cwd);
     },
     kErrLockFile, {"is a socket", "Remove it"}, ".plk"},
    // A lock file that is ours but that the user may not use only costs names.
    {"LockFileMode000",
     [](Folder& f, const User& user) {
       LockFileMadeBy(f, user);
       chmod((f.Db() + ".plk").c_str(), 0);
     },
     0, {"cannot be read or written by uid 1001", "not identified", "chmod 0644"}, ".plk"},
    {"LockFileRootsMode0600",
     [](Folder& f, const User& user) {
       LockFileMadeBy(f, user);
       ASSERT_EQ(chown((f.Db() + ".plk").c_str(), 0, 0), 0);
       chmod((f.Db() + ".plk").c_str(), 0600);
     },
     0, {"owner root (uid 0)", "chown 1001:1001"}, ".plk"},
    {"LockFileOfTheWrongGroup",
     [](Folder& f, const User&) { LockFileMadeBy(f, *SystemUser("bin")); },
     0, {"cannot be read or written by games", "chown"}, ".plk", true},
};

// Every byte of a program's output is text a terminal shows as it is: no control character but
// the line feed that ends a line and the tab between the tool's own columns.
void ExpectPrintable(const std::string& output, const std::string& what) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(output[i]);
    const bool c1 = c == 0xc2 && i + 1 < output.size() &&
                    static_cast<unsigned char>(output[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(output[i + 1]) < 0xa0;
    EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c1)
        << what << ": byte " << int(c) << " at " << i << " in:\n" << output;
  }
}

std::string Joined(const Lines& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

class PlantedTest : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedTest, DatabaseUntouchedTextClearNobodyLockedOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const Planted& c = GetParam();
  Folder f;
  admin::CreateDatabase(f.Db());
  User user = kOwner;
  if (c.group_database) {
    const auto bin = SystemUser("bin"), games = SystemUser("games");
    if (!bin || !games || bin->gid == games->gid) GTEST_SKIP() << "needs the accounts bin and games";
    ASSERT_EQ(chown(f.Db().c_str(), bin->uid, games->gid), 0);
    chmod(f.Db().c_str(), 0660);
    user = *games;
  } else {
    ASSERT_EQ(chown(f.Db().c_str(), kOwner.uid, kOwner.gid), 0);
    chmod(f.Db().c_str(), 0644);
  }
  c.plant(f, user);
  const std::string before = ReadFileBytes(f.Db());
  const std::string planted = f.Db() + c.file;
  const std::string planted_before = Contents(planted);
  std::string output;  // everything every program printed

  // The record editor: refused at start with one report, or it works with holders unnamed.
  {
    TerminalProgram editor(PARVEX2_EXE, f.DriveC(), "", user.Launcher());
    const Lines start = editor.Start(std::optional<std::string>("Job"));
    output += Joined(start);
    const Lines boxes = Only(start, "message ");
    if (c.refused != 0) {
      ASSERT_EQ(boxes.size(), 1u) << Joined(start);
      const std::string text = FieldValue(boxes[0], "text").value_or("");
      EXPECT_EQ(text.rfind(std::to_string(c.refused) + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.says.front()), std::string::npos) << text;
      EXPECT_TRUE(Only(start, "window ").empty());
      EXPECT_GE(editor.Process().Wait().value_or(0), 1);
    } else {
      ASSERT_TRUE(boxes.empty()) << Joined(start);
      ASSERT_EQ(Only(start, "window ").size(), 1u) << Joined(start);
      const Lines edit = editor.Do("click cmdEdit", "1");
      output += Joined(edit);
      EXPECT_NE(Joined(edit).find("Modified field to: [XRecord 1]"), std::string::npos) << Joined(edit);
      // A second editor on the same page is kept out, the holder unnamed; nothing is committed.
      TerminalProgram second(PARVEX2_EXE, f.DriveC(), "", user.Launcher());
      output += Joined(second.Start(std::optional<std::string>("Second")));
      const Lines refused = second.Do("click cmdEdit", "2");
      output += Joined(refused);
      const Lines box = Only(refused, "message ");
      ASSERT_EQ(box.size(), 1u) << Joined(refused);
      EXPECT_NE(box[0].find(std::to_string(kErrPageLocked) + ": "), std::string::npos) << box[0];
      EXPECT_NE(box[0].find("another user (not identified)"), std::string::npos) << box[0];
      EXPECT_EQ(second.Close(), 0);
      output += second.Process().Stderr();
      EXPECT_EQ(editor.Close(), 0);
    }
    const std::string err = editor.Process().Stderr();
    output += err;
    if (c.refused == 0) {
      // Said once, what is wrong with the lock file and how to mend it.
      EXPECT_NE(err.find(c.says.front()), std::string::npos) << err;
      EXPECT_EQ(err.find("the lock file"), err.rfind("the lock file")) << err;
    }
  }
  // The table opener: its data control's error report, or its window.
  {
    TerminalProgram opener(PARVEX1_EXE, f.DriveC(), "", user.Launcher());
    const Lines start = opener.Start(std::nullopt);
    output += Joined(start);
    if (c.refused != 0) {
      EXPECT_EQ(start, Lines{"message style=16 title=\"Data1_Error\" text=" +
                             ::parvex::testing::Quoted(MessageText(c.refused) + "\rExiting Program")})
          << Joined(start);
      opener.Process().Wait();
    } else {
      EXPECT_EQ(start, Lines{"window title=\"\" Data1=\"Data1\""}) << Joined(start);
      EXPECT_EQ(opener.Close(), 0);
    }
    output += opener.Process().Stderr();
  }
  // The tool: list and check, as the same user.
  for (const char* command : {"list", "check"}) {
    const ToolRun run = Tool(user, {command, f.Db()});
    output += run.out + run.err;
    if (c.refused != 0) {
      EXPECT_EQ(run.status, 1) << command << ": " << run.err;
      EXPECT_NE(run.err.find("(error " + std::to_string(c.refused) + ")"), std::string::npos) << run.err;
      for (const std::string& part : c.says) {
        EXPECT_NE(run.err.find(part), std::string::npos) << command << ": " << part << "\n" << run.err;
      }
    } else {
      EXPECT_EQ(run.status, 0) << command << ": " << run.out << run.err;
      const std::string said = std::string(command) == "check" ? run.out : run.err;
      for (const std::string& part : c.says) {
        EXPECT_NE(said.find(part), std::string::npos) << command << ": " << part << "\n" << said;
      }
    }
  }

  EXPECT_EQ(ReadFileBytes(f.Db()), before) << "the database was written";
  EXPECT_EQ(Contents(planted), planted_before) << "the planted file was written";
  ExpectPrintable(output, c.name);
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedTest, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::stress
