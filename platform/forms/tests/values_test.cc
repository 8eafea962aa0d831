// The value rules as one table: each row runs one rule on its input and names the expected
// result (as text) or the expected error number.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms {
namespace {

// Checks the value functions of the forms library, with each row holding a callable and either its
// expected Value or an error number. The helpers turn numbers and truth values into text, so that
// one result type serves the whole table. The parameterized test calls the row's function and
// takes one of two paths: a non-zero error demands a parvex::Error with that number, and zero
// demands an equal result. Rows share no state, so they can be added or reordered freely.
struct ValueCase {
  const char* name;
  // Called inside the test body and not while the table is built, so an error it throws reaches
  // the test's try block.
  std::function<Value()> run;
  Value expected;      // the result, shown as text (numbers in decimal, Null as Null)
  // Zero marks a row that expects a result, so an expected error number of 0 can't be expressed
  // here.
  int32_t error = 0;   // non-zero: the error number expected instead
};

// Decimal text without padding: 7 becomes "7", while Str(7) would carry a leading blank. Str rows
// return their text directly, so that blank stays under test.
Value Num(int32_t n) { return std::to_string(n); }
Value Bool(bool b) { return b ? "true" : "false"; }
// Builds a row that expects an error. The Null result is only a filler, because the test doesn't
// look at expected when error is non-zero; pass a non-zero number, or the row would turn into one
// that expects Null.
ValueCase Fails(const char* name, std::function<Value()> run, int32_t error) {
  return {name, std::move(run), Null, error};
}

// The CInt rows fix the order of rounding and range check: the value is rounded first, with halves
// going to the even neighbour. So "-32768.5" becomes -32768 and fits, while "32767.5" becomes
// 32768 and overflows. Digits after the half count too: "2.500" gives 2, but "2.51" gives 3.
// Malformed text is a type mismatch, whereas a well-formed number that is too large is an
// overflow. In Left and Mid, running past the end shortens the result or leaves it empty, but a
// negative count for Left or a start of 0 for Mid is an error.
const ValueCase kCases[] = {
    // Str: a leading blank for non-negative numbers only.
    {"StrZero", [] { return Str(0); }, " 0"},
    {"StrPositive", [] { return Str(32767); }, " 32767"},
    {"StrNegative", [] { return Str(-3); }, "-3"},
    {"StrInt32Min", [] { return Str(INT32_MIN); }, "-2147483648"},
    // Trim removes blanks only, at both ends.
    {"TrimBothEnds", [] { return Trim("  a b  "); }, "a b"},
    {"TrimKeepsTabs", [] { return Trim("\tx "); }, "\tx"},
    {"TrimAllBlanks", [] { return Trim("   "); }, ""},
    // CInt of text.
    {"CIntPlain", [] { return Num(CInt(Value("12"))); }, "12"},
    {"CIntLeadingZeros", [] { return Num(CInt(Value("007"))); }, "7"},
    {"CIntBlanksAround", [] { return Num(CInt(Value("  42 \t"))); }, "42"},
    {"CIntPlusSign", [] { return Num(CInt(Value("+5"))); }, "5"},
    {"CIntMinusSign", [] { return Num(CInt(Value("-17"))); }, "-17"},
    {"CIntMaximum", [] { return Num(CInt(Value("32767"))); }, "32767"},
    {"CIntMinimum", [] { return Num(CInt(Value("-32768"))); }, "-32768"},
    {"CIntHalfToEvenDown", [] { return Num(CInt(Value("2.5"))); }, "2"},
    {"CIntHalfToEvenUp", [] { return Num(CInt(Value("3.5"))); }, "4"},
    {"CIntNegativeHalfToEven", [] { return Num(CInt(Value("-2.5"))); }, "-2"},
    {"CIntNegativeHalfUp", [] { return Num(CInt(Value("-3.5"))); }, "-4"},
    {"CIntAboveHalf", [] { return Num(CInt(Value("2.51"))); }, "3"},
    {"CIntHalfWithTrailingZeros", [] { return Num(CInt(Value("2.500"))); }, "2"},
    {"CIntBelowHalf", [] { return Num(CInt(Value("2.49999"))); }, "2"},
    {"CIntFractionOnly", [] { return Num(CInt(Value(".5"))); }, "0"},
    {"CIntTrailingPoint", [] { return Num(CInt(Value("5."))); }, "5"},
    {"CIntRoundsIntoRange", [] { return Num(CInt(Value("-32768.5"))); }, "-32768"},
    Fails("CIntEmpty", [] { return Num(CInt(Value(""))); }, kErrTypeMismatch),
    Fails("CIntBlanksOnly", [] { return Num(CInt(Value("   "))); }, kErrTypeMismatch),
    Fails("CIntLetters", [] { return Num(CInt(Value("abc"))); }, kErrTypeMismatch),
    Fails("CIntTrailingJunk", [] { return Num(CInt(Value("12a"))); }, kErrTypeMismatch),
    Fails("CIntInnerBlank", [] { return Num(CInt(Value("1 2"))); }, kErrTypeMismatch),
    Fails("CIntSignAlone", [] { return Num(CInt(Value("-"))); }, kErrTypeMismatch),
    Fails("CIntPointAlone", [] { return Num(CInt(Value("."))); }, kErrTypeMismatch),
    Fails("CIntTwoSigns", [] { return Num(CInt(Value("+-1"))); }, kErrTypeMismatch),
    Fails("CIntExponentRefused", [] { return Num(CInt(Value("1e3"))); }, kErrTypeMismatch),
    Fails("CIntHexRefused", [] { return Num(CInt(Value("0x10"))); }, kErrTypeMismatch),
    Fails("CIntAboveMaximum", [] { return Num(CInt(Value("32768"))); }, kErrOverflow),
    Fails("CIntBelowMinimum", [] { return Num(CInt(Value("-32769"))); }, kErrOverflow),
    Fails("CIntRoundsOutOfRange", [] { return Num(CInt(Value("32767.5"))); }, kErrOverflow),
    Fails("CIntHugeNumber", [] { return Num(CInt(Value("99999999999999999999999"))); },
          kErrOverflow),
    Fails("CIntNull", [] { return Num(CInt(Value(Null))); }, kErrInvalidUseOfNull),
    // CInt of a 32-bit number.
    {"CIntNumberInRange", [] { return Num(CInt(int32_t{-32768})); }, "-32768"},
    Fails("CIntNumberAbove", [] { return Num(CInt(int32_t{32768})); }, kErrOverflow),
    Fails("CIntNumberBelow", [] { return Num(CInt(int32_t{-32769})); }, kErrOverflow),
    // Joins.
    {"NullJoinTexts", [] { return NullJoin(Value("X"), Value("ab")); }, "Xab"},
    {"NullJoinLeftNull", [] { return NullJoin(Null, Value("ab")); }, Null},
    {"NullJoinRightNull", [] { return NullJoin(Value("X"), Null); }, Null},
    {"NullJoinEmptyIsNotNull", [] { return NullJoin(Value(""), Value("")); }, ""},
    {"TextJoinNullAsEmpty", [] { return Value(TextJoin(Null, Value("b"))); }, "b"},
    {"TextJoinBothNull", [] { return Value(TextJoin(Null, Null)); }, ""},
    // Left and Mid count characters, not bytes.
    {"LeftOne", [] { return Left(Value("Xabc"), 1); }, "X"},
    {"LeftMultibyte", [] { return Left(Value("éa"), 1); }, "é"},
    {"LeftPastEnd", [] { return Left(Value("ab"), 5); }, "ab"},
    {"LeftZero", [] { return Left(Value("ab"), 0); }, ""},
    {"LeftNull", [] { return Left(Null, 1); }, Null},
    Fails("LeftNegative", [] { return Left(Value("ab"), -1); }, kErrInvalidArgument),
    {"MidFromTwo", [] { return Mid(Value("Xabc"), 2, 255); }, "abc"},
    {"MidMultibyte", [] { return Mid(Value("äöü€x"), 2, 2); }, "öü"},
    {"MidNoCount", [] { return Mid(Value("abc"), 2); }, "bc"},
    {"MidPastEnd", [] { return Mid(Value("abc"), 9, 1); }, ""},
    {"MidNull", [] { return Mid(Null, 2, 255); }, Null},
    Fails("MidStartZero", [] { return Mid(Value("abc"), 0); }, kErrInvalidArgument),
    // Equality: exact, case-sensitive; Null never equal.
    {"EqualsSame", [] { return Bool(TextEquals(Value("X"), "X")); }, "true"},
    {"EqualsCaseDiffers", [] { return Bool(TextEquals(Value("x"), "X")); }, "false"},
    {"EqualsNullVsEmpty", [] { return Bool(TextEquals(Null, "")); }, "false"},
    {"EqualsTrailingBlank", [] { return Bool(TextEquals(Value("&Edit "), "&Edit")); }, "false"},
    // Characters.
    {"ChrThirteen", [] { return Value(Chr(13)); }, "\r"},
    {"ChrNonAscii", [] { return Value(Chr(0x20AC)); }, "€"},
    Fails("ChrNegative", [] { return Value(Chr(-1)); }, kErrInvalidArgument),
    // Boxes refuse a Null prompt before anything is shown.
    Fails("MsgBoxNullPrompt", [] { MsgBox(Null); return Value(""); }, kErrInvalidUseOfNull),
    Fails("InputBoxNullPrompt", [] { return Value(InputBox(Null)); }, kErrInvalidUseOfNull),
};

// GoogleTest finds this overload through the parameter's namespace and prints the row's name in
// place of a dump of the struct's bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueRules : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueRules, GivesTheExpectedResultOrError) {
  const ValueCase& c = GetParam();
  if (c.error != 0) {
    try {
      // The result is kept so that a missing error can be reported with the value that came back
      // instead, a Null being written as "Null".
      const Value got = c.run();
      FAIL() << "expected error " << c.error << ", got " << got.value_or("Null");
    } catch (const parvex::Error& e) {
      // Only parvex::Error is caught here. An exception of another type leaves the test body, and
      // GoogleTest reports it as a failure of this row.
      EXPECT_EQ(e.Number(), c.error) << e.Description();
      EXPECT_FALSE(e.Description().empty());
    }
  } else {
    // Null and empty text are different results: NullJoin of two empty texts must give "", and
    // NullJoin with a Null on either side must give Null.
    EXPECT_EQ(c.run(), c.expected);
  }
}

// The row's name becomes the last part of the test's name, so it has to be unique within the table
// and made of letters, digits or underscores; GoogleTest rejects duplicates and other characters
// when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Table, ValueRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::forms
