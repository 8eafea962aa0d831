/*
 * Builds one JSON document by appending to a single string in call order, with a stack of open
 * brackets deciding what may come next. Key writes a member's comma and name and sets after_key_;
 * the value that follows passes through BeforeValue, which clears that flag or, in an array,
 * writes the comma itself. Open pushes a level and Close pops it. Misuse throws before the wrong
 * call has appended anything.
 */
#include "platform/text/json.h"

#include <stdexcept>

#include "platform/text/quoted.h"

namespace parvex::text {

// The protocol's quoted text (quoted.h) is within JSON's string syntax: the same short escapes
// where JSON has them, \u00XX for the other controls, U+FFFD for bytes that are not UTF-8.
std::string JsonString(std::string_view text) { return Quote(text); }

void JsonWriter::NewLine(std::size_t depth) {
  if (indent_ <= 0) return;
  // Members of a one-line level get a blank after their comma instead of a line break, as in [1,
  // 2]; the first one follows the bracket directly.
  if (!levels_.empty() && levels_.back().on_one_line) {
    (void)depth;
    if (!out_.empty() && out_.back() == ',') out_.push_back(' ');
    return;
  }
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) {
    if (!out_.empty()) throw std::logic_error("JSON: a second value at the top level");
    return;
  }
  Level& l = levels_.back();
  if (l.close == '}') throw std::logic_error("JSON: a value in an object without its key");
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  NewLine(levels_.size());
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  if (levels_.empty() || levels_.back().close != '}' || after_key_) {
    throw std::logic_error("JSON: a key outside an object");
  }
  Level& l = levels_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  NewLine(levels_.size());
  out_ += JsonString(name);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::Open(char bracket, bool on_one_line) {
  BeforeValue();
  out_.push_back(bracket);
  // Read before the push, while back() is still the enclosing level: an object inside an inline
  // array must stay on that line too.
  const bool inside_one_line = !levels_.empty() && levels_.back().on_one_line;
  levels_.push_back({bracket == '{' ? '}' : ']', true, on_one_line || inside_one_line});
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  if (levels_.empty() || levels_.back().close != bracket || after_key_) {
    throw std::logic_error("JSON: closing what is not open");
  }
  const Level closed = levels_.back();
  levels_.pop_back();
  // The level is popped by now, so the bracket is indented like the line that opened it; an empty
  // level closes at once, as [] or {}.
  if (!closed.empty && !closed.on_one_line) NewLine(levels_.size());
  out_.push_back(bracket);
  if (levels_.empty() && indent_ > 0) out_.push_back('\n');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  out_ += JsonString(text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace parvex::text
