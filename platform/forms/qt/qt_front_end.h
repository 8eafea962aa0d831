// The desktop front end: windows and dialogs drawn with Qt Widgets.
//
// MakeQtFrontEnd makes the program's QApplication (or adopts one that already exists, as in a Qt
// Test binary) and returns the front end that shows the run time's dialogs and its one window.
// The front end owns the QApplication it made; it must outlive every widget, so it is destroyed
// last (RunProgram keeps it installed until the process ends). Call it only when a display is
// available: Qt aborts the process when it cannot connect. One thread: the thread that made it.
#pragma once

#include <memory>

#include "platform/forms/runtime/front_end.h"

namespace parvex::forms::detail {

std::unique_ptr<FrontEnd> MakeQtFrontEnd(int& argc, char** argv);

}  // namespace parvex::forms::detail
