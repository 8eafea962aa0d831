// parvex-db on the lab's real shares: `share-test` run on two workstations at once gives each of
// its three verdicts where it should (safe share, cached share, sshfs), calls two runs on one
// workstation just that, and a local folder one that only this workstation reaches; it ends
// within its wait when no partner comes, and leaves no file behind, also when interrupted; and
// the tool refuses what the engine refuses on a share (the write-ahead log, a share whose locks
// stay on the client).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"
#include "testing/lab.h"
#include "testing/site.h"

namespace parvex::tools {
namespace {

namespace admin = ::parvex::engine::admin;
namespace fs = std::filesystem;
using ::parvex::testing::ChildProcess;
using ::parvex::testing::Lab;
using ::parvex::testing::Share;
using ::parvex::testing::ShareName;
using Clock = std::chrono::steady_clock;

Lab* TheLab(std::string* why_not) {
  Lab* lab = ::parvex::testing::SharedLab(
      {.workstations = 2, .cached_share = true, .sshfs_share = true}, why_not);
  if (lab == nullptr) ::parvex::testing::ReportLabUnavailable(*why_not);
  return lab;
}

struct Outcome {
  int status = -1;
  std::string out;
};

// The tool on a workstation, to its end.
class Tool {
 public:
  Tool(const Lab& lab, const std::string& ws, std::vector<std::string> args) {
    args.insert(args.begin(), PARVEX_DB_TOOL);
    child_ = std::make_unique<ChildProcess>(lab.OnHost(ws, {.argv = args}));
  }
  Outcome Finish(std::chrono::seconds deadline = std::chrono::seconds(120)) {
    Outcome o;
    while (auto line = child_->ReadLine(deadline)) o.out += *line + "\n";
    o.out += child_->Stderr();
    o.status = child_->Wait(deadline).value_or(-1);
    return o;
  }
  ChildProcess& Process() { return *child_; }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class ShareLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = TheLab(&why_not);
    if (lab_ == nullptr) GTEST_SKIP() << why_not;
  }
  // A fresh folder of the case on the share: as ws sees it, and on the file server itself.
  std::string Folder(const std::string& ws, Share share) const {
    return lab_->MountPoint(ws, share) + "/" + name_;
  }
  std::string OnServer(Share share) const { return lab_->ServerFolder(share) + "/" + name_; }
  std::vector<std::string> Left(Share share) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(OnServer(share))) names.push_back(e.path().filename());
    return names;
  }
  Lab* lab_ = nullptr;
  std::string name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                      "-" + std::to_string(getpid());
};

struct VerdictCase {
  Share share;
  const char* verdict;
  int status;
};

TEST_F(ShareLabTest, ShareTestOnTwoWorkstationsGivesTheShareItsVerdict) {
  for (const VerdictCase c : {VerdictCase{Share::kSafe, "safe", 0},
                              VerdictCase{Share::kCached, "data cached", 4},
                              VerdictCase{Share::kSshfs, "locks not shared", 3}}) {
    SCOPED_TRACE(ShareName(c.share));
    fs::create_directories(Folder("ws1", c.share));
    Tool ws1(*lab_, "ws1", {"share-test", Folder("ws1", c.share), "--wait", "30"});
    Tool ws2(*lab_, "ws2", {"share-test", Folder("ws2", c.share), "--wait", "30"});
    const Outcome one = ws1.Finish(), two = ws2.Finish();
    for (const Outcome* o : {&one, &two}) {
      EXPECT_EQ(o->status, c.status) << o->out;
      EXPECT_NE(o->out.find(std::string("verdict: ") + c.verdict + " ("), std::string::npos) << o->out;
    }
    EXPECT_NE(one.out.find("paired with the run on ws2"), std::string::npos) << one.out;
    EXPECT_NE(two.out.find("paired with the run on ws1"), std::string::npos) << two.out;
    EXPECT_EQ(Left(c.share), std::vector<std::string>{}) << "files left on the server";
  }
}

// Both runs on one workstation prove nothing about a share between workstations: a verdict of
// its own. A folder on a local file system is safe between copies on this workstation only, and
// the verdict says so (the lab's workstations reach this machine's own folders too, with locks in
// its one kernel).
TEST_F(ShareLabTest, ShareTestIsHonestAboutHosts) {
  fs::create_directories(Folder("ws1", Share::kSafe));
  {
    Tool one(*lab_, "ws1", {"share-test", Folder("ws1", Share::kSafe), "--wait", "30"});
    Tool two(*lab_, "ws1", {"share-test", Folder("ws1", Share::kSafe), "--wait", "30"});
    for (const Outcome& o : {one.Finish(), two.Finish()}) {
      EXPECT_EQ(o.status, 5) << o.out;
      EXPECT_NE(o.out.find("verdict: same workstation ("), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("both ends ran on ws1; run the second on another workstation"),
                std::string::npos) << o.out;
      EXPECT_EQ(o.out.find("safe between these two workstations"), std::string::npos) << o.out;
    }
  }
  ::parvex::testing::TempDir local;
  Tool one(*lab_, "ws1", {"share-test", local.Path(), "--wait", "30"});
  Tool two(*lab_, "ws2", {"share-test", local.Path(), "--wait", "30"});
  for (const Outcome& o : {one.Finish(), two.Finish()}) {
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("which only this workstation can reach"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("safe between these two workstations"), std::string::npos) << o.out;
  }
  EXPECT_EQ(Left(Share::kSafe), std::vector<std::string>{}) << "files left on the server";
}

TEST_F(ShareLabTest, LoneShareTestEndsWithinItsWaitAndLeavesNothing) {
  fs::create_directories(Folder("ws1", Share::kSafe));
  const auto start = Clock::now();
  Outcome o = Tool(*lab_, "ws1", {"share-test", Folder("ws1", Share::kSafe), "--wait", "2"}).Finish();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("error " + std::to_string(engine::kErrShareTest)), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("start it on a second workstation"), std::string::npos) << o.out;
  EXPECT_EQ(Left(Share::kSafe), std::vector<std::string>{});
}

TEST_F(ShareLabTest, InterruptedShareTestRemovesItsFiles) {
  fs::create_directories(Folder("ws1", Share::kSafe));
  Tool run(*lab_, "ws1", {"share-test", Folder("ws1", Share::kSafe), "--wait", "60"});
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Left(Share::kSafe).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(Left(Share::kSafe).empty()) << "the run never announced itself";
  kill(run.Process().Pid(), SIGTERM);
  EXPECT_EQ(run.Finish().status, 128 + SIGTERM);
  EXPECT_EQ(Left(Share::kSafe), std::vector<std::string>{});
}

// What the engine refuses on a share, the tool refuses too, naming the mount; a database in the
// rollback journal on the safe share is made as anywhere else.
struct RefusalCase {
  const char* name;
  Share share;
  std::vector<std::string> args;  // after the command's PATH, which is "<folder>/lindmar.mdb"
  const char* command;
  bool copy_wal_database;  // a WAL database made on this host's disk is copied there first
  int status;
  const char* says;
};

TEST_F(ShareLabTest, ToolRefusesWhatIsUnsafeOnAShare) {
  const RefusalCase cases[] = {
      {"WalCreated", Share::kSafe, {"--journal", "wal"}, "create", false, 1, "write-ahead log"},
      {"WalListed", Share::kSafe, {}, "list", true, 1, "uses the write-ahead log"},
      {"SshfsCreated", Share::kSshfs, {}, "create", false, 1, "an sshfs share"},
      {"SshfsLocksListed", Share::kSshfs, {}, "locks", true, 1, "an sshfs share"},
      {"RollbackJournalOnTheSafeShare", Share::kSafe, {}, "create", false, 0, "Created"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Folder("ws1", c.share) + "/" + c.name;
    fs::create_directories(folder);
    if (c.copy_wal_database) {
      ::parvex::testing::TempDir local;
      admin::CreateOptions opts;
      opts.storage["journal"] = "wal";
      admin::CreateDatabase(local.Path() + "/lindmar.mdb", opts);
      fs::copy_file(local.Path() + "/lindmar.mdb", folder + "/lindmar.mdb");
    }
    std::vector<std::string> args = {c.command, folder + "/lindmar.mdb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Tool(*lab_, "ws1", args).Finish();
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
    if (c.status != 0) {
      EXPECT_NE(o.out.find("(error " + std::to_string(engine::kErrUnsafeShare) + ")"), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("'" + lab_->MountPoint("ws1", c.share) + "'"), std::string::npos) << o.out;
      EXPECT_EQ(fs::exists(folder + "/lindmar.mdb"), c.copy_wal_database) << "made nothing, removed nothing";
    }
  }
}

}  // namespace
}  // namespace parvex::tools
