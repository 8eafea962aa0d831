// UTF-8 helpers of the forms run time: walking text by characters (code points), and mending
// text that is not valid UTF-8.
//
// Every byte sequence is walkable: a byte that does not start a valid sequence counts as one
// character of its own, so counting and cutting never throw and never lose bytes. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parvex::forms::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedCharacter {
  char32_t code = 0;      // kReplacementCharacter for a byte that starts no valid sequence
  std::size_t length = 1; // bytes taken from the text (at least 1)
  bool valid = true;
};

// The character at the start of text (text must not be empty).
DecodedCharacter DecodeCharacter(std::string_view text);

// Appends the UTF-8 form of code (which must be a Unicode scalar value).
void AppendUtf8(std::string& out, char32_t code);

// Number of characters in text.
std::size_t CharacterCount(std::string_view text);

// Byte offset of the character with 0-based index `characters` (text.size() when past the end).
std::size_t ByteOffsetOfCharacter(std::string_view text, std::size_t characters);

// text with every invalid byte replaced by U+FFFD.
std::string MendUtf8(std::string_view text);

}  // namespace parvex::forms::detail
