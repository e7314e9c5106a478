// `EngineState`: every mutable piece of an `OrvalinEngine`, private to the
// engine's own files and tests, and how the engine is made inside: its
// cells, their lock order and its services. (How it streams into its
// orchestrator and what its construction registers: internal/streaming.h.)
//
// ---------------------------------------------------------------------------
// Cells
// ---------------------------------------------------------------------------
// `ir` is immutable. Every other piece of state is a cell (cell.h: a
// shared handle to one value behind its own mutex) held in a `CellSlot`,
// grouped by who uses it. The state is made with the engine and its slots
// never change, so any thread may reach a cell without a lock; the value
// only through the cell. `engine_state(engine)` is the one way in, for
// the engine's own files and tests (code outside the engine uses the
// entry points of engine.h): from a writable engine the cells are
// writable; from a const engine they are read-only (`get`, the const
// `with`), but for the caches, which a const reader fills on its first
// call. The lock order between cells is below ("Locks").
//
// | group        | cell                        | value                                  | initial   | set / read by |
// |--------------|-----------------------------|----------------------------------------|-----------|---------------|
// | run_state    | session                     | SessionState                           | empty     | import/export, run, clear_session, resets |
// | run_state    | context                     | optional JSON (an object once set)     | none      | set_context; prompt, workflows, binding block |
// | run_state    | fast_forward                | optional helper-name path              | none      | run, sync_fast_forward_from_session; helper execution |
// | run_state    | run_input                   | optional JSON (the current run's input)| none      | run; helper execution |
// | run_state    | run_metadata                | RunMetadata                            | empty     | turn loop; run_metadata_text |
// | run_state    | force_start_retry_count     | uint32                                 | 0         | increment/reset_force_start_retry |
// | turn_state   | turn_results                | TurnResult list                        | empty     | intent processing; results block; emptied per turn |
// | turn_state   | raw_response_text           | text of the current turn (block protocol: from its end pass on, or once the host writes to the orchestrator too; the orchestrator holds it before) | "" | turn loop, write_answer, end_answer, drive_orchestrator; emptied per turn |
// | turn_state   | last_turn_response          | JSON of the current turn's output      | null      | intent processing, turn loop; null per turn and after the turn loop |
// | turn_state   | output_emitted              | bool                                   | false     | intent processing; false per turn |
// | turn_state   | final_response_emitted      | bool                                   | false     | intent processing; false per turn |
// | handlers     | tool_handlers               | name -> ToolHandler                    | empty     | register_tool; tool execution; copied to helper engines |
// | handlers     | drivers                     | key -> ModelDriverPtr                  | empty     | register_driver; the turn loop, embeddings; copied to helper engines |
// | handlers     | intent_handler              | IntentHandler (null: none)             | none      | on_intent / clear_intent_handlers; fire_intent |
// | handlers     | intent_partial_handler      | IntentPartialHandler (null: none)      | none      | on_intent_partial / clear_intent_handlers; partial delivery |
// | handlers     | sub_engine_start_handler    | SubEngineStartHandler (null: none)     | none      | on_sub_engine_start / clear_sub_engine_handlers |
// | handlers     | sub_engine_complete_handler | SubEngineCompleteHandler (null: none)  | none      | on_sub_engine_complete / clear_sub_engine_handlers |
// | handlers     | middleware_handler          | MiddlewareHandler (null: none)         | none      | on_middleware_event / clear_middleware_handler |
// | streaming    | orchestrator                | BlockOrchestrator                      | see below | drive_orchestrator (write/end), end_answer (lends the text to raw_response_text until the next step), reset_turn_state; the turn loop reads an unended answer |
// | streaming    | pending_intents             | PendingIntent list, arrival order      | empty     | ready callback, native tool calls; taken whole by intent processing |
// | streaming    | structured_events           | JsonlEventBuffer (1000 lines, 256 KiB) | seq 0     | emit_structured_*; never read back |
// | caches       | prompt_context_symbols      | context keys the prompt renders as "@@"| empty     | system prompt; binding block |
// | caches       | native_registry_cache       | optional NativeCallableRegistry        | none      | native_registry (built once) |
// | caches       | intent_names                | the intent names the orchestrator has  | constructor | definition_builds |
// | caches       | prompt_parts                | the prompt's parts only `ir` decides   | none      | system prompt (built by the first one) |
// | caches       | fixed_model                 | provider object and settings `ir` alone decides | none | run start (read by the first one) |
//
// Besides the cells: the two objects the orchestrator's callbacks share
// with the engine (orchestrator_callbacks.h), `partials` (the partial
// handler's outbox and the delta state) and `ready` (the queue the ready
// callback fills); `answer_in_orchestrator` and `answer_lent`, under
// the orchestrator's lock; and `run_lock`, the engine's run lock: a run
// and the host's `process_intents_exclusive` hold this `AsyncMutex` from
// start to end (async/async_mutex.h; check
// `TaskLocals::holds_run_lock(engine)` first and refuse re-entry with
// `reentrant_call_error()` instead of waiting).
//
// Also here, as they read the state and nothing else: `write_session` (a
// run's checked write to the session), `agent_name` and `run_lock`.
//
// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------
// Cells are locked one at a time, briefly, never across a `co_await`, and
// never while calling out (handlers are copied out and called unlocked).
// The only nestings, always in this order:
//   orchestrator -> pending_intents            (ready callback)
//   orchestrator -> partial-text state          (partial callback, turn reset)
//   orchestrator -> intent_partial_handler      (partial callback's check)
//   orchestrator -> a shared partial text       (share_partial_texts; the
//                                                delivery takes it alone)
//   orchestrator -> raw_response_text           (a run's answer text:
//                                                write_answer, end_answer)
//   session -> fast_forward                     (sync_fast_forward_from_session)
//   a calling engine's cell -> the same cell of its helper's sub-engine
//   native_registry_cache held while the registry is built
// No thread holds a cell lock while it waits for the Python interpreter lock.
//
// ---------------------------------------------------------------------------
// The services
// ---------------------------------------------------------------------------
// `OrvalinEngine` (engine.h) holds the object and its state, and declares
// the host's entry points: what the bridge, the binding, the benchmarks and
// the tests outside the engine call, nothing else. The engine's own
// operations on its state are free functions declared in headers of
// engine/internal/, which only the engine's files and tests include: at
// the top, this one (the state, `write_session`, the run lock),
// internal/streaming.h (`drive_orchestrator` and a run's answer),
// internal/resets.h, internal/registration.h,
// internal/structured_events.h and internal/native_helpers.h, each for the
// source of its name (streaming.h for engine.cc).
//
// An entry point that runs a service is declared in engine.h and defined
// in the service's own source, below the service's functions: `run` and
// `process_intents_exclusive` in run/run.cc, `generate_prompt` in
// prompt/system_prompt.cc, `embed` and `embed_batch` in prompt/embed.cc,
// `export_session` and `import_session` in prompt/session_io.cc. The top
// of the engine (engine.cc, registration.cc) includes no subfolder, so it
// defines only the entry points that need no service.
//
// The services, lowest subfolder first; each header is public (another
// module includes it: runtime/engine/<subfolder>/) or internal
// (runtime/engine/internal/<subfolder>/). A file includes its own
// subfolder and lower ones only; the top of the engine includes none.
// tools/check_docs.py holds this list to the tree.
//   events/   internal: event_context.h, intent_callbacks.h
//   prompt/   internal: system_prompt.h, binding_block.h, embedding_config.h,
//                       model_settings.h, embed.h, sub_agent.h, session_io.h
//   calls/    internal: call_records.h, execute_tool.h, execute_workflow.h,
//                       execute_helper.h, results_block.h
//   intents/  public:   process_intents.h
//   run/      public:   timing_probe.h
//             internal: run.h, turn_loop.h
// The services call each other in a cycle on purpose: a helper call runs a
// sub-engine whose run processes intents. The call that goes up, from a
// helper call to the sub-engine's run, goes through the entry point `run`
// of engine.h, not through a header of run/. Coroutines that the engine
// spawns take the engine's `shared_ptr` by value (`shared_from_this()` in
// a spawned body runs too late); coroutines awaited by a caller that holds
// the engine are safe.
//
//   EngineState& state = engine_state(engine);
//   state.turn_state.output_emitted->set(true);
//   bool emitted = engine_state(std::as_const(engine)).turn_state.output_emitted->get();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/async_mutex.h"
#include "async/task_executor.h"
#include "block-intents/event_lines.h"
#include "block-intents/orchestrator.h"
#include "core-types/tool_result.h"
#include "drivers/model_driver.h"
#include "engine/engine.h"
#include "engine/handlers.h"
#include "engine/internal/cell.h"
#include "engine/internal/orchestrator_callbacks.h"
#include "engine/pending_intent.h"
#include "function-tools/registry.h"
#include "json/json.h"
#include "middleware/middleware_handler.h"
#include "session-state/session.h"

namespace orvalin {

struct PromptParts;  // engine/prompt/system_prompt.cc

// One stored result of a turn, rendered into the results block.
struct TurnResult {
  // The tool's name; "workflow:" + the workflow's name; "helper:" + the
  // helper's name.
  std::string key;
  Json args;  // null when the call had none
  ToolValue result;
  // Its section of the results block, written when a host tool returned
  // (calls/results_block.h); empty when not written ahead.
  std::string section{};
};

// The session and the run's state.
struct RunStateCells {
  CellSlot<SessionState> session;
  CellSlot<std::optional<Json>> context;
  CellSlot<std::optional<std::vector<std::string>>> fast_forward;
  CellSlot<std::optional<Json>> run_input;
  CellSlot<RunMetadata> run_metadata;
  CellSlot<std::uint32_t> force_start_retry_count{0};
};
// The current turn's output, emptied at each turn reset.
struct TurnStateCells {
  CellSlot<std::vector<TurnResult>> turn_results;
  CellSlot<std::string> raw_response_text;
  CellSlot<Json> last_turn_response;
  CellSlot<bool> output_emitted{false};
  CellSlot<bool> final_response_emitted{false};
};
// The host's handlers and drivers (handlers.h).
struct HandlerCells {
  CellSlot<std::unordered_map<std::string, ToolHandler>> tool_handlers;
  CellSlot<std::unordered_map<std::string, ModelDriverPtr>> drivers;
  CellSlot<IntentHandler> intent_handler;
  CellSlot<IntentPartialHandler> intent_partial_handler;
  CellSlot<SubEngineStartHandler> sub_engine_start_handler;
  CellSlot<SubEngineCompleteHandler> sub_engine_complete_handler;
  CellSlot<MiddlewareHandler> middleware_handler;
};
// What the model's answer streams into: the orchestrator, the intents it
// made ready, the structured event lines.
struct StreamingCells {
  CellSlot<BlockOrchestrator> orchestrator;
  CellSlot<std::vector<PendingIntent>> pending_intents;
  CellSlot<JsonlEventBuffer> structured_events;
};
// What is built once, or kept between two calls, from the definition.
struct CacheCells {
  CellSlot<std::set<std::string>> prompt_context_symbols;
  CellSlot<std::optional<NativeCallableRegistry>> native_registry_cache;
  CellSlot<std::shared_ptr<const std::vector<std::string>>> intent_names;
  CellSlot<std::shared_ptr<const PromptParts>> prompt_parts;
  CellSlot<std::shared_ptr<const FixedModel>> fixed_model;
};

struct EngineState {
  // `agent_name`: the name the partials are reported under.
  explicit EngineState(std::string agent_name)
      : partials(std::make_shared<PartialIntentStream>(std::move(agent_name), handlers.intent_partial_handler.share())),
        ready(std::make_shared<ReadyIntentQueue>(streaming.pending_intents.share())) {}
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  RunStateCells run_state;
  TurnStateCells turn_state;
  HandlerCells handlers;
  StreamingCells streaming;
  // Filled by const readers too (`native_registry`, the system prompt).
  mutable CacheCells caches;
  // Shared with the partial callback installed in the orchestrator.
  const std::shared_ptr<PartialIntentStream> partials;
  // Shared with the ready callback installed in the orchestrator.
  const std::shared_ptr<ReadyIntentQueue> ready;
  // Read and written under the orchestrator's lock only: whether the
  // orchestrator's text is exactly the run's answer so far, which
  // `raw_response_text` then does not hold beside it
  // (`write_answer`, internal/streaming.h).
  bool answer_in_orchestrator = false;
  // Likewise: whether the orchestrator lent an ended answer's text to
  // `raw_response_text` (`end_answer`), to be given back a
  // copy of it before anything more is written to it.
  bool answer_lent = false;
  // One run at a time: a run and the host's `process_intents_exclusive`
  // hold it from start to end ("Besides the cells" above).
  AsyncMutex run_lock;
};

inline EngineState& engine_state(OrvalinEngine& engine) { return *engine.state_; }
inline const EngineState& engine_state(const OrvalinEngine& engine) { return *engine.state_; }

// The agent name (the definition's "name"): events, handlers, partials.
inline const std::string& agent_name(const OrvalinEngine& engine) { return engine.ir.name; }

// The engine's run lock ("Besides the cells" above).
inline AsyncMutex& run_lock(OrvalinEngine& engine) { return engine_state(engine).run_lock; }

// A run's write to the session: runs `f(session)` under the session lock
// and returns what it returns, unless `task` (the run's, null for none)
// was asked to stop; then nothing is written and the cancellation is
// thrown (`throw_stop_requested`). The check is made under the lock, so a
// host that cancels a run and then changes the session (clear, import)
// never sees a write of that run land after its own change.
//   write_session(engine, task, [&](SessionState& s) { s.start_turn(text); });
template <class F>
decltype(auto) write_session(OrvalinEngine& engine, const TaskLocals* task, F&& f) {
  using R = std::invoke_result_t<F&, SessionState&>;
  if constexpr (std::is_void_v<R>) {
    const bool written = engine_state(engine).run_state.session->with([&](SessionState& s) {
      if (stop_requested(task)) return false;
      f(s);
      return true;
    });
    if (!written) throw_stop_requested();
  } else {
    std::optional<R> r = engine_state(engine).run_state.session->with([&](SessionState& s) -> std::optional<R> {
      if (stop_requested(task)) return std::nullopt;
      return f(s);
    });
    if (!r) throw_stop_requested();
    return R(std::move(*r));
  }
}

}  // namespace orvalin
