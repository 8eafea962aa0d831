// The record editor's one window: a job name in the title, a choice of page locking, and one
// button that drives the edit-and-update cycle on a record of the shared table.
//
// The window owns the open database, the recordset on the table, the job name and the record
// count for its whole life; they are set once by Form_Load and released with the window. The
// engine does all locking on this copy's behalf; the window only chooses when (LockEdits).
#pragma once

#include <cstdint>
#include <string>

#include "shared/engine/engine.h"
#include "shared/forms/forms.h"

namespace parvex2 {

class Form1 : public parvex::forms::Form {
 public:
  Form1();

  static const parvex::forms::WindowDescription& Layout();

  void Form_Load() override;
  void Option1_Click();
  void Option2_Click();
  void cmdEdit_Click();

  // Read-only views for tests of the window.
  const parvex::engine::Recordset& MasterRecordset() const { return rsMaster; }
  int16_t RecordCountAtStart() const { return intRecCount; }

 private:
  void EditStep(bool& edit_began);
  void CommitStep();

  parvex::engine::Database dbShared;
  parvex::engine::Recordset rsMaster;
  std::string strJobName;
  int16_t intRecCount = 0;

  parvex::forms::Frame& Frame1;
  parvex::forms::OptionButton& Option2;
  parvex::forms::OptionButton& Option1;
  parvex::forms::CommandButton& cmdEdit;
};

}  // namespace parvex2
