#include "parvex1/form1.h"

#include <string>

#include "shared/engine/engine.h"

namespace parvex1 {

using namespace parvex::forms;
namespace engine = parvex::engine;

namespace {

constexpr const char* kExitingProgram = "Exiting Program";

WindowDescription MakeLayout() {
  return WindowDescription{
      .name = "Form1",
      .caption = "",
      .left = 2376, .top = 2208, .width = 3000, .height = 1560,
      .controls = {
          {.name = "Data1", .kind = ControlKind::kData, .caption = "Data1",
           .left = 300, .top = 480, .width = 2535, .height = 615,
           .data = {.database_name = "C:\\KESTRAM\\source\\DATA\\lindmar.mdb",
                    .record_source = "MasterTable",
                    .recordset_type = kDataDynaset,
                    .options = engine::dbDenyWrite + engine::dbDenyRead,
                    .exclusive = false,
                    .read_only = false,
                    .default_type = 2,
                    .default_cursor_type = 0}},
      }};
}

// The report both failure paths show: the message text for the current error, then the program
// says it is closing.
std::string ExitReport() {
  return TextJoin(TextJoin(ErrorText(Err().Number()), Chr(13)), kExitingProgram);
}

}  // namespace

const WindowDescription& Form1::Layout() {
  static const WindowDescription layout = MakeLayout();
  return layout;
}

Form1::Form1() : Form(Layout()) {
  OnDataError("Data1", [this](int16_t& DataErr, int16_t& Response) {
    Data1_Error(DataErr, Response);
  });
}

void Form1::Form_Load() {}

void Form1::Data1_Error(int16_t& DataErr, int16_t& Response) {
  // Only the current error decides; the event's own arguments go back as they came.
  static_cast<void>(DataErr);
  static_cast<void>(Response);
  if (Err().Number() == 0) return;
  // The box shows the message text of the number alone; the journal keeps the whole error.
  LogError("Data1_Error");
  MsgBox(ExitReport(), 16, std::string("Data1_Error"));
  Unload();
}

void Form1::OpenTable() {
  engine::Database db;
  engine::Recordset rs;
  Trapped(
      [&] {
        engine::Engine& dbe = engine::DBEngine();
        std::string dir = AppPath();
        const std::string path = dir + (dir.ends_with('/') ? "" : "/") + "lindmar.mdb";
        db = dbe.OpenDatabase(path);
        rs = db.OpenRecordset("MasterTable", engine::dbOpenTable,
                              engine::dbDenyWrite + engine::dbDenyRead);
      },
      [&] {
        LogError("OpenTable");
        MsgBox(ExitReport(), 16, std::string("OpenTable"));
        Unload();
      });
  // The hold lasts only for the call: the recordset goes first, then its database.
  rs = engine::Recordset();
  db = engine::Database();
}

}  // namespace parvex1
