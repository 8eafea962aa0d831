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
  using K = ControlKind;
  return WindowDescription{
      .name = "Form1",
      .caption = "Form1",
      .left = 2580, .top = 2616, .width = 3036, .height = 1056,
      .controls = {
          {.name = "Frame1", .kind = K::kFrame, .caption = "Page Locking",
           .left = 1500, .top = 120, .width = 1455, .height = 915, .tab_index = 1},
          {.name = "Option2", .kind = K::kOptionButton, .container = "Frame1", .caption = "Optimistic",
           .left = 180, .top = 540, .width = 1155, .height = 255, .tab_index = 3},
          {.name = "Option1", .kind = K::kOptionButton, .container = "Frame1", .caption = "Pessimistic",
           .left = 180, .top = 240, .width = 1155, .height = 315, .tab_index = 2, .value = true},
          {.name = "cmdEdit", .kind = K::kCommandButton, .caption = kEditCaption,
           .left = 120, .top = 300, .width = 1215, .height = 495, .tab_index = 0},
      }};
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
