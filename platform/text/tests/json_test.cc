// The JSON writer: documents come out with their commas, nesting and escapes right, strings of
// any bytes stay valid JSON, and misuse fails loudly instead of printing a broken document.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/json.h"

namespace parvex::text {
namespace {

// Compares JsonString's output byte for byte with each row; the row's name is added to a failure,
// since one loop runs them all.
TEST(JsonTest, StringsEscapeEveryControlAndMendInvalidBytes) {
  struct Row {
    const char* name;
    std::string text;
    std::string json;
  };
  // The row of controls gives its length, 5, because its first byte is NUL and a plain literal
  // would end there. The bytes ED A0 80 encode a surrogate, so each of the three is invalid on its
  // own and three U+FFFD come out.
  const Row rows[] = {
      {"Empty", "", R"("")"},
      {"QuoteAndBackslash", R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"LineBreaksAndTab", "1\r2\n3\t", R"("1\r2\n3\t")"},
      {"NulAndOtherControls", std::string("\0\x08\x0c\x1b\x7f", 5), R"("\u0000\u0008\u000C\u001B\u007F")"},
      {"Utf8PassesThrough", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80", "\"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"InvalidBytesBecomeReplacement", "a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
      {"SurrogateEncodingIsInvalid", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Row& row : rows) EXPECT_EQ(JsonString(row.text), row.json) << row.name;
}

// Runs the same calls on a compact and an indented writer, so that the two results differ in
// layout alone.
TEST(JsonTest, WritesNestedDocuments) {
  auto build = [](JsonWriter& w) {
    w.BeginObject().Key("name").String("x").Key("n").Int(-3).Key("empty").BeginArray().EndArray();
    w.Key("list").BeginArray().Bool(true).Null().BeginObject().EndObject().EndArray();
    // The inner object does not ask for one line itself; it has to inherit that from the array
    // around it.
    w.Key("row").BeginInlineArray().Int(1).Int(2).BeginObject().Key("k").Int(3).EndObject().EndArray();
    w.EndObject();
  };
  // With indent 0 no blank follows a comma or colon, not even in the inline array.
  JsonWriter compact(0);
  build(compact);
  EXPECT_EQ(compact.str(), R"({"name":"x","n":-3,"empty":[],"list":[true,null,{}],"row":[1,2,{"k":3}]})");
  JsonWriter indented(2);
  build(indented);
  // The last line feed comes from Close, once the outermost object is closed.
  EXPECT_EQ(indented.str(),
            "{\n  \"name\": \"x\",\n  \"n\": -3,\n  \"empty\": [],\n  \"list\": [\n    true,\n"
            "    null,\n    {}\n  ],\n  \"row\": [1, 2, {\"k\": 3}]\n}\n");
}

// In each row only the last call is wrong, so the throw comes from the mistake the row is named
// after.
TEST(JsonTest, MisuseThrows) {
  struct Row {
    const char* name;
    void (*misuse)(JsonWriter&);
  };
  const Row rows[] = {
      {"KeyInArray", [](JsonWriter& w) { w.BeginArray().Key("k"); }},
      {"ValueWithoutKey", [](JsonWriter& w) { w.BeginObject().Int(1); }},
      {"KeyWithoutValue", [](JsonWriter& w) { w.BeginObject().Key("k").EndObject(); }},
      {"WrongBracket", [](JsonWriter& w) { w.BeginObject().EndArray(); }},
      {"SecondTopValue", [](JsonWriter& w) { w.Int(1).Int(2); }},
      {"CloseNothing", [](JsonWriter& w) { w.EndObject(); }},
  };
  for (const Row& row : rows) {
    // Each row needs a fresh writer, since the calls before the throw leave output or open levels
    // behind.
    JsonWriter w;
    EXPECT_THROW(row.misuse(w), std::logic_error) << row.name;
  }
}

}  // namespace
}  // namespace parvex::text
