// The protocol's quoted text: what Quote writes for each class of character, that Unquote reads
// every quoted text back to the text it stands for, and the broken forms Unquote refuses.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/quoted.h"

namespace parvex::text {
namespace {

TEST(QuotedTest, QuoteEscapesAndUnquoteReadsBack) {
  struct Row {
    const char* name;
    std::string text;
    std::string quoted;
    std::string read_back;  // what Unquote gives for quoted (differs only where Quote mended)
  };
  const Row rows[] = {
      {"Empty", "", R"("")", ""},
      {"Plain", "Page Locking", R"("Page Locking")", "Page Locking"},
      {"QuoteAndBackslash", R"(say "a\b")", R"("say \"a\\b\"")", R"(say "a\b")"},
      {"LineBreaksAndTab", "1\r2\n3\t4", R"("1\r2\n3\t4")", "1\r2\n3\t4"},
      {"OtherControls", std::string("\0\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001B\u001F\u007F")",
       std::string("\0\x01\x1b\x1f\x7f", 5)},
      {"Utf8PassesThrough", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac"},
      {"InvalidByteIsMended", "a\xff", "\"a\xef\xbf\xbd\"", "a\xef\xbf\xbd"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Quote(row.text), row.quoted) << row.name;
    const std::optional<Unquoted> back = Unquote(row.quoted);
    ASSERT_TRUE(back.has_value()) << row.name;
    EXPECT_EQ(back->text, row.read_back) << row.name;
    EXPECT_EQ(back->length, row.quoted.size()) << row.name;
  }
}

TEST(QuotedTest, UnquoteReadsOneTextInsideALine) {
  const std::string line = R"(message style=16 title="A[cmdEdit]" text="6009: \"x\"" end)";
  const std::size_t at = line.find("text=") + 5;
  const std::optional<Unquoted> text = Unquote(line, at);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, R"(6009: "x")");
  EXPECT_EQ(line.substr(at + text->length), " end");
  // Lower-case hexadecimal digits are read too, though Quote writes upper case.
  EXPECT_EQ(Unquote(R"("\u001b")")->text, "\x1b");
  EXPECT_EQ(Unquote(R"("\u00e9")")->text, "\xc3\xa9");
}

TEST(QuotedTest, UnquoteRefusesBrokenQuotedText) {
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"Empty", ""},
      {"NoOpeningQuote", "abc\""},
      {"NoClosingQuote", "\"abc"},
      {"EndsInsideAnEscape", "\"abc\\"},
      {"UnknownEscape", R"("a\qb")"},
      {"ShortUnicodeEscape", R"("\u12")"},
      {"UnicodeEscapeNotHex", R"("\u00G1")"},
      {"UnicodeEscapeSurrogate", R"("\uD800")"},
      {"RawLineFeed", "\"a\nb\""},
      {"RawControl", "\"a\x01" "b\""},
      {"InvalidUtf8", "\"a\xff\""},
  };
  for (const auto& row : rows) EXPECT_EQ(Unquote(row.input), std::nullopt) << row.name;
}

}  // namespace
}  // namespace parvex::text
