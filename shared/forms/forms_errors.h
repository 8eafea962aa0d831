// The forms run time's own error numbers. Texts live beside them in the run time's one table;
// ErrorText(number) gives them, and for an engine number the engine's text.
#pragma once

#include <cstdint>

namespace parvex::forms {

enum ErrorNumber : int32_t {
  kErrTypeMismatch = 1101,     // text that is not a number where a number is needed
  kErrOverflow = 1102,         // a number outside the target type's range
  kErrInvalidUseOfNull = 1103, // Null where text is needed
  kErrObjectNotSet = 1104,     // a control or object that does not exist
  kErrInvalidArgument = 1105,  // an argument outside what the call accepts
  kErrUnexpected = 1199,       // a failure that is not one of ours (wraps its text)
};

}  // namespace parvex::forms
