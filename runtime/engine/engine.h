// `OrvalinEngine`: the one stateful object of the system, as its host sees
// it.
//
// An engine owns a compiled agent definition (`ir`, never changed) and
// every piece of state that a run, a streaming session driven by the host,
// or a helper sub-agent needs. It is always held by `std::shared_ptr`
// (`create`, which cannot fail); the binding shares one per native object
// through the bridge (bridge/bridge.h), and helper execution builds a
// fresh one per helper run.
//
// This header declares the host's entry points, what the bridge, the
// binding, the benchmarks and the tests outside the engine call, and
// nothing else (tools/check_code.py fails on a public member that nothing
// outside the engine names):
//   - registration and what is held: the context, the tools and drivers,
//     the handlers (each copied out of its slot and called with no lock
//     held), and copies of each for a host or a test that checks them;
//   - the host's own streaming: `write_llm_chunk`, `end_llm_stream`,
//     `reset_turn_state` between two answers, `take_pending_intents`;
//   - the services: `run` (and `run_and_export`),
//     `process_intents_exclusive`, `generate_prompt`, `export_session`,
//     `import_session`, `embed`, `embed_batch`, `run_metadata_text`.
// Any thread may call them: each takes the cell locks it needs one at a
// time, briefly, and holds none while it calls out or waits. `run` and
// `process_intents_exclusive` hold the engine's run lock from start to
// end: a second waits for the first, and one made from the task that
// holds it fails at once with the re-entry error ("Evaluation error:
// re-entrant call on the same engine from its own callback"), as do
// `write_llm_chunk` and `end_llm_stream` called from this engine's own
// partial handler. Each member below gives its errors.
//
// How the engine is made inside (its cells and their lock order, its
// services) is told in internal/engine_state.h, and how it streams into
// its orchestrator and what `create` registers there in
// internal/streaming.h; only the engine's files and tests include them.
//
//   auto engine = OrvalinEngine::create(std::move(ir));
//   engine->register_tool("search", make_tool_handler(...));
//   engine->set_context(Json{{"user", "ada"}});
//   if (auto r = engine->write_llm_chunk("[tool_call: search]\nq: x\n[/tool_call]"); !r) ...
//   engine->end_llm_stream();            // queues ("tool_call", {...,"_raw":...})
//   std::vector<PendingIntent> intents = engine->take_pending_intents();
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
