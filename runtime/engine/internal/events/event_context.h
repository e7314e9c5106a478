// The engine's side of the middleware: the context of an event sent from the
// engine, and the one way the engine fires an event.
//
// Every event the engine sends goes through `fire_middleware_event`: the
// event as written by its writer (`write_<type>_event`, middleware/
// events.h), the handler copied out of `handlers.middleware_handler` when
// the call is made and kept until the reply has come (a host that clears or
// replaces its handler meanwhile does not disturb an event in flight), the
// stop mark of the task looked at before the handler is called, and the
// reply read as one JSON document (middleware/parsing.h). The sender reads
// the reply with the reader of its event (`parsing::parse_llm_start_response`,
// `parsing::parse_error_response`, or the decision of
// `apply_intent_middleware`) or drops it. No cell lock may be held across
// the call.
//
//   EventContext c = build_event_context(*engine, "main", std::nullopt, std::nullopt);
//   std::string event = write_run_complete_event(session_text, c);
//   (void)co_await fire_middleware_event(*engine, std::move(event));
//   std::optional<IntentControl> d = co_await apply_intent_middleware(*engine, "tool_call", "main", payload);
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core-types/model_event.h"
#include "json/function_ref.h"
#include "json/json.h"
#include "middleware/events.h"

namespace orvalin {

class OrvalinEngine;

// Writes one event's text, or none when it cannot be written (then no
// event goes out); called at most once, during the call it is given to.
using EventWriter = FunctionRef<std::optional<std::string>()>;

// The context of an event sent for `active_agent` (middleware/
// events.h): the session's agent stack copied under the session lock,
// "rootAgent" its first name or else the engine's agent name, the raw
// block and system prompt as given, no model settings.
//   fresh engine "main": build_event_context(engine, "main", none, none) ->
//   {"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null}
EventContext build_event_context(const OrvalinEngine& engine, std::string active_agent,
                                 std::optional<std::string> raw_block, std::optional<std::string> system_prompt);

// `event`, written by its writer, sent to the middleware handler copied out
// of its cell now, and the reply (none without a handler, or when the reply
// is not one JSON document; middleware/parsing.h). Never fails; inside a
// task asked to stop it throws the cancellation instead of calling the
// handler.
asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, std::string event);
// The same with a document built as a value, written compact first.
asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, const Json& event);
// The same with the event written by `write` only when there is a handler
// to read it, before this returns: an event that carries a long answer or
// the whole session costs nothing while no middleware listens. When
// `write` gives none, no handler is called and the reply is none.
//   fire_middleware_event(engine, EventWriter([&] { return write_llm_end_event(out, meta, c); }));
asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, EventWriter write);

// The "intent" event of `kind` sent for `agent` ("rawBlock" from the
// payload's "_raw", which stays in "value") through `fire_middleware_event`,
// and the decision its reply carries; none without a handler or a reply.
// The event is written and the handler copied out when this is called, so
// `payload` need not outlive the call.
asio::awaitable<std::optional<IntentControl>> apply_intent_middleware(OrvalinEngine& engine, std::string_view kind,
                                                                      std::string agent, const Json& payload);

}  // namespace orvalin
