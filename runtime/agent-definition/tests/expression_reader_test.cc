// Reading expressions from JSON text, kept-aside content and parsed values.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/expression_reader.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// The debug text of what was read, or the error's text.
std::string shown(const JsonResult<ExpressionIR>& r) {
  // Success and failure both become one string, so an expected value can hold either one. The
  // "error: " prefix keeps an error from being mistaken for debug text.
  return r ? r->debug_text() : "error: " + r.error().text();
}

// Reads straight from JSON text. Per the cases below, only this source adds " at line L column C"
// to its errors.
std::string from_text(std::string_view text) { return shown(read_expression_text(text)); }

std::string from_content(std::string_view text) {
  // If the text cannot even be read into Content, the result is marked as bad test input, so it
  // cannot pass for an expected reader error.
  JsonResult<Content> c = read_text<Content>(text);  // keeps repeated keys
  if (!c) return "bad test input: " + c.error().text();
  return shown(read_expression_content(std::move(*c)));
}

std::string from_value(std::string_view text) {
  // parse_json builds a Json value in which a repeated key keeps only its last value. That is why
  // this source accepts some inputs the other two refuse as duplicates (see RepeatedKeys).
  JsonResult<Json> v = parse_json(text);
  if (!v) return "bad test input: " + v.error().text();
  return shown(read_expression_value(std::move(*v)));
}

// The keys of each kind in declaration order, to build the array form.
const std::map<std::string, std::vector<std::string>>& field_order() {
  // The map is allocated once and never freed. The map itself is sorted by tag, but each vector
  // must follow the reader's positional field order, because array_form lays fields out by it.
  static const auto* order = new std::map<std::string, std::vector<std::string>>{
      {"literal", {"value"}},
      {"varRef", {"value"}},
      {"memberAccess", {"object", "properties"}},
      {"indexAccess", {"object", "index"}},
      {"parts", {"value"}},
      {"template", {"value"}},
      {"object", {"value"}},
      {"array", {"value"}},
      {"inlinePrompt", {"parts"}},
      {"promptRef", {"name", "params", "args", "value"}},
      {"promptExamples", {"examples"}},
      {"schemaDirective", {"path"}},
      {"inlineIf", {"condition", "then", "else"}},
      {"if", {"condition", "then", "else"}},
      {"return", {"value"}},
      {"variableDeclaration", {"name", "value"}},
      {"assign", {"variable", "value"}},
      {"parallel", {"body"}},
      {"transfer", {"target", "mode"}},
      {"functionCall", {"value", "args"}},
      {"helperCall", {"value", "args"}},
      {"promptCall", {"value", "args"}},
      {"contextRef", {"property"}},
      {"binaryOp", {"left", "op", "right"}},
      {"expression", {"value"}},
  };
  return *order;
}

// ["tag", fields in declaration order] for an object-form expression.
std::string array_form(std::string_view object_text) {
  // The result is dereferenced unchecked because every input is a fixed, well-formed test string.
  Json obj = *parse_json(object_text);
  // The first element is the tag exactly as written. In kKinds the top-level tags are all strings,
  // which the get<std::string> below requires.
  Json arr = Json::array({obj["type"]});
  // at() throws for a tag missing from the table, so a new kind without an entry fails loudly
  // here.
  for (const std::string& key : field_order().at(obj["type"].get<std::string>())) {
    // Absent keys are skipped rather than written as null, so an "if" without "else" becomes
    // ["if", null, [...]] with two fields. This works only because the missing field is the last
    // one; fields are matched by position.
    if (obj.contains(key)) arr.push_back(obj[key]);
  }
  // Written compactly because the readers take text as input.
  return write_compact(arr);
}

// One per kind, listed in the kinds' declaration order, which KindIndexMatchesTag depends on.
struct KindCase {
  const char* input;  // object form
  const char* want;   // debug text
};

// One case per kind; nested nodes use both forms and integer tags.
const KindCase kKinds[] = {
    {R"({"type": "literal", "value": {"b": 1, "a": [2, -3, 1.0, null, true]}})",
     R"(Literal { value: JsonValue(Object {"b": Number(1), "a": Array [Number(2), Number(-3), Number(1.0), Null, Bool(true)]}) })"},
    {R"({"type": "varRef", "value": "x"})", R"(VarRef { value: "x" })"},
    {R"({"type": "memberAccess", "object": {"type": "varRef", "value": "ctx"}, "properties": ["a", "b"]})",
     R"(MemberAccess { object: VarRef { value: "ctx" }, properties: ["a", "b"] })"},
    {R"({"type": "indexAccess", "object": "items", "index": {"type": "literal", "value": 0}})",
     R"(IndexAccess { object: "items", index: Literal { value: JsonValue(Number(0)) } })"},
    {R"({"type": "parts", "value": [{"type": "literal", "value": "a"}, ["varRef", "b"]]})",
     R"(Parts { value: [Literal { value: JsonValue(String("a")) }, VarRef { value: "b" }] })"},
    {R"({"type": "template", "value": [5, {"no": "type"}]})",
     R"(Template { value: [JsonValue(Number(5)), JsonValue(Object {"no": String("type")})] })"},
    {R"({"type": "object", "value": {"k": {"type": "varRef", "value": "v"}, "j": [1, "w"]}})",
     R"(Object { value: {"k": VarRef { value: "v" }, "j": VarRef { value: "w" }} })"},
    {R"({"type": "array", "value": []})", R"(Array { value: [] })"},
    {R"({"type": "inlinePrompt", "parts": ["Hi ", {"type": "varRef", "value": "n"}]})",
     R"(InlinePrompt { parts: [JsonValue(String("Hi ")), JsonValue(Object {"type": String("varRef"), "value": String("n")})] })"},
    {R"({"type": "promptRef", "name": "p", "params": ["a"], "args": [{"type": "varRef", "value": "x"}], "value": ["t"]})",
     R"(PromptRef { name: "p", params: ["a"], args: [VarRef { value: "x" }], value: [JsonValue(String("t"))] })"},
    {R"({"type": "promptExamples", "examples": [{"user": "Hi", "assistant": "Hey", "note": [1, 2]}, ["a", "b"]]})",
     R"(PromptExamples { examples: [ExamplePairIR { user: "Hi", assistant: "Hey" }, ExamplePairIR { user: "a", assistant: "b" }] })"},
    {R"({"type": "schemaDirective", "path": "output"})", R"(SchemaDirective { path: "output" })"},
    {R"({"type": "inlineIf", "condition": {"type": "contextRef", "property": "u"}, "then": [["literal", "a"]], "else": [["literal", "b"]]})",
     R"(InlineIf { condition: JsonValue(Object {"type": String("contextRef"), "property": String("u")}), then: [Literal { value: JsonValue(String("a")) }], else_block: [Literal { value: JsonValue(String("b")) }] })"},
    {R"({"type": "if", "condition": null, "then": [{"type": "varRef", "value": "s"}]})",
     R"(If { condition: JsonValue(Null), then: [VarRef { value: "s" }], else_block: [] })"},
    {R"({"type": "return", "value": {"type": "varRef", "value": "r"}})",
     R"(Return { value: VarRef { value: "r" } })"},
    {R"({"type": "variableDeclaration", "name": "n", "value": ["literal", 1.0]})",
     R"(VariableDeclaration { name: "n", value: Literal { value: JsonValue(Number(1.0)) } })"},
    {R"({"type": "assign", "variable": "x", "value": {"type": "literal", "value": null}})",
     R"(Assign { variable: "x", value: Literal { value: JsonValue(Null) } })"},
    {R"({"type": "parallel", "body": [[19, "t", []], {"type": 20, "value": "h", "args": []}]})",
     R"(Parallel { body: [FunctionCall { value: "t", args: [] }, HelperCall { value: "h", args: [] }] })"},
    {R"({"type": "transfer", "target": {"type": "literal", "value": "h"}, "mode": "handoff"})",
     R"(Transfer { target: Literal { value: JsonValue(String("h")) }, mode: "handoff" })"},
    {R"({"type": "functionCall", "value": "search", "args": [{"type": "literal", "value": "q"}]})",
     R"(FunctionCall { value: "search", args: [Literal { value: JsonValue(String("q")) }] })"},
    {R"({"type": "helperCall", "value": "h", "args": []})", R"(HelperCall { value: "h", args: [] })"},
    {R"({"type": "promptCall", "value": "summarise", "args": [{"type": "varRef", "value": "text"}]})",
     R"(PromptCall { value: "summarise", args: [VarRef { value: "text" }] })"},
    {R"({"type": "contextRef", "property": "plan"})", R"(ContextRef { property: "plan" })"},
    {R"({"type": "binaryOp", "left": ["varRef", "a"], "op": "+", "right": ["literal", "b"]})",
     R"(BinaryOp { left: VarRef { value: "a" }, op: "+", right: Literal { value: JsonValue(String("b")) } })"},
    {R"({"type": "expression", "value": {"type": 0, "value": 1}})",
     R"(Expression { value: Literal { value: JsonValue(Number(1)) } })"},
};

TEST(ExpressionReader, EveryKindInBothFormsFromEverySource) {
  // Counting the cases against kKindCount makes a newly added kind without a case fail here.
  ASSERT_EQ(std::size(kKinds), ExpressionIR::kKindCount);
  for (const KindCase& c : kKinds) {
    const std::string arr = array_form(c.input);
    // Each case is read six ways: object and array form, each from text, Content and Json, with a
    // single expected text. So both forms must decode to the same node.
    for (const std::string& input : {std::string(c.input), arr}) {
      EXPECT_EQ(from_text(input), c.want) << input;
      EXPECT_EQ(from_content(input), c.want) << input;
      EXPECT_EQ(from_value(input), c.want) << input;
    }
  }
}

// The i-th case must read back with index i and tag kTags[i]. For example the "return" case is
// index 14, which matches the [14, ...] array form used in BodyPositions.
TEST(ExpressionReader, KindIndexMatchesTag) {
  for (std::size_t i = 0; i < ExpressionIR::kKindCount; ++i) {
    JsonResult<ExpressionIR> e = read_expression_text(kKinds[i].input);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->index(), i);
    EXPECT_EQ(e->tag(), ExpressionIR::kTags[i]);
  }
}

// Lists every kind in kTags order, as the reader names them in an unknown-tag error.
constexpr const char* kNames =
    "`literal`, `varRef`, `memberAccess`, `indexAccess`, `parts`, `template`, `object`, `array`, "
    "`inlinePrompt`, `promptRef`, `promptExamples`, `schemaDirective`, `inlineIf`, `if`, `return`, "
    "`variableDeclaration`, `assign`, `parallel`, `transfer`, `functionCall`, `helperCall`, "
    "`promptCall`, `contextRef`, `binaryOp`, `expression`";

// Returns the whole message with the "error: " prefix. Callers append a position for the text
// source, or drop the first seven characters to get the bare message (KindErrors).
std::string unknown(std::string_view tag) {
  return "error: unknown variant `" + std::string(tag) + "`, expected one of " + kNames;
}

// Expected results per source. `text` carries the position suffix; "=" in
// `content` means the same as `value`.
struct SourceCase {
  // Only a label for failure output.
  const char* name;
  const char* input;
  // The expected result from text, which includes the position suffix on errors.
  std::string text;
  // The expected result from Content; "=" means it equals value.
  std::string content;
  // The expected result from a parsed Json value.
  std::string value;
};

// What {"type": "literal", "value": 1} reads as, and also [0, 1] where a numeric tag is accepted.
const std::string kLit1 = "Literal { value: JsonValue(Number(1)) }";

TEST(ExpressionReader, TagsAndShapes) {
  // Tag matching happens after escapes are decoded, is case-sensitive and exact, and ignores where
  // "type" appears and any unlisted keys. Content alone accepts a top-level integer tag as a kind
  // index, range-checked below 25. Nested integer tags are accepted by all three sources.
  // Negative, float, null, array and object tags are always refused. Text positions point at the
  // end of the offending token: in {"type": "Literal", ...} the closing quote of the tag is column
  // 18.
  const SourceCase cases[] = {
      {"tag last", R"({"value": 1, "type": "literal"})", kLit1, "=", kLit1},
      {"escaped tag", R"({"type": "lit\u0065ral", "value": 1})", kLit1, "=", kLit1},
      {"unlisted key", R"({"type": "varRef", "value": "user", "note": [1, 2]})",
       R"(VarRef { value: "user" })", "=", R"(VarRef { value: "user" })"},
      {"capital tag", R"({"type": "Literal", "value": 1})", unknown("Literal") + " at line 1 column 18",
       "=", unknown("Literal")},
      {"blank in tag", R"({"type": "varRef "})", unknown("varRef ") + " at line 1 column 18", "=",
       unknown("varRef ")},
      {"empty tag", R"(["", 1])", unknown("") + " at line 1 column 3", "=", unknown("")},
      {"integer tag", R"({"type": 0, "value": 1})",
       "error: invalid type: integer `0`, expected variant identifier at line 1 column 10", kLit1,
       "error: invalid type: integer `0`, expected variant identifier"},
      {"integer tag in array", R"([1, "x"])",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 2",
       R"(VarRef { value: "x" })", "error: invalid type: integer `1`, expected variant identifier"},
      {"index too large", R"({"type": 25})",
       "error: invalid type: integer `25`, expected variant identifier at line 1 column 11",
       "error: invalid value: integer `25`, expected variant index 0 <= i < 25",
       "error: invalid type: integer `25`, expected variant identifier"},
      {"nested index", R"({"type": "expression", "value": {"type": 0, "value": 1}})",
       "Expression { value: " + kLit1 + " }", "=", "Expression { value: " + kLit1 + " }"},
      {"index tag as a return value", R"({"type": "return", "value": {"type": 1, "value": "x"}})",
       R"(Return { value: VarRef { value: "x" } })", "=", R"(Return { value: VarRef { value: "x" } })"},
      {"nested index too large", R"({"type": "expression", "value": {"type": 25, "value": 1}})",
       "error: invalid value: integer `25`, expected variant index 0 <= i < 25 at line 1 column 57",
       "=", "error: invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {"nested negative tag", R"({"type": "return", "value": {"type": -1}})",
       "error: invalid type: integer `-1`, expected variant identifier at line 1 column 41", "=",
       "error: invalid type: integer `-1`, expected variant identifier"},
      {"float tag", R"({"type": 1.0})",
       "error: invalid type: floating point `1.0`, expected variant identifier at line 1 column 12",
       "=", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {"negative tag", R"({"type": -1})",
       "error: invalid type: integer `-1`, expected variant identifier at line 1 column 11", "=",
       "error: invalid type: integer `-1`, expected variant identifier"},
      {"null tag", R"({"type": null})",
       "error: invalid type: null, expected variant identifier at line 1 column 13", "=",
       "error: invalid type: null, expected variant identifier"},
      {"array tag", R"({"type": [1]})",
       "error: invalid type: sequence, expected variant identifier at line 1 column 9", "=",
       "error: invalid type: sequence, expected variant identifier"},
      {"object tag", R"({"type":{"a": 1}})",
       "error: invalid type: map, expected variant identifier at line 1 column 8", "=",
       "error: invalid type: map, expected variant identifier"},
      {"empty object", "{}", "error: missing field `type` at line 1 column 2", "=",
       "error: missing field `type`"},
      {"empty array", "[]", "error: missing field `type` at line 1 column 2", "=",
       "error: missing field `type`"},
      {"capital key", R"({"Type": "varRef", "value": "x"})",
       "error: missing field `type` at line 1 column 32", "=", "error: missing field `type`"},
      {"repeated tag", R"({"type": "literal", "type": "literal", "value": 1})",
       "error: duplicate field `type` at line 1 column 26", "error: duplicate field `type`", kLit1},
      {"repeated tag, blanks before the colon", R"({"type": "literal", "type"  : 1})",
       "error: duplicate field `type` at line 1 column 28", "error: duplicate field `type`",
       "error: invalid type: integer `1`, expected variant identifier"},
      {"repeated tag, last wins in a value", R"({"type": "literal", "type": "varRef", "value": "x"})",
       "error: duplicate field `type` at line 1 column 26", "error: duplicate field `type`",
       R"(VarRef { value: "x" })"},
      {"null", "null",
       "error: invalid type: null, expected internally tagged enum ExpressionIR at line 1 column 4",
       "=", "error: invalid type: null, expected internally tagged enum ExpressionIR"},
      {"boolean", "true",
       "error: invalid type: boolean `true`, expected internally tagged enum ExpressionIR at line 1 column 4",
       "=", "error: invalid type: boolean `true`, expected internally tagged enum ExpressionIR"},
      {"integer", "7",
       "error: invalid type: integer `7`, expected internally tagged enum ExpressionIR at line 1 column 1",
       "=", "error: invalid type: integer `7`, expected internally tagged enum ExpressionIR"},
      {"float", "2.5",
       "error: invalid type: floating point `2.5`, expected internally tagged enum ExpressionIR at line 1 column 3",
       "=", "error: invalid type: floating point `2.5`, expected internally tagged enum ExpressionIR"},
      {"string", R"("lit\neral")",
       R"(error: invalid type: string "lit\neral", expected internally tagged enum ExpressionIR at line 1 column 11)",
       "=", R"(error: invalid type: string "lit\neral", expected internally tagged enum ExpressionIR)"},
  };
  // The "=" shorthand is resolved here, so a content expectation is written out only where it
  // differs from value.
  for (const SourceCase& c : cases) {
    EXPECT_EQ(from_text(c.input), c.text) << c.name;
    EXPECT_EQ(from_content(c.input), c.content == "=" ? c.value : c.content) << c.name;
    EXPECT_EQ(from_value(c.input), c.value) << c.name;
  }
}

// Errors of the kind readers, the same on every source; from a whole text
// they are positioned after the expression's closing bracket.
TEST(ExpressionReader, KindErrors) {
  struct Case {
    const char* input;
    // A bare message without the "error: " prefix or a position; the loop adds both.
    std::string want;  // message; "OK: ..." for a debug text
  };
  // The cases show that "else" may be missing in both forms but not null, and that a wrongly cased
  // key such as "Else" is just ignored. Array forms report too few elements against the full field
  // count and too many as a plain sequence length. Struct fields must be present unless optional,
  // and example pairs follow the same rules as kinds.
  const Case cases[] = {
      {R"({"type": "literal"})", "missing field `value`"},
      {R"({"type": "literal", "value": null})", "OK: Literal { value: JsonValue(Null) }"},
      // Number kinds: u64, i64, float, and a float for an integer past u64.
      {R"({"type": "literal", "value": [1, -1, 1.0, 18446744073709551616]})",
       "OK: Literal { value: JsonValue(Array [Number(1), Number(-1), Number(1.0), Number(1.8446744073709552e19)]) }"},
      {R"({"type": "if", "then": []})", "missing field `condition`"},
      {R"({"type": "if"})", "missing field `condition`"},
      {R"({"type": "if", "condition": 1})", "missing field `then`"},
      {R"({"type": "if", "then": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"type": "if", "condition": {"type": "contextRef"}, "then": [], "else": null})",
       "invalid type: null, expected a sequence"},
      {R"({"type": "if", "condition": true, "then": [], "Else": 5})",
       "OK: If { condition: JsonValue(Bool(true)), then: [], else_block: [] }"},
      {R"(["if", {"type": "boolean"}])",
       "invalid length 1, expected struct variant ExpressionIR::If with 3 elements"},
      {R"(["if"])", "invalid length 0, expected struct variant ExpressionIR::If with 3 elements"},
      {R"(["if", 1, [], [], []])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["inlineIf", 1, [["varRef", "a"]]])",
       R"(OK: InlineIf { condition: JsonValue(Number(1)), then: [VarRef { value: "a" }], else_block: [] })"},
      {R"(["transfer", {"type": "varRef", "value": "t"}, "handoff"])",
       R"(OK: Transfer { target: VarRef { value: "t" }, mode: "handoff" })"},
      {R"(["transfer", "handoff", {"type": "varRef", "value": "t"}])",
       R"(invalid type: string "handoff", expected internally tagged enum ExpressionIR)"},
      {R"({"type": "transfer", "mode": "handoff"})", "missing field `target`"},
      {R"({"type": "binaryOp", "op": "+"})", "missing field `left`"},
      {R"({"type": "promptRef", "args": [], "value": []})", "missing field `name`"},
      {R"(["literal"])", "invalid length 0, expected struct variant ExpressionIR::Literal with 1 element"},
      {R"(["varRef", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["memberAccess", {"type": "varRef", "value": "ctx"}])",
       "invalid length 1, expected struct variant ExpressionIR::MemberAccess with 2 elements"},
      {R"(["promptRef", "p", [], []])",
       "invalid length 3, expected struct variant ExpressionIR::PromptRef with 4 elements"},
      {R"(["binaryOp", ["varRef", "a"], "+", ["varRef", "b"], 1, 2])",
       "invalid length 5, expected 3 elements in sequence"},
      {R"({"type": "indexAccess", "object": {"type": "varRef", "value": "items"}, "index": 0})",
       "invalid type: map, expected a string"},
      {R"({"type": "memberAccess", "object": ["varRef", "o"], "properties": "name"})",
       R"(invalid type: string "name", expected a sequence)"},
      {R"({"type": "memberAccess", "object": ["varRef", "o"], "properties": ["a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type": "varRef", "value": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"type": "parts", "value": {}})", "invalid type: map, expected a sequence"},
      {R"({"type": "object", "value": []})", "invalid type: sequence, expected a map"},
      {R"({"type": "object", "value": {"a": 1}})",
       "invalid type: integer `1`, expected internally tagged enum ExpressionIR"},
      {R"({"type": "template", "value": "x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"type": "return", "value": null})",
       "invalid type: null, expected internally tagged enum ExpressionIR"},
      {R"({"type": "parallel", "body": [["varRef", "a"], {"value": 1}]})", "missing field `type`"},
      {R"({"type": "functionCall", "value": "f", "args": [["nope"]]})", unknown("nope").substr(7)},
      // The first failing entry wins, then the first missing field.
      {R"({"type": "binaryOp", "right": 5, "left": null})",
       "invalid type: integer `5`, expected internally tagged enum ExpressionIR"},
      {R"({"type": "promptExamples", "examples": [["Hi"]]})",
       "invalid length 1, expected struct ExamplePairIR with 2 elements"},
      {R"({"type": "promptExamples", "examples": [["a", "b", "c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type": "promptExamples", "examples": [{}]})", "missing field `user`"},
      {R"({"type": "promptExamples", "examples": [{"assistant": "Hey"}]})", "missing field `user`"},
      {R"({"type": "promptExamples", "examples": [{"user": "Hi"}]})", "missing field `assistant`"},
      {R"({"type": "promptExamples", "examples": [{"user": null, "assistant": "x"}]})",
       "invalid type: null, expected a string"},
      {R"({"type": "promptExamples", "examples": [true]})",
       "invalid type: boolean `true`, expected struct ExamplePairIR"},
      {R"({"type": "promptExamples", "examples": {}})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    const std::string_view want = c.want;
    // An "OK: " case expects the same debug text from every source, with no position involved.
    if (want.starts_with("OK: ")) {
      const std::string ok(want.substr(4));
      EXPECT_EQ(from_text(c.input), ok) << c.input;
      EXPECT_EQ(from_content(c.input), ok) << c.input;
      EXPECT_EQ(from_value(c.input), ok) << c.input;
      continue;
    }
    const std::string input = c.input;
    const std::string err = "error: " + std::string(want);
    // Text errors here sit after the closing bracket, so the column equals the input length. For
    // example {"type": "literal"} has 19 characters and reports column 19. This holds only because
    // every input is one line of ASCII.
    EXPECT_EQ(from_text(input),
              err + " at line 1 column " + std::to_string(input.size()))
        << input;
    EXPECT_EQ(from_content(input), err) << input;
    EXPECT_EQ(from_value(input), err) << input;
  }
}

// Repeated keys exist only in text and in content made from text.
TEST(ExpressionReader, RepeatedKeys) {
  // Text and Content both keep each occurrence of a key and so report a duplicate field. The Json
  // value has already collapsed it to the last value, so "b" wins, or 5 is what gets type-checked.
  const SourceCase cases[] = {
      {"field", R"({"type": "varRef", "value": "a", "value": "b"})",
       "error: duplicate field `value` at line 1 column 46", "error: duplicate field `value`",
       R"(VarRef { value: "b" })"},
      {"repeated example key", R"({"type": "promptExamples", "examples": [{"user": "Hi", "user": 5}]})",
       "error: duplicate field `user` at line 1 column 67", "error: duplicate field `user`",
       "error: invalid type: integer `5`, expected a string"},
  };
  for (const SourceCase& c : cases) {
    EXPECT_EQ(from_text(c.input), c.text) << c.name;
    EXPECT_EQ(from_content(c.input), c.content) << c.name;
    EXPECT_EQ(from_value(c.input), c.value) << c.name;
  }
  // A map key written twice keeps the last value, in every source.
  const char* map = R"({"type": "object", "value": {"a": ["varRef", "x"], "b": ["varRef", "y"], "a": ["varRef", "z"]}})";
  // A repeated key in an Object's map is not a struct field, so there is no duplicate error. The
  // later value ("z") replaces the earlier one, but "a" keeps its first position ahead of "b", in
  // every source.
  const char* want = R"(Object { value: {"a": VarRef { value: "z" }, "b": VarRef { value: "y" }} })";
  EXPECT_EQ(from_text(map), want);
  EXPECT_EQ(from_content(map), want);
  EXPECT_EQ(from_value(map), want);
  // A repeated key inside a plain value: first place, last value.
  EXPECT_EQ(from_text(R"({"type": "literal", "value": {"b": 1, "a": 2, "b": 3}})"),
            R"(Literal { value: JsonValue(Object {"b": Number(3), "a": Number(2)}) })");
}

// A workflow body: errors found after a statement was read are placed by
// the list around it, past the comma and blanks, or at its closing bracket.
TEST(ExpressionReader, BodyPositions) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"type": "literal"}, {"type": "varRef", "value": "x"}])",
       "missing field `value` at line 1 column 22"},
      {"[{\"type\": \"varRef\", \"value\": \"x\"},\n  {\"type\": \"literal\"}\n]",
       "missing field `value` at line 3 column 1"},
      {R"([{"type": 0, "value": 1}])", "invalid type: integer `0`, expected variant identifier at line 1 column 11"},
      {R"([["if", 1, [], [], []]  ,  ["varRef", "a"]])",
       "invalid length 4, expected 3 elements in sequence at line 1 column 27"},
      {R"([{"type": "expression", "value": {"type": 25, "value": 1}}])",
       "invalid value: integer `25`, expected variant index 0 <= i < 25 at line 1 column 59"},
  };
  for (const Case& c : cases) {
    // This reads a whole body through read_text, not read_expression_text, so positions come from
    // the surrounding list.
    JsonResult<std::vector<ExpressionIR>> r = read_text<std::vector<ExpressionIR>>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.want) << c.input;
  }
  JsonResult<std::vector<ExpressionIR>> ok =
      read_text<std::vector<ExpressionIR>>(R"([["varRef", "a"], {"type": "return", "value": [14, [0, 1]]}])");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].debug_text(), "Return { value: Return { value: " + kLit1 + " } }");
}

// `n` arrays nested in one another as a literal's value.
std::string literal_of_depth(int n) {
  // For example n = 2 gives {"type": "literal", "value": [[]]}.
  return R"({"type": "literal", "value": )" + std::string(n, '[') + std::string(n, ']') + "}";
}

TEST(ExpressionReader, NestingLimitOnEverySource) {
  // The expression object is level 1: 126 arrays inside reach level 127.
  for (const std::string& ok : {literal_of_depth(126)}) {
    // All three sources accept exactly 127 levels. The unchecked dereferences rely on this
    // well-formed input.
    EXPECT_TRUE(read_expression_text(ok));
    EXPECT_TRUE(read_expression_value(*parse_json(ok)));
    EXPECT_TRUE(read_expression_content(*read_text<Content>(ok)));
  }
  const std::string deep = literal_of_depth(127);
  // From text the 128th bracket is refused where it stands.
  EXPECT_EQ(from_text(deep), "error: recursion limit exceeded at line 1 column 156");
  // Text that is 127 deep can still be built by code one level deeper.
  Json value = *parse_json(literal_of_depth(126));
  // Wrapping the value in one more array in code reaches level 128 without any text. Both the Json
  // and the Content sources refuse it, with no position because there is no text.
  value["value"] = Json::array({value["value"]});
  EXPECT_EQ(shown(read_expression_value(value)), "error: recursion limit exceeded");
  EXPECT_EQ(shown(read_expression_content(content_from_json(value))),
            "error: recursion limit exceeded");

  // Inside a workflow body the budget counts from the body's bracket.
  JsonResult<std::vector<ExpressionIR>> body =
      read_text<std::vector<ExpressionIR>>("[" + literal_of_depth(130) + "]");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "recursion limit exceeded at line 1 column 156");
}

// These trees are far past the limit. Each must fail with the same message as a shallow overflow,
// with reading stopping at the limit.
TEST(ExpressionReader, DeepTreesBuiltByCodeAreRefusedWithoutRecursing) {
  // 200 nested "return" nodes, and a 100000 levels deep plain value.
  Json tree = {{"type", "literal"}, {"value", 1}};
  // Each pass wraps the previous tree in one more Return object, and each object adds a level, so
  // 200 of them pass 127.
  for (int i = 0; i < 200; ++i) tree = Json{{"type", "return"}, {"value", std::move(tree)}};
  EXPECT_EQ(shown(read_expression_value(tree)), "error: recursion limit exceeded");

  Json deep = Json::array();
  // Each level is moved into a fresh outer array, so building the value costs one step per level.
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json lit = {{"type", "literal"}, {"value", std::move(deep)}};
  EXPECT_EQ(shown(read_expression_value(std::move(lit))), "error: recursion limit exceeded");

  // Content is released recursively, so keep this one moderate.
  Content c;
  for (int i = 0; i < 1000; ++i) {
    Content outer;
    // c is moved into the new array and reassigned on the next line, before it is used again.
    outer.v = Content::Array{std::move(c)};
    c = std::move(outer);
  }
  EXPECT_EQ(shown(read_expression_content(std::move(c))), "error: recursion limit exceeded");
}

}  // namespace
}  // namespace orvalin
