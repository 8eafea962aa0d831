// Quoted text as the terminal front end's line protocol writes it, and the reading back of it:
// one routine for each direction, used by the front end that writes the lines and by the tests
// and scripts that read them.
//
// The syntax: a double quote, the text, a double quote. Inside, \" is a quote, \\ a backslash,
// \r character 13, \n a line feed, \t a tab, and \u followed by four hexadecimal digits (written
// upper case) every other control character (below 0x20, and 0x7F). Every other character stands
// for itself, as UTF-8. Quote writes a byte that is not valid UTF-8 as U+FFFD, so its output is
// always valid UTF-8 on one line. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parvex::text {

// text in the protocol's quotes.
std::string Quote(std::string_view text);

struct Unquoted {
  std::string text;        // the text the quotes stand for
  std::size_t length = 0;  // bytes of the input taken, both quotes included
};

// Reads the quoted text that starts at line[pos]. Nothing when there is none, or when it breaks
// the syntax: no closing quote, an unknown escape, a \u without four hexadecimal digits or that
// names no character, a raw control character, or bytes that are not UTF-8.
std::optional<Unquoted> Unquote(std::string_view line, std::size_t pos = 0);

}  // namespace parvex::text
