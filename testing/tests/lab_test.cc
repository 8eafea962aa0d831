// The lab proves it is what it claims, with real processes on its hosts: own host names and
// addresses and no way in or out, locks that exclude across workstations on GlusterFS (and do
// not on sshfs), committed bytes that reach the other workstation, partitions, crashed clients,
// and a teardown that leaves nothing, even when the test process is killed.
//
// The cases share one lab (SharedLab); the two lifecycle cases build labs of their own beside it.
#include "testing/lab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/run_command.h"

namespace parvex::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kProbe = PARVEX_LAB_PROBE;
// Short, so a partitioned holder's locks go within seconds instead of GlusterFS's 42.
constexpr seconds kLostClientTimeout(5);

LabOptions SharedOptions() {
  return {.workstations = 2, .db_host = true, .cached_share = true, .sshfs_share = true,
          .lost_client_timeout = kLostClientTimeout};
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Printed once when the lab cannot run here; CTest reports the test as skipped on it.
void ReportUnavailable(const std::string& why_not) {
  static bool reported = false;
  if (!reported) std::cout << "parvex lab unavailable here: " << why_not << std::endl;
  reported = true;
}

// lab_probe's file session on one host.
class Probe {
 public:
  Probe(const Lab& lab, const std::string& host, const std::string& path)
      : child_(lab.OnHost(host, {.argv = {kProbe, "file", path}})) {
    opened_ = child_.ReadLine(seconds(20)).value_or("(nothing: " + child_.Stderr() + ")");
  }
  const std::string& Opened() const { return opened_; }
  std::string Ask(const std::string& command) {
    child_.WriteLine(command);
    return child_.ReadLine(seconds(20)).value_or("(no answer: " + child_.Stderr() + ")");
  }
  // Repeats command until it answers want, up to timeout; returns the last answer.
  std::string AskUntil(const std::string& command, const std::string& want, seconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string answer = Ask(command);
    while (answer != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
      answer = Ask(command);
    }
    return answer;
  }
  ChildProcess& Process() { return child_; }

 private:
  ChildProcess child_;
  std::string opened_;
};

std::string Connect(const Lab& lab, const std::string& from, const std::string& to) {
  CommandResult r = lab.Run(from, {kProbe, "connect", lab.Ip(to), "24007", "1000"}, seconds(10));
  return FirstLine(r.out);
}

// A host cut off for the rest of a case, healed at its end whatever happened.
class PartitionScope {
 public:
  PartitionScope(Lab& lab, std::string host) : lab_(lab), host_(std::move(host)) { lab_.Partition(host_); }
  ~PartitionScope() {
    if (!healed_) lab_.Heal(host_);
  }
  void Heal() {
    lab_.Heal(host_);
    healed_ = true;
  }

 private:
  Lab& lab_;
  std::string host_;
  bool healed_ = false;
};

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = SharedLab(SharedOptions(), &why_not);
    if (lab_ == nullptr) {
      ReportUnavailable(why_not);
      GTEST_SKIP() << why_not;
    }
    static bool reported = false;
    if (!reported) {
      std::cout << "shared lab " << lab_->RunId() << " on " << lab_->Subnet() << " built in "
                << lab_->StartDuration().count() << " ms" << std::endl;
      reported = true;
    }
  }
  // A file name unique to the case, on every workstation's mount of share.
  std::string Path(const std::string& ws, Share share) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return lab_->MountPoint(ws, share) + "/" + info->name();
  }
  Lab* lab_ = nullptr;
};

TEST_F(LabTest, EveryHostHasItsOwnNameAndAddressAndNoRouteOut) {
  for (const auto& host : lab_->Hosts()) {
    SCOPED_TRACE(host);
    CommandResult name = lab_->Run(host, {"hostname"});
    EXPECT_EQ(FirstLine(name.out), host) << name.Describe();
    CommandResult addr = lab_->Run(host, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"});
    std::string address = lab_->Ip(host) + "/24 ";
    EXPECT_NE(addr.out.find(address), std::string::npos) << addr.out;
    CommandResult routes = lab_->Run(host, {"ip", "-4", "route", "show"});
    std::istringstream lines(routes.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind(lab_->Subnet() + " dev eth0", 0), 0u) << "a route out of the lab: " << line;
    }
  }
  for (const auto& ws : lab_->Workstations()) {
    EXPECT_EQ(Connect(*lab_, ws, "fs"), "connected") << ws;
    // Nothing outside the /24 is reachable (the address is not the lab's, whatever it is).
    CommandResult out = lab_->Run(ws, {kProbe, "connect", "192.0.2.1", "24007", "1000"});
    EXPECT_EQ(FirstLine(out.out), "failed Network is unreachable") << ws;
  }
  // The machine's own namespace has no interface on the lab's network: its route to the file
  // server is its ordinary default route, never a lab address as source.
  std::string prefix = lab_->Subnet().substr(0, lab_->Subnet().rfind('.') + 1);
  CommandResult route = RunCommand({"ip", "-4", "route", "get", lab_->Ip("fs")});
  EXPECT_EQ(route.out.find("src " + prefix), std::string::npos) << route.out;
}

struct LockCase {
  Share share;
  bool excludes;  // a lock on one workstation refuses the same range to the other
};

TEST_F(LabTest, OfdLockOnOneWorkstationAgainstTheOther) {
  for (LockCase c : {LockCase{Share::kSafe, true}, LockCase{Share::kCached, true},
                     LockCase{Share::kSshfs, false}}) {
    SCOPED_TRACE(ShareName(c.share));
    Probe holder(*lab_, "ws1", Path("ws1", c.share));
    Probe other(*lab_, "ws2", Path("ws2", c.share));
    ASSERT_EQ(holder.Opened(), "open");
    ASSERT_EQ(other.Opened(), "open");
    ASSERT_EQ(holder.Ask("lock 10 5"), "ok");
    if (!c.excludes) {
      // Both workstations "hold" it: the share is unsafe for our engine.
      EXPECT_EQ(other.Ask("lock 10 5"), "ok");
      continue;
    }
    EXPECT_EQ(other.Ask("lock 12 1"), "refused 10 5");
    EXPECT_EQ(other.Ask("lock 15 1"), "ok");  // just past the held range
    holder.Process().Kill(SIGKILL);
    holder.Process().Wait();
    auto killed = Clock::now();
    EXPECT_EQ(other.AskUntil("lock 10 5", "ok", seconds(10)), "ok");
    std::cout << ShareName(c.share) << ": lock of a killed holder free after "
              << Seconds(Clock::now() - killed) * 1000 << " ms" << std::endl;
  }
}

TEST_F(LabTest, SafeShareCarriesEachCommittedByteToTheOtherWorkstation) {
  // Both stay open throughout, as our engine keeps its database open: a cache on either side
  // would show the reader an old value.
  Probe ws1(*lab_, "ws1", Path("ws1", Share::kSafe));
  Probe ws2(*lab_, "ws2", Path("ws2", Share::kSafe));
  ASSERT_EQ(ws1.Opened(), "open");
  ASSERT_EQ(ws2.Opened(), "open");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Probe& writer = round % 2 == 0 ? ws1 : ws2;
    Probe& reader = round % 2 == 0 ? ws2 : ws1;
    std::string value = "value-" + std::to_string(10 + round);  // 8 bytes
    ASSERT_EQ(writer.Ask("lock 0 8"), "ok");
    ASSERT_EQ(writer.Ask("write 0 " + value), "ok");
    ASSERT_EQ(writer.Ask("unlock 0 8"), "ok");
    ASSERT_EQ(reader.Ask("rlock 0 8"), "ok");
    EXPECT_EQ(reader.Ask("read 0 8"), "data " + value);
    ASSERT_EQ(reader.Ask("unlock 0 8"), "ok");
  }
}

TEST_F(LabTest, PartitionCutsTheWorkstationOffAndHealRestoresIt) {
  PartitionScope cut(*lab_, "ws1");
  EXPECT_EQ(Connect(*lab_, "ws1", "fs").rfind("failed", 0), 0u);
  EXPECT_EQ(Connect(*lab_, "ws2", "fs"), "connected");
  cut.Heal();
  EXPECT_EQ(Connect(*lab_, "ws1", "fs"), "connected");
  // The share works again from the healed side.
  Probe ws1(*lab_, "ws1", Path("ws1", Share::kSafe));
  Probe ws2(*lab_, "ws2", Path("ws2", Share::kSafe));
  ASSERT_EQ(ws1.Ask("lock 0 2"), "ok");
  ASSERT_EQ(ws1.Ask("write 0 ok"), "ok");
  ASSERT_EQ(ws1.Ask("unlock 0 2"), "ok");
  EXPECT_EQ(ws2.Ask("read 0 2"), "data ok");
}

TEST_F(LabTest, PartitionedHolderKeepsItsLockUntilTheLostClientTimeout) {
  Probe holder(*lab_, "ws1", Path("ws1", Share::kSafe));
  Probe other(*lab_, "ws2", Path("ws2", Share::kSafe));
  ASSERT_EQ(holder.Ask("lock 0 1"), "ok");
  {
    PartitionScope cut(*lab_, "ws1");
    auto start = Clock::now();
    EXPECT_EQ(other.Ask("lock 0 1"), "refused 0 1");
    EXPECT_EQ(other.AskUntil("lock 0 1", "ok", kLostClientTimeout + seconds(15)), "ok");
    double took = Seconds(Clock::now() - start);
    std::cout << "lock of a partitioned holder free after " << took << " s (lost-client timeout "
              << kLostClientTimeout.count() << " s)" << std::endl;
    EXPECT_GT(took, 1.0) << "the server dropped a live-looking client at once";
    auto heal = Clock::now();
    cut.Heal();
    std::cout << "shares of the healed workstation answer again after " << Seconds(Clock::now() - heal)
              << " s" << std::endl;
  }
  holder.Process().Kill(SIGKILL);
}

TEST_F(LabTest, CrashedShareClientFreesItsLocksAndRemountRestoresTheShare) {
  Probe holder(*lab_, "ws1", Path("ws1", Share::kSafe));
  Probe other(*lab_, "ws2", Path("ws2", Share::kSafe));
  ASSERT_EQ(holder.Ask("lock 0 1"), "ok");
  lab_->KillShareClient("ws1", Share::kSafe);
  auto killed = Clock::now();
  EXPECT_EQ(other.AskUntil("lock 0 1", "ok", seconds(10)), "ok");
  std::cout << "lock of a crashed client free after " << Seconds(Clock::now() - killed) * 1000
            << " ms" << std::endl;
  EXPECT_EQ(holder.Ask("read 0 1").rfind("error ", 0), 0u) << "the dead mount still answers";
  holder.Process().Kill(SIGKILL);

  lab_->Remount("ws1", Share::kSafe);
  Probe again(*lab_, "ws1", Path("ws1", Share::kSafe));
  ASSERT_EQ(again.Opened(), "open");
  EXPECT_EQ(again.Ask("lock 0 1"), "refused 0 1");
  ASSERT_EQ(other.Ask("unlock 0 1"), "ok");
  EXPECT_EQ(again.Ask("lock 0 1"), "ok");
}

// A restarted file server has forgotten every lock, and tells no one: the holder's descriptor
// goes on working, and the other workstation takes the lock at once.
TEST_F(LabTest, RestartedFileServerForgetsItsLocksSilently) {
  Probe holder(*lab_, "ws1", Path("ws1", Share::kSafe));
  Probe other(*lab_, "ws2", Path("ws2", Share::kSafe));
  ASSERT_EQ(holder.Ask("lock 0 1"), "ok");
  ASSERT_EQ(other.Ask("lock 0 1"), "refused 0 1");
  const auto start = Clock::now();
  lab_->RestartFileServer(Share::kSafe);
  std::cout << "file server restarted and answering in " << Seconds(Clock::now() - start) << " s"
            << std::endl;
  EXPECT_EQ(other.Ask("lock 0 1"), "ok") << "the restarted server still keeps the old lock";
  EXPECT_EQ(holder.Ask("write 0 x"), "ok") << "the holder's descriptor was given up";
  EXPECT_EQ(holder.Ask("lock 0 1"), "refused 0 1");
}

// What a lab leaves on the machine, looked up by its names and namespace identities.
struct Footprint {
  std::string folder;
  std::vector<std::string> namespaces;
  std::vector<std::string> namespace_links;  // "net:[inode]", as /proc/PID/ns/net reads
};

Footprint FootprintOf(const std::string& folder, const std::vector<std::string>& namespaces) {
  Footprint f{folder, namespaces, {}};
  for (const auto& ns : namespaces) {
    struct stat st {};
    if (stat(("/run/netns/" + ns).c_str(), &st) == 0) {
      f.namespace_links.push_back("net:[" + std::to_string(st.st_ino) + "]");
    }
  }
  return f;
}

std::vector<std::string> Leftovers(const Footprint& f) {
  namespace fs = std::filesystem;
  std::vector<std::string> left;
  for (const auto& ns : f.namespaces) {
    if (fs::exists("/run/netns/" + ns)) left.push_back("network namespace " + ns);
  }
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(f.folder) != std::string::npos) left.push_back("mount " + line);
  }
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    std::string net = fs::read_symlink(entry.path() / "ns" / "net", ec).string();
    std::string cmdline = ReadFileBytes(entry.path().string() + "/cmdline");
    for (char& ch : cmdline) ch = ch == '\0' ? ' ' : ch;
    bool on_lab = std::find(f.namespace_links.begin(), f.namespace_links.end(), net) !=
                  f.namespace_links.end();
    if (on_lab || cmdline.find(f.folder) != std::string::npos) {
      left.push_back("process " + pid + ": " + cmdline);
    }
  }
  if (fs::exists(f.folder)) left.push_back("folder " + f.folder);
  return left;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += "\n  " + l;
  return text;
}

// Every kind of thing a lab builds: sshd and sshfs clients, the database host, both volumes.
LabOptions FullOptions() {
  return {.workstations = 2, .db_host = true, .cached_share = true, .sshfs_share = true};
}

TEST(LabLifecycleTest, TeardownLeavesNothing) {
  std::string why_not;
  auto start = Clock::now();
  auto lab = Lab::Start(FullOptions(), &why_not);
  if (!lab) {
    ReportUnavailable(why_not);
    GTEST_SKIP() << why_not;
  }
  double built = Seconds(Clock::now() - start);
  Footprint footprint = FootprintOf(lab->Folder(), lab->NetworkNamespaces());
  ASSERT_EQ(footprint.namespace_links.size(), footprint.namespaces.size());
  ASSERT_FALSE(Leftovers(footprint).empty());  // the check sees a lab that is there
  auto teardown = Clock::now();
  lab.reset();
  double torn = Seconds(Clock::now() - teardown);
  std::cout << "lab with 2 workstations, db, 3 shares: start " << built << " s, teardown " << torn
            << " s" << std::endl;
  EXPECT_EQ(Joined(Leftovers(footprint)), "");
}

TEST(LabLifecycleTest, KilledTestProcessLeavesNothing) {
  // The child leads a process group of its own; killing the group and the tree is what ctest
  // does to a test at its timeout.
  ChildProcess child({.argv = {FindProgram("setsid"), SelfDirectory() + "/lab_test", "--lab-child"}});
  auto line = child.ReadLine(seconds(120));
  ASSERT_TRUE(line.has_value()) << child.Stderr();
  if (line->rfind("unavailable ", 0) == 0) {
    ReportUnavailable(line->substr(12));
    GTEST_SKIP() << *line;
  }
  ASSERT_EQ(line->rfind("lab ", 0), 0u) << *line << child.Stderr();
  std::istringstream words(line->substr(4));
  std::string folder, ns;
  std::vector<std::string> namespaces;
  words >> folder;
  while (words >> ns) namespaces.push_back(ns);
  Footprint footprint = FootprintOf(folder, namespaces);
  ASSERT_EQ(footprint.namespace_links.size(), namespaces.size());

  kill(-child.Pid(), SIGKILL);
  KillProcessTree(child.Pid(), SIGKILL);
  auto killed = Clock::now();
  ASSERT_EQ(child.Wait(seconds(10)), 128 + SIGKILL);
  std::vector<std::string> left = Leftovers(footprint);
  while (!left.empty() && Clock::now() - killed < seconds(30)) {
    std::this_thread::sleep_for(milliseconds(50));
    left = Leftovers(footprint);
  }
  std::cout << "killed test's lab gone after " << Seconds(Clock::now() - killed) << " s" << std::endl;
  EXPECT_EQ(Joined(left), "");
}

// --lab-child: builds a lab, reports its folder and namespaces, and waits to be killed.
int LabChild() {
  std::string why_not;
  try {
    auto lab = Lab::Start(FullOptions(), &why_not);
    if (!lab) {
      std::cout << "unavailable " << why_not << std::endl;
      return 0;
    }
    std::cout << "lab " << lab->Folder();
    for (const auto& ns : lab->NetworkNamespaces()) std::cout << " " << ns;
    std::cout << std::endl;
    std::string line;
    std::getline(std::cin, line);
  } catch (const std::exception& e) {
    std::cout << "failed " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace parvex::testing

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--lab-child") return parvex::testing::LabChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
