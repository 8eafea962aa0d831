#include "testing/site.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>

#include "testing/storage.h"

namespace parvex::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kDriveVariable[] = "PARVEX_DRIVE_C";

std::string ThisHost() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "unknown";
  return host;
}

// Copies on this host, the case's database in storage of one kind.
class HereSite : public Site {
 public:
  HereSite(std::string name, std::unique_ptr<SiteStorage> storage)
      : name_(std::move(name)), storage_(std::move(storage)) {
    UseAdminDrive();
  }
  std::string Name() const override { return name_; }
  std::string DriveC(int k) const override { return storage_->Mapping(k); }
  std::vector<std::string> Launcher(int) const override { return {}; }
  std::string HostName(int) const override { return host_; }
  std::string AdminDriveC() const override { return storage_->AdminMapping(); }

 private:
  std::string name_;
  std::unique_ptr<SiteStorage> storage_;
  std::string host_ = ThisHost();
};

// Workstation k is lab host wsk; the case's database in storage of one kind that the lab's
// workstations reach.
class LabSite : public Site {
 public:
  LabSite(std::string name, Lab* lab, std::unique_ptr<SiteStorage> storage)
      : name_(std::move(name)), lab_(lab), storage_(std::move(storage)) {
    UseAdminDrive();
  }
  std::string Name() const override { return name_; }
  std::string DriveC(int k) const override { return storage_->Mapping(k); }
  std::vector<std::string> Launcher(int k) const override { return lab_->Launcher(LabHost(k)); }
  std::string HostName(int k) const override { return LabHost(k); }
  std::string AdminDriveC() const override { return storage_->AdminMapping(); }
  Lab* GetLab() const override { return lab_; }
  std::optional<Share> LabShare() const override { return storage_->LabShare(); }

 private:
  std::string name_;
  Lab* lab_;
  std::unique_ptr<SiteStorage> storage_;
};

// A site's name: where its copies run and the kind of storage of its database. The kind that
// takes paths is the plain site ("here", "lab"); another kind is named after itself ("server",
// "labserver").
std::string SiteName(const KindUnderTest& k, bool on_lab) {
  const std::string kind = k.kind->TakesPaths() ? "" : std::string(k.kind->Name());
  if (on_lab) return "lab" + kind;
  return kind.empty() ? "here" : kind;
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
  std::vector<std::string> names;
  for (const bool on_lab : {false, true}) {
    if (on_lab && which == Sites::kHere) break;
    if (!on_lab && which == Sites::kOnLab) continue;
    for (const KindUnderTest& k : KindsUnderTest()) {
      if (which != Sites::kAll && !k.kind->TakesPaths()) continue;
      names.push_back(SiteName(k, on_lab));
    }
  }
  return names;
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
  for (const bool on_lab : {false, true}) {
    for (const KindUnderTest& k : KindsUnderTest()) {
      if (SiteName(k, on_lab) != name) continue;
      Lab* lab = on_lab ? SiteLab(why_not) : nullptr;
      if (on_lab && lab == nullptr) return nullptr;
      std::unique_ptr<SiteStorage> storage = k.tests->Storage(lab, why_not);
      if (storage == nullptr) return nullptr;
      if (on_lab) return std::make_unique<LabSite>(name, lab, std::move(storage));
      return std::make_unique<HereSite>(name, std::move(storage));
    }
  }
  throw std::invalid_argument("no site named '" + name + "'");
}

}  // namespace parvex::testing
