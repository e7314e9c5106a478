/*
 * Checks the relaxed literal reader `parse_ts_object` on braced objects, arrays and calls: missing
 * commas, bare words, unclosed braces and strings, and a 128-level nesting limit. Also checked are
 * the key/value splitter, the indented-line collector, the errors of the indented assignment
 * parser, and `parse_assignment_object` falling back to the literal reader when the indented form
 * fails.
 */
#include "block-parser/ts_object.h"

#include <gtest/gtest.h>

#include <string>

#include "block-parser/block_fields.h"

namespace orvalin {
namespace {

// Folds both outcomes into one string, so each case is a single comparison. A parsed value goes
// through `ast_to_json` and is dumped compactly; a failure becomes "error: " followed by its
// message.
std::string literal(std::string_view text) {
  auto v = parse_ts_object(text);
  return v ? ast_to_json(*v).dump() : "error: " + v.error();
}

TEST(TsObjectTest, Literals) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // From the expectations: bare words run up to the next key and keep their inner spacing. A
  // repeated key keeps its first position but takes the last value. An object or string left open
  // at the end still parses. Text after the first value is ignored.
  const Case cases[] = {
      {"empty_object", "{}", "{}"},
      {"array", "[1, 2]", "[1,2]"},
      {"array_without_commas", "[1 2 3]", "[1,2,3]"},
      {"entries_without_commas", "{a: 1 b: 2}", R"({"a":1,"b":2})"},
      {"bare_words_stop_at_next_key", "{a: big red b: 2}", R"({"a":"big red","b":2})"},
      {"bare_words_keep_characters", "{name: José, q: what's up?, e: a@b.com}",
       R"({"name":"José","q":"what's up?","e":"a@b.com"})"},
      {"bare_words_take_numbers", "{title: Top 10 songs, n: 3}", R"({"title":"Top 10 songs","n":3})"},
      {"bare_words_keep_spacing", "{a: big   red}", R"({"a":"big   red"})"},
      {"open_object", R"({query: "cats", limit: 5)", R"({"query":"cats","limit":5})"},
      {"open_string", R"({query: "ca)", R"({"query":"ca"})"},
      {"nested", "{a: [1, {b: null, c: true}], d: -2.5}", R"({"a":[1,{"b":null,"c":true}],"d":-2.5})"},
      {"later_key_replaces_in_place", "{a: 1, b: 3, a: 2}", R"({"a":2,"b":3})"},
      {"string_keys_and_escapes", R"({"k": "v\u00e9\n"})", R"({"k":"vé\n"})"},
      {"single_quoted_values", "{a: 'x y', b: 2}", R"({"a":"x y","b":2})"},
      {"rest_ignored", "{a: x} trailing", R"({"a":"x"})"},
      {"call", R"(f(x = 1, y = "z"))", R"({"__kind":"call","name":"f","args":{"x":1,"y":"z"}})"},
      {"call_without_arguments", "f()", R"({"__kind":"call","name":"f","args":{}})"},
      {"call_missing_equals", "f(x)", "error: Expected '=' or ':', got: CloseParen"},
      {"call_bad_argument_name", "f(1)", "error: Expected argument name, got: NumberLiteral(1.0)"},
      {"number_key", "{1: x}", "error: Expected key, got: NumberLiteral(1.0)"},
      {"missing_equals", "{a 1}", "error: Expected '=' or ':', got: NumberLiteral(1.0)"},
      {"open_paren", "(", "error: Unexpected token: OpenParen"},
      {"nothing", "", "error: Unexpected token: EOF"},
      {"missing_value", "{a:", "error: Unexpected token: EOF"},
      {"nesting_128", std::string(128, '['), std::string(128, '[') + std::string(128, ']')},
      {"nesting_129", std::string(129, '['), "error: Nesting deeper than 128 levels"},
      {"nesting_129_mixed", [] {
         // Each repetition opens an object, an array and a call, which is three levels. So 43
         // repetitions reach 129 levels, one past the limit, with the bracket kinds mixed.
         std::string s;
         for (int i = 0; i < 43; ++i) s += "{a: [f(x = ";
         return s;
       }(), "error: Nesting deeper than 128 levels"},
  };
  for (const Case& c : cases) EXPECT_EQ(literal(c.text), c.expected) << c.name;
}

TEST(TsObjectTest, SplitKeyValue) {
  // A ":" is the split point even when an "=" comes before it. Both sides are trimmed, and an
  // empty value is allowed. An empty key or a missing separator gives no pair.
  EXPECT_EQ(split_key_value("start = 10:30"), (std::pair<std::string_view, std::string_view>{"start = 10", "30"}));
  EXPECT_EQ(split_key_value(" a = b "), (std::pair<std::string_view, std::string_view>{"a", "b"}));
  EXPECT_EQ(split_key_value("a:"), (std::pair<std::string_view, std::string_view>{"a", ""}));
  EXPECT_FALSE(split_key_value(": x"));
  EXPECT_FALSE(split_key_value("no separator"));
}

TEST(TsObjectTest, CollectIndentedLines) {
  // A "\r\n" ending loses its "\r", and blank or whitespace-only lines are dropped. A leading tab
  // counts as four columns of indent.
  const auto lines = collect_indented_lines("a: 1\r\n\n\t- x\n \xC2\xA0  y  \n   ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].indent, 0u);
  EXPECT_EQ(lines[0].text, "a: 1");
  EXPECT_EQ(lines[1].indent, 4u);
  EXPECT_EQ(lines[1].text, "- x");
  EXPECT_EQ(lines[2].indent, 4u);  // space, no-break space, two spaces
  EXPECT_EQ(lines[2].text, "y");
}

TEST(TsObjectTest, IndentedErrors) {
  // Each error quotes the offending line's text after "near".
  EXPECT_EQ(parse_indented_assignment_object("a: 1\n   b: 2").error(), "Unexpected indentation near 'b: 2'");
  EXPECT_EQ(parse_indented_assignment_object("a: 1\n- x").error(), "Unexpected array item near '- x'");
  EXPECT_EQ(parse_indented_assignment_object("a: 1\njust words").error(),
            "Expected 'key: value' or 'key = value' pair near 'just words'");
  // A nested value that fails to parse carries the literal reader's own message after the prefix.
  EXPECT_EQ(parse_indented_assignment_object("a:\n{b: (\nc: 1").error(),
            "Failed to parse nested JSON value: Unexpected token: OpenParen");
  // Input with nothing but whitespace gives an empty object, not an error.
  EXPECT_TRUE(parse_indented_assignment_object("  \n ")->empty());
}

TEST(TsObjectTest, AssignmentObjectFallsBackToLiteral) {
  // Indented form fails on the indentation; the braceless literal reads it.
  auto map = parse_assignment_object("a: 1\n   b: 2");
  // Asserted, since dereferencing `map` below needs a successful result.
  ASSERT_TRUE(map);
  EXPECT_EQ(ast_to_json_object(*map).dump(), R"({"a":1,"b":2})");
  // Both fail: the indented form's error is reported.
  EXPECT_EQ(parse_assignment_object("a: 1\n- x").error(), "Unexpected array item near '- x'");
}

}  // namespace
}  // namespace orvalin
