// UTF-8 decoding at the edges of each sequence length, the forms it refuses, and the walking,
// counting and mending built on it, and the columns a terminal gives text.
#include <clocale>
#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/utf8.h"

namespace parvex::text {
namespace {

TEST(Utf8Test, DecodeTakesShortestFormsOnly) {
  struct Row {
    const char* name;
    std::string bytes;
    char32_t code;
    std::size_t length;
    bool valid;
  };
  const Row rows[] = {
      {"Ascii", "A!", U'A', 1, true},
      {"Delete", "\x7f", 0x7F, 1, true},
      {"TwoBytesFirst", "\xc2\x80", 0x80, 2, true},
      {"TwoBytesLast", "\xdf\xbf", 0x7FF, 2, true},
      {"ThreeBytesFirst", "\xe0\xa0\x80", 0x800, 3, true},
      {"ThreeBytesLast", "\xef\xbf\xbf", 0xFFFF, 3, true},
      {"FourBytesFirst", "\xf0\x90\x80\x80", 0x10000, 4, true},
      {"FourBytesLast", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"OverlongTwo", "\xc0\x80", kReplacementCharacter, 1, false},
      {"OverlongThree", "\xe0\x80\x80", kReplacementCharacter, 1, false},
      {"OverlongFour", "\xf0\x80\x80\x80", kReplacementCharacter, 1, false},
      {"Surrogate", "\xed\xa0\x80", kReplacementCharacter, 1, false},
      {"PastTheLast", "\xf4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"LeadF5", "\xf5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"LoneContinuation", "\x80", kReplacementCharacter, 1, false},
      {"Truncated", "\xe2\x82", kReplacementCharacter, 1, false},
      {"ContinuationMissing", "\xe2\x28\xa1", kReplacementCharacter, 1, false},
  };
  for (const Row& row : rows) {
    const DecodedCharacter c = Decode(row.bytes);
    EXPECT_EQ(c.code, row.code) << row.name;
    EXPECT_EQ(c.length, row.length) << row.name;
    EXPECT_EQ(c.valid, row.valid) << row.name;
  }
  // Past the end there is nothing to take, so a walk can never stand still inside the text.
  EXPECT_EQ(Decode("ab", 2).length, 0u);
  EXPECT_EQ(Decode("ab", 1).code, U'b');
}

TEST(Utf8Test, AppendWritesEachLengthAndMendsWhatIsNoCharacter) {
  for (const char32_t code : {U'\0', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff',
                              U'\U00010000', U'\U0010ffff'}) {
    std::string out;
    AppendUtf8(out, code);
    const DecodedCharacter back = Decode(out);
    EXPECT_TRUE(back.valid) << static_cast<unsigned>(code);
    EXPECT_EQ(back.code, code);
    EXPECT_EQ(back.length, out.size());
  }
  for (const char32_t code : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    AppendUtf8(out, code);
    EXPECT_EQ(out, "\xef\xbf\xbd") << static_cast<unsigned>(code);
  }
}

TEST(Utf8Test, CountingValidatingCuttingAndMending) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::size_t> count;  // nullopt: not valid UTF-8
    std::size_t offset_of_2;           // byte offset of the third character
    std::string mended;
  };
  const Row rows[] = {
      {"Empty", "", 0, 0, ""},
      {"Ascii", "abcd", 4, 2, "abcd"},
      {"Mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", 4, 3, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
      {"InvalidByteIsOneCharacter", "a\xff" "b", std::nullopt, 2, "a\xef\xbf\xbd" "b"},
      {"TruncatedAtTheEnd", "ab\xe2\x82", std::nullopt, 2, "ab\xef\xbf\xbd\xef\xbf\xbd"},
      {"ShorterThanTheIndex", "\xc3\xa9", 1, 2, "\xc3\xa9"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CountCodePoints(row.text), row.count) << row.name;
    EXPECT_EQ(IsValidUtf8(row.text), row.count.has_value()) << row.name;
    EXPECT_EQ(ByteOffsetOfCharacter(row.text, 2), row.offset_of_2) << row.name;
    EXPECT_EQ(ReplaceInvalid(row.text), row.mended) << row.name;
    EXPECT_TRUE(IsValidUtf8(ReplaceInvalid(row.text))) << row.name;
  }
}

// Columns as a terminal gives them: wide characters two, combining marks none, in any locale
// of the process; a cut never splits a wide character and keeps a mark with its base.
TEST(Utf8Test, ColumnsAndCutsAtAColumn) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t columns;
    std::size_t offset_of_3;  // byte offset after the first 3 columns
  };
  const Row rows[] = {
      {"Ascii", "abcd", 4, 3},
      {"WideCharacters", "\xe4\xbd\x9c\xe6\xa5\xad\xe5\x90\x8d", 6, 3},  // 3 ideographs
      {"WideNotCutInHalf", "a\xe4\xbd\x9c\xe6\xa5\xad", 5, 4},
      {"CombiningMarkStaysWithItsBase", "abe\xcc\x81" "d", 4, 5},  // e + U+0301
      {"Hangul", "\xed\x95\x9c\xea\xb8\x80", 4, 3},
      {"InvalidByteIsOneColumn", "a\xff" "bc", 4, 3},
      {"ControlIsOneColumn", "\x1b" "bc", 3, 3},
      {"Empty", "", 0, 0},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
    for (const Row& row : rows) {
      EXPECT_EQ(TextColumns(row.text), row.columns) << row.name << " in " << locale;
      EXPECT_EQ(ByteOffsetOfColumn(row.text, 3), row.offset_of_3) << row.name << " in " << locale;
    }
  }
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(CharacterColumns(0x4E00), 2);
  EXPECT_EQ(CharacterColumns(0x0301), 0);
  EXPECT_EQ(CharacterColumns('x'), 1);
}

}  // namespace
}  // namespace parvex::text
