#include "testing/site.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>

#include "testing/child_process.h"
#include "testing/pg_server.h"
#include "testing/started_once.h"

namespace parvex::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kDriveVariable[] = "PARVEX_DRIVE_C";

std::string ThisHost() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "unknown";
  return host;
}

// Every workstation is this host, in one fresh folder.
class HereSite : public Site {
 public:
  HereSite() {
    fs::create_directories(dir_.Path() + "/C");
    UseAdminDrive();
  }
  std::string Name() const override { return "here"; }
  std::string DriveC(int) const override { return dir_.Path() + "/C"; }
  std::vector<std::string> Launcher(int) const override { return {}; }
  std::string HostName(int) const override { return host_; }
  std::string AdminDriveC() const override { return DriveC(1); }

 private:
  TempDir dir_;
  std::string host_ = ThisHost();
};

// Workstation k is lab host wsk, each reaching one fresh folder on the safe share through its
// own mount of it.
class LabSite : public Site {
 public:
  explicit LabSite(Lab* lab) : lab_(lab) {
    std::random_device random;
    folder_ = "site-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000);
    fs::create_directories(Folder(Last()) + "/C");
    UseAdminDrive();
  }
  ~LabSite() override {
    std::error_code ec;
    fs::remove_all(Folder(Last()), ec);
  }
  std::string Name() const override { return "lab"; }
  std::string DriveC(int k) const override { return Folder(k) + "/C"; }
  std::vector<std::string> Launcher(int k) const override { return lab_->Launcher(LabHost(k)); }
  std::string HostName(int k) const override { return LabHost(k); }
  std::string AdminDriveC() const override { return DriveC(Last()); }
  Lab* GetLab() const override { return lab_; }
  std::optional<Share> LabShare() const override { return Share::kSafe; }

 private:
  int Last() const { return static_cast<int>(lab_->Workstations().size()); }
  std::string Folder(int k) const {
    if (k < 1 || k > Last()) throw std::invalid_argument("the lab has no workstation " + std::to_string(k));
    return lab_->MountPoint(LabHost(k), Share::kSafe) + "/" + folder_;
  }
  Lab* lab_;
  std::string folder_;
};

// A fresh database on a PostgreSQL server (the server's own, made for the case and dropped after
// it): the drive is the server's URI, and the built-in path names a parvex database in it.
class ServerDatabase {
 public:
  explicit ServerDatabase(PgServer* server) : server_(server) {
    std::random_device random;
    name_ = "site_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
    server_->Sql("CREATE DATABASE " + name_ + " OWNER parvex ENCODING 'UTF8'", "postgres");
  }
  ~ServerDatabase() {
    server_->TrySql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", "postgres");
  }
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;
  std::string Uri() const { return server_->Uri(name_); }
  std::string SocketUri() const { return server_->SocketUri(name_); }

 private:
  PgServer* server_;
  std::string name_;
};

// Every workstation is this host; the database is on the binary's test server on this host.
class ServerSite : public Site {
 public:
  explicit ServerSite(PgServer* server) : database_(server) { UseAdminDrive(); }
  std::string Name() const override { return "server"; }
  std::string DriveC(int) const override { return database_.Uri(); }
  std::vector<std::string> Launcher(int) const override { return {}; }
  std::string HostName(int) const override { return host_; }
  std::string AdminDriveC() const override { return database_.SocketUri(); }

 private:
  ServerDatabase database_;
  std::string host_ = ThisHost();
};

// Workstation k is lab host wsk; the database is on a server on the lab's database host, which
// the workstations reach over the lab's network and this process over the server's socket.
class LabServerSite : public Site {
 public:
  LabServerSite(Lab* lab, PgServer* server) : lab_(lab), database_(server) { UseAdminDrive(); }
  std::string Name() const override { return "labserver"; }
  std::string DriveC(int) const override { return database_.Uri(); }
  std::vector<std::string> Launcher(int k) const override { return lab_->Launcher(LabHost(k)); }
  std::string HostName(int k) const override { return LabHost(k); }
  std::string AdminDriveC() const override { return database_.SocketUri(); }
  Lab* GetLab() const override { return lab_; }

 private:
  Lab* lab_;
  ServerDatabase database_;
};

// The server on the lab's database host, started at the first call and kept for the binary
// (its undo is with the lab's guard).
PgServer* SiteLabServer(Lab& lab, std::string* why_not) {
  static StartedOnce<PgServer> server;
  return server.Get([&](std::string* reason) { return PgServer::StartOnLab(lab, "db", reason); },
                    why_not);
}

}  // namespace

Site::~Site() {
  if (!drive_set_) return;
  if (saved_drive_) {
    setenv(kDriveVariable, saved_drive_->c_str(), 1);
  } else {
    unsetenv(kDriveVariable);
  }
}

void Site::UseAdminDrive() {
  if (const char* old = std::getenv(kDriveVariable)) saved_drive_ = old;
  setenv(kDriveVariable, AdminDriveC().c_str(), 1);
  drive_set_ = true;
}

bool Site::IsFolder() const { return AdminDriveC().rfind('/', 0) == 0; }

std::string Site::AdminPath(const std::string& relative) const {
  if (!IsFolder()) throw std::logic_error("site " + Name() + " keeps its database in no folder");
  return AdminDriveC() + "/" + relative;
}

void Site::MakeFolders(const std::string& relative) const {
  if (IsFolder()) fs::create_directories(AdminPath(relative));
}

std::vector<std::string> SiteNames(Sites which) {
  switch (which) {
    case Sites::kAll: return {"here", "server", "lab", "labserver"};
    case Sites::kFolders: return {"here", "lab"};
    case Sites::kOnLab: return {"lab"};
    case Sites::kHere: return {"here"};
  }
  return {};
}

LabOptions SiteLabOptions() {
  // sshfs for the cases of a share that is refused; a short lost-client time, so that the file
  // server drops a cut-off workstation's locks within seconds (GlusterFS's own default is 42 s).
  // The database host, for the sites whose database is on a server there.
  return {.workstations = 2,
          .db_host = true,
          .sshfs_share = true,
          .lost_client_timeout = std::chrono::seconds(6)};
}

Lab* SiteLab(std::string* why_not) {
  std::string reason;
  Lab* lab = SharedLab(SiteLabOptions(), &reason);
  if (lab == nullptr) {
    ReportLabUnavailable(reason);
    if (why_not != nullptr) *why_not = reason;
  }
  return lab;
}

void ReportLabUnavailable(const std::string& why_not) {
  static bool reported = false;
  if (!reported) std::cout << "parvex lab unavailable here: " << why_not << std::endl;
  reported = true;
}

std::unique_ptr<Site> MakeSite(const std::string& name, std::string* why_not) {
  if (name == "here") return std::make_unique<HereSite>();
  if (name == "lab") {
    Lab* lab = SiteLab(why_not);
    if (lab == nullptr) return nullptr;
    return std::make_unique<LabSite>(lab);
  }
  if (name == "server") {
    PgServer* server = SharedPgServer(why_not);
    if (server == nullptr) return nullptr;
    return std::make_unique<ServerSite>(server);
  }
  if (name == "labserver") {
    Lab* lab = SiteLab(why_not);
    if (lab == nullptr) return nullptr;
    PgServer* server = SiteLabServer(*lab, why_not);
    if (server == nullptr) return nullptr;
    return std::make_unique<LabServerSite>(lab, server);
  }
  throw std::invalid_argument("no site named '" + name + "'");
}

}  // namespace parvex::testing
