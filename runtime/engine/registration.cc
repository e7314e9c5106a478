#include <algorithm>
#include <new>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/registration.h"
#include "engine/internal/resets.h"
#include "engine/internal/streaming.h"
#include "json/value_helpers.h"

namespace orvalin {

namespace {

constexpr const char* kDynamicContext = "dynamic_context";

// The orchestrator builds partials only while a partial handler is set: the
// handler is read under the orchestrator lock, so no write sees one without
// the other. Turning partials on runs a pass over the text so far, which
// brings the stored partials and the delta state up to the last write; a
// handler set after that write sees none of its partials, so that pass's
// are dropped.
void want_partials_while_handled(Cell<BlockOrchestrator>& orchestrator, const Cell<IntentPartialHandler>& handler,
                                 PartialIntentStream& stream) {
  orchestrator.with([&](BlockOrchestrator& orch) {
    const bool handled = handler.with([](const IntentPartialHandler& h) { return h != nullptr; });
    orch.want_partials(handled);
    stream.outbox.clear();
  });
}

// The host's own stream that ran out of memory would stay wedged: every
// later write appends to the text that did not fit, and every end reads it
// all again. So it is dropped before the failure goes on.
template <class F>
auto dropping_stream_on_oom(OrvalinEngine& engine, F step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    drop_host_stream(engine);
    throw;
  }
}

}  // namespace

void OrvalinEngine::set_context(Json value) {
  // The old value dies after the lock is released.
  Json replaced;
  state_->run_state.context->with([&](std::optional<Json>& ctx) {
    if (!ctx || !ctx->is_object()) {
      if (value.is_object()) {
        ctx = std::move(value);
      } else {
        ctx = Json::object();
        (*ctx)[kDynamicContext] = std::move(value);
      }
      return;
    }
    if (value.is_object()) {
      // An existing key keeps its place, a new one is appended; what they
      // held is left in `value`, which dies after the lock is released. A
      // wide object costs a hash index, not a scan of the context per key.
      assign_members(*ctx, value);
    } else {
      Json& slot = (*ctx)[kDynamicContext];
      replaced = std::exchange(slot, std::move(value));
    }
  });
}

void OrvalinEngine::clear_session() {
  state_->run_state.session->with([](SessionState& s) { s.clear(); });
}

void OrvalinEngine::register_tool(std::string name, ToolHandler handler) {
  ToolHandler old;
  state_->handlers.tool_handlers->with(
      [&](auto& map) { old = std::exchange(map[std::move(name)], std::move(handler)); });
}

void OrvalinEngine::register_driver(std::string key, ModelDriverPtr driver) {
  ModelDriverPtr old;
  state_->handlers.drivers->with([&](auto& map) { old = std::exchange(map[std::move(key)], std::move(driver)); });
}

void OrvalinEngine::on_intent(IntentHandler handler) { state_->handlers.intent_handler->set(std::move(handler)); }
void OrvalinEngine::on_intent_partial(IntentPartialHandler handler) {
  state_->handlers.intent_partial_handler->set(std::move(handler));
  want_partials_while_handled(*state_->streaming.orchestrator, *state_->handlers.intent_partial_handler,
                              *state_->partials);
}
void OrvalinEngine::on_middleware_event(MiddlewareHandler handler) {
  state_->handlers.middleware_handler->set(std::move(handler));
}
void OrvalinEngine::on_sub_engine_start(SubEngineStartHandler handler) {
  state_->handlers.sub_engine_start_handler->set(std::move(handler));
}
void OrvalinEngine::on_sub_engine_complete(SubEngineCompleteHandler handler) {
  state_->handlers.sub_engine_complete_handler->set(std::move(handler));
}

void OrvalinEngine::clear_intent_handlers() {
  state_->handlers.intent_handler->set(nullptr);
  state_->handlers.intent_partial_handler->set(nullptr);
  want_partials_while_handled(*state_->streaming.orchestrator, *state_->handlers.intent_partial_handler,
                              *state_->partials);
}

void OrvalinEngine::clear_sub_engine_handlers() {
  state_->handlers.sub_engine_start_handler->set(nullptr);
  state_->handlers.sub_engine_complete_handler->set(nullptr);
}

void OrvalinEngine::clear_middleware_handler() { state_->handlers.middleware_handler->set(nullptr); }

Result<void> OrvalinEngine::write_llm_chunk(std::string_view chunk) {
  return dropping_stream_on_oom(*this, [&] {
    return drive_orchestrator(*this, [chunk](BlockOrchestrator& orch) { orch.write(chunk); });
  });
}

Result<Json> OrvalinEngine::end_llm_stream() {
  return dropping_stream_on_oom(*this, [&]() -> Result<Json> {
    Json ended;
    if (auto r = drive_orchestrator(*this, [&ended](BlockOrchestrator& orch) { ended = orch.end(); }); !r) {
      return fail(std::move(r.error()));
    }
    return ended;
  });
}

Json strip_raw_field(Json payload) {
  json_swap_remove(payload, "_raw");
  return payload;
}

Json last_turn_response_value(const OrvalinEngine& engine) {
  return engine_state(engine).turn_state.last_turn_response->get();
}

std::string OrvalinEngine::run_metadata_text() const {
  return state_->run_state.run_metadata->with([](const RunMetadata& m) { return m.to_text(); });
}

std::vector<PendingIntent> OrvalinEngine::take_pending_intents() { return state_->streaming.pending_intents->take(); }

ModelDriverPtr OrvalinEngine::driver(std::string_view key) const {
  return state_->handlers.drivers->with([&](const auto& map) -> ModelDriverPtr {
    auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : it->second;
  });
}

std::vector<std::string> OrvalinEngine::driver_keys() const {
  std::vector<std::string> keys = state_->handlers.drivers->with([](const auto& map) {
    std::vector<std::string> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> OrvalinEngine::tool_names() const {
  std::vector<std::string> names = state_->handlers.tool_handlers->with([](const auto& map) {
    std::vector<std::string> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  });
  std::sort(names.begin(), names.end());
  return names;
}

OrvalinEngine::HandlerSlots OrvalinEngine::handler_slots() const {
  // One cell at a time: the handlers are only compared with null here.
  auto held = [](const auto& cell) { return cell->with([](const auto& h) { return h != nullptr; }); };
  return HandlerSlots{held(state_->handlers.intent_handler), held(state_->handlers.intent_partial_handler),
                      held(state_->handlers.middleware_handler), held(state_->handlers.sub_engine_start_handler),
                      held(state_->handlers.sub_engine_complete_handler)};
}

std::optional<Json> OrvalinEngine::context_value() const { return state_->run_state.context->get(); }

SessionState OrvalinEngine::session_copy() const { return state_->run_state.session->get(); }

std::string OrvalinEngine::streamed_text() const {
  // An ended answer's text lent to the turn's raw text is read there.
  return state_->streaming.orchestrator->with([&](const BlockOrchestrator& o) {
    return state_->answer_lent ? state_->turn_state.raw_response_text->get() : std::string(o.buffer());
  });
}

}  // namespace orvalin
