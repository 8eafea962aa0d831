// How the tests reach the server kind (testing/storage.h): an engine test's databases are names
// of the case's own below drive S:, which this process (and so every helper process it starts)
// maps to the test binary's one server (testing/pg_server.h: SharedPgServer); a site's shared
// database is a server database made for the case and dropped after it, on that server, or on
// a server on the lab's database host, which the workstations reach over the lab's network and
// this process over the server's socket.
#include "platform/engine/server/testing/storage.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "testing/started_once.h"

namespace parvex::engine::server {
namespace {

using ::parvex::testing::Lab;
using ::parvex::testing::PgServer;

class ServerPlace : public ::parvex::testing::TestPlace {
 public:
  ServerPlace(PgServer* server, const std::string& case_name) : server_(server) {
    setenv("PARVEX_DRIVE_S", server_->Uri().c_str(), 1);
    static int places = 0;
    std::string name = case_name;
    for (char& c : name) {
      if (c == '/' || c == '\\' || c == ' ') c = '_';
    }
    prefix_ = "S:\\" + name + "-" + std::to_string(++places);
  }
  std::string Path(const std::string& name) const override { return prefix_ + "\\" + name; }
  std::string Fingerprint(const std::string& path) const override {
    // Read behind the engine's back, so that no other user's hold keeps it out.
    const std::string schema = Schema(path);
    const ::parvex::testing::CommandResult r = server_->TrySql(
        "SELECT id, name, last_seq, last_page, last_page_fill FROM " + schema + ".tables;"
        "SELECT seq, page, counter, writer, quote_nullable(f0) FROM " + schema + ".t1 ORDER BY seq");
    return r.out + r.err;  // a table that is gone shows as the server's words for it
  }
  std::string Schema(const std::string& path) const {
    // The catalogue keys a database by its folded path below the drive.
    std::string key;
    for (char c : path.substr(3)) {
      key += c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string literal = "'";
    for (char c : key) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    const std::string id = server_->Sql("SELECT id FROM parvex.databases WHERE path = " + literal);
    return "parvex_" + id;
  }
  PgServer& server() const { return *server_; }

 private:
  PgServer* server_;
  std::string prefix_;
};

// A fresh database on a PostgreSQL server (the server's own, made for the case and dropped after
// it): the drive is the server's URI, and the built-in path names a parvex database in it.
class ServerDatabase : public ::parvex::testing::SiteStorage {
 public:
  explicit ServerDatabase(PgServer* server) : server_(server) {
    std::random_device random;
    name_ = "site_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
    server_->Sql("CREATE DATABASE " + name_ + " OWNER parvex ENCODING 'UTF8'", "postgres");
  }
  ~ServerDatabase() override {
    server_->TrySql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", "postgres");
  }
  std::string Mapping(int) const override { return server_->Uri(name_); }
  std::string AdminMapping() const override { return server_->SocketUri(name_); }

 private:
  PgServer* server_;
  std::string name_;
};

// The server on the lab's database host, started at the first call and kept for the binary
// (its undo is with the lab's guard).
PgServer* LabServer(Lab& lab, std::string* why_not) {
  static ::parvex::testing::StartedOnce<PgServer> server;
  return server.Get([&](std::string* reason) { return PgServer::StartOnLab(lab, "db", reason); },
                    why_not);
}

class ServerTests : public ::parvex::testing::KindForTests {
 public:
  std::unique_ptr<::parvex::testing::TestPlace> Place(const std::string&, const std::string& case_name,
                                                      std::string* why_not) const override {
    PgServer* server = ::parvex::testing::SharedPgServer(why_not);
    if (server == nullptr) return nullptr;
    return std::make_unique<ServerPlace>(server, case_name);
  }
  std::unique_ptr<::parvex::testing::SiteStorage> Storage(Lab* lab, std::string* why_not) const override {
    PgServer* server = lab == nullptr ? ::parvex::testing::SharedPgServer(why_not) : LabServer(*lab, why_not);
    if (server == nullptr) return nullptr;
    return std::make_unique<ServerDatabase>(server);
  }
};

const ServerPlace& AsServerPlace(const ::parvex::testing::TestPlace& place) {
  const auto* p = dynamic_cast<const ServerPlace*>(&place);
  if (p == nullptr) throw std::logic_error("not a place on a server");
  return *p;
}

}  // namespace

const ::parvex::testing::KindForTests& ServerForTests() {
  static const ServerTests tests;
  return tests;
}

::parvex::testing::PgServer& ServerOf(const ::parvex::testing::TestPlace& place) {
  return AsServerPlace(place).server();
}

std::string SchemaOf(const ::parvex::testing::TestPlace& place, const std::string& path) {
  return AsServerPlace(place).Schema(path);
}

}  // namespace parvex::engine::server
