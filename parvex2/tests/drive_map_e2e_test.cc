// The record editor as a desktop menu starts it: no PARVEX_DRIVE_C in its environment, only the
// user's parvex/drives.conf. It finds the database through the file; when the file points at a
// folder without one, its report says which mapping was used and how to set one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/engine/admin/admin.h"
#include "testing/child_process.h"
#include "testing/terminal_program.h"

namespace parvex2::testing {
namespace {

using ::parvex::testing::ChildProcess;
using ::parvex::testing::FieldValue;

// parvex2 under the terminal front end with HOME at home and no drive in its environment.
ChildProcess Editor(const std::string& home) {
  ChildProcess::Options o;
  o.argv = {PARVEX2_EXE};
  o.env = {{"PARVEX_UI", "terminal"}, {"HOME", home}, {"XDG_CONFIG_DIRS", home + "/no-such-folder"}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"};
  for (char d = 'A'; d <= 'Z'; ++d) o.unset_env.push_back(std::string("PARVEX_DRIVE_") + d);
  return ChildProcess(o);
}

// Answers the input box the editor opens with reply; returns the next line that begins with until.
std::optional<std::string> Answer(ChildProcess& editor, const std::string& reply, const std::string& until) {
  if (!editor.ReadUntil("input ")) return std::nullopt;
  editor.WriteLine(reply);
  return editor.ReadUntil(until);
}

void WriteDriveMap(const std::string& home, const std::string& content) {
  std::filesystem::create_directories(home + "/.config/parvex");
  std::ofstream(home + "/.config/parvex/drives.conf") << content;
}

TEST(DriveMapE2e, FindsTheDatabaseThroughTheUsersDriveMapAlone) {
  ::parvex::testing::TempDir dir;
  const std::string drive_c = dir.Path() + "/C";
  std::filesystem::create_directories(drive_c + "/KESTRAM/SOURCE/DATA");
  ::parvex::engine::admin::CreateDatabase(drive_c + "/KESTRAM/SOURCE/DATA/LINDMAR.MDB");
  WriteDriveMap(dir.Path(), "# the demo drive\nC = " + drive_c + "\n");

  ChildProcess editor = Editor(dir.Path());
  const auto window = Answer(editor, "A", "window ");
  ASSERT_TRUE(window) << editor.Stderr();
  EXPECT_EQ(FieldValue(*window, "title"), "A");
  editor.WriteLine("click cmdEdit");
  const auto message = Answer(editor, "1", "message ");
  ASSERT_TRUE(message);
  EXPECT_EQ(FieldValue(*message, "text"), "Modified field to: [XRecord 1]");
  editor.CloseInput();
  EXPECT_EQ(editor.Wait(), 0);
}

TEST(DriveMapE2e, MissingDatabaseReportNamesTheMappingAndHowToSetOne) {
  ::parvex::testing::TempDir dir;
  const std::string empty = dir.Path() + "/empty";
  std::filesystem::create_directories(empty);
  WriteDriveMap(dir.Path(), "C = " + empty + "\n");

  ChildProcess editor = Editor(dir.Path());
  const auto report = Answer(editor, "A", "message ");
  ASSERT_TRUE(report) << editor.Stderr();
  const std::string text = FieldValue(*report, "text").value_or("");
  EXPECT_EQ(text.rfind("6001: Database file not found: 'C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB' (resolved to '" +
                           empty + "/KESTRAM/SOURCE/DATA/LINDMAR.MDB')",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("mapped by " + dir.Path() + "/.config/parvex/drives.conf line 1"), std::string::npos) << text;
  EXPECT_NE(text.find("set PARVEX_DRIVE_C"), std::string::npos) << text;
  editor.CloseInput();
  EXPECT_EQ(editor.Wait(), 1);
}

}  // namespace
}  // namespace parvex2::testing
