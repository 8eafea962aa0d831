// The current error, the run time's message table, the errors built from it, error traps and the
// report of an untrapped failure.
#include "platform/forms/runtime/errors.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "platform/forms/runtime/front_end.h"
#include "platform/text/printable.h"
#include "shared/engine/engine.h"
#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms {

namespace {

struct MessageEntry {
  int32_t number;
  const char* text;
};

// The run time's one table of message texts.
constexpr MessageEntry kMessages[] = {
    {kErrTypeMismatch, "Type mismatch"},
    {kErrOverflow, "Overflow"},
    {kErrInvalidUseOfNull, "Invalid use of Null"},
    {kErrObjectNotSet, "No such object"},
    {kErrInvalidArgument, "Invalid argument"},
    {kErrUnexpected, "Unexpected failure"},
};

}  // namespace

namespace detail {

parvex::Error CurrentFailure() {
  try {
    throw;
  } catch (const parvex::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return parvex::Error(kErrUnexpected, e.what());
  } catch (...) {
    return MakeError(kErrUnexpected, "an exception of an unknown kind");
  }
}

parvex::Error MakeError(int32_t number, std::string_view detail) {
  std::string description = ErrorText(number);
  if (!detail.empty()) {
    description += ": ";
    description += detail;
  }
  return parvex::Error(number, std::move(description));
}

void ReportUntrapped(const parvex::Error& failure) {
  const std::string report = std::to_string(failure.Number()) + ": " + failure.Description();
  try {
    CurrentFrontEnd().MsgBox(report, 16, ProgramName());
  } catch (...) {
    // Nowhere to show the report: standard error keeps it, as printable text (it may carry
    // names from a lock file or a path).
    std::cerr << ProgramName() << ": " << text::Printable(report) << std::endl;
  }
}

}  // namespace detail

void ErrObject::Set(const parvex::Error& error) {
  number_ = error.Number();
  description_ = error.Description();
}

void ErrObject::Clear() {
  number_ = 0;
  description_.clear();
}

ErrObject& Err() {
  static ErrObject current;
  return current;
}

std::string ErrorText(int32_t number) {
  if (number == 0) return {};
  for (const MessageEntry& m : kMessages) {
    if (m.number == number) return m.text;
  }
  std::string engine_text = engine::MessageText(number);
  if (!engine_text.empty()) return engine_text;
  return "Error " + std::to_string(number) + " (no message text is known for this number)";
}

void LogError(std::string_view where) {
  if (Err().Number() == 0) return;
  std::string line = ProgramName() + ": " + std::string(where) + ": " +
                     std::to_string(Err().Number()) + ": " + Err().Description();
  // One line in the journal, and nothing in it that a terminal would obey (C0, DEL, C1).
  std::cerr << text::Printable(line) << std::endl;
}

void Trapped(const std::function<void()>& body, const std::function<void()>& on_error) {
  try {
    body();
    Err().Clear();
    return;
  } catch (...) {
    Err().Set(detail::CurrentFailure());
  }
  // The error block runs outside the catch block, so that whatever it throws leaves as itself
  // and not as a nested exception of the first failure.
  try {
    on_error();
  } catch (...) {
    Err().Clear();
    throw;
  }
  Err().Clear();
}

}  // namespace parvex::forms
