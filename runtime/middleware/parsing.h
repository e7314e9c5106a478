// Sending middleware events and reading the host's replies.
//
// Firing (`parsing::fire_middleware_text`, the one send of this module; the
// engine reaches it through its own door, `fire_middleware_event` of
// engine/internal/events/event_context.h, which copies the handler out of its cell):
// the event comes written as compact JSON text (always, also without a
// handler: the writers of middleware/events.h); with no handler the
// result is no reply at once; otherwise the handler is awaited with the
// text, and its reply text is read as exactly one JSON document (white space
// around it allowed, nothing after it). No reply text, the empty text and a
// text that is not one JSON document all give no reply. Nothing here fails:
// middleware never fails an operation. The handler is a shared copy taken by
// the caller, so a host that replaces or clears its handler while an event
// is pending does not disturb that event; the copy lives until the reply
// has come. Cancelling the awaiting coroutine drops the handler's wait with
// it (the cancellation propagates as Asio's error; it is never turned into
// a reply).
//
// Reply readers (pure, never fail; members found by exact key, others
// ignored):
//   parse_llm_start_response:
//     "Summarise briefly" (a JSON string)  -> prompt only
//     {"stack":["main",1,null]}             -> stack [main]
//     {"stack":[]}                          -> stack present, empty
//     {"stack":"main"}, {"model":5}, {"prompt":null} -> that field absent
//     {"config":null}                       -> config present, null
//     {"config":3}                          -> config 3
//     3, [], null, true                     -> every field absent
//   parse_error_response:
//     {"swallow":true} swallows; {"swallow":"true"}, {"swallow":1} do not;
//     {"forceStart":"llm_start","model":"m2"} -> both; {"forceStart":5} -> none;
//     any non-object (a bare string too)    -> the defaults
//   parse_intent_control_response (`intent_control_from_reply`):
//     {"skip":true,"result":1} -> Skip; {"skip":false,"result":1}, {"result":1}
//     -> Override 1; {"result":null} -> Override null; {"skip":1}, {}, "x",
//     [] -> no decision
//
//   MiddlewareHandler h = make_middleware_handler(
//       [](std::string) -> asio::awaitable<std::optional<std::string>> {
//         co_return R"({"result": 5})";
//       });
//   std::optional<Json> reply = co_await parsing::fire_middleware_text(
//       write_intent_event("tool_call", context, payload), h);
//   std::optional<IntentControl> d =
//       reply ? parsing::parse_intent_control_response(*reply) : std::nullopt;   // Override 5
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core-types/model_event.h"
#include "json/json.h"
#include "middleware/events.h"
#include "middleware/middleware_handler.h"

namespace orvalin {

// The reply to "llm_start": overrides for the model call about to be made.
struct LlmStartMiddlewareResult {
  std::optional<std::string> prompt;               // "prompt", a string (or the bare string reply)
  std::optional<std::vector<std::string>> stack;   // "stack", the string elements of an array
  ModelOverrides overrides;                        // "config" and "headers" any value, null included;
                                                   // "model", "provider", "url", "api_key" strings

  friend bool operator==(const LlmStartMiddlewareResult&, const LlmStartMiddlewareResult&) = default;
};

// The reply to the "error" event of a provider failure.
struct ErrorMiddlewareResult {
  bool swallow = false;                    // "swallow", only the boolean true counts
  std::optional<std::string> force_start;  // "forceStart", any string, kept as written
  ModelOverrides overrides;                // as in an "llm_start" reply

  friend bool operator==(const ErrorMiddlewareResult&, const ErrorMiddlewareResult&) = default;
};

namespace parsing {

// The "llm_start" reply read field by field; a field whose member is
// missing or of another type stays absent.
LlmStartMiddlewareResult parse_llm_start_response(const Json& reply);

// The "error" reply of a provider failure; a non-object gives the defaults.
ErrorMiddlewareResult parse_error_response(const Json& reply);

// The host's decision on an intent; no decision means proceed.
std::optional<IntentControl> parse_intent_control_response(const Json& reply);

// Sends the event, already written (`write_run_start_event`, ...,
// middleware/events.h), to `handler` (null: no handler) and gives the reply
// as a JSON value, or none (see above). Inside a task that was asked to stop
// (`TaskLocals::stop_requested`) the handler is not called: the call
// throws the cancellation, as a cancelled wait does.
asio::awaitable<std::optional<Json>> fire_middleware_text(std::string text, MiddlewareHandler handler);

}  // namespace parsing
}  // namespace orvalin
