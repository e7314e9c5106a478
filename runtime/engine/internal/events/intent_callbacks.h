// Handing intents to the host: its intent handler, and the intents the
// engine generates itself (results, skips, tool failures).
//
// The handler is copied out of `handlers.intent_handler` and awaited
// unlocked: it may register or clear handlers on the engine, and a call in
// flight finishes with its copy.
//
//   std::optional<IntentControl> d = co_await fire_intent(*engine, "tool_call", payload);
//   (void)co_await fire_generated_intent(*engine, "tool_result", result_payload);
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core-types/model_event.h"
#include "json/json.h"

namespace orvalin {

class OrvalinEngine;

// The intent handler's answer for (kind, payload, agent name), unchanged;
// none at once without a handler. The payload goes as given. Not called for
// a cancelled run (the cancellation is thrown instead).
asio::awaitable<std::optional<IntentControl>> fire_intent(OrvalinEngine& engine, std::string kind, Json payload);

// Whether an intent handler is set (`fire_intent` would call one); lets a
// caller skip building a payload nobody will see.
bool has_intent_handler(const OrvalinEngine& engine);

// An intent the engine generates (results, skips, tool failures): the
// intent middleware decides and its decision is returned; unless it
// skipped, the intent handler is then told (payload without "_raw", its
// "result" set to an override's value) and its answer dropped.
// Whether a generated intent reaches anyone: an intent middleware or an
// intent handler is set. Without either, `fire_generated_intent` does
// nothing, so a caller may skip it and the payload it would build.
bool generated_intent_heard(const OrvalinEngine& engine);

asio::awaitable<std::optional<IntentControl>> fire_generated_intent(OrvalinEngine& engine, std::string kind,
                                                                    Json payload);

}  // namespace orvalin
