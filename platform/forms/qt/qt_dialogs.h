// The run time's dialogs drawn with Qt Widgets (the input box and the message box), and the
// titles of top-level widgets, which the program window shares with them.
//
// Both dialogs are modal and return when the user has answered. While the program's window is on
// screen it owns them: they open over it, and it has the keyboard back when they close. Texts are
// shown as plain text, never as markup. Needs the QApplication that the desktop front end made;
// GUI thread only.
#pragma once

#include <cstdint>
#include <string>

class QWidget;

namespace parvex::forms::detail {

// The text typed, or the empty text on Cancel.
std::string ShowInputBox(const std::string& prompt, const std::string& title);

// style 0: OK alone; 16: critical-stop icon and OK (32, 48 and 64: the question, exclamation and
// information icons).
void ShowMessageBox(const std::string& prompt, int32_t style, const std::string& title);

// Shows title on a top-level widget exactly as given. Qt would otherwise read "[*]" as its
// modified-marker and, on X11, put the application's name in place of an empty title; an empty
// title is written empty on the X window instead, without making the widget a native window
// before it is shown.
void ShowWindowTitle(QWidget& window, const std::string& title);

}  // namespace parvex::forms::detail
