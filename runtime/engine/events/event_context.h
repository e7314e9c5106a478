// The engine's side of the middleware: the context of an event sent from the
// engine, and firing events with the handler copied out of its cell.
//
// The handler is copied out of `handlers().middleware_handler` when the call
// is made and kept until the reply has come, so a host that clears or
// replaces its handler meanwhile does not disturb an event in flight.
//
//   EventContext c = build_event_context(*engine, "main", std::nullopt, std::nullopt);
//   std::optional<IntentControl> d = co_await apply_intent_middleware(*engine, "tool_call", "main", payload);
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core-types/model_event.h"
#include "json/json.h"
#include "middleware/events.h"

namespace orvalin {

class OrvalinEngine;

// The context of an event sent for `active_agent` (middleware/
// events.h): the session's agent stack copied under the session lock,
// "rootAgent" its first name or else the engine's agent name, the raw
// block and system prompt as given, no model settings.
//   fresh engine "main": build_event_context(engine, "main", none, none) ->
//   {"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null}
EventContext build_event_context(const OrvalinEngine& engine, std::string active_agent,
                                 std::optional<std::string> raw_block, std::optional<std::string> system_prompt);

// `event` sent to the middleware handler copied out of its cell, and the
// reply (middleware/parsing.h; none without a handler, the event
// written all the same). Used for the helper events.
asio::awaitable<std::optional<Json>> fire_middleware_event(OrvalinEngine& engine, Json event);

// The "intent" event of `kind` sent for `agent` ("rawBlock" from the
// payload's "_raw", which stays in "value"), and the decision its reply
// carries; none without a handler or a reply. The event is written and
// the handler copied out when this is called, so `payload` need not
// outlive the call.
asio::awaitable<std::optional<IntentControl>> apply_intent_middleware(OrvalinEngine& engine, std::string_view kind,
                                                                      std::string agent, const Json& payload);

}  // namespace orvalin
