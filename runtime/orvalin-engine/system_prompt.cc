// The system prompt: the agent's prompt expression in prompt mode, then the
// block-protocol instructions.

#include <string>
#include <utility>

#include "agent-definition/expression_reader.h"
#include "orvalin-engine/engine.h"
#include "orvalin-engine/sub_agent.h"
#include "orvalin-evaluator/evaluator.h"
#include "protocol-prompt/block_protocol_prompt.h"

namespace orvalin {
namespace {

constexpr std::string_view kNoModelConfig = "No model config";
constexpr std::string_view kNoDefaultConfig = "No default config";
constexpr std::string_view kPromptParseError = "Prompt parse error: ";
constexpr std::string_view kBlockProtocol = "block";
constexpr std::string_view kInstructionsSeparator = "\n\n";

}  // namespace

Result<std::string> OrvalinEngine::generate_main_prompt() {
  Evaluator evaluator(ir);
  // The context is copied before the configuration is checked, so even a
  // definition without a model configuration takes the lock exactly once.
  Json ctx = context->get().value_or(Json::object());
  Scope scope{{"context", ctx}, {"ctx", std::move(ctx)}};

  if (ir.model_config.empty()) return fail(OrvalinError::MissingConfiguration{std::string(kNoModelConfig)});
  const auto& defaults = ir.model_config.front().default_config;
  if (!defaults) return fail(OrvalinError::MissingConfiguration{std::string(kNoDefaultConfig)});

  // Read on every call: the prompt is kept as plain JSON in the definition.
  auto expression = read_expression_value(defaults->prompt.value);
  if (!expression) {
    return fail(OrvalinError::EvaluationError{std::string(kPromptParseError) + expression.error().text()});
  }

  evaluator.clear_context_usage();
  auto value = evaluator.evaluate_prompt_with_context_symbols(*expression, scope);
  if (!value) return fail(std::move(value.error()));

  SymbolSet symbols = evaluator.symbol_context_usage();
  const bool bindings_present = !symbols.empty();
  prompt_context_symbols->set(std::move(symbols));

  std::string text = value->is_string() ? std::move(value->get_ref<std::string&>()) : std::string();
  if (defaults->tool_protocol.value_or(std::string(kBlockProtocol)) == kBlockProtocol) {
    std::string instructions = intents::generate_block_protocol_prompt_with_binding_rules(ir, bindings_present);
    if (!instructions.empty()) {
      text += kInstructionsSeparator;
      text += instructions;
    }
  }
  return text;
}

Result<std::string> OrvalinEngine::generate_prompt(std::optional<std::string_view> helper_name) {
  if (!helper_name) return generate_main_prompt();

  auto sub_agent = helper_runner::build_sub_agent_context(ir, *helper_name);
  if (!sub_agent) return fail(std::move(sub_agent.error()));
  // A throw-away engine: the symbols its prompt records die with it.
  auto helper_engine = OrvalinEngine::create(std::move(sub_agent->ir));
  if (std::optional<Json> ctx = context->get()) helper_engine->set_context(std::move(*ctx));
  return helper_engine->generate_main_prompt();
}

}  // namespace orvalin
