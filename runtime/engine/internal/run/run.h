// One agent run (internal to the engine; `OrvalinEngine::run` makes one, with
// the engine's run lock held, and the turn loop of turn_loop.h does the
// model calls).
//
// `OrvalinEngine::run` and `OrvalinEngine::process_intents_exclusive` hold
// the engine's run lock from start to end, so two of them on one engine
// never interleave: a second call waits for the first, in arrival order. A
// call from inside a task that already holds this engine's lock (a handler
// awaiting `run` on its own engine) is refused at once with
// `reentrant_call_error()` instead of waiting for itself. The loop's own
// intent processing does not take the lock, and a helper's fresh sub-engine
// has a lock of its own.
//
// The run's steps are the member functions below, one per step, in order:
//   1  the timing probe (made with the run)
//   2  `enter_stack`: the agent stack and the fast-forward path
//   3  `initial_scope`: {"context": C, "ctx": C}
//   4  `read_model_settings`: from the first block's default configuration
//      (a copy of the engine's `fixed_model_of` when it reads no scope)
//   5  `write_system_prompt`
//   6  the "run_start" event (`run_start_event`) sent, and its reply
//      (`apply_run_start_reply`: a session it carries replaces the session;
//      the prompt is made again when a middleware handler is set)
//   7  `start_stream`: both output flags false, the structured stream start
//   8  `write_user_turn`: the run's input, and its user turn unless the run
//      enters a helper path
//   9  `reset_run_cells`: the turn results, the response text and the last
//      response emptied, the run metadata new
//   10 the turn loop (turn_loop.h); then the last response emptied, its
//      "llm_end" event written: the run's closing export is not written
//      beside one more copy of a long answer
//   11 after a loop that succeeded: the structured stream finish and the
//      "run_complete" event (`run_complete_event`)
//   12 after a loop that failed: the structured stream error, "(error:
//      <text>)" as the last turn's model response when it has none (both
//      by `record_error`), the "error" event (`error_event`, written only
//      for a handler), which may swallow the error
//      (its "swallow", read by `parsing::parse_error_response`)
// The waits for the host (the three events) are made by `run` itself and
// the steps around them do not suspend: the run is one coroutine frame.
//
// Cancellation: a cancelled run unwinds from its next wait or from its next
// check of its task's stop mark (turn_loop.h, "Cancellation"), whichever
// comes first; every write of the run to the session is a checked one
// (`write_session`). Unwinding, it takes out of the intent
// queue what it queued itself and had not taken yet (what the host queued
// stays) and then releases the run lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/task_executor.h"
#include "core-types/error.h"
#include "engine/internal/prompt/model_settings.h"
#include "engine/run/timing_probe.h"
#include "evaluator/evaluator.h"
#include "json/function_ref.h"
#include "json/json.h"
#include "middleware/events.h"

namespace orvalin {

class OrvalinEngine;

class AgentRun {
 public:
  // `engine` outlives the run (the caller holds it and awaits the run).
  // `task` is the run's task (null outside a task), read for its stop mark.
  AgentRun(OrvalinEngine& engine, std::shared_ptr<TaskLocals> task);
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // The run's steps in order: Ok when the run ended normally or the
  // "error" middleware swallowed its error, else the error that ended it.
  asio::awaitable<Result<void>> run(std::optional<Json> input, std::optional<std::vector<std::string>> stack);

  // After `run`: the session text that the "run_complete" step exported and
  // read back when no handler took the event, as `export_session` wrote it.
  // No host code ran since and the run wrote nothing more, so it is the
  // text an export made now gives, unless the host changed the session or
  // the context from another thread meanwhile (which an export made a
  // moment later could miss as well). None when a handler took the event
  // (its code may have changed what an export reads), or when the run
  // did not get there.
  std::optional<std::string> take_closing_export();

 private:
  void enter_stack(std::optional<std::vector<std::string>> stack);
  Scope initial_scope() const;
  Result<void> read_model_settings(Scope& scope);
  Result<void> write_system_prompt();
  Result<std::string> run_start_event();
  Result<void> apply_run_start_reply(std::optional<Json> reply);
  void start_stream();
  void write_user_turn(const std::optional<Json>& input);
  void reset_run_cells();
  Result<std::string> run_complete_event();
  // The structured stream error and the "(error: <text>)" model response;
  // gives the error's text.
  std::string record_error(const OrvalinError& error);
  std::string error_event(const std::string& message);
  // Fires the "run_start" or "run_complete" event that `write` writes, and
  // gives the reply. The event carries the whole session, so it is written
  // only for a handler; without one the session is still exported and read
  // back, and the run fails as writing the event would; that export's text
  // is then left in `kept`, when given. Without `kept` a session that
  // surely reads back (`session_export_surely_reads_back`) is not written.
  asio::awaitable<Result<std::optional<Json>>> fire_session_event(FunctionRef<Result<std::string>()> write,
                                                                  std::optional<std::string>* kept = nullptr);

  OrvalinEngine& engine_;
  const std::shared_ptr<TaskLocals> task_;
  RuntimeTimingProbe probe_;
  // Set by step 4.
  std::optional<ModelSettings> settings_;
  Json provider_object_;
  // Set by step 5.
  std::string prompt_;
  // Set by step 11 (`take_closing_export`).
  std::optional<std::string> closing_export_;
};

}  // namespace orvalin
