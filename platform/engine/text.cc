/*
 * Both functions walk the bytes once and keep no state between calls; the count stops at the first
 * malformed sequence, while the folding checks nothing and copies what it does not fold.
 */
#include "platform/engine/text.h"

#include <cstdint>

namespace parvex::engine::detail {

// Empty text is valid and counts 0, which differs from nullopt.
std::optional<std::size_t> CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      // C0 and C1 could only begin overlong forms, so the range leaves them out and the check
      // after decoding needs no two-byte case.
      len = 2;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07u;
    } else {
      return std::nullopt;
    }
    // Keeps the loop below from reading past the end when the last sequence is cut short.
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return std::nullopt;
      // E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past the last code point are not text.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    i += len;
    ++count;
  }
  return count;
}

// Each fold swaps one byte for another, so the result is as long as the name.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC3 && i + 1 < name.size()) {
      // U+00C0..U+00DE (except U+00D7, the multiplication sign) are C3 80..C3 9E in UTF-8;
      // their lower-case forms are 0x20 further on.
      auto c1 = static_cast<unsigned char>(name[i + 1]);
      // C3 89 becomes C3 A9.
      if (c1 >= 0x80 && c1 <= 0x9E && c1 != 0x97) c1 = static_cast<unsigned char>(c1 + 0x20);
      out.push_back(static_cast<char>(c));
      out.push_back(static_cast<char>(c1));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace parvex::engine::detail
