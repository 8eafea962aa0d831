// The window commands that both terminal views read, one a line: click NAME, key L,
// data NAME first|previous|next|last, close. One parser, so that a person at a terminal and a
// script on a pipe are understood alike. One thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/forms/runtime/form_state.h"

namespace parvex::forms::detail {

// Carries out one command line on the window. A line that is blank does nothing; one that
// cannot be carried out (an unknown command, no such control, a control of the wrong kind)
// changes nothing and goes to error as one sentence.
void DoWindowCommand(FormState& form, std::string_view line,
                     const std::function<void(const std::string&)>& error);

// Whether the line's first word names a window command (whatever its arguments): such a line
// typed while a dialog waits for its answer was meant for the window, not for the dialog.
bool IsWindowCommand(std::string_view line);

// The one-line summary of the commands this window takes, as `help` and the error for an unknown
// command name them: "data ..." only for a window with a data control.
std::string CommandSummary(const FormState& form);

}  // namespace parvex::forms::detail
