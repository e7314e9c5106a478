// The nesting bound of built values: no evaluation builds a value that
// opens more than 127 arrays and objects at once, the most a text may hold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "agent-definition/model_provider_ir.h"
#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/source.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

std::string too_deep(const char* what) {
  return std::string("Evaluation error: Nesting limit exceeded: the ") + what +
         " would build a value nested more than 127 levels deep";
}

// `levels` arrays around 0, built without recursion.
Json nested(std::size_t levels) {
  Json v = 0;
  for (std::size_t i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// A definition whose workflow body wraps x in itself again and again: each
// statement x = [[...[x]...]] stays within the reader's nesting budget, but
// the value grows by `per_statement` levels per statement until it would
// reach `levels`. The last statements compare x with itself and write it as
// text, two walks over the whole value.
std::string deep_statement_definition(std::size_t levels, std::size_t per_statement) {
  std::string wrap_open, wrap_close;
  for (std::size_t i = 0; i < per_statement; ++i) {
    wrap_open += R"({"type":"array","value":[)";
    wrap_close += "]}";
  }
  const std::string statement = R"({"type":"variableDeclaration","name":"x","value":)" + wrap_open +
                                R"({"type":"varRef","value":"x"})" + wrap_close + "}";
  std::string body = R"({"type":"variableDeclaration","name":"x","value":{"type":"literal","value":0}})";
  for (std::size_t built = 0; built < levels; built += per_statement) body += "," + statement;
  body += R"(,{"type":"if","condition":{"type":"comparison","left":{"type":"varRef","value":"x"},)"
          R"("operator":"==","right":{"type":"varRef","value":"x"}},"then":[)"
          R"({"type":"template","value":[{"type":"varRef","value":"x"}]}]})";
  return R"({"name":"deep","workflows":[{"flowName":"grow","returns":null,"body":[)" + body + "]}]}";
}

// A workflow's statements run one by one in one scope, as the workflow
// executor runs them; the first error ends the run. Also gives how many
// statements ran.
Result<Json> run_body(const AgentIR& agent, Scope& scope, std::size_t& ran) {
  Json last;
  ran = 0;
  for (const E& statement : agent.workflows.at(0).body) {
    ++ran;
    auto value = Evaluator(agent).evaluate(statement, scope);
    if (!value) return value;
    last = std::move(*value);
  }
  return last;
}

TEST(Nesting, DeepStatementDefinitionStopsAtTheLimit) {
  // 60 arrays per statement: the first two statements reach 120 levels, the
  // third would pass 127 at its eighth array from the inside.
  for (std::size_t levels : {std::size_t{24000}, std::size_t{130000}}) {
    const std::string text = deep_statement_definition(levels, 60);
    auto agent = AgentIR::deserialize(text);
    ASSERT_TRUE(agent) << levels << ": " << agent.error().text();
    ASSERT_GT(agent->workflows.at(0).body.size(), levels / 60);
    Scope scope;
    std::size_t ran = 0;
    auto r = run_body(*agent, scope, ran);
    EXPECT_EQ(error_text(r), too_deep("\"array\" node")) << levels;
    EXPECT_EQ(ran, 4u) << levels;
    // The failing statement declared nothing: x is what the second one made.
    EXPECT_TRUE(nesting_within(scope.at("x"), 120)) << levels;
    EXPECT_FALSE(nesting_within(scope.at("x"), 119)) << levels;
  }
}

TEST(Nesting, ValuesAtTheLimitAreBuilt) {
  // At exactly 127 levels every walk over the value works.
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope{{"v", nested(126)}};
  auto r = ev.evaluate(E::Array{{var("v")}}, scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(nesting_within(*r, 127));
  EXPECT_FALSE(nesting_within(*r, 126));
  EXPECT_TRUE(json_equal(*r, nested(127)));
  EXPECT_EQ(write_compact(*r), std::string(127, '[') + "0" + std::string(127, ']'));
  Json copy = *r;
  EXPECT_TRUE(json_equal(copy, *r));
}

// Each node that puts values inside a new array or object: the deepest value
// of `v` it takes, and the error one level more gives.
TEST(Nesting, EveryBuildingNodeChecksWhatItPutsInside) {
  AgentIR a = agent(R"({"name":"a","helpers":[{"name":"h"}]})");
  Evaluator ev(a);
  E::Object object_node;
  object_node.value = {{"k", var("v")}};
  struct Case {
    const char* name;
    E expr;
    bool prompt_mode;
    std::size_t deepest;
    const char* what;
  };
  const Case cases[] = {
      {"array", E::Array{{lit(1), var("v")}}, false, 126, "\"array\" node"},
      {"object", object_node, false, 126, "\"object\" node"},
      {"inline prompt", E::InlinePrompt{raws({R"({"type":"varRef","value":"v"})"})}, false, 126,
       "\"inlinePrompt\" node"},
      {"parallel", E::Parallel{{lit(1), var("v")}}, false, 126, "\"parallel\" node"},
      {"helper call", E::HelperCall{"h", {var("v")}}, false, 125, "\"helperCall\" node"},
      {"array, prompt mode", E::Array{{var("v")}}, true, 126, "\"array\" node"},
      {"object, prompt mode", object_node, true, 126, "\"object\" node"},
      {"inline prompt, prompt mode", E::InlinePrompt{raws({R"({"type":"varRef","value":"v"})"})}, true, 126,
       "\"inlinePrompt\" node"},
      {"nested arrays", E::Array{{E::Array{{var("v")}}}}, false, 125, "\"array\" node"},
  };
  for (const Case& c : cases) {
    for (std::size_t depth : {c.deepest, c.deepest + 1, c.deepest + 40}) {
      Scope scope{{"v", nested(depth)}};
      auto r = c.prompt_mode ? ev.evaluate_prompt_with_context_symbols(c.expr, scope) : ev.evaluate(c.expr, scope);
      if (depth == c.deepest) {
        ASSERT_TRUE(r) << c.name << ": " << error_text(r);
        EXPECT_TRUE(nesting_within(*r, 127)) << c.name;
        EXPECT_FALSE(nesting_within(*r, 126)) << c.name;
      } else {
        EXPECT_EQ(error_text(r), too_deep(c.what)) << c.name << " at " << depth;
      }
    }
  }
}

TEST(Nesting, ProviderOptionsAndTheLenientPass) {
  AgentIR a = agent();
  Evaluator ev(a);
  auto options = read_text<ModelProviderIR>(
      R"({"type":"openai","modelName":"m","config":{"type":"varRef","value":"v"}})");
  ASSERT_TRUE(options) << options.error().text();
  // The provider object holds the options one level down.
  Scope scope{{"v", nested(126)}};
  auto r = ev.evaluate_provider(*options, scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(nesting_within(*r, 127));
  scope["v"] = nested(127);
  EXPECT_EQ(error_text(ev.evaluate_provider(*options, scope)), too_deep("provider object"));

  // The lenient pass builds objects and arrays of its own. A bare varRef
  // there is its own name; a member access with no properties reads v.
  E::Object lenient;
  lenient.value = {{"name", var("bare")}, {"deep", E::Array{{member(var("v"), {})}}}};
  scope["v"] = nested(125);
  auto ok = ev.evaluate_json_like_expr(lenient, scope);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_TRUE(nesting_within(*ok, 127));
  EXPECT_EQ(ok->at("name"), "bare");
  scope["v"] = nested(126);
  EXPECT_EQ(error_text(ev.evaluate_json_like_expr(lenient, scope)), too_deep("\"object\" node"));
  scope["v"] = nested(127);
  EXPECT_EQ(error_text(ev.evaluate_json_like_expr(lenient, scope)), too_deep("\"array\" node"));
}

}  // namespace
}  // namespace orvalin
