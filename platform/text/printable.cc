/*
 * Walks the text one decoded character at a time and copies, blanks or replaces each, moving on by
 * the decoded length, which is at least 1 inside the text, so the loop ends.
 */
#include "platform/text/printable.h"

#include "platform/text/utf8.h"

namespace parvex::text {

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedCharacter c = Decode(text, pos);
    if (!c.valid) {
      AppendUtf8(out, kReplacementCharacter);
    } else if (c.code == '\t' || c.code == '\r' || c.code == '\n') {
      out.push_back(' ');
    } else if (c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0)) {
      out.push_back('?');
    } else {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

}  // namespace parvex::text
