// JSON output (RFC 8259) for machine-readable reports: a writer that builds one document and
// keeps its commas, nesting and string escapes right, so that no caller joins JSON by hand.
//
// Strings are written as UTF-8; a byte that is not UTF-8 becomes U+FFFD, so the document is
// always valid whatever the text held. Quotes, backslashes and every control character are
// escaped (\" \\ \n \r \t, else \u00XX, U+007F too). A writer is plain data: use one from one
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parvex::text {

// text as one JSON string, quotes included.
std::string JsonString(std::string_view text);

class JsonWriter {
 public:
  // indent: spaces per level; 0 writes the whole document on one line.
  explicit JsonWriter(int indent = 2) : indent_(indent) {}

  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  // An array written on one line however the document is indented (a list of numbers, say).
  JsonWriter& BeginInlineArray() { return Open('[', true); }
  JsonWriter& EndArray() { return Close(']'); }
  // The next member's name, inside an object; its value follows.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  // The document so far; complete once every object and array is closed. Throws
  // std::logic_error when misused (a key outside an object, a value without its key, closing
  // what is not open), so a wrong report fails in its tests instead of printing bad JSON.
  const std::string& str() const { return out_; }

 private:
  struct Level {
    char close;
    bool empty = true;
    bool on_one_line = false;
  };
  JsonWriter& Open(char bracket, bool on_one_line = false);
  JsonWriter& Close(char bracket);
  void BeforeValue();
  void NewLine(std::size_t depth);

  int indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace parvex::text
