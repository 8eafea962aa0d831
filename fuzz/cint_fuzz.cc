// Fuzz target: CInt, the text-to-16-bit-integer conversion that every typed record number goes
// through. Any text must give a number or one of the two documented errors (type mismatch,
// overflow), never anything else; and what it accepts must agree with a plain reading of the
// same text and survive the round trip through Str and Trim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/error.h"
#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

namespace {

// The whole-number texts whose value is obvious: optional blanks, optional sign, 1 to 9 digits.
bool PlainInteger(const std::string& s, long* out) {
  std::size_t i = 0, end = s.size();
  while (i < end && (s[i] == ' ' || s[i] == '\t')) ++i;
  while (end > i && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  std::size_t j = i;
  if (j < end && (s[j] == '+' || s[j] == '-')) ++j;
  if (j == end || end - j > 9) return false;
  for (std::size_t k = j; k < end; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  *out = std::strtol(s.substr(i, end - i).c_str(), nullptr, 10);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  long plain = 0;
  const bool is_plain = PlainInteger(text, &plain);
  try {
    const int16_t n = parvex::forms::CInt(parvex::Value(text));
    if (is_plain && plain != n) std::abort();
    if (parvex::forms::CInt(parvex::Value(parvex::forms::Trim(parvex::forms::Str(n)))) != n) {
      std::abort();
    }
  } catch (const parvex::Error& e) {
    if (e.Number() != parvex::forms::kErrTypeMismatch &&
        e.Number() != parvex::forms::kErrOverflow) {
      std::abort();
    }
    if (e.Description().empty()) std::abort();
    if (is_plain && plain >= -32768 && plain <= 32767) std::abort();  // refused a plain number
    if (is_plain && e.Number() != parvex::forms::kErrOverflow) std::abort();
  }
  return 0;
}
