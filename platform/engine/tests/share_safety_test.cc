// What the mount table tells about a database's folder: mounts whose locks stay on this host are
// refused, WAL on a network or FUSE file system is refused, everything else is left alone. The
// table's own syntax (optional fields, escaped names, stacked and nested mounts) is read as the
// kernel writes it. Real shares (GlusterFS, sshfs) are tried on the lab of workstations by the
// programs' and the admin tool's own tests.
#include <errno.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/share_safety.h"
#include "platform/engine/tests/os_faults.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

using file::Mount;
using file::MountHolding;
using file::ShareRefusal;

// Stands ahead of every case's own lines, so a path under no other mount still falls to "/". Its
// id, 21, is the parent named in the lines that Line() makes.
constexpr char kRoot[] = "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

struct MountCase {
  const char* name;
  std::string table;  // lines after the root file system's
  std::string path;
  bool wal;
  std::string point;    // the mount found
  std::string refusal;  // part of the refusal's text; "" when the database is allowed
  // GoogleTest calls this to show a case in its messages; without it the struct's raw bytes would
  // be printed.
  friend void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }
};

// Joins one line of the table from its parts. The point goes in as given, so a space in it must
// already be written as \040. Each line gets the same id 90, so in a table of two mounts it is
// their points and their order that tell which one holds the path.
std::string Line(const std::string& point, const std::string& type, const std::string& source,
                 const std::string& super_options, const std::string& options = "rw,relatime") {
  // The lone "-" ends the optional fields, here shared:7; the type, the source and the file
  // system's own options come after it.
  return "90 21 0:44 / " + point + " " + options + " shared:7 - " + type + " " + source + " " +
         super_options + "\n";
}

// Several rows differ in one detail. /mnt/shared begins with the text /mnt/share but is no folder
// under it, so the root is found. The two stacked rows hold the same two mounts in opposite order,
// and the later line decides. The last row's second line lacks its source and last options; were
// it accepted, /mnt/share would be found in place of "/". With local_lock=flock the byte-range
// locks, which SQLite takes through fcntl, still go to the server, so that row is allowed.
const MountCase kMountCases[] = {
    {"LocalDiskTakesWal", "", "/home/u/lindmar.mdb", true, "/", ""},
    {"SshfsIsRefusedWhateverTheJournal",
     Line("/mnt/share", "fuse.sshfs", "u@fs:/export", "rw,user_id=0,group_id=0"),
     "/mnt/share/DATA/lindmar.mdb", false, "/mnt/share", "an sshfs share"},
    {"NfsWithoutLocksIsRefused",
     Line("/mnt/nfs", "nfs", "fs:/export", "rw,vers=3,nolock,proto=tcp,local_lock=all"),
     "/mnt/nfs/lindmar.mdb", false, "/mnt/nfs", "mounted with nolock"},
    {"NfsLocalLockAllIsRefused",
     Line("/mnt/nfs", "nfs", "fs:/export", "rw,vers=3,proto=tcp,local_lock=all"),
     "/mnt/nfs/lindmar.mdb", false, "/mnt/nfs", "mounted with local_lock=all"},
    {"NfsLocalLockPosixIsRefused",
     Line("/mnt/nfs", "nfs4", "fs:/export", "rw,vers=4.2,local_lock=posix"),
     "/mnt/nfs/lindmar.mdb", false, "/mnt/nfs", "local_lock=none"},
    {"NfsLocalFlockKeepsByteRangeLocksOnTheServer",
     Line("/mnt/nfs", "nfs4", "fs:/export", "rw,vers=4.2,local_lock=flock"),
     "/mnt/nfs/lindmar.mdb", false, "/mnt/nfs", ""},
    {"NfsWithLocksTakesTheRollbackJournal",
     Line("/mnt/nfs", "nfs4", "fs:/export", "rw,vers=4.2,hard,local_lock=none"),
     "/mnt/nfs/lindmar.mdb", false, "/mnt/nfs", ""},
    {"NfsRefusesWal", Line("/mnt/nfs", "nfs4", "fs:/export", "rw,vers=4.2,local_lock=none"),
     "/mnt/nfs/lindmar.mdb", true, "/mnt/nfs", "write-ahead log"},
    {"CifsWithoutByteRangeLocksIsRefused",
     Line("/mnt/smb", "cifs", "//fs/share", "rw,vers=3.1.1,nobrl,cache=strict"),
     "/mnt/smb/lindmar.mdb", false, "/mnt/smb", "mounted with nobrl"},
    {"Smb3WithLocksTakesTheRollbackJournal",
     Line("/mnt/smb", "smb3", "//fs/share", "rw,vers=3.1.1,cache=none"), "/mnt/smb/lindmar.mdb",
     false, "/mnt/smb", ""},
    {"GlusterTakesTheRollbackJournal",
     Line("/mnt/g", "fuse.glusterfs", "fs:vol", "rw,user_id=0,group_id=0,allow_other"),
     "/mnt/g/lindmar.mdb", false, "/mnt/g", ""},
    {"GlusterRefusesWal",
     Line("/mnt/g", "fuse.glusterfs", "fs:vol", "rw,user_id=0,group_id=0,allow_other"),
     "/mnt/g/lindmar.mdb", true, "/mnt/g", "a network or FUSE file system"},
    {"AnyFuseRefusesWal", Line("/media/disk", "fuseblk", "/dev/sdb1", "rw,user_id=0"),
     "/media/disk/lindmar.mdb", true, "/media/disk", "write-ahead log"},
    {"LongestMountPointWins",
     Line("/mnt/share", "fuse.sshfs", "u@fs:/export", "rw") +
         Line("/mnt/share/local", "ext4", "/dev/sdb1", "rw"),
     "/mnt/share/local/lindmar.mdb", true, "/mnt/share/local", ""},
    {"APrefixOfANameIsNoFolderAbove", Line("/mnt/share", "fuse.sshfs", "u@fs:/export", "rw"),
     "/mnt/shared/lindmar.mdb", false, "/", ""},
    {"EscapedSpaceInTheMountPoint", Line("/mnt/my\\040share", "fuse.sshfs", "u@fs:/x", "rw"),
     "/mnt/my share/lindmar.mdb", false, "/mnt/my share", "'/mnt/my share'"},
    {"MountStackedOverASshfsShareIsTheOneUsed",
     Line("/mnt/share", "fuse.sshfs", "u@fs:/export", "rw") +
         Line("/mnt/share", "ext4", "/dev/sdb1", "rw"),
     "/mnt/share/lindmar.mdb", false, "/mnt/share", ""},
    {"SshfsStackedOverALocalDiskIsRefused",
     Line("/mnt/share", "ext4", "/dev/sdb1", "rw") +
         Line("/mnt/share", "fuse.sshfs", "u@fs:/export", "rw"),
     "/mnt/share/lindmar.mdb", false, "/mnt/share", "sshfs"},
    {"MalformedLinesAreSkipped",
     "garbage\n90 21 0:44 / /mnt/share rw - fuse.sshfs\n" + Line("/mnt/ok", "ext4", "/dev/x", "rw"),
     "/mnt/share/lindmar.mdb", false, "/", ""},
};

class MountTableTest : public ::testing::TestWithParam<MountCase> {};

// Looks the path up in the root line plus the case's lines, then asks for a verdict on the mount
// found. The mount point is checked first, so a wrong lookup shows as such and not just as a wrong
// verdict.
TEST_P(MountTableTest, FindsTheMountAndRefusesOnlyWhatIsUnsafe) {
  const MountCase& c = GetParam();
  const std::optional<Mount> m = MountHolding(kRoot + c.table, c.path);
  // Fatal, because the lines below dereference m.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->point, c.point);
  // The database's name is handed over with its quotes on, and the last check looks for it in the
  // same form.
  const std::optional<parvex::Error> refusal = ShareRefusal(*m, c.wal, "'db'", false);
  // An empty text must end the test here: find("") matches every description, so the checks below
  // could not express "allowed".
  if (c.refusal.empty()) {
    // The message is evaluated only when the expectation fails, and then refusal holds a value to
    // describe.
    EXPECT_FALSE(refusal.has_value()) << refusal->Description();
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Number(), kErrUnsafeShare);
  EXPECT_NE(refusal->Description().find(c.refusal), std::string::npos) << refusal->Description();
  // It names the mount it refuses, and the database.
  EXPECT_NE(refusal->Description().find("'" + c.point + "'"), std::string::npos);
  EXPECT_NE(refusal->Description().find("'db'"), std::string::npos);
}

// Each case's name becomes part of its test's name, so names must be unique and made of letters
// and digits. The prefix Cases/ keeps these tests apart from the plain MountTableTest ones below.
INSTANTIATE_TEST_SUITE_P(Cases, MountTableTest, ::testing::ValuesIn(kMountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the running system's own table. A path under /proc is used because its file system type is
// known whatever disks the host has.
TEST(MountTableTest, ThisProcessTableIsRead) {
  const std::optional<Mount> m = file::MountOf("/proc/self/status");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "proc");
}

// A table that cannot be read tells nothing, and refuses nothing: a local database still opens,
// in either journal.
TEST(MountTableTest, UnreadableTableRefusesNothing) {
  testing::TempDir dir;
  for (const std::string journal : {"delete", "wal"}) {
    admin::CreateOptions opts;
    opts.storage["journal"] = journal;
    const std::string db = dir.File(journal + ".mdb");
    // Armed before the database is made and alive until the end of the loop's body, so creating,
    // opening and closing all happen under it.
    testing::Fault fault(testing::Call::kOpen, EACCES, "mountinfo");
    admin::CreateDatabase(db, opts);
    Database d = DBEngine().OpenDatabase(db);
    // Going to the last record shows that the data can be used, not merely that the open returned.
    d.OpenRecordset("MasterTable").MoveLast();
    // Without a hit the case would prove nothing, since the mount table might not have been opened
    // at all.
    EXPECT_GT(fault.hits(), 0);
  }
}

}  // namespace
}  // namespace parvex::engine
