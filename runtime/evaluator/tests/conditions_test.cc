// Conditions: comparisons, truthiness, context presence, logical operators.

#include <gtest/gtest.h>

#include <string>

#include "agent-definition/condition.h"
#include "agent-definition/condition_reader.h"
#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

// Checks condition mode, meaning what Evaluator::evaluate_condition returns for ConditionIR trees
// built by hand with the three small builders. Two tables fix how mixed JSON values compare and
// which values count as false. A tool that counts its calls shows which operands run and in what
// order before an error or a short circuit. The last test puts a condition inside an InlineIf node
// as raw JSON, so the condition is read again at every evaluation and follows changes to the
// scope.
ConditionIR compare(E left, std::string op, E right) {
  return ConditionIR::Comparison{std::move(left), std::move(op), std::move(right)};
}
// A Boolean condition tests the truthiness of the single value its expression yields.
ConditionIR truth(E value) { return ConditionIR::Boolean{std::move(value)}; }
// The builder takes left, operator, right in reading order, while ConditionIR::Logical stores the
// operator first, so the arguments are reordered here.
ConditionIR logical(ConditionIR left, std::string op, ConditionIR right) {
  return ConditionIR::Logical{std::move(op), std::move(left), std::move(right)};
}

TEST(Conditions, Comparisons) {
  struct Case {
    const char* left;
    const char* op;
    const char* right;
    bool want;
  };
  // Equality goes by JSON type and value, so 1 and 1.0 differ, -0.0 equals 0.0, and object key
  // order is ignored. Ordering compares two strings as numbers when both read as numbers.
  // Otherwise it compares them as text, with a non-string side taking its JSON text. For example,
  // 10 facing "9a" becomes "10" < "9a", which is true because '1' sorts before '9'. NaN forms
  // never make an ordering true.
  const Case cases[] = {
      {"1", "==", "1.0", false},
      {"1", "!=", "1.0", true},
      {"100", "==", "1e2", false},
      {"-0.0", "==", "0.0", true},
      {R"({"a":1,"b":[2]})", "==", R"({"b":[2],"a":1})", true},
      {"[1,2]", "==", "[2,1]", false},
      {"null", "==", "null", true},
      {R"("a")", "!=", R"("a")", false},
      {R"("10")", "<", R"("9")", false},   // both numeric
      {R"("10")", "<", R"("9a")", true},   // texts
      {"10", "<", R"("9a")", true},        // a number faces text by its JSON text
      {"true", "<", "1", false},           // "true" against "1"
      {R"("nan")", "<", "1", false},
      {R"("nan")", ">=", "1", false},
      {R"("NaN")", "<=", R"("NaN")", false},
      {R"("abc")", ">=", R"("abd")", false},
      {R"("ab")", "<=", R"("abc")", true},
      {R"("ab")", ">", R"("abc")", false},
      {R"("é")", ">", R"("z")", true},     // bytes compare unsigned
      {R"("+1.5")", "<", R"("2")", true},
      {R"("1e400")", ">", "1e308", true},  // infinity
      {R"("-inf")", "<", "-1e308", true},
      {R"(" 1")", "<", R"("0")", true},    // a blank makes it text: " " < "0"
      {"null", "<", R"("nulm")", true},
      {"2", ">=", "2.0", true},
      {"3", "<=", "2", false},
  };
  AgentIR a = agent();
  Evaluator ev(a);
  for (const Case& c : cases) {
    Scope scope;
    // Both sides are literals parsed from JSON text, so a table row can hold any JSON value,
    // including objects and arrays.
    auto r = ev.evaluate_condition(compare(lit(Json::parse(c.left)), c.op, lit(Json::parse(c.right))), scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.want) << c.left << " " << c.op << " " << c.right;
  }
}

// The operator is checked only after both sides have run, so the counter reaches 2 before the
// unknown "=" is reported.
TEST(Conditions, UnknownComparisonAfterBothSides) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  EXPECT_EQ(error_text(ev.evaluate_condition(compare(call("count"), "=", call("count")), scope)),
            "Evaluation error: Unknown comparison operator: =");
  EXPECT_EQ(counter.count(), 2);
  // An error of the left side stops before the right one.
  EXPECT_EQ(error_text(ev.evaluate_condition(compare(var("nope"), "==", call("count")), scope)),
            "Variable not found: nope");
  // Still 2: the missing variable on the left stopped evaluation, so the right call never ran.
  EXPECT_EQ(counter.count(), 2);
}

TEST(Conditions, Truthiness) {
  struct Case {
    const char* value;
    bool want;
  };
  // Only null, false, numeric zero of either sign, the empty string, and the exact strings "0" and
  // "false" are false. Matching is case-sensitive, so "False" is true, and so are "00", " ", and
  // every array or object, even an empty one.
  const Case cases[] = {
      {"null", false},     {"false", false}, {"true", true},     {"0", false},        {"0.0", false},
      {"-0.0", false},     {"-1", true},     {"0.5", true},      {R"("")", false},    {R"("0")", false},
      {R"("false")", false}, {R"("00")", true}, {R"("False")", true}, {R"(" ")", true}, {"[]", true},
      {"{}", true},
  };
  AgentIR a = agent();
  Evaluator ev(a);
  for (const Case& c : cases) {
    Scope scope;
    auto r = ev.evaluate_condition(truth(lit(Json::parse(c.value))), scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.want) << c.value;
  }
}

TEST(Conditions, ContextRef) {
  AgentIR a = agent();
  Evaluator ev(a);
  const Json ctx = Json::parse(R"({"k":null})");
  struct Case {
    const char* name;
    Scope scope;
    const char* property;
    bool want;
  };
  // The check is true only when "context" holds an object with that key, even if the key's value
  // is null. A string context, a variable named "ctx", or no context at all gives false rather
  // than an error.
  Case cases[] = {
      {"null value", {{"context", ctx}}, "k", true},
      {"absent key", {{"context", ctx}}, "j", false},
      {"context a string", {{"context", "k"}}, "k", false},
      {"only ctx", {{"ctx", ctx}}, "k", false},
      {"no context", {}, "k", false},
  };
  for (Case& c : cases) {
    auto r = ev.evaluate_condition(ConditionIR::ContextRef{c.property}, c.scope);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// One scope and one counter serve every case, so calls_after is cumulative: 0, 0, 1, 2, then 2.
TEST(Conditions, LogicalShortCircuits) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  // This condition fails whenever it is evaluated, so a case that succeeds with it on the right
  // proves the right side was skipped.
  const ConditionIR fails = truth(var("undefined"));
  const ConditionIR counts = truth(call("count"));
  struct Case {
    ConditionIR cond;
    bool want;
    int calls_after;
  };
  Case cases[] = {
      {logical(truth(lit(false)), "&&", fails), false, 0},
      {logical(truth(lit(true)), "||", fails), true, 0},
      {logical(truth(lit(true)), "&&", counts), true, 1},
      {logical(truth(lit(false)), "||", counts), true, 2},
      {logical(truth(lit(true)), "&&", truth(lit(0))), false, 2},
  };
  for (Case& c : cases) {
    auto r = ev.evaluate_condition(c.cond, scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(counter.count(), c.calls_after);
  }
  // With && and a true left side, the right side must run, and its error becomes the result.
  EXPECT_EQ(error_text(ev.evaluate_condition(logical(truth(lit(true)), "&&", fails), scope)),
            "Variable not found: undefined");
  // Another operator fails after the left side and without the right one.
  EXPECT_EQ(error_text(ev.evaluate_condition(logical(counts, "^", counts), scope)),
            "Evaluation error: Unknown logical operator: ^");
  // The count goes from 2 to 3: the left counts ran once, then "^" failed before the right counts
  // could run.
  EXPECT_EQ(counter.count(), 3);
}

// The InlineIf condition is kept as raw JSON and read at each evaluate, so changing the scope
// between calls changes the branch taken.
TEST(Conditions, ReadFromTheNodeEachTime) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope{{"context", Json::parse(R"({"premium":true})")}};
  E node = E::InlineIf{raw(R"({"type":"comparison","left":{"type":"memberAccess","object":{"type":"varRef","value":"context"},"properties":["premium"]},"operator":"==","right":{"type":"literal","value":true}})"),
                       {lit("gold")},
                       {lit("basic")}};
  EXPECT_EQ(*ev.evaluate(node, scope), "gold");
  scope["context"]["premium"] = false;
  EXPECT_EQ(*ev.evaluate(node, scope), "basic");
  // Read failures are reported with the "Condition parse error:" prefix inside an evaluation
  // error.
  EXPECT_EQ(error_text(ev.evaluate(E::InlineIf{raw(R"({"type":"boolean"})"), {}, {}}, scope)),
            "Evaluation error: Condition parse error: missing field `value`");
  EXPECT_EQ(error_text(ev.evaluate(E::InlineIf{raw("null"), {}, {}}, scope)),
            "Evaluation error: Condition parse error: invalid type: null, expected internally tagged enum "
            "ConditionIR");
}

}  // namespace
}  // namespace orvalin
