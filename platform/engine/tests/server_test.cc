// What only a server drive has: connection URIs and the server's answers to them, sessions
// ended by the server, holders named from the server's own tables, names and values that must
// never reach SQL as code, and copies between a folder and a server. Real servers
// (testing/pg_server.h) and real second processes (engine_peer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/server/identity.h"
#include "platform/engine/server/server_kind.h"
#include "platform/engine/server/testing/storage.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

using ::parvex::testing::kSecretPassword;
using ::parvex::testing::kSecretRole;
using ::parvex::testing::PgServer;
using testing::Backend;
using testing::Peer;
using testing::Place;
using Clock = std::chrono::steady_clock;

using testing::ErrorOf;

// The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte stays
// zero and the result is terminated even if a long name is cut.
std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// A port on this machine that nothing listens on.
int DeadPort() {
  // Binds a loopback socket to a port the kernel picks, reads the number back and closes the
  // socket. Since listen is not called, a connection to that port is refused at once instead of
  // timing out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 from the initialiser, which asks the kernel for a free port. Its number is
  // known only after getsockname has filled the address in again.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A stand-in for a server of a version too old for a server drive: it answers the protocol's
// start just far enough to say which version it is (as every server does before any query).
class OldServer {
 public:
  // The socket is bound and listening, and port_ is set, before the thread starts. A client may
  // therefore connect as soon as the constructor returns: the kernel queues it until Serve
  // accepts.
  OldServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve sees stop_ after its current poll, within 50 ms if no client is connected. The join must
  // come before the close, or the thread could poll a descriptor that is closed or already reused.
  ~OldServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  // A read on a socket may return fewer bytes than asked for, so this loops until n bytes are in.
  // End of stream and errors both give false; n of 0 gives true without reading.
  static bool ReadAll(int fd, char* buf, std::size_t n) {
    while (n > 0) {
      const ssize_t got = read(fd, buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Appends one protocol message: a type byte, a length in network byte order, then the body. The
  // length counts its own four bytes but not the type, so 'Z' with the body "I" carries length 5
  // and takes 6 bytes.
  static void Message(std::string& out, char type, const std::string& body) {
    out += type;
    const uint32_t len = htonl(static_cast<uint32_t>(body.size() + 4));
    out.append(reinterpret_cast<const char*>(&len), 4);
    out += body;
  }
  // Serves one connection at a time: it refuses encryption, takes the startup packet, sends the
  // whole greeting in one write and then waits for the client to leave.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets the loop look at stop_ while no client comes; a plain accept
      // would block, and the destructor's join with it.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // One connection may bring several requests before the real start. After the "N" to an
      // encryption request the client may go on in plain text on the same socket, so the loop
      // reads the next header.
      for (;;) {
        char head[8];
        // Packets at this stage have no type byte: four bytes of length, then four bytes holding a
        // request code or the protocol version, both in network order.
        if (!ReadAll(c, head, 8)) break;
        uint32_t len = 0, code = 0;
        std::memcpy(&len, head, 4);
        std::memcpy(&code, head + 4, 4);
        len = ntohl(len);
        code = ntohl(code);
        if (code == 80877103 || code == 80877104) {  // SSL or GSS encryption: not here
          (void)!write(c, "N", 1);
          continue;
        }
        // The length includes the 8 header bytes already read, so a packet of length 41 leaves 33
        // to read. A length of 8 or less gives an empty rest instead of wrapping round below zero.
        std::string rest(len > 8 ? len - 8 : 0, '\0');
        if (!ReadAll(c, rest.data(), rest.size())) break;
        std::string reply;
        // Authentication succeeded, with no password asked. The explicit length 4 is needed
        // because a string made from the bare literal would end at its first zero byte.
        Message(reply, 'R', std::string("\0\0\0\0", 4));
        for (const auto& [k, v] : std::map<std::string, std::string>{{"server_version", "9.6.24"},
                                                                     {"server_encoding", "UTF8"},
                                                                     {"client_encoding", "UTF8"},
                                                                     {"default_transaction_read_only", "off"},
                                                                     {"in_hot_standby", "off"}}) {
          // A parameter report is the name and the value, each ended by a zero byte. libpq takes
          // the server's version from server_version, which is how a client learns it without a
          // query.
          Message(reply, 'S', k + '\0' + v + '\0');
        }
        // The process id and the cancel key, four bytes each. They serve only to cancel a running
        // query, so their content does not matter here.
        Message(reply, 'K', std::string(8, '\1'));
        // Ready for queries, outside a transaction. On this message libpq regards the connection
        // as made, so it has to come last.
        Message(reply, 'Z', "I");
        (void)!write(c, reply.data(), reply.size());
        char drain[256];
        // Whatever the client sends now is read and dropped until it closes. A query would get no
        // answer, so the version has to be judged from the greeting alone.
        while (read(c, drain, sizeof drain) > 0) {
        }
        break;
      }
      close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every case here needs the test server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { PARVEX_SKIP_UNLESS_READY(place_); }
  PgServer& server() { return server::ServerOf(place_.storage()); }
  std::string Uri(const std::string& database = "parvex") const { return server::ServerOf(place_.storage()).Uri(database); }

  // Google Test builds a new fixture object for each test, so each test gets a Place of its own,
  // of the server kind.
  Place place_{&server::ServerKind()};
};

// --- Connection URIs and what the server says to them ------------------------------------------

struct UriCase {
  // Becomes the test's name, so it must be unique and made of letters and digits. The test body
  // also compares it with "NoCatalogue" and "NotUtf8" to prepare their databases: renaming those
  // rows means changing the body too.
  const char* name;
  // The URI drive T: is mapped to, made from the server's own URI parts.
  std::function<std::string(PgServer& s, int dead_port, int old_port)> uri;
  const char* path;  // below T:
  int32_t expected;  // 0: opens
  // Each piece must occur somewhere in the error text, in any order. Rows that open leave the list
  // empty.
  std::vector<std::string> says;
  std::string secret;  // a password the URI carries, never to be shown
  bool pass_file = false;  // PGPASSFILE gives parvex_secret's password
};

// Both parts go into the URI unchanged: user may be "role:password", and rest begins with the
// slash before the database and may carry options after a question mark.
std::string Local(PgServer& s, const std::string& user, const std::string& rest) {
  return "postgresql://" + user + "@127.0.0.1:" + std::to_string(s.Port()) + rest;
}

// The paths vary in case on purpose: GOOD\LINDMAR.MDB must open what was created as
// good\lindmar.mdb, and None\X.mdb is reported in its stored form, none/x.mdb. The rows that open
// show that the other rows fail for the reason they name and not because of the setup.
const UriCase kUriCases[] = {
    {"Opens", [](PgServer& s, int, int) { return s.Uri(); }, "good\\lindmar.mdb", 0, {}},
    {"OpensWithTheFirstServerOfAListDown",
     [](PgServer& s, int dead, int) {
       // libpq tries the hosts of a list in order, so the dead port comes first to make it move on
       // to the second.
       return "postgresql://parvex@127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" +
              std::to_string(s.Port()) + "/parvex";
     },
     "GOOD\\LINDMAR.MDB", 0, {}},
    {"OpensWithThePasswordFromAPasswordFile",
     [](PgServer& s, int, int) { return Local(s, kSecretRole, "/parvex"); }, "good\\lindmar.mdb", 0, {},
     "", true},
    {"Unreachable",
     [](PgServer&, int dead, int) { return "postgresql://parvex@127.0.0.1:" + std::to_string(dead) + "/parvex"; },
     "good\\lindmar.mdb", kErrServerUnavailable, {"cannot be reached", "127.0.0.1:"}},
    {"NoSuchServerDatabase", [](PgServer& s, int, int) { return s.Uri("nosuch"); }, "good\\lindmar.mdb",
     kErrFileNotFound, {"database 'nosuch'", "does not exist"}},
    {"NoCatalogue", [](PgServer& s, int, int) { return s.Uri("bare"); }, "good\\lindmar.mdb", kErrFileNotFound,
     {"database 'bare'", "no parvex catalogue"}},
    {"NoSuchParvexDatabase", [](PgServer& s, int, int) { return s.Uri(); }, "None\\X.mdb", kErrFileNotFound,
     {"holds no parvex database 'none/x.mdb'"}},
    {"NotUtf8", [](PgServer& s, int, int) { return s.Uri("latin"); }, "good\\lindmar.mdb", kErrNotADatabase,
     {"LATIN1", "UTF8"}},
    {"WrongPasswordInTheUri",
     [](PgServer& s, int, int) { return Local(s, std::string(kSecretRole) + ":wrong-Pass-4417", "/parvex"); },
     "good\\lindmar.mdb", kErrServerUnavailable, {"refuses this user"}, "wrong-Pass-4417"},
    {"NoPassword", [](PgServer& s, int, int) { return Local(s, kSecretRole, "/parvex"); }, "good\\lindmar.mdb",
     kErrServerUnavailable, {"refuses this user"}},
    {"UnknownRole", [](PgServer& s, int, int) { return Local(s, "no_such_role", "/parvex"); },
     "good\\lindmar.mdb", kErrServerUnavailable, {"refuses this user", "no_such_role"}},
    {"SslRequiredOfAServerWithout", [](PgServer& s, int, int) { return s.Uri() + "?sslmode=require"; },
     "good\\lindmar.mdb", kErrServerUnavailable, {"SSL"}},
    {"TooOld",
     [](PgServer&, int, int old) { return "postgresql://parvex@127.0.0.1:" + std::to_string(old) + "/parvex"; },
     "good\\lindmar.mdb", kErrServerUnavailable, {"PostgreSQL 9.6", "older than 12"}},
    {"UnreadableUri", [](PgServer& s, int, int) { return s.Uri() + "?no_such_option=1"; }, "good\\lindmar.mdb",
     kErrDriveNotMapped, {"cannot read", "no_such_option"}},
    {"UnreadableUriWithAPassword",
     [](PgServer& s, int, int) { return Local(s, "parvex:Hidden-Pw-9931", "/parvex?no_such_option=1"); },
     "good\\lindmar.mdb", kErrDriveNotMapped, {"carries a password"}, "Hidden-Pw-9931"},
    {"PathNamesNoDatabase", [](PgServer& s, int, int) { return s.Uri(); }, "", kErrInvalidArgument,
     {"names no database"}},
};

class UriTest : public ServerTest, public ::testing::WithParamInterface<UriCase> {};

// Maps drive T: to the row's URI, opens the path and reads from it, then checks the error number,
// the pieces the text must contain and the passwords it must not.
TEST_P(UriTest, OneClearErrorNamingTheServerAndNoPassword) {
  const UriCase& c = GetParam();
  // What the row needs of the server, made once per process.
  static std::map<std::string, bool> made;
  // The rows share one server within the process, and a second CREATE DATABASE of the same name
  // would fail, so each piece of setup is remembered in the static map. It is marked only after
  // make has returned, so a step that threw is tried again by the next row that needs it.
  auto once = [&](const std::string& what, const std::function<void()>& make) {
    if (!made[what]) make();
    made[what] = true;
  };
  // Created through S: and opened through T:, so the rows that open also show that two drives can
  // lead to the same database.
  once("good", [] { admin::CreateDatabase("S:\\good\\lindmar.mdb", testing::WithRecords(3)); });
  if (std::string(c.name) == "NoCatalogue") {
    once("bare", [&] { server().Sql("CREATE DATABASE bare OWNER parvex", "postgres"); });
  }
  if (std::string(c.name) == "NotUtf8") {
    // PostgreSQL accepts an encoding other than the template's only from template0, and the C
    // locale goes with any encoding. Leaving either out could make the creation fail, depending on
    // the server's own locale.
    once("latin", [&] {
      server().Sql("CREATE DATABASE latin OWNER parvex ENCODING 'LATIN1' LOCALE 'C' TEMPLATE template0",
                   "postgres");
    });
  }
  if (c.pass_file) {
    // Membership gives the role the rights of parvex, so once the password is accepted nothing
    // else stands in the way of opening.
    once("grant", [&] { server().Sql(std::string("GRANT parvex TO ") + kSecretRole, "postgres"); });
  }
  OldServer old;
  const std::string uri = c.uri(server(), DeadPort(), old.port());
  setenv("PARVEX_DRIVE_T", uri.c_str(), 1);
  testing::TempDir dir;
  const std::string pass_file = dir.File("pgpass");
  if (c.pass_file) {
    // The format is host:port:database:user:password. The first four fields must match what the
    // URI asks for, or libpq passes over the line.
    testing::WriteFileBytes(pass_file, "127.0.0.1:" + std::to_string(server().Port()) + ":parvex:" +
                                           kSecretRole + ":" + kSecretPassword + "\n");
    // libpq ignores a password file that the group or others can access, so without this the row
    // would fail as if no password had been given.
    std::filesystem::permissions(pass_file, std::filesystem::perms(0600));
  }
  // The other rows point at a path that is not there, so that a password file of whoever runs the
  // tests cannot supply a password and change the outcome.
  setenv("PGPASSFILE", c.pass_file ? pass_file.c_str() : "/nonexistent", 1);
  std::string text;
  const int32_t got = ErrorOf(
      [&] {
        Database db = DBEngine().OpenDatabase(std::string("T:\\") + c.path);
        // Going to the last record makes the row prove that records can be read, not just that a
        // connection was made.
        db.OpenRecordset("MasterTable").MoveLast();
      },
      &text);
  unsetenv("PGPASSFILE");
  EXPECT_EQ(got, c.expected) << text;
  for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  // The whole URI is looked for as well as the passwords, so a message that quoted it would fail
  // even in rows where it holds no secret. Rows without a secret have an empty string here, which
  // find would report in any text, hence the test for empty.
  for (const std::string& hidden : {std::string(kSecretPassword), c.secret, uri}) {
    if (!hidden.empty()) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << "shows " << hidden << ": " << text;
    }
  }
  // The two excluded errors concern the drive's mapping and the path; the other failures must say
  // which server database was meant.
  if (c.expected != 0 && c.expected != kErrDriveNotMapped && c.expected != kErrInvalidArgument) {
    EXPECT_NE(text.find("database '"), std::string::npos) << "names the server's database: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Uris, UriTest, ::testing::ValuesIn(kUriCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, LookingAtAServerWithoutCatalogueCreatesNothing) {
  server().Sql("CREATE DATABASE untouched OWNER parvex", "postgres");
  setenv("PARVEX_DRIVE_U", Uri("untouched").c_str(), 1);
  const std::string path = "U:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB";
  // Five ways of only looking, among them a read-only open and the admin calls. Each must fail
  // alike, because one that quietly made the catalogue would change a server that someone merely
  // browsed.
  const std::function<void()> looks[] = {
      [&] { DBEngine().OpenDatabase(path); },
      [&] { DBEngine().OpenDatabase(path, false, true); },
      [&] { admin::ListRecords(path, "MasterTable"); },
      [&] { admin::ListLocks(path); },
      [&] { admin::CheckDatabase(path); },
  };
  for (const auto& look : looks) EXPECT_EQ(ErrorOf(look), kErrFileNotFound);
  EXPECT_EQ(server().Sql("SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'parvex%'", "untouched"), "0");
  // Creating is what makes the catalogue, and then the database is there.
  admin::CreateDatabase(path, testing::WithRecords(2));
  // Both the path and the table name are written in another case than at creation, and still lead
  // to the same two records.
  EXPECT_EQ(admin::ListRecords("U:\\kestram\\source\\DATA\\lindmar.mdb", "mastertable").size(), 2u);
}

// --- Sessions: killed, ended by the server, named ------------------------------------------------

TEST_F(ServerTest, AKilledClientsLocksAndHoldsAreFreeAtOnce) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  Peer peer;
  peer.Ok("open " + path);
  peer.Ok("rs MasterTable 3");  // deny read and write
  peer.Ok("goto 2");
  peer.Ok("edit");
  ASSERT_EQ(admin::ListLocks(path).size(), 1u);
  // The process gets no chance to clean up, so whatever frees its locks has to come from the
  // server seeing the connection close.
  peer.Kill();
  const auto killed = Clock::now();
  int last = -1;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // One attempt needs all three to be gone: opening needs the database, the deny flags need
        // the table without other holders, and Edit on record 2 needs the page the peer had
        // locked. The last error is kept for the failure message.
        return (last = ErrorOf([&] {
                  Database db = DBEngine().OpenDatabase(path);
                  Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable, dbDenyRead | dbDenyWrite);
                  rs.MoveNext();
                  rs.Edit();
                })) == 0;
      },
      std::chrono::seconds(2)))
      << "last error " << last;
  // The wait above allows two seconds so that a slow release still ends with its time measured;
  // the actual demand is one second.
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(1)) << "the connection closes with the process";
  // The attempt's own Database and Recordset were local to the lambda and are closed by now, so
  // nobody is left in the list.
  EXPECT_TRUE(admin::ListLocks(path).empty());
}

TEST_F(ServerTest, HoldersAreNamedFromTheServersOwnTables) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  Peer writer, reader;
  writer.Ok("open " + path);
  writer.Ok("rs MasterTable 0");
  writer.Ok("goto 30");
  writer.Ok("edit");
  reader.Ok("open " + path + " readonly");
  reader.Ok("rs MasterTable 0");
  // Asks PostgreSQL itself instead of the drive. The names have the form pvx/pid/mode/..., with w
  // for a copy that may write and r for one opened read-only.
  const std::string names = server().Sql(
      "SELECT string_agg(application_name, ' ' ORDER BY application_name) FROM pg_stat_activity"
      " WHERE application_name LIKE 'pvx/%'");
  EXPECT_NE(names.find("pvx/" + std::to_string(writer.pid()) + "/w/"), std::string::npos) << names;
  EXPECT_NE(names.find("pvx/" + std::to_string(reader.pid()) + "/r/"), std::string::npos) << names;
  EXPECT_NE(names.find("/engine_peer"), std::string::npos) << names;

  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset("MasterTable");
  // 28 steps lead from record 1 to record 29. The peer edits record 30, so a refusal here shows
  // that the lock covers the page and not only the record.
  for (int i = 1; i < 29; ++i) rs.MoveNext();  // record 29, on page 2 with record 30
  std::string text;
  ASSERT_EQ(ErrorOf([&] { rs.Edit(); }, &text), kErrPageLocked);
  EXPECT_NE(text.find("on host " + HostName() + ", program engine_peer, pid " + std::to_string(writer.pid())),
            std::string::npos)
      << text;

  std::map<int64_t, backend::SessionInfo> by_pid;
  for (const auto& s : admin::ListLocks(path)) by_pid[s.who.pid] = s;
  // Checked before the lookups below, because operator[] on the map quietly adds an empty entry
  // for a pid that is missing.
  ASSERT_EQ(by_pid.size(), 3u) << "the peers and this process's Database";
  EXPECT_EQ(by_pid[getpid()].who.program, "engine_test");
  EXPECT_FALSE(by_pid[writer.pid()].read_only);
  EXPECT_TRUE(by_pid[reader.pid()].read_only);
  EXPECT_EQ(by_pid[writer.pid()].who.host, HostName());
  ASSERT_EQ(by_pid[writer.pid()].pages.size(), 1u);
  EXPECT_EQ(by_pid[writer.pid()].pages[0].page, 2);
  // Opened with the same option 0 as the writer, but from a read-only database: the reader's table
  // entry must show the read hold and no write hold.
  ASSERT_EQ(by_pid[reader.pid()].tables.size(), 1u);
  EXPECT_TRUE(by_pid[reader.pid()].tables[0].holds[backend::kHoldRead]);
  EXPECT_FALSE(by_pid[reader.pid()].tables[0].holds[backend::kHoldWrite]);
}

struct NameCase {
  const char* name;
  backend::Who who;
  bool cut;  // the names do not fit and one is cut
};

// The rows cover what the format must carry: its own separator and escape signs, spaces, bytes
// beyond ASCII, and names too long to fit. The 64-byte host alone is more than the 63 bytes a
// standard PostgreSQL keeps of an application name.
const NameCase kNameCases[] = {
    {"Plain", {"root", "ws1", "parvex2", 4242}, false},
    {"SpacesSlashesAndPercent", {"a b/c%d", "host~x", "my prog", 7}, false},
    {"NonAscii", {"j\xc3\xb6rg", "\xce\xb1\xce\xb2", "parvex2", 123}, false},
    {"LongHostIsCut", {"accounting", std::string(64, 'h'), "parvex2", 4194304}, true},
    {"EverythingLongAndEscaped", {std::string(40, '%'), std::string(40, '/'), "parvex2", 99999}, true},
};

// Not derived from ServerTest: writing and reading the name is plain string work and runs without
// a server.
class ApplicationNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ApplicationNameTest, FitsAndReadsBack) {
  const NameCase& c = GetParam();
  const std::string name = server::ApplicationName(c.who, true);
  EXPECT_LE(name.size(), server::kApplicationNameMax) << name;
  // PostgreSQL replaces bytes outside printable ASCII in an application name, so anything else has
  // to be escaped beforehand to be read back. The space is ruled out too, as the bounds are 33 to
  // 126.
  for (unsigned char ch : name) EXPECT_TRUE(ch > 32 && ch < 127) << name;
  const auto back = server::ReadApplicationName(name);
  ASSERT_TRUE(back.has_value()) << name;
  EXPECT_EQ(back->who.pid, c.who.pid) << "the pid always survives";
  EXPECT_TRUE(back->read_only);
  if (!c.cut) {
    EXPECT_EQ(back->who.user, c.who.user);
    EXPECT_EQ(back->who.host, c.who.host);
    EXPECT_EQ(back->who.program, c.who.program);
    return;
  }
  // The three names are joined because the test does not fix which of them carries the dots, only
  // that at least one does.
  const std::string all = back->who.user + back->who.host + back->who.program;
  EXPECT_NE(all.find("..."), std::string::npos) << "a cut name says so: " << all;
  // In both rows that are cut the program name is short while another name is long, so it must
  // come through whole.
  EXPECT_EQ(back->who.program, c.who.program) << "the longest name is cut first";
}

INSTANTIATE_TEST_SUITE_P(Names, ApplicationNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApplicationNameTest, OthersNamesAreNotOurs) {
  // In turn: a foreign name, a bare prefix, one name too few, a pid that is no number, a mode that
  // is neither r nor w, a raw space, and a percent sign without hex digits after it. Accepting one
  // of them would list a foreign session as a holder.
  for (const char* name : {"psql", "pvx/", "pvx/12/w/a/b", "pvx/x/w/a/b/c", "pvx/1/q/a/b/c", "pvx/1/w/a b/h/p",
                           "pvx/1/w/%zz/h/p"}) {
    EXPECT_FALSE(server::ReadApplicationName(name).has_value()) << name;
  }
}

// The server ends a session (as it does when a workstation falls silent): its locks go at once,
// and its user learns of it before anything is written over another user's change.
class EndedSessionTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to ask before it
    // goes on to use the server.
    if (IsSkipped()) return;
    path_ = place_.Path();
    admin::CreateDatabase(path_);
  }
  // Finds the peer's session by its application name. The slash after the pid matters: without it
  // pid 12 would also match 123.
  void EndPeersSession(Peer& peer) {
    const std::string ended = server().Sql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name LIKE 'pvx/" +
        std::to_string(peer.pid()) + "/%'");
    // The count is of sessions found and signalled, not of sessions already gone. The server
    // process ends a moment later, which is why the tests wait for the locks afterwards.
    ASSERT_EQ(ended, "1");
  }
  std::string path_;
};

TEST_F(EndedSessionTest, ACommitAfterTheLockWasLostNeverWritesOverAnotherUsersChange) {
  Peer peer;
  peer.Ok("open " + path_);
  peer.Ok("rs MasterTable 0");
  peer.Ok("goto 1");
  peer.Ok("edit");
  peer.Ok("put peer value");
  EndPeersSession(peer);

  // The page is free at once; another user changes record 1 and holds its page.
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = db.OpenRecordset("MasterTable");
  std::string text;
  // Retried because the terminated session gives up its lock only when its server process has
  // actually exited.
  ASSERT_TRUE(testing::WaitFor([&] { return ErrorOf([&] { rs.Edit(); }, &text) == 0; })) << text;
  rs.Fields()[0].Value(std::string("my value"));
  rs.Update();
  rs.MoveNext();
  // Edits record 2 only to keep page 1 locked. Update has just finished the edit of record 1, and
  // the peer is to find the page taken when it connects again.
  rs.Edit();  // record 2: page 1 again

  // The peer learns first that its session is gone; nothing was written.
  std::string reply = peer.Send("update");
  // rfind with position 0 finds the piece only at the very start, so this tests for a prefix. It
  // is the first of four updates of the same pending edit: connection lost, page locked, changed
  // by another, and finally ok.
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrConnectionLost), 0), 0u) << reply;
  EXPECT_NE(reply.find("database 'parvex' on server '127.0.0.1:"), std::string::npos) << reply;
  // Connected again, it finds the page in another user's hands.
  reply = peer.Send("update");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrPageLocked), 0), 0u) << reply;
  EXPECT_NE(reply.find("was lost"), std::string::npos) << reply;
  EXPECT_NE(reply.find("pid " + std::to_string(getpid())), std::string::npos) << reply;
  EXPECT_EQ(admin::ListRecords(path_, "MasterTable")[0].value, "my value");
  // With the page free again its lock is taken back, and the counter shows the other change.
  rs.CancelUpdate();
  // Cancelling the edit of record 2 frees page 1 and leaves record 1 as it was, so what the peer
  // now meets is the changed counter and no longer the lock.
  reply = peer.Send("update");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrChangedByOther), 0), 0u) << reply;
  EXPECT_NE(reply.find("program engine_test"), std::string::npos) << reply;
  EXPECT_EQ(admin::ListRecords(path_, "MasterTable")[0].value, "my value");
  // Committing again replaces it knowingly.
  peer.Ok("update");
  const auto records = admin::ListRecords(path_, "MasterTable");
  EXPECT_EQ(records[0].value, "peer value");
  // The counter was 0 at creation, this process's update made it 1 and the peer's last one 2. The
  // three refused updates must not have counted.
  EXPECT_EQ(records[0].counter, 2);
}

TEST_F(EndedSessionTest, HoldsAreTakenBackOnceTheyAreFree) {
  Peer peer;
  peer.Ok("open " + path_);
  peer.Ok("rs MasterTable 3");  // deny read and write
  EndPeersSession(peer);
  // The hold went with the session: another user opens the table.
  Database db;
  // Declared outside the lambda so that the table stays open after the wait; it is what stops the
  // peer from taking its hold back.
  Recordset rs;
  ASSERT_TRUE(testing::WaitFor([&] {
    return ErrorOf([&] {
             db = DBEngine().OpenDatabase(path_);
             rs = db.OpenRecordset("MasterTable");
           }) == 0;
  }));
  // Its next call connects again at once, and it is told once what it lost: it cannot have its
  // deny hold back while the table is open.
  const std::string reply = peer.Send("goto 1");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrTableInUse), 0), 0u) << reply;
  EXPECT_NE(reply.find("take them back"), std::string::npos) << reply;
  // Only the table is closed and db stays open, so the peer's deny hold depends on the table's
  // users and not on the database's. db is used again below to try the table.
  rs.Close();
  peer.Ok("goto 1");
  // And it holds it again: nobody else opens the table now.
  EXPECT_EQ(ErrorOf([&] { db.OpenRecordset("MasterTable"); }), kErrTableDenied);
}

// --- What the server and its administrator allow ----------------------------------------------

// The administrator's switch for the whole server, turned off again however the case ends.
class ServerReadOnly {
 public:
  explicit ServerReadOnly(PgServer& s) : s_(s) { Set("on"); }
  ~ServerReadOnly() { Off(); }
  // May be called early by a test and again by the destructor; on_ makes the second call do
  // nothing.
  void Off() {
    if (on_) Set("off");
    on_ = false;
  }

 private:
  void Set(const char* value) {
    // ALTER SYSTEM only records the value, and the reload makes running sessions take it up. They
    // are sent apart because several statements in one string run as one transaction, in which
    // ALTER SYSTEM is refused. It is itself allowed in a read-only transaction, so the same route
    // turns the mode off again.
    s_.Sql(std::string("ALTER SYSTEM SET default_transaction_read_only = ") + value, "postgres");
    s_.Sql("SELECT pg_reload_conf()", "postgres");
  }
  PgServer& s_;
  bool on_ = true;
};

TEST_F(ServerTest, TheServersReadOnlyModeStopsEveryChangeAndLeavesNothingHalfDone) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  Peer pessimistic, optimistic, idle;
  for (Peer* p : {&pessimistic, &optimistic, &idle}) {
    p->Ok("open " + path);
    p->Ok("rs MasterTable 512");
  }
  pessimistic.Ok("goto 1");  // page 1, locked from here
  pessimistic.Ok("edit");
  pessimistic.Ok("put P");
  optimistic.Ok("lockedits 0");
  optimistic.Ok("goto 40");  // page 2, no lock until its commit
  optimistic.Ok("edit");
  optimistic.Ok("put O");
  idle.Ok("goto 60");
  // Taken while two edits are pending, so the later comparison would show anything that a refused
  // commit had left behind.
  const std::string before = testing::Fingerprint(place_, path);

  ServerReadOnly read_only(server());
  // Copies already connected take it up at their next statement, once the server has passed
  // the setting on to their sessions: an Edit is refused before it takes a lock.
  std::string reply;
  // The idle peer is the probe: it has no pending edit whose commit could slip through before the
  // setting has reached its session.
  ASSERT_TRUE(testing::WaitFor([&] {
    reply = idle.Send("edit");
    return reply.rfind("err " + std::to_string(kErrReadOnly), 0) == 0;
  })) << reply;
  EXPECT_NE(reply.find("the server accepts no changes now"), std::string::npos) << reply;
  for (Peer* p : {&pessimistic, &optimistic}) {
    reply = p->Send("update");
    EXPECT_EQ(reply.rfind("err " + std::to_string(kErrReadOnly), 0), 0u) << reply;
    EXPECT_NE(reply.find("the server accepts no changes now"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("connection"), std::string::npos) << reply;
  }
  EXPECT_EQ(testing::Fingerprint(place_, path), before) << "nothing written";
  // Only the pessimistic edit, still pending, holds its page: the refused ones took none.
  for (const backend::SessionInfo& session : admin::ListLocks(path)) {
    // A page count of 1 for the pessimistic peer also shows that a refused commit keeps both the
    // edit and its lock, which the retry below relies on.
    EXPECT_EQ(session.pages.size(), session.who.pid == pessimistic.pid() ? 1u : 0u) << session.who.pid;
  }

  // Changes are let in again: the pending edits commit, each once.
  read_only.Off();
  // Repeated until the reload has reached the peer's session. The refused tries before it must
  // leave no trace, hence the counter of exactly 1 below.
  ASSERT_TRUE(testing::WaitFor([&] { return (reply = pessimistic.Send("update")) == "ok"; })) << reply;
  optimistic.Ok("update");
  idle.Ok("edit");
  const auto records = admin::ListRecords(path, "MasterTable");
  EXPECT_EQ(records[0].value, "P");
  EXPECT_EQ(records[0].counter, 1);
  EXPECT_EQ(records[39].value, "O");
  EXPECT_EQ(records[39].counter, 1);
}

// A role of its own, with what a test grants it on one database, for this process's server.
std::string Role(PgServer& server, const std::string& name, const std::string& grants) {
  // Roles belong to the whole server, so this can run from the postgres database. The grants name
  // schemas, which exist in one database only, so the next call runs in Sql's default database.
  server.Sql("DROP ROLE IF EXISTS " + name + "; CREATE ROLE " + name + " LOGIN", "postgres");
  server.Sql(grants);
  return "postgresql://" + name + "@127.0.0.1:" + std::to_string(server.Port()) + "/parvex";
}

TEST_F(ServerTest, ARoleThatMayOnlyReadOpensReadOnlyAndIsToldSoAtEdit) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  // The tables of this one database are in a schema of their own, whose name has to be asked for
  // before rights on it can be granted.
  const std::string schema = server::SchemaOf(place_.storage(), path);
  // Reading the catalogue and the records: SELECT, and USAGE of the schemas.
  setenv("PARVEX_DRIVE_R",
         Role(server(), "pvx_reader",
              "GRANT USAGE ON SCHEMA parvex, " + schema + " TO pvx_reader; GRANT SELECT ON ALL TABLES IN SCHEMA parvex, " +
                  schema + " TO pvx_reader")
             .c_str(),
         1);
  // Swaps the drive letter only, so S:\a.mdb becomes R:\a.mdb: the same database reached under
  // another role.
  const std::string as_reader = "R" + path.substr(1);
  Peer reader;
  reader.Ok("open " + as_reader);
  reader.Ok("rs MasterTable 512");
  reader.Ok("goto 1");
  // With lockedits 0 a lock would wait until the commit, but the refusal must still come at edit,
  // before the user has typed anything.
  for (const char* mode : {"lockedits 1", "lockedits 0"}) {
    reader.Ok(mode);
    const std::string reply = reader.Send("edit");
    EXPECT_EQ(reply.rfind("err " + std::to_string(kErrReadOnly), 0), 0u) << mode << ": " << reply;
    EXPECT_NE(reply.find("role 'pvx_reader'"), std::string::npos) << reply;
    EXPECT_NE(reply.find("but not change them"), std::string::npos) << reply;
  }
  EXPECT_EQ(reader.Send("get"), "ok Record 1") << "it reads";
  // It holds the table only for reading: a user who keeps others from writing gets it.
  std::map<int64_t, backend::SessionInfo> by_pid;
  for (const auto& session : admin::ListLocks(path)) by_pid[session.who.pid] = session;
  // Makes sure the reader is listed before operator[] is used, which would otherwise add an empty
  // entry.
  ASSERT_EQ(by_pid.count(reader.pid()), 1u);
  EXPECT_TRUE(by_pid[reader.pid()].read_only);
  EXPECT_TRUE(by_pid[reader.pid()].pages.empty());
  ASSERT_EQ(by_pid[reader.pid()].tables.size(), 1u);
  EXPECT_FALSE(by_pid[reader.pid()].tables[0].holds[backend::kHoldWrite]);
  Database db = DBEngine().OpenDatabase(path);
  // Denying writes clashes with anyone who holds the table for writing, so this succeeds only if
  // the reader took no such hold.
  EXPECT_NO_THROW(db.OpenRecordset("MasterTable", dbOpenTable, dbDenyWrite));
}

TEST_F(ServerTest, APermissionRefusalSaysPermissionAndNothingAboutConnections) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  const std::string schema = server::SchemaOf(place_.storage(), path);
  // A role that may change the records when its copy opens, and not any more when it commits.
  setenv("PARVEX_DRIVE_R",
         Role(server(), "pvx_writer",
              "GRANT USAGE ON SCHEMA parvex, " + schema + " TO pvx_writer; GRANT SELECT ON ALL TABLES IN SCHEMA parvex, " +
                  schema + " TO pvx_writer; GRANT UPDATE ON " + schema + ".t1 TO pvx_writer")
             .c_str(),
         1);
  Peer writer;
  writer.Ok("open R" + path.substr(1));
  writer.Ok("rs MasterTable 512");
  writer.Ok("goto 1");
  writer.Ok("edit");
  writer.Ok("put changed");
  // PostgreSQL checks rights at each statement, so the open session feels this at once and its
  // next write is refused. The edit itself had been allowed.
  server().Sql("REVOKE UPDATE ON " + schema + ".t1 FROM pvx_writer");
  const std::string reply = writer.Send("update");
  EXPECT_EQ(reply.rfind("err " + std::to_string(kErrAccessDenied), 0), 0u) << reply;
  EXPECT_NE(reply.find("permission"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("connection"), std::string::npos) << reply;
  // Still 0, the value at creation: the refused commit changed nothing.
  EXPECT_EQ(admin::ListRecords(path, "MasterTable")[0].counter, 0);
}

TEST_F(ServerTest, AServiceIsDescribedByTheServerLibpqReached) {
  const std::string path = place_.Path();
  admin::CreateDatabase(path);
  testing::TempDir dir;
  const std::string services = dir.File("pg_service.conf");
  // Two services: pvx leads to the test server, and pvx_gone to a port where nothing listens.
  // Neither host nor port appears in the URIs below, so a correct description can only come from
  // what libpq resolved.
  testing::WriteFileBytes(services, "[pvx]\nhost=127.0.0.1\nport=" + std::to_string(server().Port()) +
                                        "\ndbname=parvex\nuser=parvex\n[pvx_gone]\nhost=127.0.0.1\nport=" +
                                        std::to_string(DeadPort()) + "\ndbname=parvex\nuser=parvex\n");
  setenv("PGSERVICEFILE", services.c_str(), 1);
  const std::string where = "127.0.0.1:" + std::to_string(server().Port());
  for (const char* uri : {"postgresql:///?service=pvx", "postgresql://"}) {
    SCOPED_TRACE(uri);
    setenv("PARVEX_DRIVE_V", uri, 1);
    // The bare URI names nothing at all; libpq then takes the service from this variable. It is
    // unset at the end of each round so that it cannot reach the next case.
    if (std::string(uri) == "postgresql://") setenv("PGSERVICE", "pvx", 1);
    const admin::DatabaseInfo info = admin::DescribeDatabase("V" + path.substr(1));
    EXPECT_NE(info.description.where.find("database 'parvex' on server '" + where + "'"), std::string::npos)
        << info.description.where;
    unsetenv("PGSERVICE");
  }
  // Before it connects, the service's name says where it was to go.
  setenv("PARVEX_DRIVE_V", "postgresql:///?service=pvx_gone", 1);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { DBEngine().OpenDatabase("V" + path.substr(1)); }, &text), kErrServerUnavailable) << text;
  EXPECT_NE(text.find("service 'pvx_gone'"), std::string::npos) << text;
  // A URI without a host could be described as the default local socket, which would send the user
  // looking in the wrong place.
  EXPECT_EQ(text.find("local socket"), std::string::npos) << text;
  unsetenv("PGSERVICEFILE");
}

// --- Names and values from outside ------------------------------------------------------------

TEST_F(ServerTest, OddNamesAndValuesAreOnlyEverValues) {
  // If pasted into a quoted literal, this would close it, drop the schema and comment out the
  // rest. The catalogue that is read afterwards shows that it did not run.
  const std::string evil = "x'); DROP SCHEMA parvex CASCADE; --";
  const std::string path = "S:\\o'brien;--\\\"quoted\" \xc3\xa9t\xc3\xa9\\" + std::string("lind'mar.mdb");
  admin::CreateOptions opts = testing::WithRecords(3);
  // The first 30 characters end in "CASCAD", which leaves the quote, the bracket and the semicolon
  // in the name.
  opts.table_name = "T\"able " + evil.substr(0, 30);
  opts.field_name = "F'ield\\";
  // Tab, newline, carriage return and backslash are the characters that PostgreSQL's text form of
  // COPY has to escape; the quotes matter to SQL literals.
  opts.sample = [](int32_t i) -> parvex::Value {
    return std::string("tab\tnew\nline\\slash'quote\"\r") + std::to_string(i);
  };
  admin::CreateDatabase(path, opts);
  // In COPY's text form \N stands for null and \. for the end of the data. As values they must
  // come back as plain text, and the real Null between them must stay a Null.
  admin::AppendRecords(path, opts.table_name, {std::string("a\\Nb"), parvex::Null, std::string("\\.")});
  const auto records = admin::ListRecords(path, "t\"ABLE " + evil.substr(0, 30));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].value, "tab\tnew\nline\\slash'quote\"\r1");
  EXPECT_EQ(records[3].value, "a\\Nb");
  EXPECT_EQ(records[4].value, parvex::Null);
  EXPECT_EQ(records[5].value, "\\.");
  const auto info = admin::DescribeDatabase(path);
  ASSERT_EQ(info.tables.size(), 1u);
  EXPECT_EQ(info.tables[0].fields[0].name, "F'ield\\");
  EXPECT_TRUE(admin::CheckDatabase(path).ok);
  // The catalogue keeps the path without its drive and with forward slashes. The quotes are
  // doubled here only because the test writes the path as an SQL literal.
  EXPECT_EQ(server().Sql("SELECT count(*) FROM parvex.databases WHERE path = 'o''brien;--/\"quoted\" \xc3\xa9t\xc3\xa9/lind''mar.mdb'"),
            "1");
  // The value with U+0000, which the server's text cannot hold, is refused whole.
  Database db = DBEngine().OpenDatabase(path);
  Recordset rs = db.OpenRecordset(opts.table_name);
  rs.Edit();
  // The length 3 is given so that the zero byte and the b after it belong to the value; without it
  // the string would be just "a".
  rs.Fields()[0].Value(std::string("a\0b", 3));
  std::string text;
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }, &text), kErrInvalidText) << text;
  // The refusal leaves the edit open, so the user can correct the value and commit again.
  EXPECT_EQ(rs.EditMode(), dbEditInProgress);
}

// --- Copies between a folder and a server ------------------------------------------------------

TEST_F(ServerTest, CopyToTheServerAndBackKeepsOrderPagesAndCounters) {
  Place folder(&file::FolderKind());
  const std::string original = folder.Path("original.mdb");
  admin::CreateOptions opts = testing::WithRecords(60);
  // A page size set by hand, so that the copy has to carry it over; both the report and the
  // copies' descriptions are checked for it below.
  opts.page_size = 300;
  admin::CreateDatabase(original, opts);
  // Record 7 is changed twice, passing through Null, and record 59 once. The copies are compared
  // with this state, counters included, so carrying over the values alone is not enough.
  admin::SetRecordValue(original, "MasterTable", 7, parvex::Null);
  admin::SetRecordValue(original, "MasterTable", 7, std::string("seven"));
  admin::SetRecordValue(original, "MasterTable", 59, std::string("tab\there"));
  const auto before = admin::ListRecords(original, "MasterTable");

  const std::string on_server = place_.Path();
  // The way to the server goes through the command line tool and the way back through the library
  // call, so both routes are tried in one round trip.
  const ::parvex::testing::CommandResult to_server =
      testing::RunCommand({PARVEX_DB_TOOL, "copy", original, on_server});
  ASSERT_EQ(to_server.status, 0) << to_server.out << to_server.err;
  EXPECT_NE(to_server.out.find("Copied 60 records"), std::string::npos) << to_server.out;
  const std::string back = folder.Path("back.mdb");
  const admin::CopyReport report = admin::CopyDatabase(on_server, back);
  EXPECT_EQ(report.page_size, 300);
  for (const std::string& copy : {on_server, back}) {
    SCOPED_TRACE(copy);
    const auto after = admin::ListRecords(copy, "MasterTable");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].page, before[i].page) << i;
      EXPECT_EQ(after[i].counter, before[i].counter) << i;
      EXPECT_EQ(after[i].value, before[i].value) << i;
    }
    EXPECT_EQ(admin::DescribeDatabase(copy).description.page_size, 300);
    EXPECT_TRUE(admin::CheckDatabase(copy).ok);
  }
  // Records appended to the copy fill the last page on, as in the original.
  admin::AppendRecords(original, "MasterTable", {std::string("more")});
  admin::AppendRecords(on_server, "MasterTable", {std::string("more")});
  EXPECT_EQ(admin::ListRecords(on_server, "MasterTable").back().page,
            admin::ListRecords(original, "MasterTable").back().page);
}

TEST_F(ServerTest, CopyIsRefusedWhileTheSourceIsOpenOrTheTargetExists) {
  Place folder(&file::FolderKind());
  const std::string original = folder.Path("original.mdb");
  admin::CreateDatabase(original, testing::WithRecords(5));
  const std::string taken = place_.Path("taken.mdb");
  admin::CreateDatabase(taken, testing::WithRecords(1));
  {
    // Lives only in this block: the peer must be gone before the copy below, or that one would be
    // refused for the open source and not for the existing target.
    Peer peer;
    peer.Ok("open " + original);
    std::string text;
    EXPECT_EQ(ErrorOf([&] { admin::CopyDatabase(original, place_.Path()); }, &text), kErrDatabaseExclusive)
        << text;
    EXPECT_NE(text.find("pid " + std::to_string(peer.pid())), std::string::npos) << text;
    // The target is looked up after the refusal: a copy that made it first and checked the source
    // later would be found here.
    EXPECT_EQ(ErrorOf([&] { admin::ListRecords(place_.Path(), "MasterTable"); }), kErrFileNotFound)
        << "nothing was made";
  }
  std::string text;
  EXPECT_EQ(ErrorOf([&] { admin::CopyDatabase(original, taken); }, &text), kErrInvalidArgument) << text;
  EXPECT_NE(text.find("already exists"), std::string::npos) << text;
  // The target was made with one record and the source has five, so a count of 1 shows that
  // nothing was added or replaced.
  EXPECT_EQ(admin::ListRecords(taken, "MasterTable").size(), 1u) << "the target is left alone";
  EXPECT_EQ(ErrorOf([&] {
              admin::CreateOptions wal;
              wal.storage["journal"] = "wal";
              admin::CreateDatabase(place_.Path("wal.mdb"), wal);
            }),
            kErrInvalidArgument)
      << "a server keeps its own log";
}

}  // namespace
}  // namespace parvex::engine
