// Handing intents to the host: its intent handler, and the intents the
// engine generates itself (results, skips, tool failures).
#include "engine/internal/events/intent_callbacks.h"

#include <asio/this_coro.hpp>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/events/event_context.h"
#include "json/value_helpers.h"

namespace orvalin {

bool has_intent_handler(const OrvalinEngine& engine) {
  return engine_state(engine).handlers.intent_handler->with(
      [](const IntentHandler& handler) { return handler && *handler; });
}

bool generated_intent_heard(const OrvalinEngine& engine) {
  const bool middleware = engine_state(engine).handlers.middleware_handler->with(
      [](const MiddlewareHandler& handler) { return handler && *handler; });
  return middleware || has_intent_handler(engine);
}

asio::awaitable<std::optional<IntentControl>> fire_intent(OrvalinEngine& engine, std::string kind, Json payload) {
  // Copied out and awaited unlocked: the handler may register or clear
  // handlers on this engine, and a call in flight finishes with the copy.
  IntentHandler handler = engine_state(engine).handlers.intent_handler->get();
  if (!handler || !*handler) co_return std::nullopt;
  // Not called for a cancelled run.
  throw_if_stop_requested(task_locals_of(co_await asio::this_coro::executor).get());
  co_return co_await (*handler)(std::move(kind), std::move(payload), engine.ir.name);
}

asio::awaitable<std::optional<IntentControl>> fire_generated_intent(OrvalinEngine& engine, std::string kind,
                                                                    Json payload) {
  std::optional<IntentControl> decision = co_await apply_intent_middleware(engine, kind, engine.ir.name, payload);
  json_swap_remove(payload, "_raw");
  if (decision && decision->is<IntentControl::Skip>()) co_return decision;
  if (decision && payload.is_object()) {
    // ordered_json: an existing "result" keeps its place, a new one is
    // appended.
    payload["result"] = decision->get_if<IntentControl::Override>()->result;
  }
  // Only the middleware decides about a generated intent; the handler is
  // told, and its answer is not used.
  if (has_intent_handler(engine)) (void)co_await fire_intent(engine, std::move(kind), std::move(payload));
  co_return decision;
}

}  // namespace orvalin
