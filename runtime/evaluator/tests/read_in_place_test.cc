// Reads of members, elements and variables over a large context: the same
// results and texts as a copy of the whole value would give, and the values
// read from are left as they were.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

// About 200 KB: 2,000 members "mN" of long texts, then a few of each kind.
Json large_context() {
  Json ctx = Json::object();
  for (int i = 0; i < 2000; ++i) ctx["m" + std::to_string(i)] = std::string(96, static_cast<char>('a' + i % 26));
  ctx["user"] = Json::parse(R"({"name":"Ann","tags":["x","y"],"age":41})");
  ctx["list"] = Json::parse(R"(["a","b",{"k":"v"}])");
  ctx["name"] = "plain";
  ctx["none"] = nullptr;
  return ctx;
}

JsonValue yes() { return raw(R"({"type":"boolean","value":{"type":"literal","value":true}})"); }

// An if whose branch declares `name` as `value` and then gives `result`.
E declaring(const char* name, Json value, E result) {
  return E::If{yes(), {declare(name, lit(std::move(value))), std::move(result)}, {}};
}

TEST(ReadInPlace, SameResultsAndTextsOverALargeContext) {
  AgentIR a = agent(R"({"name":"a","helpers":[{"name":"h"}]})");
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()},
                   {"user_of", make_tool([](std::vector<Json> args) -> ToolResult {
                      return args.empty() ? Json() : args[0]["user"];
                    })}});
  const Json ctx = large_context();
  struct Case {
    const char* name;
    E expr;
    std::string want;  // compact JSON of the value, or the error text
  };
  const Case cases[] = {
      // Member accesses.
      {"member of ctx", member(var("ctx"), {"m7"}), "\"" + std::string(96, 'h') + "\""},
      {"nested member", member(var("context"), {"user", "name"}), R"("Ann")"},
      {"member that is an object", member(var("ctx"), {"user"}), R"({"name":"Ann","tags":["x","y"],"age":41})"},
      {"null member", member(var("ctx"), {"none"}), "null"},
      {"missing on context", member(var("ctx"), {"nope"}), on("nope", "context")},
      {"missing on object", member(var("obj"), {"user", "nope"}), on("nope", "object")},
      {"through a string", member(var("ctx"), {"name", "x"}), on("x", "non-object value")},
      {"through null", member(var("ctx"), {"none", "x"}), on("x", "non-object value")},
      {"missing variable", member(var("nobody"), {"x"}), "Variable not found: nobody"},
      {"member of a literal", member(lit(Json::parse(R"({"a":{"b":2}})")), {"a", "b"}), "2"},
      {"member of a call's value", member(call("user_of", {var("ctx")}), {"tags"}), R"(["x","y"])"},
      {"member of an element", member(E::IndexAccess{"xs", lit(2)}, {"k"}), R"("v")"},
      {"member of a member access", member(member(var("ctx"), {"user"}), {"age"}), "41"},
      {"member of a return", member(E::Return{var("ctx")}, {"name"}), R"("plain")"},
      // Index accesses.
      {"element", E::IndexAccess{"xs", lit(1)}, R"("b")"},
      {"element by variable", E::IndexAccess{"xs", var("one")}, R"("b")"},
      {"element by member", E::IndexAccess{"xs", member(var("ctx"), {"user", "age"})},
       "Evaluation error: Invalid index access"},
      {"float index", E::IndexAccess{"xs", lit(1.0)}, "Evaluation error: Invalid index access"},
      {"past the end", E::IndexAccess{"xs", lit(3)}, "Evaluation error: Invalid index access"},
      {"into an object", E::IndexAccess{"ctx", lit(0)}, "Evaluation error: Invalid index access"},
      {"missing array", E::IndexAccess{"nobody", lit(0)}, "Variable not found: nobody"},
      {"failing index", E::IndexAccess{"xs", var("nobody")}, "Variable not found: nobody"},
      // The index replaces the variable: the value looked up first counts.
      {"index that redeclares", E::IndexAccess{"xs", declaring("xs", Json::parse("[7,8,9]"), lit(0))}, R"("a")"},
      {"index that redeclares to a non-array", E::IndexAccess{"xs", declaring("xs", 5, lit(1))}, R"("b")"},
      // Variables that are only read.
      {"whole variable", var("one"), "1"},
      {"equal to itself", E::If{raw(R"({"type":"comparison","left":{"type":"varRef","value":"ctx"},)"
                                    R"("operator":"==","right":{"type":"varRef","value":"context"}})"),
                                {lit("same")}, {lit("differ")}},
       R"("same")"},
      {"truthy", E::InlineIf{raw(R"({"type":"boolean","value":{"type":"memberAccess",)"
                                 R"("object":{"type":"varRef","value":"ctx"},"properties":["none"]}})"),
                             {lit("yes")}, {lit("no")}},
       R"("no")"},
      {"plus of members", plus(member(var("ctx"), {"user", "name"}), member(var("ctx"), {"user", "tags"})),
       R"("Ann\n[\"x\",\"y\"]")"},
      {"transfer to a member", E::Transfer{member(var("ctx"), {"name"}), "m"},
       R"({"__requires_async_transfer":true,"target":"plain","mode":"m"})"},
      {"transfer to a non-string", E::Transfer{var("one"), "m"},
       R"({"__requires_async_transfer":true,"target":"","mode":"m"})"},
  };
  for (const Case& c : cases) {
    Scope scope{{"ctx", ctx}, {"context", ctx}, {"obj", ctx}, {"xs", ctx["list"]}, {"one", 1}};
    auto r = ev.evaluate(c.expr, scope);
    EXPECT_EQ(r ? write_compact(*r) : r.error().text(), c.want) << c.name;
    // Reading never moves or changes what it reads from.
    EXPECT_TRUE(json_equal(scope.at("ctx"), ctx)) << c.name;
    EXPECT_TRUE(json_equal(scope.at("context"), ctx)) << c.name;
    EXPECT_TRUE(json_equal(scope.at("obj"), ctx)) << c.name;
  }
}

// A comparison reads its left side in place unless the right side could
// replace it; then the left side is the value from before.
TEST(ReadInPlace, ComparisonKeepsTheLeftValueWhenTheRightDeclares) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    const char* condition;
    bool holds;
  };
  // The right side declares x = 2 and gives 1.
  const std::string right =
      R"({"type":"if","condition":{"type":"boolean","value":{"type":"literal","value":true}},"then":[)"
      R"({"type":"variableDeclaration","name":"x","value":{"type":"literal","value":2}},)"
      R"({"type":"literal","value":1}]})";
  const Case cases[] = {
      {"==", true},
      {"!=", false},
      {"<", false},
      {">=", true},
  };
  for (const Case& c : cases) {
    Scope scope{{"x", 1}};
    const auto condition = raw(R"({"type":"comparison","left":{"type":"varRef","value":"x"},"operator":")" +
                               std::string(c.condition) + R"(","right":)" + right + "}");
    auto r = ev.evaluate(E::If{condition, {lit(true)}, {lit(false)}}, scope);
    ASSERT_TRUE(r) << c.condition << ": " << error_text(r);
    EXPECT_EQ(*r, c.holds) << c.condition;
    EXPECT_EQ(scope.at("x"), 2) << c.condition;
  }
}

// Prompt mode reads members of other variables in place too; context
// references still give symbols.
TEST(ReadInPlace, PromptModeMembersOfOtherValues) {
  AgentIR a = agent();
  Evaluator ev(a);
  const Json ctx = large_context();
  struct Case {
    const char* name;
    E expr;
    std::string want;
  };
  const Case cases[] = {
      {"member of a variable", member(var("data"), {"user", "name"}), R"("Ann")"},
      {"missing on a variable", member(var("data"), {"nope"}), on("nope", "object")},
      {"through a string", member(var("data"), {"name", "x"}), on("x", "non-object value")},
      {"member of a literal", member(lit(Json::parse(R"({"a":[1]})")), {"a"}), "[1]"},
      {"member of an element", member(E::IndexAccess{"xs", lit(2)}, {"k"}), R"("v")"},
      {"missing variable", member(var("nobody"), {"x"}), "Variable not found: nobody"},
      {"context symbol", member(var("ctx"), {"user", "name"}), R"("@@user_name")"},
      {"member of a symbol", member(member(var("ctx"), {"user"}), {"name"}), on("name", "non-object value")},
  };
  for (const Case& c : cases) {
    Scope scope{{"data", ctx}, {"xs", ctx["list"]}};
    auto r = ev.evaluate_prompt_with_context_symbols(c.expr, scope);
    EXPECT_EQ(r ? write_compact(*r) : r.error().text(), c.want) << c.name;
    EXPECT_TRUE(json_equal(scope.at("data"), ctx)) << c.name;
  }
}

// Statements that each take one member of a large variable, as a workflow
// runs them, leave the variable whole.
TEST(ReadInPlace, StatementsReadingOneVariable) {
  AgentIR a = agent();
  const Json ctx = large_context();
  Scope scope{{"x", ctx}};
  for (int i = 0; i < 50; ++i) {
    const std::string key = "m" + std::to_string(i * 37);
    auto r = Evaluator(a).evaluate(declare("y", member(var("x"), {key})), scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(scope.at("y"), ctx[key]) << key;
  }
  EXPECT_TRUE(json_equal(scope.at("x"), ctx));
}

// One evaluator reads wide objects through an index of their keys, kept by
// the object's address: a variable replaced in place by another object of
// the same width is read as it is now, never through the old index.
TEST(ReadInPlace, WideObjectsReplacedBetweenReadsOfOneEvaluator) {
  AgentIR a = agent();
  const Evaluator ev(a);
  const auto wide = [](const char* prefix) {
    Json o = Json::object();
    for (int i = 0; i < 100; ++i) o[prefix + std::to_string(i)] = i;
    return o;
  };
  const auto holds = [](const char* property) {
    return E::InlineIf{raw(std::string(R"({"type":"contextRef","property":")") + property + "\"}"), {lit("yes")},
                       {lit("no")}};
  };
  struct Step {
    E statement;
    std::string want;  // compact JSON of the value, or the error text
  };
  const Step steps[] = {
      // Read twice: the second read indexes the objects.
      {member(var("x"), {"k5"}), "5"},
      {member(var("x"), {"k99"}), "99"},
      {context_ref("k7"), "7"},
      {context_ref("k70"), "70"},
      {holds("k8"), R"("yes")"},
      // The same scope entries now hold other objects of the same width.
      {declare("x", lit(wide("o"))), "null"},
      {declare("context", lit(wide("o"))), "null"},
      {member(var("x"), {"o5"}), "5"},
      {member(var("x"), {"k5"}), on("k5", "object")},
      {member(var("x"), {"o99"}), "99"},
      {context_ref("o7"), "7"},
      {context_ref("k7"), on("k7", "context")},
      {holds("o8"), R"("yes")"},
      {holds("k8"), R"("no")"},
      {member(var("context"), {"o70"}), "70"},
  };
  Scope scope{{"x", wide("k")}, {"context", wide("k")}};
  for (const Step& step : steps) {
    auto r = ev.evaluate(step.statement, scope);
    EXPECT_EQ(r ? write_compact(*r) : r.error().text(), step.want) << step.statement.debug_text();
  }
}

}  // namespace
}  // namespace orvalin
