// Debug text and deep copy of expression trees built by hand.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "agent-definition/expression.h"

namespace orvalin {
namespace {

using E = ExpressionIR;

// Wraps a JSON value in a Literal node and returns it as an E, so the result can be passed
// straight in as a child or argument of another node.
E lit(Json v) { return E::Literal{JsonValue{std::move(v)}}; }
// Builds a VarRef node that holds the given name.
E var(std::string name) { return E::VarRef{std::move(name)}; }

// Each case pairs a hand-built node with its exact expected text, and the case name is streamed on
// failure so the failing case can be found.
TEST(ExpressionDebug, WorkedExamples) {
  struct Case {
    const char* name;
    E expr;
    const char* want;
  };
  // Only the condition is set, and the expected text still prints then: [] and else_block: [], so
  // empty blocks always appear in the output rather than being left out.
  E::If if_node;
  // The condition stays raw JSON and is not read as an expression, so it renders as
  // JsonValue(Object {...}), with its keys in written order ("type" before "property").
  if_node.condition = JsonValue{Json::parse(R"({"type":"contextRef","property":"user"})")};
  const Case cases[] = {
      {"assign null", E::Assign{"x", lit(nullptr)},
       R"(Assign { variable: "x", value: Literal { value: JsonValue(Null) } })"},
      {"assign zero", E::Assign{"total", lit(0)},
       R"(Assign { variable: "total", value: Literal { value: JsonValue(Number(0)) } })"},
      {"prompt call", E::PromptCall{"summarise", {var("text")}},
       R"(PromptCall { value: "summarise", args: [VarRef { value: "text" }] })"},
      {"if", if_node,
       R"(If { condition: JsonValue(Object {"type": String("contextRef"), "property": String("user")}), then: [], else_block: [] })"},
      {"template",
       E::Template{{JsonValue{"Hello "}, JsonValue{Json::parse(R"({"type":"varRef","value":"name"})")}}},
       R"(Template { value: [JsonValue(String("Hello ")), JsonValue(Object {"type": String("varRef"), "value": String("name")})] })"},
      {"empty properties", E::MemberAccess{var("ctx"), {}},
       R"(MemberAccess { object: VarRef { value: "ctx" }, properties: [] })"},
      {"empty object", E::Object{}, "Object { value: {} }"},
      {"example pair", E::PromptExamples{{ExamplePairIR{"Hi", "Hello!"}}},
       R"(PromptExamples { examples: [ExamplePairIR { user: "Hi", assistant: "Hello!" }] })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expr.debug_text(), c.want) << c.name;
}

TEST(ExpressionDebug, PlainValues) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Objects keep insertion order rather than sorting, as the last case shows: "b" prints before
  // "a". Empty containers print as Array [] and Object {}.
  const Case cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"-7", "Number(-7)"},
      {"18446744073709551615", "Number(18446744073709551615)"},
      {"1.0", "Number(1.0)"},
      {"0.5", "Number(0.5)"},
      {"1e300", "Number(1e300)"},
      {"-0.0", "Number(-0.0)"},
      {"1e-7", "Number(1e-7)"},
      {"0.00001", "Number(0.00001)"},
      {"1e15", "Number(1000000000000000.0)"},
      {"1e16", "Number(1e16)"},
      {"123456.789", "Number(123456.789)"},
      {"[]", "Array []"},
      {"{}", "Object {}"},
      {R"([1, null, [true]])", "Array [Number(1), Null, Array [Bool(true)]]"},
      {R"({"b": {"c": []}, "a": "x"})", R"(Object {"b": Object {"c": Array []}, "a": String("x")})"},
  };
  for (const Case& c : cases) {
    // Every JSON text is parsed and wrapped in a Literal, so the cases differ only inside
    // JsonValue(...).
    EXPECT_EQ(E(lit(Json::parse(c.json))).debug_text(),
              std::string("Literal { value: JsonValue(") + c.want + ") }")
        << c.json;
  }
}

TEST(ExpressionDebug, TextQuoting) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"quote and line feed", "say \"hi\"\n", R"("say \"hi\"\n")"},
      {"apostrophe", "it's", R"("it's")"},
      {"backslash tab cr", "a\\b\tc\r", R"("a\\b\tc\r")"},
      {"nul", std::string("a\0b", 3), R"("a\0b")"},
      {"other control", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"non-breaking space", "a\u00a0b", R"("a\u{a0}b")"},
      {"zero width space", "a\u200bb", R"("a\u{200b}b")"},
      {"line separator", "\u2028", R"("\u{2028}")"},
      {"combining mark", "e\u0301", R"("e\u{301}")"},
      {"printable non-ascii", "h\u00e9llo \u4e16", "\"h\u00e9llo \u4e16\""},
      // Grapheme_Extend holds spacing marks as well; U+0903 is a spacing mark
      // without it.
      {"grapheme-extending marks", "\u09be\u0903\U0001d165", "\"\\u{9be}\u0903\\u{1d165}\""},
      {"enclosing mark and halfwidth sound marks", "\u20dd\uff9e\u302e", R"("\u{20dd}\u{ff9e}\u{302e}")"},
  };
  for (const Case& c : cases) {
    // VarRef names, JSON string values and JSON object keys are checked against the same expected
    // quoting.
    EXPECT_EQ(E(var(c.text)).debug_text(), std::string("VarRef { value: ") + c.want + " }") << c.name;
    // The same quoting inside plain JSON strings and object keys.
    EXPECT_EQ(E(lit(Json::object({{c.text, c.text}}))).debug_text(),
              std::string("Literal { value: JsonValue(Object {") + c.want + ": String(" + c.want +
                  ")}) }")
        << c.name;
  }
}

// Builds a tree that mixes nested kinds: a Parallel whose first branch is an If, whose then-block
// returns an Object and whose else-block holds a second Parallel; the second branch is a
// PromptRef. The object's keys go in "b" first, so the expected text also shows that order is
// kept.
E sample_tree() {
  E::Object obj;
  obj.value.emplace_back("b", lit(Json::parse(R"({"z": 1, "a": [1.5, -2]})")));
  obj.value.emplace_back("a", E::BinaryOp{var("x"), "+", lit("y")});
  E::If if_node;
  if_node.condition = JsonValue{Json::parse(R"({"type":"boolean","value":{"type":"varRef","value":"ok"}})")};
  // obj and, at the final return, if_node are moved from, so neither may be used after its move.
  if_node.then.push_back(E::Return{E(std::move(obj))});
  if_node.else_block.push_back(E::Parallel{{E::HelperCall{"h", {var("a")}}, E::Transfer{lit("t"), "handoff"}}});
  return E::Parallel{{E(std::move(if_node)), E::PromptRef{"p", {"a", "b"}, {var("q")}, {JsonValue{1.0}}}}};
}

TEST(ExpressionCopy, CopyRendersTheSameText) {
  const E source = sample_tree();
  const E copy = source.clone();
  EXPECT_EQ(copy.debug_text(), source.debug_text());
  // Comparing against a fixed string as well as the source catches a clone and a debug text that
  // both drop the same field. The string also confirms "b" before "a" and that the PromptRef value
  // stays Number(1.0).
  EXPECT_EQ(copy.debug_text(),
            R"(Parallel { body: [If { condition: JsonValue(Object {"type": String("boolean"), "value": Object {"type": String("varRef"), "value": String("ok")}}), then: [Return { value: Object { value: {"b": Literal { value: JsonValue(Object {"z": Number(1), "a": Array [Number(1.5), Number(-2)]}) }, "a": BinaryOp { left: VarRef { value: "x" }, op: "+", right: Literal { value: JsonValue(String("y")) } }} } }], else_block: [Parallel { body: [HelperCall { value: "h", args: [VarRef { value: "a" }] }, Transfer { target: Literal { value: JsonValue(String("t")) }, mode: "handoff" }] }] }, PromptRef { name: "p", params: ["a", "b"], args: [VarRef { value: "q" }], value: [JsonValue(Number(1.0))] }] })");
}

TEST(ExpressionCopy, CopyIsIndependentOfItsSource) {
  // The source lives on the heap so reset() can destroy it while the copy is still in use.
  auto source = std::make_unique<E>(sample_tree());
  const std::string text = source->debug_text();
  E copy = source->clone();

  // Changing the source leaves the copy alone...
  auto& body = std::get<E::Parallel>(source->kind).body;
  // Changes are made at three depths: the If's JSON condition, the Object reached through the
  // Return's value pointer, and the outer body list. Any part shared with the copy would change
  // its text.
  auto& if_node = std::get<E::If>(body[0].kind);
  if_node.condition.value["type"] = "changed";
  std::get<E::Object>(std::get<E::Return>(if_node.then[0].kind).value->kind).value.clear();
  // This drops the PromptRef branch from the source's top-level body.
  body.pop_back();
  EXPECT_EQ(copy.debug_text(), text);

  // ...and so does dropping it; then the copy can be changed on its own.
  source.reset();
  EXPECT_EQ(copy.debug_text(), text);
  // second is cloned before copy is emptied, which shows that a clone of a clone is just as
  // separate.
  E second = copy.clone();
  std::get<E::Parallel>(copy.kind).body.clear();
  EXPECT_EQ(second.debug_text(), text);
}

}  // namespace
}  // namespace orvalin
