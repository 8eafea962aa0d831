#include "platform/text/quoted.h"

#include <cstdio>

#include "platform/text/utf8.h"

namespace parvex::text {

namespace {

bool IsControl(char32_t code) { return code < 0x20 || code == 0x7F; }

// The escape letter of the characters with a short escape, or 0.
char ShortEscape(char32_t code) {
  switch (code) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\r':
      return 'r';
    case '\n':
      return 'n';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

std::optional<char32_t> FromShortEscape(char letter) {
  // A new short escape must be added to this list as well as to ShortEscape, or Quote would write
  // what Unquote refuses.
  for (const char32_t code : {U'"', U'\\', U'\r', U'\n', U'\t'}) {
    if (ShortEscape(code) == letter) return code;
  }
  return std::nullopt;
}

std::optional<char32_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<char32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<char32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<char32_t>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter c = Decode(text, i);
    if (const char letter = c.valid ? ShortEscape(c.code) : 0; letter != 0) {
      out += '\\';
      out += letter;
    } else if (c.valid && IsControl(c.code)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c.code));
      out += buffer;
    } else if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
    i += c.length;
  }
  out += '"';
  return out;
}

std::optional<Unquoted> Unquote(std::string_view line, std::size_t pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  Unquoted result;
  std::size_t i = pos + 1;
  for (;;) {
    const DecodedCharacter c = Decode(line, i);
    // Length 0 means that the line ended before a closing quote.
    if (c.length == 0 || !c.valid || IsControl(c.code)) return std::nullopt;
    if (c.code == '"') {
      // Counts both quotes: "ab" at pos 5 has its closing quote at i = 8, so the length is 8 + 1 -
      // 5 = 4.
      result.length = i + 1 - pos;
      return result;
    }
    if (c.code != '\\') {
      result.text.append(line.substr(i, c.length));
      i += c.length;
      continue;
    }
    if (i + 1 >= line.size()) return std::nullopt;
    const char letter = line[i + 1];
    if (letter == 'u') {
      if (i + 6 > line.size()) return std::nullopt;
      char32_t code = 0;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const std::optional<char32_t> digit = HexDigit(line[k]);
        if (!digit) return std::nullopt;
        code = code * 16 + *digit;
      }
      if (!IsScalarValue(code)) return std::nullopt;
      AppendUtf8(result.text, code);
      i += 6;
    } else if (const std::optional<char32_t> code = FromShortEscape(letter)) {
      result.text += static_cast<char>(*code);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace parvex::text
