// The value rules, in one place: number to text, text to 16-bit integer, joining, cutting and
// comparing text. Text is counted in characters (code points), never in bytes.
//
// CInt's text form: optional blanks, an optional sign, decimal digits with an optional decimal
// fraction ("12", "-3", "+7", "007", "2.5", ".5", "5."), optional blanks. Nothing else is a
// number here: exponents ("1e3"), hexadecimal, thousands separators and blanks inside the number
// are a type mismatch, so that a typo never turns into an unexpected number. A fraction rounds
// half to even (2.5 -> 2, 3.5 -> 4, -2.5 -> -2); the range check comes after the rounding.
#include <cstdint>
#include <string>

#include "platform/forms/runtime/errors.h"
#include "platform/text/utf8.h"
#include "shared/error.h"
#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms {

namespace {

constexpr int32_t kIntMin = -32768;
constexpr int32_t kIntMax = 32767;

[[noreturn]] void ThrowNull(std::string_view where) {
  throw detail::MakeError(kErrInvalidUseOfNull, std::string(where) + " needs text, not Null");
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Chr(int32_t code) {
  if (code < 0 || !text::IsScalarValue(static_cast<char32_t>(code))) {
    throw detail::MakeError(kErrInvalidArgument,
                            std::to_string(code) + " is not a character code");
  }
  std::string out;
  text::AppendUtf8(out, static_cast<char32_t>(code));
  return out;
}

std::string Str(int32_t number) {
  return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

std::string Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

int16_t CInt(const Value& text) {
  if (!text) ThrowNull("the conversion to a number");
  const auto mismatch = [&]() -> parvex::Error {
    return detail::MakeError(kErrTypeMismatch, "\"" + *text + "\" is not a number");
  };
  std::string_view s = TrimBlanks(*text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  if (whole.empty() && fraction.empty()) throw mismatch();
  for (char c : whole) {
    if (!IsDigit(c)) throw mismatch();
  }
  for (char c : fraction) {
    if (!IsDigit(c)) throw mismatch();
  }

  // The magnitude is kept exact up to just past the range; any longer number is an overflow,
  // not a mismatch, however many digits it has.
  int64_t magnitude = 0;
  bool too_big = false;
  for (char c : whole) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 1000000) {
      too_big = true;
      magnitude = 1000000;
    }
  }
  if (!fraction.empty() && !too_big) {
    const int first = fraction.front() - '0';
    const bool rest_nonzero = fraction.substr(1).find_first_not_of('0') != std::string_view::npos;
    if (first > 5 || (first == 5 && rest_nonzero) || (first == 5 && magnitude % 2 == 1)) {
      ++magnitude;
    }
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (too_big || value < kIntMin || value > kIntMax) {
    throw detail::MakeError(kErrOverflow, "\"" + *text + "\" is outside -32768 to 32767");
  }
  return static_cast<int16_t>(value);
}

int16_t CInt(int32_t number) {
  if (number < kIntMin || number > kIntMax) {
    throw detail::MakeError(kErrOverflow,
                            std::to_string(number) + " is outside -32768 to 32767");
  }
  return static_cast<int16_t>(number);
}

Value Left(const Value& text, int32_t count) {
  if (count < 0) {
    throw detail::MakeError(kErrInvalidArgument,
                            "Left needs a count of 0 or more, not " + std::to_string(count));
  }
  if (!text) return Null;
  return text->substr(0, text::ByteOffsetOfCharacter(*text, static_cast<std::size_t>(count)));
}

Value Mid(const Value& text, int32_t start, std::optional<int32_t> count) {
  if (start < 1) {
    throw detail::MakeError(kErrInvalidArgument,
                            "Mid needs a start of 1 or more, not " + std::to_string(start));
  }
  if (count && *count < 0) {
    throw detail::MakeError(kErrInvalidArgument,
                            "Mid needs a count of 0 or more, not " + std::to_string(*count));
  }
  if (!text) return Null;
  const std::size_t from = text::ByteOffsetOfCharacter(*text, static_cast<std::size_t>(start - 1));
  const std::string_view rest = std::string_view(*text).substr(from);
  if (!count) return std::string(rest);
  return std::string(rest.substr(0, text::ByteOffsetOfCharacter(rest, static_cast<std::size_t>(*count))));
}

Value NullJoin(const Value& a, const Value& b) {
  if (!a || !b) return Null;
  return *a + *b;
}

std::string TextJoin(const Value& a, const Value& b) { return a.value_or("") + b.value_or(""); }

bool TextEquals(const Value& value, std::string_view text) { return value && *value == text; }

}  // namespace parvex::forms
