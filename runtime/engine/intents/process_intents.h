// Intent processing: what one model turn's queued intents become.
//
// `process_intents(engine)` takes the whole pending-intent queue
// and, for each intent in queue order (kinds are the queued intents'
// `IntentKind`s; the host and the middleware are given their names):
//   1. drops "response_text" and "response_schema" when the queue holds a
//      call ("tool_call", "workflow_call", "helper_call"): no decision, no
//      event, nothing set;
//   2. decides it: the intent middleware sees the payload as queued ("_raw"
//      included); only when it takes no decision is the intent handler asked,
//      with the payload without "_raw";
//   3. removes "_raw" from the payload (the last member takes its place) and
//      records a structured intent event;
//   4. dispatches it:
//
// | kind            | no decision                       | Skip                 | Override V                     |
// |-----------------|-----------------------------------|----------------------|--------------------------------|
// | tool_call       | queued as an action               | "tool_skipped" fired | "tool_result" fired, V stored  |
// | workflow_call   | queued as an action               | nothing              | "workflow_result" fired, stored|
// | helper_call     | helper run now, "helper_result"   | nothing              | "helper_result" fired, stored  |
// | response_text,  | terminal; last_turn_response := P; output_emitted and final_response_emitted true (any decision) |
// | response_schema |                                   |                      |                                |
// | anything else   | terminal; last_turn_response := P; output_emitted true (any decision)                           |
//
// An overridden call fires {"name","args","result":V,"overridden":true} and
// stores (key, args, V) without running; "name" is the payload's "type" when
// it is a text, else ""; "args" its "args", else null. Keys: the tool's name,
// "workflow:" + name, "helper:" + name. An executed helper whose result is an
// object with "__handoff_stop" exactly true (`CallOutcome::handoff_stop`)
// sets `terminal` and `hard_stop`.
//
// After the loop the queued actions run concurrently (`when_all_in_order`,
// children of the calling task on its strand; a lone action is awaited in
// place, with the same outcomes, cancellation included); their outcomes are
// taken in intent order: each completed action fires "tool_result" or
// "workflow_result" {"name","args","result"} and is stored. Stored order:
// what the loop stored (overrides, helpers), then the actions, each group
// in intent order. Everything stored is appended to `turn_results` at the
// end, at once.
//
// The answers to generated intents never change what is stored. A tool
// failure is a result ({"error": text}), never an error; only a failing
// helper or workflow fails the call, with its error unchanged: the helper
// at once (later intents are not looked at, queued actions never run), a
// workflow after every action has ended (generated intents of the outcomes
// before it are fired, none after). A failed or cancelled call appends
// nothing; the taken intents are never put back; output cells already set
// keep their values.
//
// Not serialised here: the run loop calls this inside its run; the host's
// entry point takes the run lock itself.
//
//   engine->end_llm_stream();   // queued: tool_call search {"q":"x"}
//   Result<TurnOutcome> o = co_await process_intents(*engine);
//   // o->actions; build_results_payload(*engine) holds the search result
#pragma once

#include <asio/awaitable.hpp>

#include "block-intents/intent_kind.h"
#include "core-types/error.h"
#include "json/json.h"

namespace orvalin {

// What one call of `process_intents` reports, three flags in this order.
struct TurnOutcome {
  // The turn produced output: a kept response, any other non-call intent,
  // or an executed helper asking for a hand-off stop.
  bool terminal = false;
  // At least one result was stored (an action queued or a call overridden
  // or a helper run).
  bool actions = false;
  // An executed helper returned {"__handoff_stop": true}; never without
  // `terminal`.
  bool hard_stop = false;

  // {"terminal":…,"actions":…,"hard_stop":…}
  Json to_json() const;

  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

class OrvalinEngine;

// Decides, dispatches and runs the queued intents of one turn, as above;
// appends the results to `turn_state.turn_results`. Takes no lock of its
// own: the run calls it inside its run, and the host through
// `OrvalinEngine::process_intents_exclusive`, which holds the run lock.
asio::awaitable<Result<TurnOutcome>> process_intents(OrvalinEngine& engine);

}  // namespace orvalin
