// The system prompt: the agent's prompt expression in prompt mode, then the
// block-protocol instructions.
//
// A run asks for the prompt several times (at its start and in every session
// export), and most of the work depends only on the immutable definition:
// reading the prompt expression, the configuration checks, the tool
// protocol and the instructions text in both forms. Those are built once per
// engine, by the first prompt, and shared read-only afterwards. What depends
// on changing state (the context, and through the evaluation the symbol set
// the binding block reads) is evaluated again on every call.

#include "engine/internal/prompt/system_prompt.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agent-definition/expression_reader.h"
#include "block-prompt/block_protocol_prompt.h"
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/prompt/model_settings.h"
#include "engine/internal/prompt/sub_agent.h"
#include "evaluator/evaluator.h"

namespace orvalin {

// Everything of the main prompt that only `ir` decides. Immutable once built.
struct PromptParts {
  // The error every prompt of this definition fails with (after the context
  // is read), or none.
  std::optional<OrvalinError> error;
  // The prompt expression; set exactly when `error` is none.
  std::optional<ExpressionIR> expression;
  // "toolProtocol" absent or exactly "block": the instructions follow.
  bool block_protocol = false;
  block_prompt::BlockProtocolPrompts instructions;
};

namespace {

constexpr std::string_view kNoModelConfig = "No model config";
constexpr std::string_view kNoDefaultConfig = "No default config";
constexpr std::string_view kPromptParseError = "Prompt parse error: ";
constexpr std::string_view kBlockProtocol = "block";
constexpr std::string_view kInstructionsSeparator = "\n\n";

std::shared_ptr<const PromptParts> build_prompt_parts(const AgentIR& ir) {
  auto parts = std::make_shared<PromptParts>();
  if (ir.model_config.empty()) {
    parts->error = OrvalinError::MissingConfiguration{std::string(kNoModelConfig)};
    return parts;
  }
  const auto& defaults = ir.model_config.front().default_config;
  if (!defaults) {
    parts->error = OrvalinError::MissingConfiguration{std::string(kNoDefaultConfig)};
    return parts;
  }
  auto expression = read_expression_value(defaults->prompt.value);
  if (!expression) {
    parts->error = OrvalinError::EvaluationError{std::string(kPromptParseError) + expression.error().text()};
    return parts;
  }
  parts->expression = std::move(*expression);
  parts->block_protocol = defaults->tool_protocol.value_or(std::string(kBlockProtocol)) == kBlockProtocol;
  if (parts->block_protocol) parts->instructions = block_prompt::generate_block_protocol_prompts(ir);
  return parts;
}

}  // namespace

// Built on the first call. Two first calls at once may both build; the
// first stored wins and the other copy is dropped unlocked.
std::shared_ptr<const PromptParts> prompt_parts_of(const OrvalinEngine& engine) {
  if (std::shared_ptr<const PromptParts> parts = engine_state(engine).caches.prompt_parts->get()) return parts;
  std::shared_ptr<const PromptParts> built = build_prompt_parts(engine.ir);
  return engine_state(engine).caches.prompt_parts->with([&](std::shared_ptr<const PromptParts>& slot) {
    if (!slot) slot = built;
    return slot;
  });
}

Result<std::string> generate_main_prompt(OrvalinEngine& engine) {
  const std::shared_ptr<const PromptParts> parts = prompt_parts_of(engine);
  if (parts->error) return fail(*parts->error);

  const auto append_instructions = [&](std::string& text, bool bindings_present) {
    if (!parts->block_protocol) return;
    const std::string& instructions =
        bindings_present ? parts->instructions.with_bindings : parts->instructions.without_bindings;
    if (instructions.empty()) return;
    text.reserve(text.size() + kInstructionsSeparator.size() + instructions.size());
    text += kInstructionsSeparator;
    text += instructions;
  };

  // A literal prompt evaluates to its value whatever the scope, and shows no
  // symbol: its text is taken as it stands, without a scope or an evaluator.
  if (const auto* literal = std::get_if<ExpressionIR::Literal>(&parts->expression->kind)) {
    engine_state(engine).caches.prompt_context_symbols->set(SymbolSet{});
    const Json& value = literal->value.value;
    std::string text;
    if (value.is_string()) {
      const std::string& prompt = value.get_ref<const std::string&>();
      if (parts->block_protocol) {
        text.reserve(prompt.size() + kInstructionsSeparator.size() + parts->instructions.without_bindings.size());
      }
      text = prompt;
    }
    append_instructions(text, false);
    return text;
  }

  // The context is copied only for an evaluation: a literal prompt and a
  // definition the prompt fails for do not read it. Emplaced rather than
  // listed in braces: a braced list holds copies of its values and the map
  // copies them once more.
  Json scope_ctx = engine_state(engine).run_state.context->get().value_or(Json::object());
  Scope scope;
  scope.emplace("context", scope_ctx);
  scope.emplace("ctx", std::move(scope_ctx));

  Evaluator evaluator(engine.ir);
  evaluator.clear_context_usage();
  auto value = evaluator.evaluate_prompt_with_context_symbols(*parts->expression, scope);
  if (!value) return fail(std::move(value.error()));

  SymbolSet symbols = evaluator.symbol_context_usage();
  const bool bindings_present = !symbols.empty();
  engine_state(engine).caches.prompt_context_symbols->set(std::move(symbols));

  std::string text = value->is_string() ? std::move(value->get_ref<std::string&>()) : std::string();
  append_instructions(text, bindings_present);
  return text;
}

// Here rather than in engine.cc: the prompt's parts are this file's.
DefinitionBuilds OrvalinEngine::definition_builds() const {
  DefinitionBuilds builds;
  builds.intent_names = state_->caches.intent_names->get();
  builds.shapes =
      state_->streaming.orchestrator->with([](const BlockOrchestrator& orch) { return orch.shared_shapes(); });
  builds.prompt_parts = prompt_parts_of(*this);
  builds.model = fixed_model_of(*this);
  return builds;
}

Result<std::string> OrvalinEngine::generate_prompt(std::optional<std::string_view> helper_name) {
  if (!helper_name) return generate_main_prompt(*this);

  auto sub_agent = helper_runner::build_sub_agent_context(ir, *helper_name);
  if (!sub_agent) return fail(std::move(sub_agent.error()));
  // A throw-away engine: the symbols its prompt records die with it.
  auto helper_engine = OrvalinEngine::create(std::move(sub_agent->ir));
  if (std::optional<Json> ctx = state_->run_state.context->get()) helper_engine->set_context(std::move(*ctx));
  return generate_main_prompt(*helper_engine);
}

Result<bool> regenerate_prompt_after_middleware(OrvalinEngine& engine, const TaskLocals* task) {
  if (!engine_state(engine).handlers.middleware_handler->get()) return false;
  Result<std::string> prompt = engine.generate_prompt(std::nullopt);
  if (!prompt) return fail(std::move(prompt.error()));
  write_session(engine, task, [&](SessionState& s) { s.set_system_prompt(*prompt); });
  return true;
}

}  // namespace orvalin
