// The engine's side of the middleware: the context of an event, and the one
// way the engine fires an event.
#include "engine/internal/events/event_context.h"

#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "json/writer.h"
#include "middleware/events.h"
#include "middleware/parsing.h"
#include "session-state/session.h"

namespace orvalin {

namespace {

// The decision that the reply to an "intent" event carries.
asio::awaitable<std::optional<IntentControl>> intent_decision(asio::awaitable<std::optional<Json>> fired) {
  std::optional<Json> reply = co_await std::move(fired);
  if (!reply) co_return std::nullopt;
  co_return parsing::parse_intent_control_response(*reply);
}

}  // namespace

EventContext build_event_context(const OrvalinEngine& engine, std::string active_agent,
                                 std::optional<std::string> raw_block, std::optional<std::string> system_prompt) {
  std::vector<std::string> stack =
      engine_state(engine).run_state.session->with([](const SessionState& s) { return s.stack; });
  return make_event_context(std::move(active_agent), std::move(stack), engine.ir.name, std::move(raw_block),
                            std::move(system_prompt));
}

asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, std::string event) {
  // Not a coroutine: the handler is copied out now, when the sender has
  // written its event, and the copy lives in the frame of the sending
  // coroutine until the reply has come, so a host that clears or replaces
  // its handler meanwhile does not disturb this event.
  MiddlewareHandler handler = engine_state(engine).handlers.middleware_handler->get();
  return parsing::fire_middleware_text(std::move(event), std::move(handler));
}

asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, const Json& event) {
  return fire_middleware_event(engine, write_compact(event));
}

asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, EventWriter write) {
  // Without a handler nothing reads the event, and nothing else differs:
  // no handler is called and the answer is none either way.
  MiddlewareHandler handler = engine_state(engine).handlers.middleware_handler->get();
  std::optional<std::string> event;
  if (handler && *handler) event = write();
  if (!event) return parsing::fire_middleware_text(std::string(), nullptr);
  return parsing::fire_middleware_text(std::move(*event), std::move(handler));
}

asio::awaitable<std::optional<IntentControl>> apply_intent_middleware(OrvalinEngine& engine, std::string_view kind,
                                                                      std::string agent, const Json& payload) {
  // Not a coroutine: the event is written from the payload in place, before
  // the caller awaits, rather than from a copy kept in a frame; and only for
  // a handler, since its "value" and "rawBlock" each hold the whole block.
  return intent_decision(fire_middleware_event(engine, EventWriter([&] {
    EventContext context = build_event_context(engine, std::move(agent), intent_raw_block(payload), std::nullopt);
    return write_intent_event(kind, context, payload);
  })));
}

}  // namespace orvalin
