// The programs open the desktop front end as a module only when the desktop runs (that they do
// not link Qt is checked by the build's own tests): in the build tree and in a tree made by
// `cmake --install`, terminal mode maps no Qt library, the desktop
// starts (offscreen), a missing or broken module and an unreachable display end with one clear
// line instead of Qt's abort, and at a terminal an unreachable display falls back to the
// terminal front end. Real executables, real processes, a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/cleanup.h"
#include "testing/run_command.h"

namespace parvex::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string Maps(pid_t pid) { return ReadFileBytes("/proc/" + std::to_string(pid) + "/maps"); }

// Polls the process's mappings until one contains every needle; the mappings last read.
std::string AwaitMapped(pid_t pid, const std::vector<std::string>& needles,
                        milliseconds timeout = seconds(30)) {
  const auto deadline = Clock::now() + timeout;
  std::string maps;
  for (;;) {
    maps = Maps(pid);
    bool all = true;
    for (const auto& needle : needles) all = all && maps.find(needle) != std::string::npos;
    if (all || Clock::now() > deadline) return maps;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// The build tree's programs, and the same programs installed by `cmake --install` into a fresh
// prefix of this test process's own, with a database for them to open.
class DesktopModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir();
    data_ = new TempDir();
    const CommandResult install =
        RunCommand({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix_->Path()});
    ASSERT_TRUE(install.Ok()) << install.Describe();
    const std::string folder = data_->Path() + "/C/KESTRAM/SOURCE/DATA";
    fs::create_directories(folder);
    const CommandResult create =
        RunCommand({PARVEX_DB_EXE, "create", folder + "/LINDMAR.MDB", "--records", "100"});
    ASSERT_TRUE(create.Ok()) << create.Describe();
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete data_;
  }

  static std::string Installed(const std::string& program) {
    return prefix_->Path() + "/bin/" + program;
  }
  static std::string InstalledModule() {
    return prefix_->Path() + "/" + INSTALL_LIBDIR + "/parvex/" + DESKTOP_MODULE_FILE;
  }

  // A program started with the given environment on top of a clean one (no display, no front
  // end named, no Qt platform chosen).
  static ChildProcess::Options Start(const std::string& exe,
                                     std::map<std::string, std::string> env) {
    env["PARVEX_DRIVE_C"] = data_->Path() + "/C";
    ChildProcess::Options options{.argv = {exe}, .env = env};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PARVEX_UI", "QT_QPA_PLATFORM",
                             "XDG_SESSION_TYPE", "LD_LIBRARY_PATH"}) {
      if (!env.contains(name)) options.unset_env.push_back(name);
    }
    return options;
  }

  static TempDir* prefix_;
  static TempDir* data_;
};
TempDir* DesktopModule::prefix_ = nullptr;
TempDir* DesktopModule::data_ = nullptr;

struct ProgramCase {
  const char* name;
  const char* program;
  bool installed;
  const char* first_line;  // what the terminal front end prints first
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class EachProgram : public DesktopModule, public ::testing::WithParamInterface<ProgramCase> {
 protected:
  std::string Exe() const {
    const ProgramCase& c = GetParam();
    if (c.installed) return Installed(c.program);
    return std::string(c.program) == "parvex1" ? PARVEX1_EXE : PARVEX2_EXE;
  }
};

TEST_P(EachProgram, TerminalModeMapsNoQt) {
  ChildProcess child(Start(Exe(), {}));
  const auto first = child.ReadLine();
  ASSERT_TRUE(first) << child.Stderr();
  EXPECT_TRUE(first->starts_with(GetParam().first_line)) << *first;
  // Waiting for its reply, the program is fully started.
  const std::string maps = Maps(child.Pid());
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << maps;
  EXPECT_EQ(maps.find(DESKTOP_MODULE_FILE), std::string::npos) << maps;
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
}

TEST_P(EachProgram, DesktopStartsFromItsModule) {
  ChildProcess child(Start(Exe(), {{"PARVEX_UI", "qt"}, {"QT_QPA_PLATFORM", "offscreen"}}));
  // The offscreen platform plugin is loaded once the application object exists.
  const std::string maps =
      AwaitMapped(child.Pid(), {DESKTOP_MODULE_FILE, "libQt6Widgets", "libqoffscreen"});
  EXPECT_NE(maps.find("libqoffscreen"), std::string::npos) << child.Stderr() << maps;
  if (GetParam().installed) {
    EXPECT_NE(maps.find(InstalledModule()), std::string::npos) << maps;
  }
  EXPECT_EQ(child.Wait(milliseconds(300)), std::nullopt) << "ended: " << child.Stderr();
  child.Kill();
}

TEST_P(EachProgram, UnreachableDisplayThroughPipesEndsWithOneLine) {
  const std::string display = AbsentXDisplay();
  ChildProcess child(Start(Exe(), {{"DISPLAY", display}}));
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 1);
  const std::string err = child.Stderr();
  EXPECT_EQ(err, std::string(GetParam().program) + ": cannot open the display \"" + display +
                     "\" (no X server answers there, or it refused the connection)\n");
  EXPECT_EQ(child.ReadLine(seconds(1)), std::nullopt) << "the program printed more";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EachProgram,
    ::testing::Values(ProgramCase{"EditorInBuildTree", "parvex2", false, "input "},
                      ProgramCase{"OpenerInBuildTree", "parvex1", false, "window "},
                      ProgramCase{"EditorInstalled", "parvex2", true, "input "},
                      ProgramCase{"OpenerInstalled", "parvex1", true, "window "}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadModuleCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: the module is removed
  const char* ui;                       // PARVEX_UI, or nullptr with a display set
  std::string expected;                 // the start of the one line on standard error
};
void PrintTo(const BadModuleCase& c, std::ostream* os) { *os << c.name; }

class BadModule : public DesktopModule, public ::testing::WithParamInterface<BadModuleCase> {};

TEST_P(BadModule, EndsWithOneLineNotAnAbort) {
  const BadModuleCase& c = GetParam();
  if (c.content) {
    WriteFileBytes(InstalledModule(), *c.content);
  } else {
    ASSERT_TRUE(fs::remove(InstalledModule()));
  }
  std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"}};
  if (c.ui) {
    env["PARVEX_UI"] = c.ui;
  } else {
    env["DISPLAY"] = ":0";
  }
  ChildProcess child(Start(Installed("parvex2"), env));
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 1);
  const std::string err = child.Stderr();
  EXPECT_TRUE(err.starts_with("parvex2: " + c.expected)) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadModule,
    ::testing::Values(
        BadModuleCase{"Missing", std::nullopt, "qt",
                      "the desktop front end is not installed (no "},
        BadModuleCase{"MissingWithADisplay", std::nullopt, nullptr,
                      "the desktop front end is not installed (no "},
        BadModuleCase{"NotALibrary", "not a shared library\n", "qt",
                      "the desktop front end cannot be loaded ("},
        BadModuleCase{"Empty", "", nullptr, "the desktop front end cannot be loaded ("}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare X server has no client but the program, and resets when its last client leaves, refusing
// connections meanwhile: trying the display first must not make the desktop's own start fail.
TEST_F(DesktopModule, DesktopStartsOnABareXServer) {
  Cleanup cleanup;
  ChildProcess server(ChildProcess::Options{
      .argv = {XVFB, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}});
  // Stopped with SIGTERM, so that it removes its socket and lock file as it goes (killed, it
  // leaves them in /tmp/.X11-unix); by the guard below, or by the cleanup if the test is killed.
  cleanup.AddShell(
      "kill -TERM \"$1\" 2>/dev/null || exit 0; for i in 1 2 3 4 5 6 7 8 9 10; do "
      "kill -0 \"$1\" 2>/dev/null || exit 0; sleep 0.2; done; kill -9 \"$1\" 2>/dev/null; true",
      {std::to_string(server.Pid())});
  struct StopGently {
    ChildProcess& server;
    ~StopGently() {
      server.Kill(SIGTERM);
      server.Wait(seconds(5));
    }
  } stop{server};
  const auto number = server.ReadLine();
  ASSERT_TRUE(number) << server.Stderr();
  // Under AddressSanitizer: its strndup check reads one byte past what libxkbcommon-x11 asks to
  // copy of an X reply (not a fault of ours or theirs), so that check is off for this program.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
      "intercept_strndup=0";
  for (int run = 0; run < 3; ++run) {
    ChildProcess child(Start(Installed("parvex2"),
                             {{"DISPLAY", ":" + *number}, {"ASAN_OPTIONS", asan_options}}));
    const std::string maps = AwaitMapped(child.Pid(), {DESKTOP_MODULE_FILE, "libqxcb"});
    EXPECT_NE(maps.find("libqxcb"), std::string::npos) << child.Stderr();
    EXPECT_EQ(child.Wait(milliseconds(300)), std::nullopt) << "ended: " << child.Stderr();
    child.Kill();
  }
}

// A program on a pseudo-terminal: what it writes there (standard output and error alike).
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
             const std::vector<std::string>& unset) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      for (const auto& name : unset) unsetenv(name.c_str());
      for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }

  // Reads until the output holds text (true) or the deadline passes or the terminal closes.
  bool Await(const std::string& text, milliseconds timeout = seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = master_, .events = POLLIN};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;  // EIO: the program ended
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  std::optional<int> Wait(milliseconds timeout = seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (!status_ && Clock::now() < deadline) {
      Await("\x01\x02 never printed", milliseconds(50));  // keeps the terminal drained
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return status_;
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<int> status_;
};

TEST_F(DesktopModule, UnreachableDisplayAtATerminalFallsBackToTheTerminal) {
  const std::string display = AbsentXDisplay();
  OnTerminal editor({Installed("parvex2")},
                    {{"DISPLAY", display}, {"PARVEX_DRIVE_C", data_->Path() + "/C"}},
                    {"WAYLAND_DISPLAY", "PARVEX_UI", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"});
  ASSERT_TRUE(editor.Await("Enter Job Name:")) << editor.Output();
  EXPECT_NE(editor.Output().find("parvex2: cannot open the display \"" + display + "\" (no X "
                                 "server answers there, or it refused the connection); using "
                                 "the terminal front end"),
            std::string::npos)
      << editor.Output();
  editor.Type("A\n");
  ASSERT_TRUE(editor.Await("Page Locking")) << editor.Output();
  // Typed once the prompt shows: the line editor puts the terminal in a mode of its own for each
  // read (and shows the prompt then), and an end of input typed in between, in the terminal's
  // ordinary mode, reaches it as a plain character, which ends nothing.
  ASSERT_TRUE(editor.Await("A> ")) << editor.Output();
  editor.Type("\x04");  // the end of the input closes the window
  EXPECT_EQ(editor.Wait(), 0) << editor.Output();
}

}  // namespace
}  // namespace parvex::testing
