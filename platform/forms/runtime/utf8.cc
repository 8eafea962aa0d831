/*
 * Decodes and encodes UTF-8 one code point at a time, and builds counting, cutting and mending on
 * that. The walking functions all advance by the length DecodeCharacter reports, which is at least
 * 1 even for bad input, so their loops end and agree on where characters begin. No state is kept
 * between calls.
 */
#include "platform/forms/runtime/utf8.h"

namespace parvex::forms::detail {

DecodedCharacter DecodeCharacter(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // C0 and C1 could only start overlong two-byte forms, and F5 upwards would pass U+10FFFF, so
  // these fall to the last branch along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  if (text.size() < length) return {kReplacementCharacter, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    // Failure consumes just the lead byte, so the bytes after it are examined afresh: E2 82 41
    // yields two invalid characters and then 'A', which is not swallowed.
    if ((byte(i) & 0xC0) != 0x80) return {kReplacementCharacter, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {kReplacementCharacter, 1, false};
  }
  return {code, length, true};
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += DecodeCharacter(text.substr(i)).length) ++count;
  return count;
}

std::size_t ByteOffsetOfCharacter(std::string_view text, std::size_t characters) {
  std::size_t i = 0;
  // Stops at whichever comes first, the end of the text or the requested count, so the result
  // never splits a valid sequence.
  for (; i < text.size() && characters > 0; --characters) {
    i += DecodeCharacter(text.substr(i)).length;
  }
  return i;
}

std::string MendUtf8(std::string_view text) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter c = DecodeCharacter(text.substr(i));
    if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
    i += c.length;
  }
  return out;
}

}  // namespace parvex::forms::detail
