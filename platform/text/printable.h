// Text from outside shown to a person: names from a lock file or a server (users, hosts,
// programs), table names, paths and the error texts that carry them. Every text view uses this
// one function before it prints or draws such text: parvex-db's reports and errors, its live
// view, the lock monitor's labels and tooltips, and what the programs and the engine say on
// standard error.
//
// A tab, carriage return or line feed becomes a blank, so that the text stays one line that
// nothing can write over; every other control character (C0, DEL and C1) becomes '?', and a byte
// that is not UTF-8 becomes U+FFFD, so that nothing a user can put in a name reaches a terminal
// as an escape sequence or a title change. Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace parvex::text {

std::string Printable(std::string_view text);

}  // namespace parvex::text
