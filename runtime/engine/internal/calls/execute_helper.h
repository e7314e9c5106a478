// Running a helper call: the helper as a sub-agent on a fresh engine.
//
// `execute_helper(engine, payload)`, in this order:
//   1. name := payload "type" when a string, else ""; args := payload
//      "args", else null.
//   2. The helper's definition (internal/prompt/sub_agent.h). An unknown name fails at once
//      with "Unknown helper: NAME"; nothing has been pushed or built.
//   3. Unless a fast-forward path is set (the run already put the path on
//      the stack), the name is pushed on this engine's agent stack.
//   4. The sub-engine, made from the helper's definition, is given this
//      engine's drivers (shared), the handlers of the granted tools, of the
//      helper's own tools and of its workflows' tools when registered here,
//      a copy of the context, and, in the hand-offs "user" and
//      "thenContinue" only, the intent and partial-intent handlers. Its
//      system prompt is generated and stored (a failure stores nothing).
//   5. With a start handler registered: the sub-engine's session is
//      exported ("{}" when that fails), "sub_engine_start" is fired, then
//      the handler is awaited with (name, session text); a text it gives is
//      imported into the sub-engine (a failing import is ignored). Without
//      one: neither the event nor the call.
//   6. Fast-forward: when this engine's path starts with the name, the
//      sub-engine runs with that path as its stack and the path is cleared;
//      the run input is then the stored run input (taken out) when the path
//      was [name] alone, none when longer. Otherwise no stack, input = args.
//   7. The sub-engine's run. Its error is returned unchanged, after the name
//      pushed in 3 (if any) is taken off this engine's stack again; no
//      completion handler, no completion event.
//   8. The completion handler (when registered and the export succeeds) is
//      awaited with (name, session text); "sub_engine_complete" is fired
//      when the export succeeds, handler or not.
//   9. The result, from the hand-off mode and the sub-engine's last turn
//      (text: its model response, "" without turns):
//
// | hand-off     | final response | output | stack    | result                              |
// |--------------|----------------|--------|----------|-------------------------------------|
// | Return       | yes            | any    | popped   | {"result": text}                    |
// | Return       | no             | yes    | kept     | {"__handoff_stop": true}            |
// | Return       | no             | no     | popped   | {"result": text}                    |
// | User         | yes            | any    | popped   | {"__handoff_stop": true}            |
// | User         | no             | any    | kept     | {"__handoff_stop": true}            |
// | ThenContinue | yes            | any    | popped   | {"status":"complete","note": note}  |
// | ThenContinue | no             | any    | kept     | {"__handoff_stop": true}            |
//
//   "popped" removes the last entry of the stack, whatever it is. A kept
//   name stays on the stack, so a later run started from the exported
//   session fast-forwards into the helper. The outcome's `handoff_stop` is
//   true exactly when the result is {"__handoff_stop": true}; callers read
//   the flag, not the result.
//
// The event texts are middleware's `write_sub_engine_*_event`, with
// the exported session parsed (null when it is not JSON) and the context of
// this engine for the helper as active agent (no raw block, no system
// prompt, this engine's stack at that moment). Their replies are ignored.
// The start and completion handlers are copied out of their cells when
// needed and awaited unlocked; one that throws counts as no answer.
//
// The sub-engine lives in this call's frame and is never reused; its run
// metadata, results and events go with it. Its definition declares no
// helpers, so a helper call inside a helper fails with "Unknown helper".
//
//   engine->on_sub_engine_complete(done);
//   Result<CallOutcome> r = co_await execute_helper(*engine,
//       Json{{"type", "planner"}, {"args", {{"goal", "x"}}}});
//   // Return mode, planner answered "ok": r->result == {"result":"ok"}
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core-types/error.h"
#include "engine/internal/calls/call_records.h"
#include "json/json.h"

namespace orvalin {

class OrvalinEngine;

// One helper call, as above.
asio::awaitable<Result<CallOutcome>> execute_helper(OrvalinEngine& engine, Json payload);

namespace helper_texts {

// The note of a "thenContinue" helper that answered the user: the helper's
// name, then this text (three line feeds, each followed by 28 blanks).
inline constexpr std::string_view kThenContinueNote =
    " has responded to the user directly. No further action needed.\n"
    "                            unless you have distinct task that is differ from what we have completed "
    "entirely.\n"
    "                            you can end by providing a useful comment to the user\n"
    "                            ";

// The member of a helper's result that asks its caller to stop (a hand-off
// stop), always with the value true.
inline constexpr std::string_view kHandoffStop = "__handoff_stop";

// Used as the session text for the start handler when the export fails.
inline constexpr std::string_view kEmptySession = "{}";

}  // namespace helper_texts

// NAME followed by `helper_texts::kThenContinueNote`.
std::string then_continue_note(std::string_view helper);

}  // namespace orvalin
