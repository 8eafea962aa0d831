// The writers' turn between workstations, on the lab's safe share (testing/lab.h): the turn
// held on one workstation is waited for on the other in the file server's queue, and that wait,
// like a local one, is bounded (the file system's client passes the signal that ends it on to
// the server).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/engine/admin/admin.h"
#include "platform/engine/tests/test_util.h"
#include "testing/lab.h"
#include "testing/site.h"

namespace parvex::engine {
namespace {

using ::parvex::testing::Lab;
using ::parvex::testing::Share;
using testing::Peer;

class WritersLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = ::parvex::testing::SharedLab({.workstations = 2}, &why_not);
    if (lab_ == nullptr) {
      ::parvex::testing::ReportLabUnavailable(why_not);
      GTEST_SKIP() << why_not;
    }
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ws1_ = lab_->MountPoint("ws1", Share::kSafe) + "/" + name + ".mdb";
    ws2_ = lab_->MountPoint("ws2", Share::kSafe) + "/" + name + ".mdb";
    admin::CreateDatabase(ws1_);
  }
  void TearDown() override {
    if (lab_ == nullptr) return;
    for (const char* suffix : {"", ".plk"}) std::remove((ws1_ + suffix).c_str());
  }
  // The milliseconds a "turnwait" reply says it waited.
  static int Waited(const std::string& reply) {
    const auto at = reply.find("waited ");
    return at == std::string::npos ? -1 : std::stoi(reply.substr(at + 7));
  }

  Lab* lab_ = nullptr;
  std::string ws1_, ws2_;  // the same file, as each workstation sees it
};

// The ended wait leaves nothing behind on the server: its descriptor still open, the waiter
// does not come to hold the turn once the holder lets go.
TEST_F(WritersLabTest, WaitForATurnHeldOnTheOtherWorkstationEndsAtItsDeadline) {
  Peer holder(lab_->Launcher("ws1")), waiter(lab_->Launcher("ws2"));
  holder.Ok("turnhold " + ws1_);
  const std::string reply = waiter.Send("turnwait " + ws2_ + " 800 keep");
  EXPECT_EQ(reply.rfind("err " + std::to_string(ETIMEDOUT), 0), 0u) << reply;
  EXPECT_GE(Waited(reply), 800) << reply;
  EXPECT_LT(Waited(reply), 3000) << reply;
  holder.Ok("turnrelease");
  holder.Ok("turnhold " + ws1_);
}

TEST_F(WritersLabTest, TurnGivenBackOnOneWorkstationWakesTheOther) {
  Peer holder(lab_->Launcher("ws1")), waiter(lab_->Launcher("ws2"));
  holder.Ok("turnhold " + ws1_ + " 500");
  const std::string reply = waiter.Send("turnwait " + ws2_ + " 5000");
  EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
  EXPECT_GE(Waited(reply), 300) << reply;
  EXPECT_LT(Waited(reply), 2500) << "woken when the turn came, not at the deadline: " << reply;
}

}  // namespace
}  // namespace parvex::engine
