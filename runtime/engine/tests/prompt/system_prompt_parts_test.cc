// The system prompt built from the engine's kept parts against the prompt
// derived from scratch (the expression read, evaluated, and the
// instructions generated for the flag the evaluation gives), call after call
// on one engine while its context changes: the same text or error, and the
// same recorded symbol set.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/expression_reader.h"
#include "block-prompt/block_protocol_prompt.h"
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/prompt/system_prompt.h"
#include "engine/tests/engine_test_util.h"
#include "evaluator/evaluator.h"

namespace orvalin {
namespace system_prompt_parts_test {

using engine_test::definition;
using engine_test::parse;

// The result of building the prompt from scratch. When ok is false, text holds the error text and
// symbols stays empty.
struct Derived {
  std::string text;                    // the prompt, or the error's text
  bool ok = false;
  std::optional<SymbolSet> symbols;    // the set recorded on success
};

// Builds a failed result; symbols is left absent.
Derived failure(std::string text) {
  Derived out;
  out.text = std::move(text);
  return out;
}

// The prompt of `ir` with the context `ctx`, every step done anew.
Derived derive(const AgentIR& ir, const std::optional<Json>& ctx_value) {
  // A missing context counts as an empty object. It is bound under both "context" and "ctx", so
  // either name reads the same value.
  Json ctx = ctx_value.value_or(Json::object());
  Scope scope{{"context", ctx}, {"ctx", ctx}};
  // The error texts match the engine's own. The missing model config is checked before the missing
  // default config, and only the first block is consulted.
  if (ir.model_config.empty()) return failure("Missing configuration: No model config");
  const auto& defaults = ir.model_config.front().default_config;
  if (!defaults) return failure("Missing configuration: No default config");
  auto expression = read_expression_value(defaults->prompt.value);
  // Read errors get both prefixes, e.g. "Evaluation error: Prompt parse error: " followed by the
  // reader's message.
  if (!expression) return failure("Evaluation error: Prompt parse error: " + expression.error().text());
  Evaluator evaluator(ir);
  // Usage is cleared first, so the symbol set reflects only this evaluation.
  evaluator.clear_context_usage();
  auto value = evaluator.evaluate_prompt_with_context_symbols(*expression, scope);
  if (!value) return failure(value.error().text());
  Derived out;
  out.ok = true;
  out.symbols = evaluator.symbol_context_usage();
  // A non-string result, such as literal 5, contributes empty text, but the instructions can still
  // be appended after "\n\n".
  out.text = value->is_string() ? value->get<std::string>() : std::string();
  // A missing protocol counts as "block". The comparison is exact, so "native" and "Block" skip
  // the instructions. Binding rules are chosen when at least one context symbol was recorded.
  if (defaults->tool_protocol.value_or("block") == "block") {
    out.text += "\n\n" + block_prompt::generate_block_protocol_prompt_with_binding_rules(ir, !out.symbols->empty());
  }
  return out;
}

// Builds a one-block modelConfig array. prompt and protocol are raw JSON, and an empty protocol
// leaves the key out.
std::string config(std::string_view prompt, std::string_view protocol = "") {
  std::string out = R"([{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"prompt":)" + std::string(prompt);
  if (!protocol.empty()) out += R"(,"toolProtocol":)" + std::string(protocol);
  return out + "}}]";
}

std::string literal(std::string_view json) { return R"({"type":"literal","value":)" + std::string(json) + "}"; }
std::string ctx_member(std::string_view key) {
  return R"({"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":[")" + std::string(key) +
         "\"]}";
}
std::string parts(std::string_view a, std::string_view b) {
  return R"({"type":"parts","value":[)" + std::string(a) + "," + std::string(b) + "]}";
}
// ctx.<shown> only when context.flag == 1, else a literal: whether the
// prompt shows a symbol depends on the context.
std::string symbol_when_flag(std::string_view shown) {
  return R"({"type":"inlineIf","condition":{"type":"comparison","left":{"type":"memberAccess","object":)"
         R"({"type":"varRef","value":"context"},"properties":["flag"]},"operator":"==","right":)" +
         literal("1") + R"(},"then":[)" + ctx_member(shown) + R"(],"else":[)" + literal(R"("anonymous")") + "]}";
}

// Reads context.flag.kind in value mode: fails unless flag is an object
// with "kind"; shows ctx.user before it and ctx.name after it.
std::string fails_unless_flag_kind() {
  const std::string condition =
      R"({"type":"comparison","left":{"type":"memberAccess","object":{"type":"varRef","value":"context"},)"
      R"("properties":["flag","kind"]},"operator":"==","right":)" + literal("1") + "}";
  // ctx.user comes before the condition, so it is shown even when the condition then fails, e.g.
  // for context {"flag":1}.
  return parts(ctx_member("user"), R"({"type":"inlineIf","condition":)" + condition + R"(,"then":[)" +
                                       ctx_member("name") + R"(],"else":[)" + literal(R"("-")") + "]}");
}

// Each constant is a member fragment that agent() adds after modelConfig. Mixing them varies what
// the generated instructions must describe.
constexpr std::string_view kTools =
    R"("tools":[{"name":"find","description":"Finds","params":{"who":{"type":"typeRef","name":"Person"},"n":{"type":"number","optional":true}},"returns":null,"examples":[{"who":{"name":"a"},"n":1}]},{"name":"add","params":{"a":{"type":"number"},"b":{"type":"number"}},"returns":null}])";
constexpr std::string_view kTypes =
    R"("types":{"Person":{"isOutput":false,"properties":{"name":{"type":"string","optional":false},"home":{"type":{"type":"typeRef","name":"Address"},"optional":true,"description":"where"}}},"Address":{"isOutput":false,"properties":{"street":{"type":"string","optional":false}}}})";
constexpr std::string_view kWorkflows =
    R"("workflows":[{"flowName":"plan","flowParams":{"day":{"type":"string"},"who":{"type":"array","items":{"type":"typeRef","name":"Person"}}},"returns":null,"description":"Plans","body":[],"examples":[{"day":"mon","who":[]}]}])";
constexpr std::string_view kHelpers =
    R"("helpers":[{"name":"writer","description":"Writes","input":{"text":{"type":"string"},"p":{"type":"typeRef","name":"Person"}},"examples":[{"text":"x"}]}])";
constexpr std::string_view kComponents =
    R"("components":[{"name":"Card","props":{"title":{"type":"string"}},"action":{"click":[{"name":"open","params":{"id":{"type":"string"}}},{"name":"close"}]},"children":{"components":["Row"],"kind":"only"}}])";
constexpr std::string_view kIntents =
    R"("customIntents":[{"name":"note","description":"Notes","fields":{"reason":{"type":"string"}},"examples":[{"reason":"x"}]}])";
constexpr std::string_view kOutput =
    R"("output":{"Summary":{"type":"object","properties":{"title":{"type":"string"},"who":{"type":"typeRef","name":"Person"}}},"@examples":[{"__schema_name":"Summary","title":"t"}]})";

// Joins the members with commas, in the given order, after modelConfig.
std::string agent(std::string_view config_blocks, std::vector<std::string_view> members = {}) {
  std::string out = R"({"name":"a","modelConfig":)" + std::string(config_blocks);
  for (std::string_view m : members) out += "," + std::string(m);
  return out + "}";
}

TEST(PromptPartsTest, KeptPartsGiveTheDerivedPromptCallAfterCall) {
  const std::string plain = literal(R"("You help.")");
  const std::string greeting = parts(literal(R"("Hello ")"), ctx_member("user"));
  // Besides successful prompts, the list covers each failure: "[]" (no model config), "[{}]" (no
  // default config), a bare string (parse error), an unknown function (evaluation error), and a
  // prompt that fails only in some contexts.
  const std::vector<std::string> definitions = {
      agent(config(plain)),
      agent(config(plain), {kTools}),
      agent(config(plain), {kTools, kTypes}),
      agent(config(greeting), {kTools, kTypes, kWorkflows, kHelpers, kComponents, kIntents, kOutput}),
      agent(config(symbol_when_flag("user")), {kTools, kTypes, kWorkflows, kHelpers, kComponents, kIntents, kOutput}),
      agent(config(symbol_when_flag("user")), {kWorkflows, kTypes}),
      agent(config(symbol_when_flag("name"), R"("block")"), {kHelpers, kTypes}),
      agent(config(greeting, R"("native")"), {kTools}),
      agent(config(greeting, R"("Block")"), {kTools}),
      agent(config(literal("5")), {kComponents}),
      agent(config(R"({"type":"varRef","value":"ctx"})"), {kIntents, kOutput, kTypes}),
      agent("[]", {kTools}),
      agent("[{}]", {kTools}),
      agent(config(R"("not an expression")"), {kTools}),
      agent(config(R"({"type":"functionCall","value":"f","args":[]})"), {kTools}),
      agent(config(fails_unless_flag_kind()), {kTools}),
  };
  // Applied in order to one engine: a context absent, then changed so that
  // symbols come and go.
  const std::vector<std::string_view> contexts = {
      "",
      R"({"flag":1,"user":"ann"})",
      R"({"flag":0})",
      R"({"user":{"id":7},"name":"n"})",
      R"({"flag":{"kind":1}})",
      R"({"flag":1})",
      "[1]",
  };
  // Each definition gets a fresh engine. recorded holds the expected cached symbol set and changes
  // only on a successful derivation, because a failed prompt keeps the earlier set.
  for (const std::string& text : definitions) {
    auto engine = OrvalinEngine::create(definition(text));
    SymbolSet recorded;
    for (std::string_view ctx : contexts) {
      // The empty first entry skips set_context, so the first pass runs with no context. Each
      // later context replaces the one before.
      if (!ctx.empty()) engine->set_context(parse(ctx));
      // The expected result is derived from the engine's own ir and current context, so both paths
      // see the same inputs.
      const Derived want = derive(engine->ir, engine_state(*engine).run_state.context->get());
      if (want.ok) recorded = *want.symbols;
      // Each context is generated twice, so the second call runs on kept parts and must give the
      // same text and symbols as the first.
      for (int call = 0; call < 2; ++call) {
        auto got = generate_main_prompt(*engine);
        ASSERT_EQ(got.has_value(), want.ok) << text << " " << ctx;
        EXPECT_EQ(got ? *got : got.error().text(), want.text) << text << " " << ctx;
        // After a failure this is still the set from the last success, or empty if there was none
        // yet.
        EXPECT_EQ(engine_state(*engine).caches.prompt_context_symbols->get(), recorded) << text << " " << ctx;
      }
    }
  }
}

// Both engines must give the same text, and it must equal the from-scratch prompt.
TEST(PromptPartsTest, EngineAndCopiesOfOneDefinitionAgree) {
  // A second engine of the same definition builds its own parts; both give
  // the same texts, in either order of first use.
  const std::string text = agent(config(symbol_when_flag("user")), {kTools, kTypes, kHelpers});
  auto first = OrvalinEngine::create(definition(text));
  auto second = OrvalinEngine::create(definition(text));
  first->set_context(parse(R"({"flag":1,"user":"ann"})"));
  second->set_context(parse(R"({"flag":1,"user":"ann"})"));
  const auto a = generate_main_prompt(*first);
  const auto b = generate_main_prompt(*second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, derive(first->ir, engine_state(*first).run_state.context->get()).text);
}

}  // namespace system_prompt_parts_test
}  // namespace orvalin
