#include "bridge/bridge.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "async/task_executor.h"
#include "bridge/internal/bridge_texts.h"
#include "core-types/provider_endpoints.h"
#include "drivers/gemini_driver.h"
#include "drivers/openai_driver.h"
#include "engine/engine.h"
#include "engine/intents/process_intents.h"
#include "json/writer.h"

namespace orvalin {

namespace {

// The definition read last on this thread, and its text. A program makes
// its objects from one definition again and again (an object per run, per
// request, per worker), and reading the definition cost a third of making
// the object; read once, it is shared by the bridges made from its text
// (it is never changed: each engine works on a copy of its own). So is
// what the first engine made from it built from it alone (its intent
// shapes, its prompt's parts: `DefinitionBuilds`, never changed once
// shared).
// Kept per thread, so that no lock is taken, and only the last one, so
// that a thread holds at most one definition it no longer uses.
struct LastDefinition {
  std::string text;
  std::shared_ptr<const AgentIR> ir;
  std::optional<DefinitionBuilds> builds;  // none until an engine built them
};

thread_local LastDefinition last_definition;

std::expected<std::shared_ptr<const AgentIR>, std::string> read_definition(std::string_view text) {
  LastDefinition& last = last_definition;
  if (last.ir && last.text == text) return last.ir;
  auto ir = AgentIR::deserialize(text);
  if (!ir) return std::unexpected(std::string(bridge_texts::kIrParseFailed) + ir.error().text());
  auto shared = std::make_shared<const AgentIR>(std::move(*ir));
  last.ir.reset();
  last.builds.reset();
  try {
    last.text.assign(text);
    last.ir = shared;
  } catch (const std::bad_alloc&) {
    // Not remembered: the next object reads its definition again.
  }
  return shared;
}

// An engine of `ir` (read by `read_definition`), with what an earlier
// engine of it built when this thread still remembers it.
OrvalinEnginePtr make_engine(const std::shared_ptr<const AgentIR>& ir) {
  LastDefinition& last = last_definition;
  const bool remembered = last.ir == ir;
  OrvalinEnginePtr engine = OrvalinEngine::create(ir->clone(), remembered && last.builds ? *last.builds : DefinitionBuilds{});
  if (remembered && !last.builds) last.builds = engine->definition_builds();
  return engine;
}

}  // namespace

namespace {

std::string in_use_at_fork() { return std::string(bridge_texts::kInUseAtFork); }

}  // namespace

std::expected<EngineBridge, std::string> EngineBridge::create(std::string_view definition_text) {
  return create(definition_text, SharedRuntimeCell::process());
}

std::expected<EngineBridge, std::string> EngineBridge::create(std::string_view definition_text,
                                                              SharedRuntimeCell& runtimes) {
  TimingProbe probe{std::string(bridge_texts::kNewLabel)};

  auto ir = read_definition(definition_text);
  if (!ir) return std::unexpected(std::move(ir.error()));
  probe.mark(bridge_texts::kMarkParsed);

  OrvalinEnginePtr engine = make_engine(*ir);
  probe.mark(bridge_texts::kMarkEngine);

  // On failure the engine and both definition copies go with this frame.
  auto runtime = runtimes.get();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  probe.mark(bridge_texts::kMarkRuntime);

  return EngineBridge(std::move(engine), std::move(*ir), std::move(*runtime), definition_text.size());
}

std::expected<void, std::string> EngineBridge::usable() const {
  if (!uses_->usable()) return std::unexpected(in_use_at_fork());
  return {};
}

void EngineBridge::set_context(Json value, std::size_t text_bytes) const {
  start_size_->add_context(text_bytes);
  engine_->set_context(std::move(value));
}
void EngineBridge::clear_session() const { engine_->clear_session(); }

void EngineBridge::register_tool(std::string name, ToolHandler handler) const {
  engine_->register_tool(std::move(name), std::move(handler));
}
void EngineBridge::on_intent(IntentHandler handler) const { engine_->on_intent(std::move(handler)); }
void EngineBridge::on_intent_partial(IntentPartialHandler handler) const {
  engine_->on_intent_partial(std::move(handler));
}
void EngineBridge::on_middleware_event(MiddlewareHandler handler) const {
  engine_->on_middleware_event(std::move(handler));
}
void EngineBridge::on_sub_engine_start(SubEngineStartHandler handler) const {
  engine_->on_sub_engine_start(std::move(handler));
}
void EngineBridge::on_sub_engine_complete(SubEngineCompleteHandler handler) const {
  engine_->on_sub_engine_complete(std::move(handler));
}

void EngineBridge::clear_listeners() const {
  engine_->clear_intent_handlers();
  engine_->clear_sub_engine_handlers();
  engine_->clear_middleware_handler();
}

void EngineBridge::set_openai_driver(std::string api_key, std::optional<std::string> base_url) const {
  engine_->register_driver(std::string(bridge_texts::kOpenAIDriver),
                           std::make_shared<const OpenAIDriver>(std::move(api_key), std::move(base_url)));
}

void EngineBridge::set_groq_driver(std::string api_key) const {
  engine_->register_driver(
      std::string(bridge_texts::kGroqDriver),
      std::make_shared<const OpenAIDriver>(std::move(api_key), std::string(endpoints::kGroqBase)));
}

void EngineBridge::set_custom_driver(std::string id, std::string api_key, std::string base_url) const {
  engine_->register_driver(std::move(id),
                           std::make_shared<const OpenAIDriver>(std::move(api_key), std::move(base_url)));
}

void EngineBridge::set_gemini_driver(std::string api_key) const {
  engine_->register_driver(std::string(bridge_texts::kGeminiDriver),
                           std::make_shared<const GeminiDriver>(std::move(api_key)));
}

std::expected<void, std::string> EngineBridge::write_chunk(std::string_view chunk) const {
  const UseCount::Use use = uses_->enter();
  if (!use) return std::unexpected(in_use_at_fork());
  if (auto r = engine_->write_llm_chunk(chunk); !r) return std::unexpected(r.error().text());
  return {};
}

std::expected<std::string, std::string> EngineBridge::end_stream() const {
  const UseCount::Use use = uses_->enter();
  if (!use) return std::unexpected(in_use_at_fork());
  auto r = engine_->end_llm_stream();
  if (!r) return std::unexpected(r.error().text());
  return write_compact(*r);
}

std::expected<std::string, std::string> EngineBridge::export_session() const {
  auto r = engine_->export_session();
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<void, std::string> EngineBridge::import_session(std::string_view json) const {
  if (auto r = engine_->import_session(json); !r) return std::unexpected(r.error().text());
  start_size_->session_is(json.size());
  return {};
}

std::expected<std::string, std::string> EngineBridge::generate_prompt(
    std::optional<std::string_view> helper_name) const {
  auto r = engine_->generate_prompt(helper_name);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::string EngineBridge::get_metadata() const {
  return engine_->run_metadata_text();
}

// Not a coroutine: the use and the place in the call order are taken now,
// at the call (a fork between the call and the task's start leaves the
// ticket unused in the child, and the use tells it).
asio::awaitable<std::expected<std::string, std::string>> EngineBridge::run_async(
    EngineBridge bridge, std::optional<Json> input, std::optional<std::vector<std::string>> stack) {
  CallUse use{bridge.uses_, bridge.uses_->enter()};
  CallOrder::Ticket ticket = use.use ? bridge.order_->take() : CallOrder::Ticket();
  return run_in_turn(std::move(bridge), std::move(use), std::move(ticket), std::move(input), std::move(stack));
}

asio::awaitable<std::expected<std::string, std::string>> EngineBridge::run_in_turn(
    EngineBridge bridge, CallUse use, CallOrder::Ticket ticket, std::optional<Json> input,
    std::optional<std::vector<std::string>> stack) {
  if (!use.use) co_return std::unexpected(in_use_at_fork());
  TimingProbe probe{std::string(bridge_texts::kRunLabel)};
  co_await CallOrder::enter(std::move(ticket));
  // The run changes the session; only its export tells the size again.
  bridge.start_size_->session_unknown();
  Result<std::string> session = co_await bridge.engine_->run_and_export(std::move(input), std::move(stack));
  if (!session) co_return std::unexpected(session.error().text());
  bridge.start_size_->session_is(session->size());
  probe.mark(bridge_texts::kMarkRunComplete);
  co_return std::move(*session);
}

asio::awaitable<std::expected<std::string, std::string>> EngineBridge::process_intents(EngineBridge bridge) {
  CallUse use{bridge.uses_, bridge.uses_->enter()};
  CallOrder::Ticket ticket = use.use ? bridge.order_->take() : CallOrder::Ticket();
  return process_intents_in_turn(std::move(bridge), std::move(use), std::move(ticket));
}

asio::awaitable<std::expected<std::string, std::string>> EngineBridge::process_intents_in_turn(
    EngineBridge bridge, CallUse use, CallOrder::Ticket ticket) {
  if (!use.use) co_return std::unexpected(in_use_at_fork());
  co_await CallOrder::enter(std::move(ticket));
  bridge.start_size_->session_unknown();
  auto r = co_await bridge.engine_->process_intents_exclusive();
  if (!r) co_return std::unexpected(r.error().text());
  co_return write_compact(r->to_json());
}

asio::awaitable<std::expected<std::vector<float>, std::string>> EngineBridge::embed(EngineBridge bridge,
                                                                                  std::string text) {
  const UseCount::Use use = bridge.uses_->enter();
  if (!use) co_return std::unexpected(in_use_at_fork());
  auto r = co_await bridge.engine_->embed(std::move(text));
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::move(*r);
}

asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> EngineBridge::embed_batch(
    EngineBridge bridge, std::vector<std::string> texts) {
  const UseCount::Use use = bridge.uses_->enter();
  if (!use) co_return std::unexpected(in_use_at_fork());
  auto r = co_await bridge.engine_->embed_batch(std::move(texts));
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::move(*r);
}

}  // namespace orvalin
