// The table opener's one window: a data control whose settings open the shared table so that no
// other user may read or write it while the window is open, and the public routine OpenTable,
// which holds the same table from the database in the program's own directory for one call.
//
// The data control owns its database and recordset for the window's life; OpenTable owns its own
// for one call. Any failure is reported once and the window unloads, which ends the program.
#pragma once

#include <cstdint>

#include "shared/forms/forms.h"

namespace parvex1 {

class Form1 : public parvex::forms::Form {
 public:
  Form1();

  static const parvex::forms::WindowDescription& Layout();

  void Form_Load() override;
  void Data1_Error(int16_t& DataErr, int16_t& Response);

  // Opens MasterTable of "lindmar.mdb" in the program's directory, denying others reading and
  // writing, and lets it go again before returning. Nothing in the program calls it.
  void OpenTable();
};

}  // namespace parvex1
