// What the engine tells the user of a program without failing anything: a problem beside a
// database that costs something (holders' names) but none of the user's work, with how to mend
// it. Said on standard error, once per process for each text, as printable text (a path or a
// name in it may hold anything), after the program's name.
#pragma once

#include <string_view>

namespace parvex::engine::backend {

void TellOnce(std::string_view text);

}  // namespace parvex::engine::backend
