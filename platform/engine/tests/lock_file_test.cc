// The lock file beside a database, tried as a careless or hostile user would: things planted
// at its name before anyone opens the database, and changes to it (or a second name for the
// database) while copies run. Whatever is there, no file but our own lock file is ever written,
// no two users ever hold one page or conflicting table holds, and every refusal is clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"

namespace parvex::engine {
namespace {

namespace fs = std::filesystem;
using testing::Peer;
using testing::ErrorOf;
using testing::TempDir;

struct ToolRun {
  std::optional<int> status;  // nullopt: still running at the deadline (killed)
  std::string out;            // standard output and error
  std::string err;            // standard error alone
};

// parvex-db as a real process, killed if it has not finished within the deadline; as_user:
// setpriv's arguments to run it as another user.
ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& as_user = {}) {
  std::vector<std::string> argv;
  if (!as_user.empty()) {
    argv.push_back("/usr/bin/setpriv");
    argv.insert(argv.end(), as_user.begin(), as_user.end());
  }
  argv.push_back(PARVEX_DB_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  const ::parvex::testing::CommandResult r = testing::RunCommand(argv, std::chrono::seconds(10));
  ToolRun run;
  if (!r.timed_out) run.status = r.status;
  run.out = r.out + r.err;
  run.err = r.err;
  return run;
}

std::vector<std::string> AsUser(uid_t uid, gid_t gid) {
  return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A file only root may read or write, standing for any file of another user.
std::string MakeVictim(const TempDir& dir) {
  const std::string victim = dir.File("victim.secret");
  testing::WriteFileBytes(victim, std::string(8192, 'v') + "the victim's own bytes");
  chmod(victim.c_str(), 0600);
  return victim;
}

// --- Planted at the lock file's name before anyone opens the database -------------------------

struct World {
  TempDir dir;
  std::string db = dir.File("lindmar.mdb");
  std::string plk = db + ".plk";
  std::string victim;  // the file the plant points at or copies, if any
};

struct PlantCase {
  const char* name;
  std::function<void(World&)> plant;
  std::vector<std::string> mentions;  // in the refusal, besides the lock file's path
};

const PlantCase kPlants[] = {
    {"SymlinkToTheDatabase",
     [](World& w) {
       w.victim = w.db;
       fs::create_symlink(w.db, w.plk);
     },
     {"symbolic link"}},
    {"SymlinkToAnotherUsersFile",
     [](World& w) {
       w.victim = MakeVictim(w.dir);
       fs::create_symlink(w.victim, w.plk);
     },
     {"symbolic link", "untouched"}},
    {"DanglingSymlink",
     [](World& w) {
       w.victim = w.dir.File("nowhere");
       fs::create_symlink(w.victim, w.plk);
     },
     {"symbolic link"}},
    {"Fifo", [](World& w) { ASSERT_EQ(mkfifo(w.plk.c_str(), 0666), 0); }, {"a FIFO"}},
    {"Socket",
     [](World& w) {
       const int s = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un addr{};
       addr.sun_family = AF_UNIX;
       ASSERT_LT(w.plk.size(), sizeof addr.sun_path);
       std::copy(w.plk.begin(), w.plk.end(), addr.sun_path);
       ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       close(s);  // the socket file stays
     },
     {"a socket"}},
    {"Folder", [](World& w) { fs::create_directory(w.plk); }, {"a folder"}},
    {"ForeignFile",
     [](World& w) {
       w.victim = w.plk;
       testing::WriteFileBytes(w.plk, std::string(600000, 'x'));
     },
     {"not a parvex lock file"}},
    {"HardLinkToAnotherFile",
     [](World& w) {
       w.victim = MakeVictim(w.dir);
       ASSERT_EQ(link(w.victim.c_str(), w.plk.c_str()), 0);
     },
     {"2 names"}},
    {"StaleFromAnotherDatabase",
     [](World& w) {
       const std::string other = w.dir.File("other.mdb");
       admin::CreateDatabase(other);
       DBEngine().OpenDatabase(other).Close();  // makes other.mdb.plk
       fs::copy_file(other + ".plk", w.plk);
       w.victim = w.plk;
     },
     {"belongs to another database"}},
};

class PlantTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantTest, RefusedClearlyAndNothingWritten) {
  const PlantCase& c = GetParam();
  World w;
  admin::CreateDatabase(w.db);
  c.plant(w);
  const std::string db_before = testing::ReadFileBytes(w.db);
  const bool victim_existed = !w.victim.empty() && fs::exists(fs::symlink_status(w.victim));
  const std::string victim_before = victim_existed ? testing::ReadFileBytes(w.victim) : "";

  // The engine, in another process (a planted FIFO must not hang it: the peer answers in time).
  Peer peer;
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = peer.Send("open " + w.db);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrLockFile), 0), 0u) << reply;
  EXPECT_NE(reply.find(w.plk), std::string::npos) << "names the lock file: " << reply;
  for (const auto& m : c.mentions) EXPECT_NE(reply.find(m), std::string::npos) << m << ": " << reply;

  // The admin tool: check and locks refuse the same way, and come back.
  for (const char* command : {"check", "locks"}) {
    const ToolRun run = RunTool({command, w.db});
    ASSERT_TRUE(run.status.has_value()) << command << " hung";
    EXPECT_EQ(*run.status, 1) << command << ": " << run.out;
    EXPECT_NE(run.out.find(std::to_string(kErrLockFile)), std::string::npos) << run.out;
  }

  EXPECT_EQ(testing::ReadFileBytes(w.db), db_before) << "the database was written";
  if (victim_existed) {
    EXPECT_EQ(testing::ReadFileBytes(w.victim), victim_before) << "the victim was written";
  } else if (!w.victim.empty()) {
    EXPECT_FALSE(fs::exists(w.victim)) << "a dangling link's target was made";
  }
  // Once the plant is gone, the database opens and checks clean: it was never damaged.
  fs::remove(w.plk);
  EXPECT_EQ(peer.Send("open " + w.db), "ok");
  peer.Ok("close");
  EXPECT_TRUE(admin::CheckDatabase(w.db).ok);
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantTest, ::testing::ValuesIn(kPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Changed while copies run ----------------------------------------------------------------

struct ChangeCase {
  const char* name;
  // Changes things under the running holder; returns the path the newcomer opens.
  std::function<std::string(World&)> change;
  int32_t newcomer_open;  // what the newcomer's OpenDatabase gives (0: it opens)
  const char* mention = "";  // in that refusal
};

const ChangeCase kChanges[] = {
    {"LockFileDeleted",
     [](World& w) {
       fs::remove(w.plk);
       return w.db;
     },
     0},
    {"LockFileRenamed",
     [](World& w) {
       fs::rename(w.plk, w.plk + ".old");
       return w.db;
     },
     0},
    {"LockFileReplacedByAFreshOne",
     [](World& w) {
       // Another database's lock file, made for this one's name by a user who then deleted it.
       fs::remove(w.plk);
       DBEngine().OpenDatabase(w.db).Close();
       return w.db;
     },
     0},
    {"LockFileReplacedByAForeignFile",
     [](World& w) {
       fs::remove(w.plk);
       testing::WriteFileBytes(w.plk, "not ours\n");
       return w.db;
     },
     kErrLockFile, ".plk"},
    {"HardLinkToTheDatabase",
     [](World& w) {
       const std::string second = w.dir.File("second-name.mdb");
       EXPECT_EQ(link(w.db.c_str(), second.c_str()), 0);
       return second;
     },
     // Its journal would be another than the holder's: refused under either name.
     kErrDatabaseLinked, "2 names"},
};

class ChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTest, NeverTwoHoldersOfOnePageOrConflictingHolds) {
  const ChangeCase& c = GetParam();
  World w;
  admin::CreateDatabase(w.db);
  // The holder: a record editor editing record 1 (page 1) pessimistically; and a table opener
  // holding a second table's worth of denial is not possible beside it, so a deny open by the
  // newcomer is what must be refused.
  Peer holder;
  holder.Ok("open " + w.db);
  holder.Ok("rs MasterTable 512");
  holder.Ok("goto 1");
  holder.Ok("edit");

  const std::string path = c.change(w);
  Database db;
  std::string text;
  ASSERT_EQ(ErrorOf([&] { db = DBEngine().OpenDatabase(path); }, &text), c.newcomer_open) << text;
  if (c.newcomer_open != 0) {
    EXPECT_NE(text.find(c.mention), std::string::npos) << text;
    if (c.newcomer_open == kErrDatabaseLinked) {
      EXPECT_EQ(ErrorOf([&] { DBEngine().OpenDatabase(w.db); }, &text), kErrDatabaseLinked) << text;
      // The holder, which opened before the second name came, goes on under its own.
      holder.Ok("put Xheld");
      holder.Ok("update");
    }
    return;
  }
  Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
  rs.MoveFirst();
  rs.MoveNext();  // record 2 shares page 1
  EXPECT_EQ(ErrorOf([&] { rs.Edit(); }, &text), kErrPageLocked) << text;
  EXPECT_EQ(ErrorOf([&] { db.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead | dbDenyWrite); },
                    &text),
            kErrTableInUse)
      << text;
  // A second holder on the other side: the newcomer's deny-write against the holder's writes
  // stays refused, and the holder can no more deny the newcomer.
  EXPECT_EQ(ErrorOf([&] { db.OpenRecordset("MasterTable", dbOpenTable, dbDenyWrite); }, &text),
            kErrTableInUse)
      << text;
  EXPECT_EQ(holder.ErrorOf("rs MasterTable 3"), kErrTableInUse);

  // Once the holder lets go, the page is the newcomer's.
  holder.Ok("cancel");
  EXPECT_EQ(ErrorOf([&] { rs.Edit(); }, &text), 0) << text;
  EXPECT_EQ(holder.ErrorOf("edit"), kErrPageLocked);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The lock file of an older version --------------------------------------------------------

// As the first engine left it: nothing in its first 4096 bytes, a session record after them.
void WriteFirstFormatLockFile(World& w) {
  std::string bytes(4096, '\0');
  bytes += "parvex-session 1\nuser someone\nend\n";
  testing::WriteFileBytes(w.plk, bytes);
}

// As the version before this one leaves it: this database's lock file, its header's format 2.
void WritePreviousFormatLockFile(World& w) {
  DBEngine().OpenDatabase(w.db).Close();
  std::string bytes = testing::ReadFileBytes(w.plk);
  const auto at = bytes.find("\nformat 3\n");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 8] = '2';
  testing::WriteFileBytes(w.plk, bytes);
}

struct OlderCase {
  const char* name;
  std::function<void(World&)> write;
  // What a running copy of that version holds: the peer's command for it.
  std::function<std::string(const World&)> held;
};

const OlderCase kOlder[] = {
    // The first engine kept its locks in the lock file itself.
    {"FirstFormat", WriteFirstFormatLockFile, [](const World& w) { return "maker " + w.plk; }},
    // The version before this one holds the database's open byte, shared, as this one does.
    {"PreviousFormat", WritePreviousFormatLockFile,
     [](const World& w) { return "maker " + w.db + " shared"; }},
};

class OlderLockFileTest : public ::testing::TestWithParam<OlderCase> {};

TEST_P(OlderLockFileTest, ReplacedWhenNoCopyOfTheOlderVersionUsesIt) {
  World w;
  admin::CreateDatabase(w.db);
  GetParam().write(w);
  Database db = DBEngine().OpenDatabase(w.db);
  EXPECT_EQ(testing::ReadFileBytes(w.plk).rfind("parvex lock file\nformat 3\n", 0), 0u)
      << "replaced";
}

TEST_P(OlderLockFileTest, RefusedWhileACopyOfTheOlderVersionHasTheDatabaseOpen) {
  World w;
  admin::CreateDatabase(w.db);
  GetParam().write(w);
  const std::string plk_before = testing::ReadFileBytes(w.plk);
  const std::string db_before = testing::ReadFileBytes(w.db);
  auto old_copy = std::make_unique<Peer>();
  old_copy->Ok(GetParam().held(w));

  std::string text;
  EXPECT_EQ(ErrorOf([&] { DBEngine().OpenDatabase(w.db); }, &text), kErrLockFile) << text;
  EXPECT_NE(text.find("in use by a copy of an older version of parvex"), std::string::npos)
      << text;
  EXPECT_NE(text.find("close every copy of the older version"), std::string::npos) << text;
  for (const char* command : {"check", "locks"}) {
    const ToolRun run = RunTool({command, w.db});
    ASSERT_TRUE(run.status.has_value()) << command << " hung";
    EXPECT_EQ(*run.status, 1) << command << ": " << run.out;
    EXPECT_NE(run.out.find(std::to_string(kErrLockFile)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("older version"), std::string::npos) << run.out;
  }
  EXPECT_EQ(testing::ReadFileBytes(w.plk), plk_before) << "the lock file was written";
  EXPECT_EQ(testing::ReadFileBytes(w.db), db_before) << "the database was written";

  // Once the older copy has gone, the lock file is replaced and the database opens.
  old_copy.reset();
  Database db = DBEngine().OpenDatabase(w.db);
  EXPECT_EQ(testing::ReadFileBytes(w.plk).rfind("parvex lock file\nformat 3\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, OlderLockFileTest, ::testing::ValuesIn(kOlder),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Who may lock: owners, group members, root; read-only users -----------------------------

struct PasswdIds {
  uid_t uid;
  gid_t gid;
};

PasswdIds Nobody() {
  const passwd* pw = getpwnam("nobody");
  return {pw != nullptr ? pw->pw_uid : 65534, pw != nullptr ? pw->pw_gid : 65534};
}

// A folder and database owned by nobody, mode 0600: only nobody (and root) may use it.
std::string NobodysDatabase(const TempDir& dir) {
  const std::string folder = dir.File("nobodys");
  fs::create_directory(folder);
  const std::string db = folder + "/lindmar.mdb";
  admin::CreateDatabase(db);
  const PasswdIds n = Nobody();
  EXPECT_EQ(chown(folder.c_str(), n.uid, n.gid), 0);
  EXPECT_EQ(chown(db.c_str(), n.uid, n.gid), 0);
  chmod(db.c_str(), 0600);
  return db;
}

TEST(LockFileOwnerTest, LockFileMadeByRootServesTheDatabasesOwner) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act as root and as nobody";
  TempDir dir;
  const std::string db = NobodysDatabase(dir);
  const ToolRun check = RunTool({"check", db});  // root makes the lock file
  ASSERT_EQ(check.status, 0) << check.out;
  struct stat st{};
  ASSERT_EQ(stat((db + ".plk").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, Nobody().uid) << "root gives the lock file to the database's owner";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Peer owner(Peer::As::kNobody);
  owner.Ok("open " + db);
  owner.Ok("rs MasterTable 512");
  owner.Ok("goto 1");
  owner.Ok("edit");
  owner.Ok("put Xowner");
  owner.Ok("update");
  EXPECT_EQ(admin::ListRecords(db, "MasterTable")[0].value, "Xowner");
  // ... and is named as the holder, so its record in the lock file was written.
  owner.Ok("edit");
  Database mine = DBEngine().OpenDatabase(db);
  Recordset rs = mine.OpenRecordset("MasterTable");
  rs.MoveFirst();
  std::string text;
  EXPECT_EQ(ErrorOf([&] { rs.Edit(); }, &text), kErrPageLocked);
  EXPECT_NE(text.find("user nobody"), std::string::npos) << text;
}

TEST(LockFileOwnerTest, OwnerRepairsAWrongMode) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to run the peer as nobody";
  TempDir dir;
  const std::string db = NobodysDatabase(dir);
  chmod(db.c_str(), 0660);
  {
    Peer owner(Peer::As::kNobody);
    owner.Ok("open " + db);
  }
  const std::string plk = db + ".plk";
  chmod(plk.c_str(), 0400);  // a careless chmod: nobody may no longer record who holds what
  Peer owner(Peer::As::kNobody);
  owner.Ok("open " + db);
  struct stat st{};
  ASSERT_EQ(stat(plk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A lock file of ours that a user who may write the database may not use, by its permissions:
// that user works as ever (page locks, holds, commits), holders go unnamed on both sides, and
// what is wrong and how to mend it is said once on standard error and in the check.
struct UnusableCase {
  const char* name;
  bool needs_system_group;  // the database is bin's, in group games, mode 0660; the user is games
  std::function<void(const std::string& plk)> spoil;
  const char* mention;  // in the note
};

std::optional<passwd> SystemUser(const char* name) {
  const passwd* pw = getpwnam(name);
  return pw != nullptr ? std::optional<passwd>(*pw) : std::nullopt;
}

const UnusableCase kUnusable[] = {
    {"Mode000", false, [](const std::string& plk) { chmod(plk.c_str(), 0); },
     "cannot be read or written by uid 1001"},
    {"RootsMode0600", false,
     [](const std::string& plk) {
       EXPECT_EQ(chown(plk.c_str(), 0, 0), 0);
       chmod(plk.c_str(), 0600);
     },
     "owner root"},
    // Made by the database's owner, who is not in its group and so could not give it that group.
    {"WrongGroup", true, nullptr, "cannot be read or written by games"},
};

class UnusableLockFileTest : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableLockFileTest, CostsNamesNeverEdits) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  const UnusableCase& c = GetParam();
  TempDir dir;
  const std::string folder = dir.File("shared");
  fs::create_directory(folder);
  chmod(folder.c_str(), 0777);
  const std::string db = folder + "/lindmar.mdb", plk = db + ".plk";
  admin::CreateDatabase(db);
  uid_t uid = 1001;
  gid_t gid = 1001;
  if (c.needs_system_group) {
    const auto bin = SystemUser("bin"), games = SystemUser("games");
    if (!bin || !games || bin->pw_gid == games->pw_gid) GTEST_SKIP() << "needs bin and games";
    ASSERT_EQ(chown(db.c_str(), bin->pw_uid, games->pw_gid), 0);
    chmod(db.c_str(), 0660);
    Peer maker(bin->pw_uid, bin->pw_gid);
    maker.Ok("open " + db);  // makes the lock file, of group bin
    uid = games->pw_uid;
    gid = games->pw_gid;
  } else {
    ASSERT_EQ(chown(db.c_str(), uid, gid), 0);
    chmod(db.c_str(), 0644);
    Peer maker(uid, gid);
    maker.Ok("open " + db);
  }
  ASSERT_TRUE(fs::exists(plk));
  if (c.spoil) c.spoil(plk);
  const std::string plk_before = testing::ReadFileBytes(plk);

  // Said once, on standard error, by any command; and in the check's report, which passes.
  const ToolRun list = RunTool({"list", db}, AsUser(uid, gid));
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(Count(list.err, "the lock file '" + plk + "'"), 1u) << list.err;
  EXPECT_NE(list.err.find(c.mention), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("not identified"), std::string::npos) << list.err;
  const ToolRun check = RunTool({"check", db}, AsUser(uid, gid));
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("to mend: the lock file"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("chmod"), std::string::npos) << check.out;

  // Two copies of this user: the page lock and the deny hold work, the holder goes unnamed.
  Peer editor(uid, gid), other(uid, gid);
  editor.Ok("open " + db);
  editor.Ok("rs MasterTable 512");
  editor.Ok("edit");
  other.Ok("open " + db);
  other.Ok("rs MasterTable 512");
  other.Ok("next");
  const std::string refused = other.Send("edit");
  EXPECT_EQ(refused.rfind("err " + std::to_string(kErrPageLocked), 0), 0u) << refused;
  EXPECT_NE(refused.find("another user (not identified)"), std::string::npos) << refused;
  EXPECT_EQ(other.ErrorOf("rs MasterTable 3"), kErrTableInUse);
  editor.Ok("put Xunnamed");
  editor.Ok("update");
  EXPECT_EQ(admin::ListRecords(db, "MasterTable")[0].value, "Xunnamed");
  EXPECT_EQ(testing::ReadFileBytes(plk), plk_before) << "the lock file was written";
}

INSTANTIATE_TEST_SUITE_P(LockFiles, UnusableLockFileTest, ::testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock file the engine makes serves everyone who may write the database: the database's
// group (or the setgid folder's), and the database's mode.
struct MadeCase {
  const char* name;
  bool maker_is_owner;  // bin, not in the group; else games, a member
  bool setgid_folder;
  bool group_members_named;
};

const MadeCase kMade[] = {
    {"ByAGroupMember", false, false, true},
    {"ByTheOwnerInASetgidFolder", true, true, true},
    // Nothing the owner may do gives it the group: told so, with the mend.
    {"ByTheOwnerOutsideTheGroup", true, false, false},
};

class MadeLockFileTest : public ::testing::TestWithParam<MadeCase> {};

TEST_P(MadeLockFileTest, UsableByEveryoneWhoMayWriteTheDatabase) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  const MadeCase& c = GetParam();
  const auto bin = SystemUser("bin"), games = SystemUser("games");
  if (!bin || !games || bin->pw_gid == games->pw_gid) GTEST_SKIP() << "needs bin and games";
  TempDir dir;
  const std::string folder = dir.File("shared");
  fs::create_directory(folder);
  if (c.setgid_folder) {
    ASSERT_EQ(chown(folder.c_str(), 0, games->pw_gid), 0);
  }
  chmod(folder.c_str(), c.setgid_folder ? 02777 : 0777);
  const std::string db = folder + "/lindmar.mdb", plk = db + ".plk";
  admin::CreateDatabase(db);
  ASSERT_EQ(chown(db.c_str(), bin->pw_uid, games->pw_gid), 0);
  chmod(db.c_str(), 0660);
  const passwd& maker = c.maker_is_owner ? *bin : *games;
  const ToolRun made = RunTool({"list", db}, AsUser(maker.pw_uid, maker.pw_gid));
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(made.err.find("the lock file") == std::string::npos, c.group_members_named) << made.err;
  struct stat st{};
  ASSERT_EQ(stat(plk.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, maker.pw_uid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid == games->pw_gid, c.group_members_named);
  // A member holding a page is named to another member's copy where the lock file lets
  // members write.
  Peer member(games->pw_uid, games->pw_gid), second(games->pw_uid, games->pw_gid);
  member.Ok("open " + db);
  member.Ok("rs MasterTable 512");
  member.Ok("edit");
  second.Ok("open " + db);
  second.Ok("rs MasterTable 512");
  const std::string refused = second.Send("edit");
  EXPECT_EQ(refused.rfind("err " + std::to_string(kErrPageLocked), 0), 0u) << refused;
  EXPECT_EQ(refused.find("user games") != std::string::npos, c.group_members_named) << refused;
}

INSTANTIATE_TEST_SUITE_P(LockFiles, MadeLockFileTest, ::testing::ValuesIn(kMade),
                         [](const auto& info) { return std::string(info.param.name); });

// A user who may read the database but not write it, nor its folder (so cannot make a lock
// file): its reading is seen by a deny-read open, and a deny-read hold keeps it out.
struct ReadOnlyCase {
  const char* name;
  bool lock_file_exists;
  bool reader_first;
};

class ReadOnlyUserTest : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyUserTest, HeldOutAndSeenByDenyRead) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to run the peer as nobody";
  const ReadOnlyCase& c = GetParam();
  TempDir dir;  // root's, mode 0755: nobody may not write it
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db);
  chmod(db.c_str(), 0644);
  if (c.lock_file_exists) {
    DBEngine().OpenDatabase(db).Close();
    ASSERT_TRUE(fs::exists(db + ".plk"));
  }
  Peer reader(Peer::As::kNobody);
  ASSERT_EQ(reader.Send("open " + db + " readonly"), "ok");
  if (c.reader_first) reader.Ok("rs MasterTable 0");
  EXPECT_EQ(fs::exists(db + ".plk"), c.lock_file_exists) << "the reader made no lock file";
  Database mine = DBEngine().OpenDatabase(db);
  std::string text;
  if (c.reader_first) {
    EXPECT_EQ(ErrorOf([&] { mine.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead); }, &text),
              kErrTableInUse)
        << text;
    reader.Ok("closers");
    EXPECT_EQ(ErrorOf([&] { mine.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead); }, &text), 0)
        << text;
  } else {
    Recordset held = mine.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead | dbDenyWrite);
    const std::string reply = reader.Send("rs MasterTable 0");
    EXPECT_EQ(reply.rfind("err " + std::to_string(kErrTableDenied), 0), 0u) << reply;
    EXPECT_NE(reply.find("pid " + std::to_string(getpid())), std::string::npos) << reply;
    held.Close();
    reader.Ok("rs MasterTable 0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReadOnlyUserTest,
    ::testing::Values(ReadOnlyCase{"NoLockFileReaderFirst", false, true},
                      ReadOnlyCase{"NoLockFileDenierFirst", false, false},
                      ReadOnlyCase{"LockFileReaderFirst", true, true},
                      ReadOnlyCase{"LockFileDenierFirst", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A database that grows while others open it ---------------------------------------------

TEST(GrowthTest, NoFalseTruncationWhileAnotherUserCommits) {
  TempDir dir;
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db, testing::WithRecords(20));
  // A writer appending big records as fast as it can, each append growing the file.
  ::parvex::testing::ChildProcess grower({.argv = {PARVEX_ENGINE_PEER}});
  grower.WriteLine("grow " + db + " 400");
  ASSERT_EQ(grower.ReadLine(), "ok");  // it has started

  int opened = 0, busy = 0, in_use = 0, checked = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int err = ErrorOf([&] {
      Database d = DBEngine().OpenDatabase(db);
      d.OpenRecordset("MasterTable").MoveLast();
    }, &text);
    if (err == 0) {
      ++opened;
    } else {
      EXPECT_EQ(err, kErrBusy) << text;
      ++busy;
    }
    if (i % 3 == 0) {
      try {
        const admin::CheckReport report = admin::CheckDatabase(db);
        EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems.front());
        ++checked;
      } catch (const parvex::Error& e) {
        EXPECT_EQ(e.Number(), kErrDatabaseExclusive) << e.Description();
        ++in_use;
      }
    }
  }
  grower.WriteLine("quit");
  const auto done = grower.ReadUntil("grown ");
  ASSERT_TRUE(done.has_value());
  EXPECT_GT(std::stoi(done->substr(6)), 20) << "the writer did grow the file meanwhile";
  EXPECT_GT(opened, 0);
  RecordProperty("opened", opened);
  RecordProperty("busy", busy);
  RecordProperty("checked_clean", checked);
  RecordProperty("check_in_use", in_use);
}

// --- A crafted catalogue ------------------------------------------------------------------------

TEST(CraftedCatalogueTest, TableIdOutsideTheLockableRangeIsRefusedNotLocked) {
  TempDir dir;
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db);
  {
    ::parvex::testing::ChildProcess sqlite(
        {.argv = {"/usr/bin/sqlite3", db,
                  "UPDATE parvex_fields SET table_id = -14; UPDATE parvex_tables SET id = -14;"
                  "ALTER TABLE t1 RENAME TO \"t-14\";"}});
    ASSERT_EQ(sqlite.Wait(), 0);
  }
  Database d = DBEngine().OpenDatabase(db);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { d.OpenRecordset("MasterTable"); }, &text), kErrCorrupt) << text;
  EXPECT_NE(text.find("-14"), std::string::npos) << text;
  const auto sessions = admin::ListLocks(db);
  ASSERT_EQ(sessions.size(), 1u) << "no phantom session beside this one";
  EXPECT_EQ(sessions[0].who.pid, getpid());
  d.Close();
  EXPECT_FALSE(admin::CheckDatabase(db).ok);
}

// --- What a create that was killed part-way leaves behind --------------------------------------

std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.find(".creating-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(KilledCreateTest, TheNextCreateRemovesWhatItLeft) {
  TempDir dir;
  const std::string db = dir.File("big.mdb");
  {
    ::parvex::testing::ChildProcess create(
        {.argv = {PARVEX_DB_TOOL, "create", db, "--records", "3000000"}});
    // The sample values are made first (seconds under the sanitizers), then the file.
    ASSERT_TRUE(testing::WaitFor([&] { return !Leftovers(dir.path()).empty(); },
                                 std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well into its work
    create.Kill(SIGKILL);
    create.Wait();
  }
  ASSERT_FALSE(Leftovers(dir.path()).empty());
  EXPECT_FALSE(fs::exists(db)) << "a killed create leaves no database";
  const ToolRun again = RunTool({"create", db, "--records", "5"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(Leftovers(dir.path()).empty());
  EXPECT_TRUE(admin::CheckDatabase(db).ok);
}

TEST(KilledCreateTest, CheckRemovesLeftoversButNotAFileStillBeingMade) {
  TempDir dir;
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db);
  const std::string dead = db + ".creating-0123456789ab";
  const std::string alive = db + ".creating-ba9876543210";
  testing::WriteFileBytes(dead, "half a database");
  testing::WriteFileBytes(dead + "-journal", "its journal");
  testing::WriteFileBytes(alive, "being made");
  Peer maker;
  maker.Ok("maker " + alive);
  const ToolRun check = RunTool({"check", db});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("removed " + dead), std::string::npos) << check.out;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead + "-journal"));
  EXPECT_TRUE(fs::exists(alive)) << "its maker is still at work";
}

// --- Two spellings of one name ---------------------------------------------------------------

TEST(AmbiguousNameTest, BothSpellingsPresentIsRefusedForBoth) {
  TempDir dir;
  const std::string upper = dir.File("LINDMAR.MDB");
  const std::string lower = dir.File("lindmar.mdb");
  admin::CreateDatabase(upper);
  fs::copy_file(upper, lower);  // the engine itself refuses to make the second spelling
  for (const std::string& name : {upper, lower}) {
    std::string text;
    EXPECT_EQ(ErrorOf([&] { DBEngine().OpenDatabase(name); }, &text), kErrPathAmbiguous) << text;
    EXPECT_NE(text.find("'LINDMAR.MDB'"), std::string::npos) << text;
    EXPECT_NE(text.find("'lindmar.mdb'"), std::string::npos) << text;
  }
}

// --- A folder reached through a symbolic link ------------------------------------------------

TEST(SymlinkedFolderTest, TheRealFolderDecidesWhetherChangesCanBeJournalled) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to run the peer as nobody";
  TempDir dir;
  const std::string real = dir.File("real");  // root's: nobody may not write here
  fs::create_directory(real);
  admin::CreateDatabase(real + "/lindmar.mdb");
  chmod((real + "/lindmar.mdb").c_str(), 0666);
  const std::string open_folder = dir.File("open");  // nobody may write here
  fs::create_directory(open_folder);
  chmod(open_folder.c_str(), 0777);
  fs::create_symlink(real + "/lindmar.mdb", open_folder + "/lindmar.mdb");
  Peer user(Peer::As::kNobody);
  const std::string reply = user.Send("open " + open_folder + "/lindmar.mdb");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrAccessDenied), 0), 0u) << reply;
  EXPECT_NE(reply.find("'" + real + "'"), std::string::npos) << "names the real folder: " << reply;
}

}  // namespace
}  // namespace parvex::engine
