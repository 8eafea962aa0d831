// OpenDatabase on files that are not usable databases: a clear error, and the file left exactly
// as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

using testing::Peer;
using testing::TempDir;

// SQLite itself finds nothing wrong with this file: it has a valid header and even a table named
// MasterTable. What it lacks is what admin::CreateDatabase adds, so the refusal has to come from
// the engine's own check, and its case looks for "catalogue" in the text.
void MakePlainSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE MasterTable(Description TEXT); INSERT INTO MasterTable VALUES('a');",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Only the tail is cut off. The first bytes stay as CreateDatabase wrote them, so looking at the
// start of the file alone would not show the damage; the 4000 records give the file a body to
// lose.
void MakeTruncated(const std::string& path) {
  admin::CreateDatabase(path, testing::WithRecords(4000));
  const auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, size / 2);
}

std::string Garbage(std::size_t n) {
  std::string s(n, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
  // product wraps modulo 2^32 by definition. The top byte is taken because the low bits of such a
  // sequence are poor: the lowest one merely alternates. The first byte comes out as 0xD3, so the
  // result cannot begin like an SQLite file.
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct BadFileCase {
  const char* name;
  // Prepares dir; returns the path to give to OpenDatabase and the file to watch.
  std::function<std::string(const TempDir&)> setup;
  // Compared with Error::Number(), so a refusal for the wrong reason fails the case too.
  int32_t expected;
  const char* text;  // a part of the description
};

const BadFileCase kBadFiles[] = {
    {"Missing", [](const TempDir& d) { return d.File("nope.mdb"); }, kErrFileNotFound, "nope.mdb"},
    {"MissingNamesGivenAndResolved",
     [](const TempDir& d) {
       // The folder on disk is "data" and the name given says "DATA". The description must hold
       // the resolved "/data/Nope.mdb" from this row as well as the path as given, which the test
       // body looks for in each case.
       std::filesystem::create_directory(d.File("data"));
       return d.path() + "/DATA/Nope.mdb";
     },
     kErrFileNotFound, "/data/Nope.mdb"},
    {"Directory",
     [](const TempDir& d) {
       std::filesystem::create_directory(d.File("folder.mdb"));
       return d.File("folder.mdb");
     },
     kErrIsDirectory, "folder.mdb"},
    {"Empty",
     [](const TempDir& d) {
       // SQLite takes a file of zero bytes for a new, empty database and opens it without
       // complaint, so this refusal cannot be left to SQLite.
       testing::WriteFileBytes(d.File("empty.mdb"), "");
       return d.File("empty.mdb");
     },
     kErrNotADatabase, "empty"},
    {"ShortGarbage",
     [](const TempDir& d) {
       // These are 15 bytes, one fewer than the 16-byte string that starts an SQLite file, so even
       // that first read comes up short.
       testing::WriteFileBytes(d.File("g.mdb"), "not a database\n");
       return d.File("g.mdb");
     },
     kErrNotADatabase, "g.mdb"},
    {"Garbage",
     [](const TempDir& d) {
       testing::WriteFileBytes(d.File("g.mdb"), Garbage(64 * 1024));
       return d.File("g.mdb");
     },
     kErrNotADatabase, "g.mdb"},
    {"Truncated",
     [](const TempDir& d) {
       MakeTruncated(d.File("t.mdb"));
       return d.File("t.mdb");
     },
     kErrNotADatabase, "truncated"},
    {"PlainSqliteWithoutCatalogue",
     [](const TempDir& d) {
       MakePlainSqlite(d.File("plain.mdb"));
       return d.File("plain.mdb");
     },
     kErrNotADatabase, "catalogue"},
    {"SqliteHeaderThenGarbage",
     [](const TempDir& d) {
       // The explicit length of 16 takes in the literal's terminating NUL, which is part of
       // SQLite's header string; without it the 15 visible characters would not match. The rest of
       // the header is garbage.
       testing::WriteFileBytes(d.File("h.mdb"), std::string("SQLite format 3", 16) + Garbage(8192));
       return d.File("h.mdb");
     },
     kErrNotADatabase, "h.mdb"},
};

class BadFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, RefusedAndUntouched) {
  const BadFileCase& c = GetParam();
  TempDir dir;
  const std::string path = c.setup(dir);
  const std::string before = testing::ReadFileBytes(path);
  try {
    Database db = DBEngine().OpenDatabase(path);
    // A non-fatal failure, so the comparison of the file's bytes below still runs after a wrong
    // success. By then db is gone, as it lives only inside the try block.
    ADD_FAILURE() << "opened " << path;
  } catch (const parvex::Error& e) {
    EXPECT_EQ(e.Number(), c.expected) << e.Description();
    EXPECT_NE(e.Description().find(c.text), std::string::npos) << e.Description();
    EXPECT_NE(e.Description().find(path), std::string::npos) << "names the path as given";
  }
  EXPECT_EQ(testing::ReadFileBytes(path), before) << "the file was changed";
  struct stat st{};
  // S_ISREG keeps the directory case out, since a directory's size says nothing about contents.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && before.empty()) {
    EXPECT_EQ(st.st_size, 0) << "an empty file must not become a database";
  }
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

class ExclusiveTest : public testing::OnEachBackend {};
PARVEX_ON_EACH_BACKEND(ExclusiveTest);

TEST_P(ExclusiveTest, HeldExclusivelyByAnotherProcess) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  const auto before = admin::ListRecords(path, "MasterTable");
  // On a folder the refused opens leave the very bytes of the file alone.
  const bool folder = place_.backend() == &file::FolderKind();
  // Read before the peer starts, so the later comparison covers both refused opens.
  const std::string bytes = folder ? testing::ReadFileBytes(path) : "";
  Peer peer;
  peer.Ok("open " + path + " exclusive");
  try {
    Database db = DBEngine().OpenDatabase(path);
    ADD_FAILURE() << "opened a database held exclusively";
  } catch (const parvex::Error& e) {
    EXPECT_EQ(e.Number(), kErrDatabaseExclusive) << e.Description();
    // The holder is named by process id, which must be that of the peer and not of this process.
    EXPECT_NE(e.Description().find("pid " + std::to_string(peer.pid())), std::string::npos)
        << e.Description();
  }
  // And the other way round: no exclusive open while someone else has it open.
  peer.Ok("close");
  // This time the peer opens without "exclusive"; the second argument true below is what asks for
  // exclusive use here.
  peer.Ok("open " + path);
  try {
    Database db = DBEngine().OpenDatabase(path, true);
    ADD_FAILURE() << "opened exclusively while in use";
  } catch (const parvex::Error& e) {
    EXPECT_EQ(e.Number(), kErrDatabaseExclusive) << e.Description();
  }
  if (folder) {
    EXPECT_EQ(testing::ReadFileBytes(path), bytes);
  }
  peer.Ok("close");
  // This succeeds only if neither refused open nor the peer left a lock behind. The returned
  // Database is a temporary that goes at the end of the statement, so it is not held while the
  // records are listed.
  EXPECT_NO_THROW(DBEngine().OpenDatabase(path, true));
  const auto after = admin::ListRecords(path, "MasterTable");
  // Fatal on purpose: the loop below indexes before by the size of after.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].counter, before[i].counter);
}

// --- Permissions, checked as an unprivileged user (root ignores permission bits) -------------

struct PermissionCase {
  const char* name;
  // The peer is neither owner nor group of the file, so the last digit decides: 0644 lets it read,
  // 0666 read and write, 0600 nothing.
  mode_t file_mode;
  // Again the last digit counts: 5 lets the peer list and enter the folder but not create files in
  // it, 7 allows that too. ReadOnlyFolder is refused for this alone, as its file is writable.
  mode_t dir_mode;
  bool read_only;     // open read-only
  int32_t expected;   // 0: opens
};

const PermissionCase kPermissionCases[] = {
    {"ReadOnlyFile", 0644, 0755, false, kErrAccessDenied},
    {"ReadOnlyFolder", 0666, 0755, false, kErrAccessDenied},
    {"UnreadableFile", 0600, 0755, true, kErrAccessDenied},
    {"ReadOnlyFileOpenedReadOnly", 0644, 0755, true, 0},
    {"WritableFileAndFolder", 0666, 0777, false, 0},
};

class PermissionTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionTest, AsNobody) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root to run the peer as nobody";
  const PermissionCase& c = GetParam();
  TempDir dir;
  const std::string folder = dir.File("data");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/lindmar.mdb";
  admin::CreateDatabase(path);
  // Set by chmod after creation, because the umask would trim a mode given when creating but does
  // not touch this one.
  chmod(path.c_str(), c.file_mode);
  chmod(folder.c_str(), c.dir_mode);
  const std::string before = testing::ReadFileBytes(path);

  Peer peer(Peer::As::kNobody);
  // Send hands back the reply as it is, so a refusal can be examined.
  const std::string reply = peer.Send("open " + path + (c.read_only ? " readonly" : ""));
  if (c.expected == 0) {
    ASSERT_EQ(reply, "ok") << reply;
    peer.Ok("rs MasterTable 0");
    EXPECT_EQ(peer.Send("get"), "ok Record 1");
  } else {
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // test.
    EXPECT_EQ(reply.rfind("err " + std::to_string(c.expected), 0), 0u) << reply;
    // Only the folder part is required, since the error may name either the file or its folder.
    EXPECT_NE(reply.find(path.substr(0, path.rfind('/'))), std::string::npos) << reply;
  }
  peer.Ok("close");
  EXPECT_EQ(testing::ReadFileBytes(path), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, PermissionTest, ::testing::ValuesIn(kPermissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LockFileTest, TakesTheDatabasesGroupAndWriteBits) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  chmod(path.c_str(), 0664);
  const gid_t group = 65534;  // nogroup: any group but ours shows the copy
  if (testing::RunningAsRoot()) {
    // An owner of -1 leaves the owner unchanged. Only root may give a file to a group it does not
    // belong to, hence the condition.
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
  }
  Database db = DBEngine().OpenDatabase(path);
  struct stat db_st{}, lock_st{};
  ASSERT_EQ(stat(path.c_str(), &db_st), 0);
  ASSERT_EQ(stat((path + ".plk").c_str(), &lock_st), 0);
  EXPECT_EQ(lock_st.st_gid, db_st.st_gid);
  // The mask drops the file type and execute bits: 0100664 & 0666 is 0664.
  EXPECT_EQ(lock_st.st_mode & 0666, 0664u);
}

}  // namespace
}  // namespace parvex::engine
