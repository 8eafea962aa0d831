// The terminal front end. On the process's own standard input and output, when both are a
// terminal, it shows a person a readable view (human_view.h) and reads lines with editing and
// history (line_editor.h); otherwise it speaks the line protocol below.
//
// The line protocol: every dialog and every change of the window is one line on the
// output, and replies and user actions are read as lines from the input. Chosen when there is no
// display (DISPLAY and WAYLAND_DISPLAY unset) or when PARVEX_UI=terminal; used by scripted runs
// and by tests that drive the real programs as child processes.
//
// The front end borrows both streams; they must outlive it. One thread.
//
// Protocol
// --------
// Output: one line per event, flushed at once. Texts are written in double quotes with backslash
// escapes: \" for a quote, \\ for a backslash, \r for character 13, \n, \t, and \u00XX (two
// upper-case hex digits) for every other control character (below 0x20, and 0x7F). Any other
// character passes through as UTF-8; a byte that is not valid UTF-8 is written as U+FFFD.
//
//   input title="T" prompt="P"           an input box; the next input line is the reply
//   message style=N title="T" text="P"   a message box; the next input line (any) is OK
//   window title="T" CONTROLS...         the window, when first shown and again after each
//                                        user action that changed anything visible
//   error text="..."                     a command that could not be carried out
//
// In the window line the controls follow in creation order, separated by single blanks:
// Name="caption" for frames, command buttons and data controls (the caption as stored, with
// its '&'), and Name=on / Name=off for option buttons. Example:
//   window title="A" Frame1="Page Locking" Option2=off Option1=on cmdEdit="&Edit"
//
// Input: one line each; a trailing "\r" (CRLF input) is dropped, and bytes that are not valid
// UTF-8 become U+FFFD.
// - Reply to an input box: the line is the text typed. A line holding only the escape character
//   (0x1B), or the end of the input, is Cancel (the empty text).
// - Reply to a message box: any line, or the end of the input, is OK, except a window command
//   (first word click, key, data or close): that is not carried out, an error line says so, and
//   the box still waits for its OK.
// - At the window, one command a line (words separated by blanks; blank lines are ignored):
//     click NAME                            a command button, or selects an option button
//     key L                                 the access key L (Alt+L), without regard to case
//     data NAME first|previous|next|last    a move button of a data control
//     close                                 closes the window
//   The end of the input is close. An unknown command, an unknown control or a control of the
//   wrong kind prints an error line and changes nothing.
// When the window is unloaded (close, or a handler unloads it) nothing more is printed for it
// and the front end's Run returns the program's exit status.
#pragma once

#include <iosfwd>
#include <memory>

#include "platform/forms/runtime/front_end.h"

namespace parvex::forms::detail {

std::unique_ptr<FrontEnd> MakeTerminalFrontEnd(std::istream& in, std::ostream& out);

}  // namespace parvex::forms::detail
