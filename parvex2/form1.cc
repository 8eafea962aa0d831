#include "parvex2/form1.h"

namespace parvex2 {

using namespace parvex::forms;
using parvex::Value;
using parvex::engine::DBEngine;

namespace {

// Where every copy finds the shared database. Built in: the program reads no configuration; the
// engine maps the drive letter to a directory.
constexpr const char* kDatabasePath = "C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB";
constexpr const char* kTableName = "mastertable";
constexpr const char* kEditCaption = "&Edit";
constexpr const char* kUpdateCaption = "&Update";

WindowDescription MakeLayout() {
  WindowDescription w;
  w.name = "Form1";
  w.caption = "Form1";
  w.left = 2580;
  w.top = 2616;
  w.width = 3036;
  w.height = 1056;
  auto add = [&w](std::string name, ControlKind kind, std::string container, std::string caption,
                  int32_t left, int32_t top, int32_t width, int32_t height, int tab, bool value) {
    ControlDescription c;
    c.name = std::move(name);
    c.kind = kind;
    c.container = std::move(container);
    c.caption = std::move(caption);
    c.left = left;
    c.top = top;
    c.width = width;
    c.height = height;
    c.tab_index = tab;
    c.value = value;
    w.controls.push_back(std::move(c));
  };
  add("Frame1", ControlKind::kFrame, "", "Page Locking", 1500, 120, 1455, 915, 1, false);
  add("Option2", ControlKind::kOptionButton, "Frame1", "Optimistic", 180, 540, 1155, 255, 3, false);
  add("Option1", ControlKind::kOptionButton, "Frame1", "Pessimistic", 180, 240, 1155, 315, 2, true);
  add("cmdEdit", ControlKind::kCommandButton, "", kEditCaption, 120, 300, 1215, 495, 0, false);
  return w;
}

}  // namespace

const WindowDescription& Form1::Layout() {
  static const WindowDescription layout = MakeLayout();
  return layout;
}

Form1::Form1()
    : Form(Layout()),
      Frame1(FrameNamed("Frame1")),
      Option2(OptionButtonNamed("Option2")),
      Option1(OptionButtonNamed("Option1")),
      cmdEdit(CommandButtonNamed("cmdEdit")) {
  OnClick("Option1", [this] { Option1_Click(); });
  OnClick("Option2", [this] { Option2_Click(); });
  OnClick("cmdEdit", [this] { cmdEdit_Click(); });
}

void Form1::Form_Load() {
  strJobName = InputBox("Enter Job Name:");
  Caption(strJobName);
  dbShared = DBEngine().OpenDatabase(kDatabasePath);
  rsMaster = dbShared.OpenRecordset(kTableName, parvex::engine::dbOpenTable,
                                    parvex::engine::dbSeeChanges);
  rsMaster.MoveLast();
  intRecCount = CInt(rsMaster.RecordCount());
}

void Form1::Option1_Click() { rsMaster.LockEdits(Option1.Value() == true); }

void Form1::Option2_Click() { rsMaster.LockEdits(!(Option2.Value() == true)); }

void Form1::cmdEdit_Click() {
  bool edit_began = false;
  Trapped(
      [&] {
        if (TextEquals(cmdEdit.Caption(), kEditCaption)) {
          EditStep(edit_began);
        } else {
          CommitStep();
        }
      },
      [&] {
        // A failed edit step must not leave its record in the edit state: under pessimistic
        // locking that would keep the page locked against everyone while the window says it is
        // ready. Cancel first, so the page is free while the report is on screen; a failure of
        // the cancel itself must not hide the error being reported.
        if (edit_began) {
          try {
            rsMaster.CancelUpdate();
          } catch (...) {
          }
        }
        MsgBox(Trim(Str(Err().Number())) + ": " + Err().Description(), 16,
               strJobName + "[cmdEdit]");
      });
}

void Form1::EditStep(bool& edit_began) {
  const std::string prompt = "Enter Record # to Edit [1 - " + Trim(Str(intRecCount)) + "]:";
  const int16_t n = CInt(InputBox(prompt, strJobName));
  if (n <= 0) return;

  rsMaster.MoveFirst();
  for (int i = 1; i <= n - 1; ++i) rsMaster.MoveNext();
  rsMaster.Edit();
  edit_began = true;

  // Toggle the marker: every use fetches the field anew, so the engine's buffered value is what
  // each step sees.
  if (TextEquals(Left(rsMaster.Fields()[0].Value(), 1), "X")) {
    rsMaster.Fields()[0].Value(Mid(rsMaster.Fields()[0].Value(), 2, 255));
  } else {
    rsMaster.Fields()[0].Value(NullJoin(Value("X"), rsMaster.Fields()[0].Value()));
  }
  MsgBox(NullJoin(NullJoin(Value("Modified field to: ["), rsMaster.Fields()[0].Value()),
                  Value("]")));

  cmdEdit.Caption(kUpdateCaption);
  edit_began = false;  // from here the window shows the pending edit; the next click commits it
  Caption(strJobName + " [Rec: " + Trim(Str(n)) + "]");
}

void Form1::CommitStep() {
  rsMaster.Update(parvex::engine::dbUpdateRegular, false);
  cmdEdit.Caption(kEditCaption);
  Caption(strJobName);
  DBEngine().Idle(parvex::engine::dbFreeLocks);
}

}  // namespace parvex2
