#include "platform/engine/backend/names.h"

#include "platform/text/utf8.h"

namespace parvex::engine::backend {

// Case folding of one code point: ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic,
// each to its simple lower-case fold. Letters without a simple fold (dotted capital I, sharp s)
// stay as they are.
uint32_t FoldCodePoint(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c == 0xB5) return 0x3BC;  // micro sign folds to Greek mu
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';  // long s
    // Upper case at even code points, lower case just after.
    if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1u;
    // Upper case at odd code points.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) != 0 ? c + 1 : c;
    return c;
  }
  if (c >= 0x386 && c <= 0x3AB) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c != 0x3A2) return c + 0x20;
    return c;
  }
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}


std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const text::DecodedCharacter c = text::Decode(name, pos);
    if (c.valid) {
      text::AppendUtf8(out, FoldCodePoint(c.code));
    } else {
      out.push_back(name[pos]);
    }
    pos += c.length;
  }
  return out;
}

}  // namespace parvex::engine::backend
