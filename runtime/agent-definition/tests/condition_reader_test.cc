// Reading conditions from parsed values, kept-aside content and JSON text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "agent-definition/condition_reader.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace condition_reader_test {

// A one-line rendering of a condition for the tests, in the style of the
// expressions' debug text.
std::string render(const ConditionIR& c) {
  // Each kind of condition gets its own `operator()`. Expressions show through their own
  // `debug_text` and strings through `debug_quote`. `Logical` calls `render` again for both sides,
  // so a chain of n logical levels renders as n nested `Logical { ... }` texts.
  struct Visitor {
    std::string operator()(const ComparisonIR& k) const {
      return "Comparison { left: " + k.left.debug_text() + ", operator: " + debug_quote(k.operator_) +
             ", right: " + k.right.debug_text() + " }";
    }
    std::string operator()(const ConditionIR::Boolean& k) const {
      return "Boolean { value: " + k.value.debug_text() + " }";
    }
    std::string operator()(const ConditionIR::ContextRef& k) const {
      return "ContextRef { property: " + debug_quote(k.property) + " }";
    }
    std::string operator()(const ConditionIR::Logical& k) const {
      return "Logical { op: " + debug_quote(k.op) + ", left: " + render(*k.left) +
             ", right: " + render(*k.right) + " }";
    }
  };
  return std::visit(Visitor{}, c.kind);
}

// Turns a read into one string, so that tables can compare successes and failures alike. The
// result is either the rendering, or "error: " followed by the error's full text, which includes
// the position when the source was JSON text.
std::string shown(const JsonResult<ConditionIR>& r) {
  return r ? render(*r) : "error: " + r.error().text();
}
// Parses the input as JSON text before reading the parsed value. A parse failure is marked as bad
// test input, so it cannot pass for a reader error.
std::string from_value(std::string_view text) {
  JsonResult<Json> v = parse_json(text);
  if (!v) return "bad test input: " + v.error().text();
  return shown(read_condition_value(std::move(*v)));
}
// Builds kept-aside content from the text and reads that. Unlike a parsed value, content accepts
// an integer tag at the top and refuses a repeated key.
std::string from_content(std::string_view text) {
  JsonResult<Content> c = read_text<Content>(text);
  if (!c) return "bad test input: " + c.error().text();
  return shown(read_condition_content(std::move(*c)));
}
std::string from_text(std::string_view text) { return shown(read_condition_text(text)); }

// Expected renderings that many rows share. `kKinds` is the tail of each unknown-variant message
// in this table and lists the four tags in variant order, so index 0 is comparison, 1 boolean, 2
// contextRef and 3 logical.
const std::string kPlan = R"(ContextRef { property: "plan" })";
const std::string kTrue = "Boolean { value: Literal { value: JsonValue(Bool(true)) } }";
const std::string kCmp =
    R"(Comparison { left: VarRef { value: "n" }, operator: ">", right: Literal { value: JsonValue(Number(3)) } })";
const std::string kKinds =
    "expected one of `comparison`, `boolean`, `contextRef`, `logical`";

// One row, read from all three sources. Text errors differ from the others only by a position
// suffix, so the `text` column just names which of the two other results the text read must match.
struct Case {
  const char* name;
  const char* input;
  std::string value;    // from a parsed value
  std::string content;  // from content; "=" for the same as `value`
  // From text: the same as `value` ("v") or as `content` ("c"), errors with
  // a position added.
  const char* text = "v";
};

// A nested condition or expression may use an integer tag from every source: `[1, "n"]` is a
// varRef and `{"type": 2, ...}` a contextRef. At the top only content accepts an index. Integers 4
// and above give the index-range error, and negative ones the identifier error.
TEST(ConditionReader, ValueAndContent) {
  const Case cases[] = {
      {"context ref", R"({"type": "contextRef", "property": "plan"})", kPlan, "="},
      {"tag last, unlisted key", R"({"property": "plan", "type": "contextRef", "note": 1})", kPlan, "="},
      {"array form", R"(["contextRef", "plan"])", kPlan, "="},
      {"comparison", R"({"type": "comparison", "left": {"type": "varRef", "value": "n"}, "operator": ">", "right": {"type": "literal", "value": 3}})",
       kCmp, "="},
      {"comparison array", R"(["comparison", {"type": "varRef", "value": "n"}, ">", {"type": "literal", "value": 3}])",
       kCmp, "="},
      {"comparison nested index tags", R"(["comparison", [1, "n"], ">", {"type": 0, "value": 3}])", kCmp, "="},
      {"unknown operator", R"({"type": "comparison", "left": ["varRef", "n"], "operator": "~", "right": ["literal", 3]})",
       R"(Comparison { left: VarRef { value: "n" }, operator: "~", right: Literal { value: JsonValue(Number(3)) } })",
       "="},
      {"boolean", R"({"type": "boolean", "value": {"type": "literal", "value": true}})", kTrue, "="},
      {"logical xor", R"({"type": "logical", "op": "xor", "left": ["contextRef", "plan"], "right": ["contextRef", "plan"]})",
       R"(Logical { op: "xor", left: )" + kPlan + ", right: " + kPlan + " }", "="},
      {"nested index tag", R"({"type": "logical", "op": "&&", "left": {"type": "contextRef", "property": "plan"}, "right": [1, {"type": "literal", "value": true}]})",
       R"(Logical { op: "&&", left: )" + kPlan + ", right: " + kTrue + " }", "="},
      {"nested object index tag", R"(["logical", "||", {"type": 1, "value": ["literal", true]}, {"type": 2, "property": "plan"}])",
       R"(Logical { op: "||", left: )" + kTrue + ", right: " + kPlan + " }", "="},
      {"index tag at the top", R"([1, {"type": "literal", "value": true}])",
       "error: invalid type: integer `1`, expected variant identifier", kTrue},
      {"index tag object at the top", R"({"type": 1, "value": ["literal", true]})",
       "error: invalid type: integer `1`, expected variant identifier", kTrue},
      {"index too large", R"({"type": "logical", "op": "&&", "left": {"type": 7}, "right": {}})",
       "error: invalid value: integer `7`, expected variant index 0 <= i < 4", "="},
      {"index 4", R"(["logical", "&&", {"type": 4}, ["contextRef", "a"]])",
       "error: invalid value: integer `4`, expected variant index 0 <= i < 4", "="},
      {"nested negative tag", R"(["logical", "&&", {"type": -1}, ["contextRef", "a"]])",
       "error: invalid type: integer `-1`, expected variant identifier", "="},
      {"null", "null", "error: invalid type: null, expected internally tagged enum ConditionIR", "="},
      {"true", "true", "error: invalid type: boolean `true`, expected internally tagged enum ConditionIR", "="},
      {"nested string", R"(["logical", "&&", "a", "b"])",
       R"(error: invalid type: string "a", expected internally tagged enum ConditionIR)", "="},
      {"no tag", R"({"op": "&&", "left": ["contextRef", "a"], "right": ["contextRef", "b"]})",
       "error: missing field `type`", "="},
      {"empty array", "[]", "error: missing field `type`", "="},
      {"capital tag", R"({"type": "Boolean", "value": ["literal", true]})",
       "error: unknown variant `Boolean`, " + kKinds, "="},
      {"capital comparison", R"({"type": "Comparison"})", "error: unknown variant `Comparison`, " + kKinds, "="},
      {"boolean without value", R"({"type": "boolean"})", "error: missing field `value`", "="},
      {"logical without op", R"({"type": "logical", "left": ["contextRef", "a"]})", "error: missing field `op`", "="},
      {"logical without left", R"({"type": "logical", "op": "&&"})", "error: missing field `left`", "="},
      {"logical without right", R"({"type": "logical", "op": "&&", "left": ["contextRef", "a"]})",
       "error: missing field `right`", "="},
      {"comparison without operator", R"({"type": "comparison", "left": {"type": "literal", "value": 1}, "right": {"type": "literal", "value": 2}})",
       "error: missing field `operator`", "="},
      {"comparison without anything", R"({"type": "comparison"})", "error: missing field `left`", "="},
      {"short boolean", R"(["boolean"])",
       "error: invalid length 0, expected struct variant ConditionIR::Boolean with 1 element", "="},
      {"long boolean", R"(["boolean", ["literal", 1], ["literal", 2]])",
       "error: invalid length 2, expected 1 element in sequence", "="},
      {"short context ref", R"(["contextRef"])",
       "error: invalid length 0, expected struct variant ConditionIR::ContextRef with 1 element", "="},
      {"long context ref", R"(["contextRef", "user", "extra"])",
       "error: invalid length 2, expected 1 element in sequence", "="},
      {"short logical", R"(["logical", "&&", ["contextRef", "a"]])",
       "error: invalid length 2, expected struct variant ConditionIR::Logical with 3 elements", "="},
      {"shorter logical", R"(["logical", "||"])",
       "error: invalid length 1, expected struct variant ConditionIR::Logical with 3 elements", "="},
      {"long logical", R"(["logical", "&&", ["contextRef", "a"], ["contextRef", "b"], 0])",
       "error: invalid length 4, expected 3 elements in sequence", "="},
      {"short comparison", R"(["comparison", ["varRef", "n"], "=="])",
       "error: invalid length 2, expected struct ComparisonIR with 3 elements", "="},
      {"long comparison", R"(["comparison", ["varRef", "n"], "==", ["varRef", "m"], null])",
       "error: invalid length 4, expected 3 elements in sequence", "="},
      {"context ref without property", R"({"type": "contextRef"})", "error: missing field `property`", "="},
      {"property not a string", R"({"type": "contextRef", "property": 5})",
       "error: invalid type: integer `5`, expected a string", "="},
      {"operator not a string", R"({"type": "comparison", "left": ["varRef", "n"], "operator": 5, "right": ["varRef", "m"]})",
       "error: invalid type: integer `5`, expected a string", "="},
      {"op not a string", R"({"type": "logical", "op": null})", "error: invalid type: null, expected a string", "="},
      {"boolean value not an expression", R"({"type": "boolean", "value": 5})",
       "error: invalid type: integer `5`, expected internally tagged enum ExpressionIR", "="},
      {"boolean value a string", R"({"type": "boolean", "value": "a\tb"})",
       R"(error: invalid type: string "a\tb", expected internally tagged enum ExpressionIR)", "="},
      {"expression error passes through", R"({"type": "comparison", "left": {"type": "literal"}, "operator": "==", "right": 1})",
       "error: missing field `value`", "="},
      {"nested condition error passes through", R"({"type": "logical", "op": "&&", "left": ["contextRef", "a"], "right": {"type": "boolean"}})",
       "error: missing field `value`", "="},
      {"repeated key", R"({"type": "contextRef", "property": "a", "property": "plan"})", kPlan,
       "error: duplicate field `property`", "c"},
  };
  for (const Case& c : cases) {
    // "=" means the content read must equal the value read, and that holds for all rows but three:
    // the two with an index tag at the top, and the repeated key.
    const std::string content = c.content == "=" ? c.value : c.content;
    EXPECT_EQ(from_value(c.input), c.value) << c.name;
    EXPECT_EQ(from_content(c.input), content) << c.name;
    // With "c" the text read follows content: for the repeated key, the parsed value keeps the
    // later "plan", while content and text both refuse the duplicate.
    const std::string& text = std::string_view(c.text) == "c" ? content : c.value;
    // Error columns differ from row to row, so this table checks only that a text error ends with
    // a position. The `Text` test pins exact columns.
    if (text.starts_with("error: ")) {
      EXPECT_TRUE(from_text(c.input).starts_with(text + " at line 1 column ")) << c.name;
    } else {
      EXPECT_EQ(from_text(c.input), text) << c.name;
    }
  }
}

// Positions are 1-based byte columns of the last character read when the error arose. The integer
// tag of `[1, ...` sits at column 2, and the unknown tag "Boolean" ends with its closing quote at
// column 18. The nested index 4 and the repeated key are placed at the final bracket or brace of
// the whole input (columns 51 and 56), not at the offending token.
TEST(ConditionReader, Text) {
  struct TextCase {
    const char* input;
    std::string want;
  };
  const TextCase cases[] = {
      {R"(["contextRef", "plan"])", kPlan},
      {R"([1, ["literal", true]])", "error: invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"type": "Boolean"})", "error: unknown variant `Boolean`, " + kKinds + " at line 1 column 18"},
      {"null", "error: invalid type: null, expected internally tagged enum ConditionIR at line 1 column 4"},
      {R"({"type": "boolean"})", "error: missing field `value` at line 1 column 19"},
      {R"(["logical", "&&", {"type": 4}, ["contextRef", "a"]])",
       "error: invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 51"},
      {R"({"type": "contextRef", "property": "a", "property": "b"})",
       "error: duplicate field `property` at line 1 column 56"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(from_text(c.input), c.want) << c.input;
}

// `n` logical conditions nested through "left": n + 1 objects deep.
Json logical_chain(int n) {
  // Starts from one contextRef object and wraps it n times in a logical object whose "left" is the
  // chain so far. Each wrap adds one level, so n = 2 gives logical, logical, contextRef: 3 levels.
  // The "right" objects sit no deeper than "left".
  Json c = {{"type", "contextRef"}, {"property", "a"}};
  for (int i = 0; i < n; ++i) {
    Json outer = {{"type", "logical"}, {"op", "&&"}};
    outer["left"] = std::move(c);
    outer["right"] = Json{{"type", "contextRef"}, {"property", "b"}};
    c = std::move(outer);
  }
  return c;
}

TEST(ConditionReader, NestingLimitOnEverySource) {
  // 126 wraps give 127 nested objects, exactly `kMaxNesting`, which every source accepts.
  const Json ok = logical_chain(126);  // 127 levels
  EXPECT_TRUE(read_condition_value(ok));
  EXPECT_TRUE(read_condition_content(content_from_json(ok)));
  EXPECT_TRUE(read_condition_text(write_compact(ok)));

  // One more wrap opens a 128th object. The parsed value and the content are refused with the bare
  // message, which has no position.
  const Json deep = logical_chain(127);  // 128 levels
  EXPECT_EQ(shown(read_condition_value(deep)), "error: recursion limit exceeded");
  EXPECT_EQ(shown(read_condition_content(content_from_json(deep))), "error: recursion limit exceeded");
  // From text the limit is hit while the text is read, and the error carries a position, so only
  // its message is compared.
  const std::string text = write_compact(deep);
  JsonResult<ConditionIR> r = read_condition_text(text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message == "recursion limit exceeded") << r.error().text();

  // A chain 5000 levels deep gets the same message as one just past the limit.
  EXPECT_EQ(shown(read_condition_value(logical_chain(5000))), "error: recursion limit exceeded");
}

}  // namespace condition_reader_test
}  // namespace orvalin
