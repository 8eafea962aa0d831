// Turning whatever a handler threw into the run time's one error type.
//
// Called only from inside a catch block. A parvex::Error passes through unchanged; any other
// std::exception becomes kErrUnexpected with its what() text; anything else becomes
// kErrUnexpected with a fixed text. One thread; no state.
#pragma once

#include "shared/error.h"

namespace parvex::forms::detail {

parvex::Error CurrentFailure();

}  // namespace parvex::forms::detail
