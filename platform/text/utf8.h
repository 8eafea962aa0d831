// UTF-8, the one encoding of every text in parvex: field values, captions, titles, dialog texts,
// the terminal protocol's lines, file names on the way to a database.
//
// Decoding accepts the shortest form of each Unicode scalar value only: no overlong forms, no
// surrogates, nothing past U+10FFFF. A byte that starts no such sequence is invalid on its own:
// walking text by characters takes it as one character, so counting, cutting and mending never
// throw and never lose a byte. Pure functions with no state: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parvex::text {

// U+FFFD, shown in place of bytes that are not UTF-8.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// A code point that is text: at most U+10FFFF and not a surrogate.
bool IsScalarValue(char32_t code);

struct DecodedCharacter {
  char32_t code = 0;       // kReplacementCharacter when the bytes are not valid
  std::size_t length = 0;  // bytes taken: 1 to 4, and 1 for an invalid byte; 0 only past the end
  bool valid = false;
};

// The character that starts at text[pos]; {0, 0, false} when pos is at or past the end.
DecodedCharacter Decode(std::string_view text, std::size_t pos = 0);

// Appends the UTF-8 form of code; a code point that is not a scalar value appends U+FFFD.
void AppendUtf8(std::string& out, char32_t code);

bool IsValidUtf8(std::string_view text);

// The number of code points of valid UTF-8; nullopt when text is not valid.
std::optional<std::size_t> CountCodePoints(std::string_view text);

// The byte offset of the character with 0-based index `characters`, each invalid byte counting
// as one character; text.size() when the text has no more characters than that.
std::size_t ByteOffsetOfCharacter(std::string_view text, std::size_t characters);

// text with every invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string ReplaceInvalid(std::string_view text);

// ---- Columns on a terminal ----
// The columns a terminal gives a character, as wcwidth says with the tables of the C.UTF-8
// locale (whatever the process's own locale is, so that a view is measured the same in every
// locale): 2 for a wide character (CJK, ...), 0 for a combining mark or other zero-width
// character, 1 otherwise. A control character or an invalid byte counts 1: views show it as one
// visible character.
int CharacterColumns(char32_t code);
// The columns of a text, each character as CharacterColumns counts it.
std::size_t TextColumns(std::string_view text);
// Where a text's first `columns` columns end: the byte offset after the longest prefix no wider
// than columns, together with the zero-width characters that follow it, so that a combining mark
// stays with its base and a wide character is never cut in half.
std::size_t ByteOffsetOfColumn(std::string_view text, std::size_t columns);

}  // namespace parvex::text
