// The cleanup guard with real processes: an owner (this binary re-launched with --cleanup-child)
// registers commands, then finishes normally or is killed the ways a test dies; the commands must
// run, last registered first, in every case.
#include "testing/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/run_command.h"

namespace parvex::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Appends its argument and a newline to the file "$1".
constexpr char kAppend[] = R"(printf '%s\n' "$2" >> "$1")";
// What the owner registers, first to last; a failing command must not stop the others, and the
// one second of sleep lets the test see that the owner's output closes before the cleanup ends.
void RegisterOwnerCommands(Cleanup& cleanup, const std::string& file) {
  cleanup.AddShell(kAppend, {file, "first"});
  cleanup.AddShell("exit 3");
  cleanup.AddShell(std::string("sleep 1; ") + kAppend, {file, "second"});
  cleanup.AddShell(kAppend, {file, "third"});
}
constexpr char kRunOrder[] = "third\nsecond\nfirst\n";

int OwnerMain(const std::string& file) {
  Cleanup cleanup;
  RegisterOwnerCommands(cleanup, file);
  std::cout << "ready " << cleanup.WatchdogPid() << std::endl;
  std::string line;
  std::getline(std::cin, line);  // "finish", or killed while waiting
  return 0;
}

enum class Ending { kFinishes, kKilled, kProcessTreeKilled };

struct EndingCase {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class CleanupEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(CleanupEndingTest, RunsEveryCommandLastFirst) {
  TempDir dir;
  std::string file = dir.Path() + "/ran";
  // setsid: the owner leads a process group of its own, which the tree kill below also hits, as
  // a kill of ctest's test process group would.
  ChildProcess owner({.argv = {FindProgram("setsid"), SelfDirectory() + "/cleanup_test",
                               "--cleanup-child", file}});
  auto ready = owner.ReadLine();
  ASSERT_TRUE(ready.has_value()) << owner.Stderr();
  ASSERT_EQ(ready->rfind("ready ", 0), 0u) << *ready;
  pid_t watchdog = std::stoi(ready->substr(6));
  EXPECT_NE(getsid(watchdog), getsid(owner.Pid())) << "the watchdog must leave the owner's session";

  switch (GetParam().ending) {
    case Ending::kFinishes:
      owner.WriteLine("finish");
      ASSERT_EQ(owner.Wait(seconds(20)), 0);
      // A normal finish waits for the commands: all done when the owner has exited.
      EXPECT_EQ(ReadFileBytes(file), kRunOrder);
      return;
    case Ending::kKilled:
      owner.Kill(SIGKILL);
      break;
    case Ending::kProcessTreeKilled:
      kill(-owner.Pid(), SIGKILL);
      KillProcessTree(owner.Pid(), SIGKILL);
      break;
  }
  // The watchdog keeps none of the owner's descriptors: its output ends at once although the
  // cleanup (with its one-second command) is still running.
  auto eof_wait = Clock::now();
  EXPECT_FALSE(owner.ReadLine(seconds(5)).has_value());
  EXPECT_LT(Clock::now() - eof_wait, milliseconds(900)) << "someone still holds the owner's output";
  EXPECT_EQ(owner.Wait(seconds(5)), 128 + SIGKILL);

  auto deadline = Clock::now() + seconds(20);
  while (ReadFileBytes(file) != kRunOrder && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(ReadFileBytes(file), kRunOrder);
}

INSTANTIATE_TEST_SUITE_P(Endings, CleanupEndingTest,
                         ::testing::Values(EndingCase{"OwnerFinishes", Ending::kFinishes},
                                           EndingCase{"OwnerKilled", Ending::kKilled},
                                           EndingCase{"ProcessTreeKilled", Ending::kProcessTreeKilled}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CleanupTest, RunNowWaitsAndTheGuardCanBeUsedAgain) {
  TempDir dir;
  std::string file = dir.Path() + "/ran";
  Cleanup cleanup;
  EXPECT_EQ(cleanup.WatchdogPid(), -1);
  cleanup.AddShell(kAppend, {file, "a"});
  pid_t first = cleanup.WatchdogPid();
  cleanup.RunNow();
  EXPECT_EQ(ReadFileBytes(file), "a\n");
  cleanup.AddShell(kAppend, {file, "b"});
  EXPECT_NE(cleanup.WatchdogPid(), first);
  cleanup.RunNow();
  EXPECT_EQ(ReadFileBytes(file), "a\nb\n");
  cleanup.RunNow();  // nothing registered: nothing happens
  EXPECT_EQ(ReadFileBytes(file), "a\nb\n");
}

TEST(CleanupTest, CommandPastItsDeadlineIsKilledWithItsChildrenAndTheRestRun) {
  TempDir dir;
  std::string file = dir.Path() + "/ran";
  Cleanup cleanup;
  cleanup.AddShell(kAppend, {file, "after"});
  // The background sleep would hold the command's group alive; it is killed with it.
  cleanup.AddShell("sleep 60 & sleep 60", {}, seconds(1));
  auto start = Clock::now();
  cleanup.RunNow();
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_EQ(ReadFileBytes(file), "after\n");
}

TEST(CleanupTest, ArgumentsNeverReachTheShellAsScript) {
  TempDir dir;
  std::string file = dir.Path() + "/ran";
  std::string hostile = "$(touch " + dir.Path() + "/injected); `touch " + dir.Path() + "/also`";
  {
    Cleanup cleanup;
    cleanup.AddShell(kAppend, {file, hostile});
  }
  EXPECT_EQ(ReadFileBytes(file), hostile + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/injected"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/also"));
}

TEST(CleanupTest, UnknownProgramIsRefusedWhenRegistered) {
  Cleanup cleanup;
  EXPECT_THROW(cleanup.Add({"parvex-no-such-program"}), std::runtime_error);
  EXPECT_THROW(cleanup.Add({}), std::invalid_argument);
}

}  // namespace
}  // namespace parvex::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--cleanup-child") {
    return parvex::testing::OwnerMain(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
