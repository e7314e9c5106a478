// `OrvalinEngine`: the one stateful object of the system.
//
// An engine owns a compiled agent definition and every piece of state that a
// run, a streaming session driven by the host, or a helper sub-agent needs.
// It is always held by `std::shared_ptr` (`OrvalinEngine::create`); the
// binding shares one per native object, helper execution builds a fresh one
// per helper run. Nothing here suspends: the run, intent processing, the
// middleware and the binding are built on these services in their own files
// of this module (see "The services" below).
//
// ---------------------------------------------------------------------------
// Cells
// ---------------------------------------------------------------------------
// `ir` is immutable. Every other piece of state is a cell (a shared handle
// to one value behind its own mutex), and the cells, grouped by who uses
// them, are the engine's private state: `EngineState`, declared here and
// defined in engine/internal/engine_state.h, which only the engine's own
// files and tests include. They reach it by `engine_state(engine)`; a const
// engine gives a read-only view (no cell of it can be written but the
// caches'). Code outside the engine uses the entry points of this class.
// The state is made with the engine and its cells never change, so any
// thread may reach them without a lock; the values only through the cell.
// engine/internal/engine_state.h lists every cell, its value, who sets it
// and who reads it.
//
// Besides the cells, in the state too: `run_lock(engine)`, the per-engine
// `AsyncMutex` that a run and the host's `process_intents_exclusive` hold
// from start to end (async/async_mutex.h; check
// `TaskLocals::holds_run_lock(engine)` first and refuse re-entry with
// `reentrant_call_error()` instead of waiting).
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
// Streaming into the orchestrator
// ---------------------------------------------------------------------------
// Every write to and end of the orchestrator goes through
// `drive_orchestrator`: lock the orchestrator, run the step (the ready
// callback queues intents there and then), unlock, then hand the step's
// partials to the partial handler in order, copying the handler out of its
// cell for each one. A handler that throws is skipped for that partial only.
// While it delivers, the engine marks the calling thread; a
// `write_llm_chunk`/`end_llm_stream`/`drive_orchestrator` on a marked engine
// fails at once with `reentrant_call_error()` and changes nothing, and the
// outer call goes on delivering. Another engine may be written from a
// handler. `write_llm_chunk`, `end_llm_stream` and the run loop all stream
// this way. The run loop hands the delivery to its task's blocking lane
// when it has one (async/blocking_lane.h): the partials then reach the
// handler on the lane's thread, in order and behind the host calls queued
// before them, the lane's thread marked meanwhile, and the loop goes on
// without waiting for them, unless the lane falls behind by more than
// `kPartialBacklog` jobs; then it waits for the lane. At the end of each
// answer it waits for the lane in any case, so nothing that follows an
// answer comes before the answer's last partial (internal/run/turn_loop.h,
// `answer_over`, the one way on from an answer, awaits
// `partials_delivered`). The partials of a growing answer that wait for
// the lane keep their texts once between them, not once each
// (`share_partial_texts`, orchestrator_callbacks.h): each "response_text"
// partial is a length into the newest text of its segment, filled in
// right before its handler call. Once a run's answer is all written, what
// only its partials use (the orchestrator's streaming state, the delta
// state) is let go before its end pass (`end_answer`). The delivery looks
// at the run's stop mark (`TaskLocals::stop_requested`) before each
// partial, and hands the run's locals to the handler, which looks once more
// right before it calls the host: a cancelled run's queued partials are not
// delivered.
//
// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
// `create(ir)` registers with the orchestrator, in this order: the intents
// of `registered_intent_names(ir)` ("tool_call", "workflow_call",
// "response_schema", "response_text", "helper_call", then "component" and
// "render_component" when the definition has components, then each custom
// intent's name in list order); one component shape per component; one
// custom-intent shape per custom intent ("fields"); one tool shape per tool
// ("params"); one workflow shape per workflow ("flowParams"); one helper
// shape per helper ("input", none when absent or null); the output shape
// when "output" is present and not null. Every shape gets the definition's
// declared types ("types"), or none. `create(ir, shared)` registers the
// intents alike, from the names, and takes the shapes (and the prompt's
// parts) another engine of an equal definition made (`definition_builds`),
// shared, instead of building them. Then the two
// callbacks of orchestrator_callbacks.h. It cannot fail.
//
// ---------------------------------------------------------------------------
// The services
// ---------------------------------------------------------------------------
// This class holds the object and its state, and declares the host's entry
// points: what the bridge, the binding, the benchmarks and the tests
// outside the engine call, nothing else. The engine's own operations on
// its state are free functions declared in headers of engine/internal/,
// which only the engine's files and tests include: at the top,
// engine_state.h (the state, `write_session`, the run lock),
// internal/streaming.h (`drive_orchestrator` and a run's answer),
// internal/resets.h, internal/registration.h,
// internal/structured_events.h and internal/native_helpers.h, each for the
// source of its name (streaming.h for engine.cc).
//
// An entry point that runs a service is declared here and defined in the
// service's own source, below the service's functions: `run` and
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
//                       execute_helper.h
//   intents/  public:   process_intents.h
//             internal: results_block.h
//   run/      public:   timing_probe.h
//             internal: run.h, turn_loop.h
// The services call each other in a cycle on purpose: a helper call runs a
// sub-engine whose run processes intents. The call that goes up, from a
// helper call to the sub-engine's run, goes through the entry point `run`
// below, not through a header of run/. Coroutines that the engine spawns
// take the engine's `shared_ptr` by value (`shared_from_this()` in a
// spawned body runs too late); coroutines awaited by a caller that holds the
// engine are safe.
//
//   auto engine = OrvalinEngine::create(std::move(ir));
//   engine->register_tool("search", make_tool_handler(...));
//   engine->set_context(Json{{"user", "ada"}});
//   if (auto r = engine->write_llm_chunk("[tool_call: search]\nq: x\n[/tool_call]"); !r) ...
//   engine->end_llm_stream();            // queues ("tool_call", {...,"_raw":...})
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "core-types/error.h"
#include "drivers/model_driver.h"
#include "engine/handlers.h"
#include "json/json.h"

namespace orvalin {

struct TaskLocals;      // async/task_executor.h
struct EngineState;     // engine/internal/engine_state.h
struct IntentShapes;    // block-intents/intent_shapes.h
struct PromptParts;     // engine/prompt/system_prompt.cc
struct FixedModel;      // engine/internal/prompt/model_settings.h

// What an engine builds from its definition alone, and an engine of an
// equal definition may take instead of building it again (null: built):
// the names of the intents it registers, the orchestrator's intent shapes,
// the system prompt's parts (internal/prompt/system_prompt.h) and the run's
// model when the definition alone decides it (`FixedModel`,
// internal/prompt/model_settings.h). Never changed once shared.
struct DefinitionBuilds {
  std::shared_ptr<const std::vector<std::string>> intent_names;
  std::shared_ptr<const IntentShapes> shapes;
  std::shared_ptr<const PromptParts> prompt_parts;
  std::shared_ptr<const FixedModel> model;
};
struct PendingIntent;   // engine/pending_intent.h
struct SessionState;    // session-state/session.h
struct TurnOutcome;     // engine/intents/process_intents.h

class OrvalinEngine : public std::enable_shared_from_this<OrvalinEngine> {
 public:
  // Prefer `create`; the constructors are public only for `make_shared`.
  explicit OrvalinEngine(AgentIR definition);
  OrvalinEngine(AgentIR definition, DefinitionBuilds shared);
  OrvalinEngine(const OrvalinEngine&) = delete;
  OrvalinEngine& operator=(const OrvalinEngine&) = delete;

  static std::shared_ptr<OrvalinEngine> create(AgentIR definition);
  // The same with what another engine built from an equal definition
  // (`definition_builds`) instead of building it again. Only those are
  // shared; the intents are registered as ever.
  //   auto second = OrvalinEngine::create(ir.clone(), first->definition_builds());
  static std::shared_ptr<OrvalinEngine> create(AgentIR definition, DefinitionBuilds shared);
  // What this engine built from its definition: the names of the intents
  // it registered, the shapes its orchestrator reads
  // (block-intents/orchestrator.h, `shared_shapes`), its prompt's parts and
  // its fixed model (each built now when not built yet).
  DefinitionBuilds definition_builds() const;
  ~OrvalinEngine();

  // -- Registration and session (registration.cc) ---------------------------

  // Merges `value` into `context`: with no context, an object becomes the
  // context and any other value becomes {"dynamic_context": value}; with a
  // context, each member of an object is set in it (an existing key keeps
  // its place and takes the new value whole; a new key is appended) and any
  // other value sets "dynamic_context".
  //   {"a":1}, {"b":2}, {"a":{"x":1}}  ->  {"a":{"x":1},"b":2}
  void set_context(Json value);
  // Empties the session's turns and agent stack (system prompt, initial
  // input and binding cursor stay).
  void clear_session();
  // Stores the handler/driver under the name, replacing any earlier one.
  // Names are not checked against the definition.
  void register_tool(std::string name, ToolHandler handler);
  void register_driver(std::string key, ModelDriverPtr driver);
  // Handler slots; a null handler clears the slot.
  void on_intent(IntentHandler handler);
  void on_intent_partial(IntentPartialHandler handler);
  void on_middleware_event(MiddlewareHandler handler);
  void on_sub_engine_start(SubEngineStartHandler handler);
  void on_sub_engine_complete(SubEngineCompleteHandler handler);
  // intent_handler, then intent_partial_handler.
  void clear_intent_handlers();
  // sub_engine_start_handler, then sub_engine_complete_handler.
  void clear_sub_engine_handlers();
  void clear_middleware_handler();

  // What is registered and held, for a host or a test that checks it; each
  // read is a copy made under its cell's lock.
  //   engine->register_driver("openai", d);  engine->driver("openai") == d
  struct HandlerSlots {
    bool intent = false;
    bool intent_partial = false;
    bool middleware = false;
    bool sub_engine_start = false;
    bool sub_engine_complete = false;
    bool operator==(const HandlerSlots&) const = default;
  };
  // The driver registered under `key`, or null.
  ModelDriverPtr driver(std::string_view key) const;
  // The keys of the registered drivers, and the names of the registered
  // tools, sorted.
  std::vector<std::string> driver_keys() const;
  std::vector<std::string> tool_names() const;
  // Which handler slots hold a handler.
  HandlerSlots handler_slots() const;
  // The context as `set_context` left it (none before the first call).
  std::optional<Json> context_value() const;
  // A copy of the session.
  SessionState session_copy() const;
  // The text written into the orchestrator since its last reset.
  std::string streamed_text() const;

  // The host streams model text into the orchestrator itself. Partials go to
  // the partial handler during `write_llm_chunk`; the blocks of the final
  // pass are queued in `pending_intents` during `end_llm_stream`, which
  // returns JSON null. Neither resets the orchestrator. Both fail only with
  // `reentrant_call_error()` (called from this engine's own partial
  // handler), writing nothing. Out of memory, both throw `std::bad_alloc`
  // after dropping the stream (the orchestrator's text and what it read of
  // it, `drop_host_stream`), so that a smaller stream works afterwards;
  // intents queued before stay queued, partials delivered stay delivered.
  [[nodiscard]] Result<void> write_llm_chunk(std::string_view chunk);
  [[nodiscard]] Result<Json> end_llm_stream();

  // -- Resets (resets.cc) -------------------------------------------------------

  // Each under its own lock: turn_results emptied, raw_response_text "",
  // last_turn_response null, the orchestrator reset together with the
  // partial-text state (the first partial of the next answer carries its
  // whole text as "delta"), then both emitted flags false.
  // pending_intents, the session and everything else stay. A host that
  // streams answers itself calls it between two of them (the benchmark of
  // the orchestrator alone, bench/bench_turn_overhead.cc); the run does it
  // at each turn.
  void reset_turn_state();

  // -- The host's entry points -------------------------------------------------

  // One agent run with `input` (none: no user turn) and an explicit agent
  // `stack` (none: the session's); the steps are those of internal/run/run.h. Ok
  // when the run ended normally or the "error" middleware swallowed its
  // error, else the error that ended it; the conversation, the run
  // metadata and the two emitted flags are read afterwards (the last
  // answer's text, response and results are released as the run ends:
  // `release_turn_buffers`). Holds the engine's run lock throughout: a
  // second `run` or `process_intents_exclusive` of this engine waits for it
  // (first come, first served; a cancelled waiter leaves the queue and
  // never starts). A call from a task that already holds this engine's lock
  // fails at once with `reentrant_call_error()` (run/run.cc).
  //   Result<void> r = co_await engine->run(Json("Hello"), std::nullopt);
  asio::awaitable<Result<void>> run(std::optional<Json> input, std::optional<std::vector<std::string>> stack);
  // `run`, then, when it is Ok, the session as `export_session` gives it
  // (or that export's error), made before the run lock is released: no
  // other run of this engine comes between. A run whose "run_complete"
  // event had no handler already exported the session to read it back,
  // with nothing changed since: that text is given, not made twice.
  //   Result<std::string> session = co_await engine->run_and_export(Json("Hello"), std::nullopt);
  asio::awaitable<Result<std::string>> run_and_export(std::optional<Json> input,
                                                      std::optional<std::vector<std::string>> stack);
  // The host's intent processing: `process_intents(*this)`
  // (intents/process_intents.h) under the run lock, waiting and refused
  // like `run`.
  asio::awaitable<Result<TurnOutcome>> process_intents_exclusive();

  // Without a name, the system prompt of this engine's agent
  // (`generate_main_prompt`, internal/prompt/system_prompt.h). With a helper's name,
  // the main prompt of a throw-away engine built from the helper's
  // sub-agent definition (internal/prompt/sub_agent.h) and given this engine's
  // context; this engine is not changed. An unknown name: "Unknown helper:
  // <name>".
  [[nodiscard]] Result<std::string> generate_prompt(std::optional<std::string_view> helper_name = std::nullopt);

  // The session as pretty JSON text, with the system prompt generated now
  // (`generate_prompt()`, whose error is returned and exports nothing) and a
  // "bindingCursor" only when `render_binding_block` (internal/prompt/binding_block.h)
  // gives a text: {"turnIndex": last exported turn's index or null, "role":
  // "user", "input": the text}. Turns, stack and initial input are the
  // stored ones, written under one hold of the session lock without a
  // copy. A writer failure: "Serialization error: ..."
  // (prompt/session_io.cc).
  [[nodiscard]] Result<std::string> export_session();
  // Replaces the whole session by the one in `text`. A reader failure is
  // "Serialization error: <message> at line L column C" and leaves the
  // session as it was. The fast-forward path is not recomputed. With `task`
  // (a run's) the replacement is a run's write (`write_session`).
  [[nodiscard]] Result<void> import_session(std::string_view text, const TaskLocals* task = nullptr);

  // Embeddings through the engine's embedding configuration
  // (internal/prompt/embed.h, defined in prompt/embed.cc): the text's
  // vector, or one per text in order. Neither takes the run lock. The
  // caller holds the engine (`create`) and the call shares it until it
  // ends. No embedding model: "Missing configuration: No embedding model
  // configured"; a driver failure T: "Driver error: T".
  //   Result<std::vector<float>> v = co_await engine->embed("hello");
  asio::awaitable<Result<std::vector<float>>> embed(std::string text);
  asio::awaitable<Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts);

  // The run metadata as its JSON text (`RunMetadata::to_text`), read under
  // the cell's lock.
  std::string run_metadata_text() const;
  // The queued intents, taken out of the queue (which is left empty), in
  // arrival order: for a host that streams answers itself and acts on them
  // without `process_intents_exclusive`.
  std::vector<PendingIntent> take_pending_intents();

  const AgentIR ir;

 private:
  // The state's two doors (engine/internal/engine_state.h).
  friend EngineState& engine_state(OrvalinEngine& engine);
  friend const EngineState& engine_state(const OrvalinEngine& engine);

  const std::unique_ptr<EngineState> state_;
};

using OrvalinEnginePtr = std::shared_ptr<OrvalinEngine>;

}  // namespace orvalin
