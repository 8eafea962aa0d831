/*
 * Decodes, encodes and measures UTF-8 one character at a time. Decode is the base: the counting,
 * cutting, mending and column functions walk the text by adding up its lengths, which are at least
 * 1 before the end, so each walk ends. Column widths come from wcwidth under a C.UTF-8 locale that
 * is made once and set for the calling thread only around that call.
 */
#include "platform/text/utf8.h"

#include <locale.h>
#include <wchar.h>

namespace parvex::text {

bool IsScalarValue(char32_t code) { return code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF); }

// Takes the length and the smallest allowed code from the lead byte, then shifts in six bits per
// continuation byte. E2 82 AC gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is
// U+20AC.
DecodedCharacter Decode(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {0, 0, false};
  const std::string_view rest = text.substr(pos);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const DecodedCharacter invalid{kReplacementCharacter, 1, false};
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // C0 and C1 could start only overlong forms, and F5 to F7 only values past U+10FFFF, so these
  // ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  // Must come before the loop, as byte() does not check bounds. A sequence cut short gives up just
  // its first byte, and the walk looks at the remaining ones again.
  if (rest.size() < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (code < minimum || !IsScalarValue(code)) return invalid;
  return {code, length, true};
}

void AppendUtf8(std::string& out, char32_t code) {
  if (!IsScalarValue(code)) code = kReplacementCharacter;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // U+00E9: 0xE9 >> 6 is 3, giving C3; 0xE9 & 0x3F is 0x29, giving A9.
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

bool IsValidUtf8(std::string_view text) { return CountCodePoints(text).has_value(); }

std::optional<std::size_t> CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const DecodedCharacter c = Decode(text, i);
    if (!c.valid) return std::nullopt;
    i += c.length;
  }
  return count;
}

std::size_t ByteOffsetOfCharacter(std::string_view text, std::size_t characters) {
  std::size_t i = 0;
  for (; i < text.size() && characters > 0; --characters) i += Decode(text, i).length;
  return i;
}

std::string ReplaceInvalid(std::string_view text) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter c = Decode(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
    i += c.length;
  }
  return out;
}

namespace {

// The C.UTF-8 locale, made once; (locale_t)0 when the system has none (the process's own serves).
locale_t WidthLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

int CharacterColumns(char32_t code) {
  // Settled without wcwidth, which would give NUL no column and the other controls -1.
  if (code < 0x20 || (code >= 0x7F && code < 0xA0) || !IsScalarValue(code)) return 1;
  const locale_t width_locale = WidthLocale();
  // uselocale changes only this thread's locale, and only for the call.
  const locale_t before = width_locale != static_cast<locale_t>(0) ? uselocale(width_locale)
                                                                     : static_cast<locale_t>(0);
  const int columns = wcwidth(static_cast<wchar_t>(code));
  // Without this the thread would keep the C.UTF-8 locale after the call.
  if (before != static_cast<locale_t>(0)) uselocale(before);
  // -1: a character the tables do not know (unassigned, say); a terminal shows it in one column.
  return columns < 0 ? 1 : columns;
}

std::size_t TextColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter c = Decode(text, i);
    columns += static_cast<std::size_t>(CharacterColumns(c.valid ? c.code : kReplacementCharacter));
    i += c.length;
  }
  return columns;
}

std::size_t ByteOffsetOfColumn(std::string_view text, std::size_t columns) {
  std::size_t i = 0, used = 0;
  while (i < text.size()) {
    const DecodedCharacter c = Decode(text, i);
    const auto width =
        static_cast<std::size_t>(CharacterColumns(c.valid ? c.code : kReplacementCharacter));
    // A zero-width character passes even when all columns are used, which keeps a mark with its
    // base. For one narrow and two wide characters cut at 3 columns, used goes 1, 3, and then 3 +
    // 2 > 3 stops before the last.
    if (used + width > columns) break;
    used += width;
    i += c.length;
  }
  return i;
}

}  // namespace parvex::text
