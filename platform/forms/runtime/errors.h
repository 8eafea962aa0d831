// Building the run time's errors, and reporting the failures that nothing trapped.
//
// Every failure of the run time is a parvex::Error whose number comes from
// shared/forms/forms_errors.h and whose description is the number's text from the run time's one
// table (errors.cc) followed by what failed: MakeError builds them all. CurrentFailure turns
// whatever a handler threw into that one type; ReportUntrapped is the one report of a failure
// that went to the default handling. One thread; no state beyond the installed front end.
#pragma once

#include <cstdint>
#include <string_view>

#include "shared/error.h"

namespace parvex::forms::detail {

// "<the number's text>: <detail>", or the text alone when detail is empty.
parvex::Error MakeError(int32_t number, std::string_view detail);

// Called only from inside a catch block. A parvex::Error passes through unchanged; any other
// std::exception becomes kErrUnexpected with its what() text as the description; anything else
// becomes kErrUnexpected saying so.
parvex::Error CurrentFailure();

// A critical message box titled with the program's name, "number: description". Where no box can
// be shown (no front end, or the box itself fails) the same line goes to standard error, so the
// report is never lost.
void ReportUntrapped(const parvex::Error& failure);

}  // namespace parvex::forms::detail
