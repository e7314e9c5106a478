// Prompt mode: context symbols, the symbol set, "+" with trimming, and the
// statement kinds that yield their values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

// Binds one context object under both "context" and "ctx", because the tests reach it through
// either name.
Scope context_scope(const Json& ctx) { return {{"context", ctx}, {"ctx", ctx}}; }

// The names are joined with "_" after "@@", and empty names are skipped. Any character that is not
// a letter, digit, "-", "." or "_" becomes "_". The cleaning works per character, not per byte:
// "naïve" gives "na_ve" with one underscore, and the two characters of "日本" give two.
TEST(ContextSymbol, PerCharacterCleaning) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  };
  const Case cases[] = {
      {{"user", "name"}, "@@user_name"},
      {{"first name"}, "@@first_name"},
      {{"a", "b-c"}, "@@a_b-c"},
      {{"naïve"}, "@@na_ve"},
      {{"a b"}, "@@a_b"},
      {{"user-name"}, "@@user-name"},
      {{"v1.2_x"}, "@@v1.2_x"},
      {{"日本"}, "@@__"},
      {{"a", "", "b"}, "@@a_b"},
      {{""}, "@@"},
      {{}, "@@"},
  };
  for (const Case& c : cases) EXPECT_EQ(context_symbol(c.names), c.want);
}

TEST(PromptMode, ContextReferencesBecomeSymbols) {
  AgentIR a = agent();
  Evaluator ev(a);
  // In prompt mode a context member access yields a symbol, not the value. The same text results
  // whether ctx holds the user or is empty. Only the first property ("user") is recorded as used.
  const E prompt = parts({lit("Hello"), member(var("ctx"), {"user", "name"})});
  for (const Json& ctx : {Json::parse(R"({"user":{"name":"Ann"}})"), Json::object()}) {
    Scope scope = context_scope(ctx);
    // Usage accumulates across calls until cleared, so each evaluation starts from an empty set.
    ev.clear_context_usage();
    auto r = ev.evaluate_prompt_with_context_symbols(prompt, scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "Hello@@user_name");
    EXPECT_EQ(ev.symbol_context_usage(), SymbolSet{"user"});
  }
  // Without the variables at all: the scope is not read.
  Scope empty;
  // Neither context variable is in this scope, yet the symbol still comes out, so the lookup never
  // touches the scope.
  EXPECT_EQ(*ev.evaluate_prompt_with_context_symbols(member(var("context"), {"plan"}), empty), "@@plan");

  struct Case {
    E expr;
    const char* want;
    SymbolSet symbols;
  };
  // An empty property list gives "@@" and records nothing, while context_ref("") records the empty
  // name. Usage keeps the raw first name ("first name", "naïve") even though the symbol is
  // cleaned. Later names appear only in the symbol: {"user-name","x"} records just "user-name".
  Case cases[] = {
      {member(var("ctx"), {}), "@@", {}},
      {context_ref(""), "@@", {""}},
      {context_ref("first name"), "@@first_name", {"first name"}},
      {member(var("ctx"), {"naïve"}), "@@na_ve", {"naïve"}},
      {member(var("ctx"), {"a b"}), "@@a_b", {"a b"}},
      {member(var("ctx"), {"user-name", "x"}), "@@user-name_x", {"user-name"}},
  };
  for (Case& c : cases) {
    Scope scope = context_scope(Json::object());
    ev.clear_context_usage();
    auto r = ev.evaluate_prompt_with_context_symbols(c.expr, scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(ev.symbol_context_usage(), c.symbols) << c.want;
  }
}

// ctx.user is already the symbol text, so reading .name from it fails as a non-object. Members of
// ordinary variables such as obj are read as real values.
TEST(PromptMode, MemberAccessOnOtherObjects) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope = context_scope(Json::parse(R"({"user":{"name":"Ann"}})"));
  scope["obj"] = Json::parse(R"({"k":{"v":[1]}})");
  const std::string hint =
      ". If this is an agent context field, provide it in config.context or set_context before running.";
  // The context hint is appended to every missing-property error, including the one on obj below,
  // which is not the context.
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(member(member(var("ctx"), {"user"}), {"name"}), scope)),
            "Property 'name' not found on non-object value" + hint);
  EXPECT_EQ(write_compact(*ev.evaluate_prompt_with_context_symbols(member(var("obj"), {"k", "v"}), scope)), "[1]");
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(member(var("obj"), {"z"}), scope)),
            "Property 'z' not found on object" + hint);
  // A bare reference to ctx is value mode: the context itself.
  EXPECT_EQ(write_compact(*ev.evaluate_prompt_with_context_symbols(var("ctx"), scope)), R"({"user":{"name":"Ann"}})");
}

// The condition reads the real ctx.premium value, while the taken branch still emits a symbol.
// Usage holds only the symbols of the branch that ran. When premium is false the set stays empty,
// so the condition's own read of ctx is not recorded.
TEST(PromptMode, ConditionsUseRealValues) {
  AgentIR a = agent();
  Evaluator ev(a);
  const E node = E::InlineIf{
      raw(R"({"type":"comparison","left":{"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["premium"]},"operator":"==","right":{"type":"literal","value":true}})"),
      {lit("Gold "), member(var("ctx"), {"name"})},
      {lit("Basic")}};
  for (bool premium : {true, false}) {
    Scope scope = context_scope(Json{{"premium", premium}});
    ev.clear_context_usage();
    auto r = ev.evaluate_prompt_with_context_symbols(node, scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, premium ? "Gold @@name" : "Basic");
    EXPECT_EQ(ev.symbol_context_usage(), premium ? SymbolSet{"name"} : SymbolSet{});
  }
}

// "+" trims where the two sides meet and joins them with a line feed. Null counts as empty and
// numbers as their text, so "a  " + null gives "a\n". Leading blanks on the right, including
// U+00A0, become the line feed ("a" + "  b" gives "a\nb"). A leading LF or CRLF is dropped with no
// line feed added ("a" + "\nb" gives "ab").
TEST(PromptMode, Plus) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    Json left;
    Json right;
    const char* want;
  };
  const Case cases[] = {
      {"a  ", nullptr, "a\n"},
      {"a", "\nb", "ab"},
      {"a", "\r\nb", "ab"},
      {"a", "  b", "a\nb"},
      {nullptr, "b", "\nb"},
      {1, "\u00a0b", "1\nb"},
  };
  for (const Case& c : cases) {
    Scope scope;
    auto r = ev.evaluate_prompt_with_context_symbols(plus(lit(c.left), lit(c.right)), scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.want) << write_compact(c.left) << " + " << write_compact(c.right);
  }
  Scope scope = context_scope(Json::object());
  ev.clear_context_usage();
  // The trailing blank of "Name: " and the leading blank of " !" each collapse into one line feed
  // around the symbol, giving "Name:\n@@name\n!".
  E chain = plus(plus(lit("Name: "), member(var("ctx"), {"name"})), lit(" !"));
  EXPECT_EQ(*ev.evaluate_prompt_with_context_symbols(chain, scope), "Name:\n@@name\n!");
  EXPECT_EQ(ev.symbol_context_usage(), SymbolSet{"name"});
  // Another operator: the whole node in value mode, which needs the real
  // property and refuses the operator after both sides.
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(plus(lit(1), context_ref("name"), "-"), scope)),
            "Property 'name' not found on context. If this is an agent context field, provide it in "
            "config.context or set_context before running.");
  // Both sides are evaluated before the operator is checked. With a context reference on the
  // right, the missing property error wins. With two literals, the operator refusal is what
  // surfaces.
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(plus(lit(1), lit(2), "-"), scope)),
            "Unsupported operator: -");
}

TEST(PromptMode, StatementsYieldTheirValues) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  // A declaration among parts contributes its value and is visible later.
  auto r = ev.evaluate_prompt_with_context_symbols(parts({declare("n", lit("Ann")), lit(" / "), var("n")}), scope);
  EXPECT_EQ(*r, "Ann / Ann");
  EXPECT_EQ(scope.at("n"), "Ann");
  // Transfer gives its target's value.
  EXPECT_EQ(*ev.evaluate_prompt_with_context_symbols(E::Transfer{lit("b"), "m"}, scope), "b");
  // Surplus arguments of a prompt reference are not evaluated; numbers are
  // left out of its text.
  E ref = E::PromptRef{"p",
                       {"x"},
                       {lit(" X "), call("count")},
                       raws({R"({"type":"varRef","value":"x"})", R"({"type":"literal","value":7})",
                             R"({"type":"literal","value":"y "})"})};
  // With one parameter, " X " binds to x. The second argument is surplus and never runs, as the
  // zero count shows. The literal 7 is left out of the text, and the ends of the joined text are
  // trimmed, giving "X y".
  EXPECT_EQ(*ev.evaluate_prompt_with_context_symbols(ref, scope), "X y");
  EXPECT_EQ(counter.count(), 0);
  // An inline prompt with a number yields an array.
  auto inline_prompt = ev.evaluate_prompt_with_context_symbols(
      E::InlinePrompt{raws({R"({"type":"literal","value":"a"})", R"({"type":"literal","value":2})"})}, scope);
  // Unlike the prompt reference, an inline prompt keeps each element's value, so the number
  // survives inside an array.
  EXPECT_EQ(write_compact(*inline_prompt), R"(["a",2])");
  // Structures keep values unconverted, with symbols inside.
  E::Object obj;
  obj.value = {{"who", context_ref("user")}, {"n", lit(1)}};
  // Object and array nodes keep values unconverted (1 and null stay JSON). Context references
  // inside them still become symbols.
  EXPECT_EQ(write_compact(*ev.evaluate_prompt_with_context_symbols(E::Array{{obj, lit(nullptr)}}, scope)),
            R"([{"who":"@@user","n":1},null])");
  // Functions are value mode.
  EXPECT_EQ(*ev.evaluate_prompt_with_context_symbols(call("count"), scope), 1);
}

TEST(PromptMode, TemplateReadsEverythingFirst) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  // The second element has no "type", so it cannot be parsed.
  const auto elements = raws({R"({"type":"functionCall","value":"count","args":[]})", R"({"nope":1})"});
  const std::string want = "Evaluation error: Expression parse error: missing field `type`";
  // A template and a prompt reference parse every element before evaluating any, so the count tool
  // never runs. An inline prompt evaluates the first element before it reaches the bad one, which
  // leaves the count at 1.
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(E::Template{elements}, scope)), want);
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(E::PromptRef{"p", {}, {}, elements}, scope)), want);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(E::InlinePrompt{elements}, scope)), want);
  EXPECT_EQ(counter.count(), 1);
  auto t = ev.evaluate_prompt_with_context_symbols(
      E::Template{raws({R"({"type":"literal","value":"Hi "})", R"({"type":"contextRef","property":"u"})",
                        R"({"type":"literal","value":" "})"})},
      scope);
  // A template keeps its outer spaces untrimmed, and its contextRef element yields a symbol.
  EXPECT_EQ(*t, "Hi @@u ");
}

TEST(PromptMode, SymbolsOfAFailedPromptStayUntilCleared) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope = context_scope(Json::object());
  ev.clear_context_usage();
  // Evaluation stops at the missing variable. The symbol recorded for "a" stays in usage, while
  // "b" is never reached.
  auto r = ev.evaluate_prompt_with_context_symbols(parts({context_ref("a"), var("missing"), context_ref("b")}), scope);
  EXPECT_EQ(error_text(r), "Variable not found: missing");
  EXPECT_EQ(ev.symbol_context_usage(), SymbolSet{"a"});
  ev.clear_context_usage();
  EXPECT_TRUE(ev.symbol_context_usage().empty());
  // The condition is an array, not a tagged node, so parsing it fails before any branch runs.
  EXPECT_EQ(error_text(ev.evaluate_prompt_with_context_symbols(E::InlineIf{raw("[]"), {}, {}}, scope)),
            "Evaluation error: Condition parse error: missing field `type`");
}

}  // namespace
}  // namespace orvalin
