/*
 * Tests for generate_main_prompt and OrvalinEngine::generate_prompt. They evaluate the first model
 * config's prompt with the context bound as both "context" and "ctx". Block protocol instructions
 * are appended when the tool protocol is missing or exactly "block", using the binding-rule
 * variant when the prompt shows a context symbol. The shown symbols are stored in the
 * prompt_context_symbols cache. Further tests check configuration errors, a failed evaluation
 * leaving the cache as it was, and helper prompts built from the sub-agent context.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "block-prompt/block_protocol_prompt.h"
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/prompt/sub_agent.h"
#include "engine/internal/prompt/system_prompt.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace system_prompt_test {

using engine_test::definition;
using engine_test::parse;

// The model block used by every configuration here.
constexpr std::string_view kModel = R"({"type":"openai","modelName":"m"})";

// A literal expression holding `value` (JSON text).
std::string literal(std::string_view value) { return R"({"type":"literal","value":)" + std::string(value) + "}"; }
// ctx.<property>
std::string ctx_member(std::string_view property) {
  return R"({"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":[")" +
         std::string(property) + "\"]}";
}
// Joins the items with commas, with none before the first, inside a "parts" expression.
std::string parts(const std::vector<std::string>& items) {
  std::string out = R"({"type":"parts","value":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}
// A default configuration with the prompt (JSON) and, unless empty, the
// "toolProtocol" (JSON).
std::string default_config(std::string_view prompt, std::string_view protocol = "") {
  // prompt and protocol are raw JSON; an empty protocol leaves the "toolProtocol" key out.
  std::string out = R"({"defaultConfig":{"model":)" + std::string(kModel) + R"(,"prompt":)" + std::string(prompt);
  if (!protocol.empty()) out += R"(,"toolProtocol":)" + std::string(protocol);
  return out + "}}";
}
// An agent with one tool, the given configuration blocks and extra members.
std::string agent(std::string_view blocks, std::string_view extra = "") {
  // blocks go inside the modelConfig array as given. extra is appended directly, so it must start
  // with a comma.
  return R"({"name":"a","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],"modelConfig":[)" +
         std::string(blocks) + "]" + std::string(extra) + "}";
}

// The instruction text expected after the prompt. bindings selects the variant with binding rules.
std::string instructions(const AgentIR& ir, bool bindings) {
  return block_prompt::generate_block_protocol_prompt_with_binding_rules(ir, bindings);
}

// On failure it records a non-fatal test failure and returns an empty string, so comparisons still
// run.
std::string prompt_of(OrvalinEngine& engine) {
  auto r = generate_main_prompt(engine);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::string();
}

TEST(SystemPromptTest, ToolProtocols) {
  struct Case {
    std::string_view prompt;    // JSON of the expression
    std::string_view protocol;  // JSON, "" for none
    std::string_view text;      // the evaluated text
    bool instructions;
  };
  // Only a missing protocol or exactly "block" adds instructions; "Block" and "" do not. A
  // non-string literal gives empty text, so with instructions the prompt is just "\n\n" followed
  // by the instructions.
  const std::vector<Case> cases = {
      {R"({"type":"literal","value":"Be brief."})", "", "Be brief.", true},
      {R"({"type":"literal","value":"Be brief."})", R"("block")", "Be brief.", true},
      {R"({"type":"literal","value":"Be brief."})", R"("native")", "Be brief.", false},
      {R"({"type":"literal","value":"Be brief."})", R"("Block")", "Be brief.", false},
      {R"({"type":"literal","value":"Be brief."})", R"("")", "Be brief.", false},
      {R"({"type":"literal","value":5})", "", "", true},
      {R"({"type":"literal","value":{"a":1}})", "", "", true},
      {R"({"type":"literal","value":null})", R"("native")", "", false},
      {R"({"type":"literal","value":5})", R"("native")", "", false},
  };
  for (const Case& c : cases) {
    auto engine = OrvalinEngine::create(definition(agent(default_config(c.prompt, c.protocol))));
    // For example, the first case expects "Be brief.\n\n" followed by the instructions without
    // binding rules.
    const std::string want =
        c.instructions ? std::string(c.text) + "\n\n" + instructions(engine->ir, false) : std::string(c.text);
    EXPECT_EQ(prompt_of(*engine), want) << c.prompt << " " << c.protocol;
  }
}

TEST(SystemPromptTest, SymbolsChooseTheBindingRules) {
  auto with_symbol = OrvalinEngine::create(
      definition(agent(default_config(parts({literal(R"("Hello ")"), ctx_member("user")})))));
  const std::string with_rules = instructions(with_symbol->ir, true);
  // Checks that the two variants differ, so the expectations below can tell which one was chosen.
  ASSERT_NE(with_rules, instructions(with_symbol->ir, false));
  // No context is set: the symbol is written all the same.
  EXPECT_EQ(prompt_of(*with_symbol), "Hello @@user\n\n" + with_rules);
  EXPECT_EQ(engine_state(*with_symbol).caches.prompt_context_symbols->get(), (std::set<std::string>{"user"}));

  // A literal prompt shows no symbol even when the context holds user, so the cache stays empty
  // and no binding rules are used.
  auto without = OrvalinEngine::create(definition(agent(default_config(literal(R"("Hello")")))));
  without->set_context(parse(R"({"user":"ann"})"));
  EXPECT_EQ(prompt_of(*without), "Hello\n\n" + instructions(without->ir, false));
  EXPECT_TRUE(engine_state(*without).caches.prompt_context_symbols->get().empty());
}

// A literal prompt, like any evaluated one, leaves the symbol set empty,
// whatever it held before and whatever the context holds; a text literal
// reads the same as the literal joined alone as the prompt's only part, any
// other literal as the empty text.
TEST(SystemPromptTest, LiteralPromptsShowNoSymbol) {
  struct Case {
    std::string_view value;    // JSON of the literal
    std::string_view compare;  // the prompt expression with the same text
  };
  const std::string hello = parts({literal(R"("Hello @@user")")});
  const std::string empty = parts({literal(R"("")")});
  const std::vector<Case> cases = {
      {R"("Hello @@user")", hello}, {R"("")", empty}, {"5", empty}, {"null", empty}, {R"({"a":"@@x"})", empty}};
  for (const Case& c : cases) {
    // Each value is compared with a "parts" prompt expected to give the same text.
    auto engine = OrvalinEngine::create(definition(agent(default_config(literal(c.value)))));
    auto same = OrvalinEngine::create(definition(agent(default_config(c.compare))));
    for (auto* e : {engine.get(), same.get()}) {
      e->set_context(parse(R"({"user":"ann"})"));
      // The cache is pre-filled with stale names, so an empty set afterwards shows that generating
      // the prompt replaced it.
      engine_state(*e).caches.prompt_context_symbols->set({"user", "stale"});
    }
    EXPECT_EQ(prompt_of(*engine), prompt_of(*same)) << c.value;
    EXPECT_TRUE(engine_state(*engine).caches.prompt_context_symbols->get().empty()) << c.value;
    EXPECT_TRUE(engine_state(*same).caches.prompt_context_symbols->get().empty()) << c.value;
  }
}

// With the "native" protocol nothing is appended. With no context both names render as "{}".
TEST(SystemPromptTest, ContextAndCtxHoldTheContext) {
  // A bare variable is evaluated in value mode: the whole context object.
  const std::string prompt =
      parts({R"({"type":"varRef","value":"context"})", literal(R"(" ")"), R"({"type":"varRef","value":"ctx"})"});
  auto engine = OrvalinEngine::create(definition(agent(default_config(prompt, R"("native")"))));
  EXPECT_EQ(prompt_of(*engine), "{} {}");
  engine->set_context(parse(R"({"tier":"pro"})"));
  EXPECT_EQ(prompt_of(*engine), R"({"tier":"pro"} {"tier":"pro"})");
}

TEST(SystemPromptTest, ConfigurationErrors) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // The second case's first block has no defaultConfig, so it fails even though the next block has
  // one. The cache stays empty because no evaluation ever succeeded.
  const std::vector<Case> cases = {
      {agent(""), "Missing configuration: No model config"},
      {agent("{}," + default_config(literal(R"("later")"))), "Missing configuration: No default config"},
      {agent(default_config(R"("just text")")),
       "Evaluation error: Prompt parse error: invalid type: string \"just text\", expected internally tagged enum "
       "ExpressionIR"},
      {agent(default_config(R"({"type":"functionCall","value":"f","args":[]})")), "Unknown function or tool: f"},
  };
  for (const Case& c : cases) {
    auto engine = OrvalinEngine::create(definition(c.text));
    auto r = generate_main_prompt(*engine);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(engine_state(*engine).caches.prompt_context_symbols->get().empty());
  }
}

// The order matters. A failure with an empty cache, then a success recording {a, b}, then a
// failure that must leave {a, b} in place. Both branches show ctx.b, so b is recorded whichever
// branch runs.
TEST(SystemPromptTest, FailingEvaluationKeepsTheEarlierSymbols) {
  // ctx.a, then a condition on context.mode.kind (value mode: fails when
  // mode is not an object), whose branch shows ctx.b.
  const std::string condition =
      R"({"type":"comparison","left":{"type":"memberAccess","object":{"type":"varRef","value":"context"},"properties":["mode","kind"]},"operator":"==","right":{"type":"literal","value":1}})";
  const std::string prompt =
      parts({ctx_member("a"), R"({"type":"inlineIf","condition":)" + condition + R"(,"then":[)" + ctx_member("b") +
                                  "],\"else\":[" + ctx_member("b") + "]}"});
  auto engine = OrvalinEngine::create(definition(agent(default_config(prompt, R"("native")"))));

  engine->set_context(parse(R"({"mode":"plain"})"));
  ASSERT_FALSE(generate_main_prompt(*engine).has_value());
  EXPECT_TRUE(engine_state(*engine).caches.prompt_context_symbols->get().empty());

  engine->set_context(parse(R"({"mode":{"kind":1}})"));
  EXPECT_EQ(prompt_of(*engine), "@@a@@b");
  EXPECT_EQ(engine_state(*engine).caches.prompt_context_symbols->get(), (std::set<std::string>{"a", "b"}));

  engine->set_context(parse(R"({"mode":"plain"})"));
  auto failed = generate_main_prompt(*engine);
  ASSERT_FALSE(failed.has_value());
  // rfind with start 0 tests that the error text begins with this prefix.
  EXPECT_EQ(failed.error().text().rfind("Property 'kind' not found on non-object value", 0), 0u)
      << failed.error().text();
  EXPECT_EQ(engine_state(*engine).caches.prompt_context_symbols->get(), (std::set<std::string>{"a", "b"}));
}

TEST(SystemPromptTest, HelperPrompt) {
  // The helper's own configuration (block protocol, its own tool list) and
  // the caller's context; the caller's symbols stay.
  const std::string helper_prompt =
      parts({literal(R"("Helper for ")"), ctx_member("user"), literal(R"(" ")"), R"({"type":"varRef","value":"ctx"})"});
  // The main prompt is ctx.x with "native", so it is just "@@x". The helper's own config has no
  // protocol, so it gets block instructions.
  const std::string text = agent(default_config(ctx_member("x"), R"("native")"),
                                 R"(,"helpers":[{"name":"h","modelConfig":[)" + default_config(helper_prompt) +
                                     R"(],"tools":[{"name":"lookup","params":{},"returns":null}]}],)"
                                     R"("helperToolGrants":{"h":"all"})");
  auto engine = OrvalinEngine::create(definition(text));
  engine->set_context(parse(R"({"user":"ann"})"));
  EXPECT_EQ(prompt_of(*engine), "@@x");
  ASSERT_EQ(engine_state(*engine).caches.prompt_context_symbols->get(), (std::set<std::string>{"x"}));

  // Built only to produce the expected instructions from the helper's derived ir (its tool lookup
  // plus the granted search). Binding rules apply because ctx.user is shown.
  auto sub = helper_runner::build_sub_agent_context(engine->ir, "h");
  ASSERT_TRUE(sub.has_value());
  auto helper = engine->generate_prompt("h");
  ASSERT_TRUE(helper.has_value()) << helper.error().text();
  // The bare ctx renders the caller's whole context as JSON.
  EXPECT_EQ(*helper, R"(Helper for @@user {"user":"ann"})" "\n\n" + instructions(sub->ir, true));
  // Generating the helper prompt leaves the main prompt's recorded symbols unchanged.
  EXPECT_EQ(engine_state(*engine).caches.prompt_context_symbols->get(), (std::set<std::string>{"x"}));

  // Without a context the helper sees empty objects.
  auto bare = OrvalinEngine::create(definition(text));
  // A fresh engine with no context: ctx renders as "{}", while ctx.user is still written as
  // "@@user".
  auto bare_helper = bare->generate_prompt("h");
  ASSERT_TRUE(bare_helper.has_value());
  EXPECT_EQ(*bare_helper, "Helper for @@user {}\n\n" + instructions(sub->ir, true));

  auto unknown = engine->generate_prompt("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "Unknown helper: nope");

  // Without a name: the main prompt.
  EXPECT_EQ(engine->generate_prompt().value_or(""), "@@x");
}

}  // namespace system_prompt_test
}  // namespace orvalin
