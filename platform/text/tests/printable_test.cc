/*
 * Runs Printable over a table of names that hold terminal escapes, line breaks, C1 controls and
 * invalid bytes. Each row of kCases becomes a test of its own, which compares the whole result and
 * then scans it for control bytes left over.
 */
#include "platform/text/printable.h"

#include <gtest/gtest.h>

namespace parvex::text {
namespace {

struct Case {
  const char* name;
  std::string in, out;
};

// What a hostile name would do to a terminal, and what is shown instead.
const Case kCases[] = {
    {"PlainAndNonAsciiKept", "user é 日本 😀", "user é 日本 😀"},
    {"ScreenClear", "a\x1b[2Jb", "a?[2Jb"},
    {"Colours", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
    {"WindowTitle", "\x1b]0;owned\x07", "?]0;owned?"},
    {"CarriageReturnWouldOverwrite", "user x\rroot", "user x root"},
    {"LineFeedWouldMakeALineAndTab", "a\nb\tc", "a b c"},
    {"Nul", std::string("a\0b", 3), "a?b"},
    {"Delete", "a\x7f" "b", "a?b"},
    {"EightBitCsi", "a\xc2\x9b" "2J", "a?2J"},
    {"C1EndIsKept", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},  // U+00A0 is a character
    {"InvalidBytes", "a\xff\xfe" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
    {"RawEightBitCsiIsInvalid", "a\x9b" "2J", "a\xef\xbf\xbd" "2J"},
};

class PrintableTest : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableTest, NoControlCharacterLeft) {
  const Case& c = GetParam();
  const std::string shown = Printable(c.in);
  EXPECT_EQ(shown, c.out);
  // Bytes 0x80 to 0x9F are not checked, as they also occur inside valid characters. b is unsigned
  // because a negative char would count as below 0x20.
  for (unsigned char b : shown) EXPECT_FALSE(b < 0x20 || b == 0x7f) << int(b);
}

// The row names become test names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Names, PrintableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::text
