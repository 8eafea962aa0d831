// Journals and logs beside a database in a folder that others may write, tried as real users
// (setpriv): a file that someone who may not write the database could have made is never used,
// whether it is there before the database is opened or appears while it is open; one that a
// user who may write it made (a commit that a killed copy left half done, a journal kept between
// commits) is used as SQLite always uses it, whoever opens the database next. A database moved
// or replaced under a copy that has it open is never written through the new name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/planted_files.h"

namespace parvex::engine {
namespace {

namespace fs = std::filesystem;
using testing::Peer;
using testing::ReadFileBytes;
using testing::TempDir;

// Users who need not exist: the database's owner, and a neighbour who may write the folder but
// not the database.
constexpr uid_t kOwner = 1001;
constexpr uid_t kNeighbour = 1002;

struct Account {
  uid_t uid;
  gid_t gid;
};

// A system account, for the cases that need group membership the system knows of.
std::optional<Account> System(const char* name) {
  const passwd* pw = getpwnam(name);
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

std::string ToolOutput(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv{PARVEX_DB_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  const ::parvex::testing::CommandResult r = testing::RunCommand(argv, std::chrono::seconds(20));
  *status = r.timed_out ? -1 : r.status;
  return r.out + r.err;
}

// A folder every user may write (mode 0777, as in the attack), holding a database of owner and
// group with mode, and a scratch folder for making plants.
class SharedFolder {
 public:
  SharedFolder(uid_t owner, gid_t group, mode_t mode, mode_t folder_mode = 0777) {
    fs::create_directory(folder);
    fs::create_directory(scratch);
    admin::CreateDatabase(db, testing::WithRecords(5));
    EXPECT_EQ(chown(db.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(db.c_str(), mode), 0);
    EXPECT_EQ(chmod(folder.c_str(), folder_mode), 0);
  }
  TempDir dir;
  std::string folder = dir.File("shared");
  std::string scratch = dir.File("scratch");
  std::string db = folder + "/lindmar.mdb";
  std::string journal = db + "-journal";
  std::string wal = db + "-wal";
};

std::string EvilJournal(const SharedFolder& f) { return ::parvex::testing::EvilJournal(f.db, f.scratch); }
std::string EvilLog(const SharedFolder& f) { return ::parvex::testing::EvilLog(f.db, f.scratch); }

void PlantAs(const std::string& path, const std::string& bytes, uid_t uid, mode_t mode) {
  testing::WriteFileBytes(path, bytes);
  ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// --- Planted while the database is open, and before ----------------------------------------------

struct Plant {
  const char* name;
  std::function<void(SharedFolder&)> plant;
  std::string planted;  // the file planted: "journal" or "wal"
  const char* mention;   // in the refusal
};

const Plant kPlants[] = {
    {"HotJournalOfAUserWhoMayNotWrite",
     [](SharedFolder& f) { PlantAs(f.journal, EvilJournal(f), kNeighbour, 0644); }, "journal",
     "belongs to uid 1002, who may not write the database"},
    {"HotJournalThatEveryoneMayWrite",
     [](SharedFolder& f) { PlantAs(f.journal, EvilJournal(f), kOwner, 0666); }, "journal",
     "may be written by every user"},
    {"SymlinkToAHotJournal",
     [](SharedFolder& f) {
       PlantAs(f.scratch + "/evil-journal", EvilJournal(f), kOwner, 0644);
       fs::create_symlink(f.scratch + "/evil-journal", f.journal);
     },
     "journal", "is a symbolic link"},
    {"JournalFifo", [](SharedFolder& f) { ASSERT_EQ(mkfifo(f.journal.c_str(), 0666), 0); },
     "journal", "is a FIFO"},
    {"HardLinkedHotJournal",
     [](SharedFolder& f) {
       PlantAs(f.scratch + "/evil-journal", EvilJournal(f), kOwner, 0644);
       ASSERT_EQ(link((f.scratch + "/evil-journal").c_str(), f.journal.c_str()), 0);
     },
     "journal", "2 names"},
    // SQLite reads a log beside a database whatever mode the database's header says it is in.
    {"LogOfAUserWhoMayNotWrite",
     [](SharedFolder& f) { PlantAs(f.wal, EvilLog(f), kNeighbour, 0644); }, "wal",
     "write-ahead log"},
};

class PlantedTest : public ::testing::TestWithParam<Plant> {};

TEST_P(PlantedTest, NeverUsedNothingWrittenAndUsableOnceRemoved) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  const Plant& c = GetParam();
  SharedFolder f(kOwner, kOwner, 0644);
  const std::string planted = c.planted == "wal" ? f.wal : f.journal;
  auto refused = [&](const std::string& reply, const std::string& who) {
    EXPECT_EQ(reply.rfind("err " + std::to_string(kErrLockFile), 0), 0u) << who << ": " << reply;
    EXPECT_NE(reply.find(planted), std::string::npos) << who << " names the file: " << reply;
    EXPECT_NE(reply.find(c.mention), std::string::npos) << who << ": " << reply;
    EXPECT_NE(reply.find("nothing was written"), std::string::npos) << who << ": " << reply;
  };

  // The owner has the database open, and has read it, before the plant appears.
  Peer owner(kOwner, kOwner);
  owner.Ok("open " + f.db);
  owner.Ok("rs MasterTable 512");
  owner.Ok("goto 1");
  c.plant(f);
  const std::string before = ReadFileBytes(f.db);
  refused(owner.Send("goto 1"), "the open copy's next read");
  // Newcomers are refused before SQLite opens the file: the owner, and root's look-only list.
  Peer newcomer(kOwner, kOwner);
  refused(newcomer.Send("open " + f.db), "a new open");
  int status = 0;
  const std::string listed = ToolOutput({"list", f.db}, &status);
  EXPECT_EQ(status, 1) << listed;
  EXPECT_NE(listed.find("error 6026"), std::string::npos) << listed;
  EXPECT_EQ(ReadFileBytes(f.db), before) << "the database was written";

  // Removed, the database was never harmed: the open copy goes on and commits.
  fs::remove(planted);
  owner.Ok("goto 1");
  owner.Ok("edit");
  owner.Ok("put Xowner");
  owner.Ok("update");
  EXPECT_EQ(owner.Send("get"), "ok Xowner");
  owner.Ok("close");
  EXPECT_EQ(admin::ListRecords(f.db, "MasterTable").at(0).value, parvex::Value("Xowner"));
  EXPECT_TRUE(admin::CheckDatabase(f.db).ok);
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedTest, ::testing::ValuesIn(kPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A user who may write the database left a commit half done ---------------------------------

struct Crash {
  const char* name;
  // Who crashes mid-commit, and who opens next.
  enum Who { kTheOwner, kRoot, kGroupMember } crasher, opener;
  // 0: the commit is undone; else the refusal, which says why and what to do.
  int32_t refused = 0;
  const char* mention = "";
};

// The system's accounts give a database owned by bin in group games, which the user games is
// a member of and bin is not.
const Crash kCrashes[] = {
    {"OwnersCrashOwnerOpens", Crash::kTheOwner, Crash::kTheOwner},
    {"OwnersCrashRootLooks", Crash::kTheOwner, Crash::kRoot},
    {"RootsCrashOwnerOpens", Crash::kRoot, Crash::kTheOwner},
    {"GroupMembersCrashMemberOpens", Crash::kGroupMember, Crash::kGroupMember},
    {"GroupMembersCrashRootLooks", Crash::kGroupMember, Crash::kRoot},
    // The owner is no member of the group, so may not read a member's journal (mode 0660).
    {"GroupMembersCrashOwnerOutsideTheGroupOpens", Crash::kGroupMember, Crash::kTheOwner,
     kErrLockFile, "cannot be read by bin"},
};

class CrashTest : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashTest, TheUnfinishedCommitIsUndoneWhoeverOpensNext) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  const Crash& c = GetParam();
  // Group membership the system knows of: the owner bin, the group games with its member games.
  const std::optional<Account> bin = System("bin"), games = System("games");
  if (!bin || !games || bin->gid == games->gid) GTEST_SKIP() << "needs the system accounts bin and games";
  SharedFolder f(bin->uid, games->gid, 0660);
  auto account = [&](Crash::Who who) {
    return who == Crash::kTheOwner ? Account{bin->uid, bin->gid}
           : who == Crash::kRoot   ? Account{0, 0}
                                   : *games;
  };
  {
    const Account a = account(c.crasher);
    Peer crasher(a.uid, a.gid);
    crasher.Ok("crash " + f.db + " UPDATE t1 SET f0 = 'HALF DONE' WHERE seq = 1");
  }
  struct stat st{};
  ASSERT_EQ(lstat(f.journal.c_str(), &st), 0) << "a hot journal was left";
  if (c.opener == Crash::kRoot) {
    int status = 0;
    const std::string listed = ToolOutput({"list", f.db}, &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_NE(listed.find("\"Record 1\""), std::string::npos) << listed;
  } else {
    const Account a = account(c.opener);
    Peer opener(a.uid, a.gid);
    const std::string reply = opener.Send("open " + f.db);
    if (c.refused != 0) {
      EXPECT_EQ(reply.rfind("err " + std::to_string(c.refused), 0), 0u) << reply;
      EXPECT_NE(reply.find(c.mention), std::string::npos) << reply;
      EXPECT_NE(reply.find(f.journal), std::string::npos) << reply;
      int status = 0;
      const std::string listed = ToolOutput({"list", f.db}, &status);  // root may read it
      EXPECT_EQ(status, 0) << listed;
    } else {
      EXPECT_EQ(reply, "ok");
      opener.Ok("rs MasterTable 512");
      EXPECT_EQ(opener.Send("get"), "ok Record 1");
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.journal))) << "the journal was used and removed";
  EXPECT_EQ(admin::ListRecords(f.db, "MasterTable").at(0).value, parvex::Value("Record 1"));
  EXPECT_TRUE(admin::CheckDatabase(f.db).ok);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashTest, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A journal kept between commits (as on a share) ---------------------------------------------

struct Kept {
  const char* name;
  bool owner_keeps;     // the owner made it, else a member of the database's group
  bool owner_in_group;  // the owner's programs run in the database's group too
  bool setgid_folder;   // the folder is in the database's group and setgid
  bool member_commits;  // whether the group member may then commit
};

const Kept kKept[] = {
    {"MadeByAGroupMember", false, true, false, true},
    {"MadeByTheOwnerInTheGroup", true, true, false, true},
    {"MadeByTheOwnerOutsideTheGroupInASetgidFolder", true, false, true, true},
    // The owner may not give the journal the database's group: it keeps the owner's own, which
    // the member may not write, so the member's commit is refused and says how to mend it (the
    // setgid folder above, or the owner in the group).
    {"MadeByTheOwnerOutsideTheGroup", true, false, false, false},
};

class KeptJournalTest : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptJournalTest, ServesEveryoneWhoMayWriteTheDatabase) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  const Kept& c = GetParam();
  const std::optional<Account> bin = System("bin"), games = System("games");
  if (!bin || !games || bin->gid == games->gid) GTEST_SKIP() << "needs the system accounts bin and games";
  SharedFolder f(bin->uid, games->gid, 0660);
  if (c.setgid_folder) {
    ASSERT_EQ(chown(f.folder.c_str(), 0, games->gid), 0);
    ASSERT_EQ(chmod(f.folder.c_str(), 02777), 0);
  }
  const std::vector<gid_t> owner_groups =
      c.owner_in_group ? std::vector<gid_t>{bin->gid, games->gid} : std::vector<gid_t>{};
  struct User {
    Account account;
    std::vector<gid_t> groups;
  };
  const User owner{{bin->uid, bin->gid}, owner_groups}, member{*games, {}};
  const User& keeper = c.owner_keeps ? owner : member;
  {
    Peer p(keeper.account.uid, keeper.account.gid, keeper.groups);
    p.Ok("open " + f.db);  // the engine's guard is in place for the plain connection too
    p.Ok("keep " + f.db);
  }
  struct stat st{};
  ASSERT_EQ(stat(f.journal.c_str(), &st), 0) << "the journal was kept";
  EXPECT_EQ(st.st_uid, keeper.account.uid);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "the database's mode";
  EXPECT_EQ(st.st_gid == games->gid, c.member_commits) << "the database's group where it can be";
  // The member first: the engine's own commits on a local folder remove the journal.
  for (const User* who : {&member, &owner}) {
    Peer p(who->account.uid, who->account.gid, who->groups);
    p.Ok("open " + f.db);
    p.Ok("rs MasterTable 512");
    p.Ok("edit");
    p.Ok("put X" + std::to_string(who->account.uid));
    const std::string reply = p.Send("update");
    if (who == &owner || c.member_commits) {
      EXPECT_EQ(reply, "ok") << who->account.uid;
    } else {
      EXPECT_EQ(reply.rfind("err " + std::to_string(kErrLockFile), 0), 0u) << reply;
      EXPECT_NE(reply.find("cannot be written by games"), std::string::npos) << reply;
      EXPECT_NE(reply.find("chmod g+s"), std::string::npos) << reply;
    }
  }
  EXPECT_TRUE(admin::CheckDatabase(f.db).ok);
}

INSTANTIATE_TEST_SUITE_P(Journals, KeptJournalTest, ::testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The database moved or replaced under an open copy ----------------------------------------

TEST(MovedDatabaseTest, ReportedAsMovedAndTheNewFileNeverWritten) {
  TempDir dir;
  const std::string db = dir.File("lindmar.mdb"), moved = dir.File("moved.mdb");
  admin::CreateDatabase(db, testing::WithRecords(5));
  Peer writer;
  writer.Ok("open " + db);
  writer.Ok("rs MasterTable 512");
  writer.Ok("edit");
  writer.Ok("put Xwriter");
  const std::string old_bytes = ReadFileBytes(db);
  fs::rename(db, moved);
  fs::copy_file(moved, db);
  const std::string new_bytes = ReadFileBytes(db);
  const std::string reply = writer.Send("update");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrDatabaseMoved), 0), 0u) << reply;
  EXPECT_NE(reply.find("moved or replaced"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Nothing was written"), std::string::npos) << reply;
  // A hot journal of the new file's is not the open copy's to undo either.
  {
    Peer crasher;
    crasher.Ok("crash " + db + " UPDATE t1 SET f0 = 'HALF DONE' WHERE seq = 2");
  }
  const std::string crashed = ReadFileBytes(db);
  const std::string read = writer.Send("goto 2");
  EXPECT_EQ(read.rfind("err " + std::to_string(kErrDatabaseMoved), 0), 0u) << read;
  EXPECT_EQ(ReadFileBytes(db), crashed) << "the new file was written";
  EXPECT_EQ(ReadFileBytes(moved), old_bytes) << "the moved file was written";
  EXPECT_NE(new_bytes, crashed);
}

// --- A test's fault in SQLite's table of system calls ----------------------------------------------

// A faulty open put in SQLite's table over the guard, calling the open it found there (the guard),
// as a fault table does: the two never call each other in a circle, the fault is in charge
// while it is there, and the guard is back once SQLite's own open is.
TEST(GuardTest, AFaultyOpenInSqlitesTableAndTheGuardNeverCallEachOtherInACircle) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to plant another user's journal";
  SharedFolder f(kOwner, kOwner, 0644);
  DBEngine().OpenDatabase(f.db).Close();  // the guard is in place
  using OpenCall = int (*)(const char*, int, int);
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  static OpenCall found;
  static int calls;
  found = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
  calls = 0;
  OpenCall faulty = [](const char* path, int flags, int mode) {
    ++calls;
    return found(path, flags, mode);
  };
  vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(faulty));
  {
    Database db = DBEngine().OpenDatabase(f.db);
    Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable);
    rs.Edit();
    rs.Fields()[0].Value(std::string("through the fault"));
    rs.Update();
  }
  EXPECT_GT(calls, 0) << "the fault stayed in charge";
  for (const bool sqlites_own : {false, true}) {
    vfs->xSetSystemCall(vfs, "open", sqlites_own ? nullptr : reinterpret_cast<sqlite3_syscall_ptr>(found));
    // Planted after the open, so that only the guard in SQLite's own opens can refuse it.
    Database db = DBEngine().OpenDatabase(f.db);
    Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable);
    const std::string journal = EvilJournal(f);
    PlantAs(f.journal, journal, kNeighbour, 0644);
    std::string text;
    EXPECT_EQ(testing::ErrorOf([&] { rs.MoveFirst(); }, &text), kErrLockFile) << sqlites_own << text;
    fs::remove(f.journal);
  }
  EXPECT_EQ(admin::ListRecords(f.db, "MasterTable").at(0).value, parvex::Value("through the fault"));
}

}  // namespace
}  // namespace parvex::engine
