// The engine's side of the middleware: the context of an event, and firing
// events with the handler copied out of its cell.
#include "engine/events/event_context.h"

#include <utility>
#include <vector>

#include "engine/engine.h"
#include "middleware/events.h"
#include "middleware/parsing.h"
#include "session-state/session.h"

namespace orvalin {

EventContext build_event_context(const OrvalinEngine& engine, std::string active_agent,
                                 std::optional<std::string> raw_block, std::optional<std::string> system_prompt) {
  std::vector<std::string> stack = engine.run_state().session->with([](const SessionState& s) { return s.stack; });
  return make_event_context(std::move(active_agent), std::move(stack), engine.ir.name, std::move(raw_block),
                            std::move(system_prompt));
}

asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, Json event) {
  // The copy lives in this frame until the reply has come, so a host that
  // clears or replaces its handler meanwhile does not disturb this event.
  MiddlewareHandler handler = engine.handlers().middleware_handler->get();
  co_return co_await parsing::fire_middleware_event(std::move(event), std::move(handler));
}

asio::awaitable<std::optional<IntentControl>> apply_intent_middleware(OrvalinEngine& engine, std::string_view kind,
                                                                      std::string agent, const Json& payload) {
  // Not a coroutine: the event is written from the payload in place, before
  // the caller awaits, rather than from a copy kept in a frame.
  std::optional<std::string> raw_block = intent_raw_block(payload);
  MiddlewareHandler handler = engine.handlers().middleware_handler->get();
  EventContext context = build_event_context(engine, std::move(agent), std::move(raw_block), std::nullopt);
  return parsing::apply_intent_middleware_text(write_intent_event(kind, context, payload), std::move(handler));
}

}  // namespace orvalin
