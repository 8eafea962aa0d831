// How the tests reach the folder kind (testing/storage.h): an engine test's databases are files
// in the case's own scratch folder; a site's shared database is in a fresh folder on this host,
// or on the lab's safe share, where each workstation reaches it through its own mount and this
// process through the last workstation's (so that cutting off ws1 never stalls the test's own
// checks).
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "testing/child_process.h"
#include "testing/storage.h"

namespace parvex::engine::file {
namespace {

namespace fs = std::filesystem;
using ::parvex::testing::Lab;
using ::parvex::testing::Share;

class FolderPlace : public ::parvex::testing::TestPlace {
 public:
  explicit FolderPlace(std::string folder) : folder_(std::move(folder)) {}
  std::string Path(const std::string& name) const override { return folder_ + "/" + name; }
  std::string Fingerprint(const std::string& path) const override {
    return ::parvex::testing::ReadFileBytes(path);
  }

 private:
  std::string folder_;
};

// Every workstation is this host, in one fresh folder.
class FolderHere : public ::parvex::testing::SiteStorage {
 public:
  FolderHere() { fs::create_directories(Mapping(1)); }
  std::string Mapping(int) const override { return dir_.Path() + "/C"; }
  std::string AdminMapping() const override { return Mapping(1); }

 private:
  ::parvex::testing::TempDir dir_;
};

// Workstation k reaches one fresh folder on the safe share through its own mount of it.
class FolderOnLab : public ::parvex::testing::SiteStorage {
 public:
  explicit FolderOnLab(Lab* lab) : lab_(lab) {
    std::random_device random;
    folder_ = "site-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000);
    fs::create_directories(AdminMapping());
  }
  ~FolderOnLab() override {
    std::error_code ec;
    fs::remove_all(Folder(Last()), ec);
  }
  std::string Mapping(int k) const override { return Folder(k) + "/C"; }
  std::string AdminMapping() const override { return Mapping(Last()); }
  std::optional<Share> LabShare() const override { return Share::kSafe; }

 private:
  int Last() const { return static_cast<int>(lab_->Workstations().size()); }
  std::string Folder(int k) const {
    if (k < 1 || k > Last()) throw std::invalid_argument("the lab has no workstation " + std::to_string(k));
    return lab_->MountPoint("ws" + std::to_string(k), Share::kSafe) + "/" + folder_;
  }
  Lab* lab_;
  std::string folder_;
};

class FolderTests : public ::parvex::testing::KindForTests {
 public:
  std::unique_ptr<::parvex::testing::TestPlace> Place(const std::string& scratch, const std::string&,
                                                      std::string*) const override {
    return std::make_unique<FolderPlace>(scratch);
  }
  std::unique_ptr<::parvex::testing::SiteStorage> Storage(Lab* lab, std::string*) const override {
    if (lab == nullptr) return std::make_unique<FolderHere>();
    return std::make_unique<FolderOnLab>(lab);
  }
};

}  // namespace

const ::parvex::testing::KindForTests& FolderForTests() {
  static const FolderTests tests;
  return tests;
}

}  // namespace parvex::engine::file
