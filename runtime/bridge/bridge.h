// `EngineBridge`: the binding's facade over one engine. It knows nothing of
// Python: it takes and returns plain texts, JSON values and handlers, and
// reports every failure as an error text, which the binding raises as given.
//
// A bridge holds six shared handles and nothing else: the engine, the
// parsed definition (the engine owns a copy of its own; bridges made one
// after another on a thread from the same text share one, read once), the
// shared runtime (shared_runtime.h), the call order of the engine's run
// lock (call_order.h), the size of a call's set-up (start_size.h) and the
// count of the engine's uses under way (below). Copying a bridge copies
// the handles, so every copy reaches
// the same engine; the Python object keeps one bridge, and each pending
// awaitable keeps a copy, so the engine lives as long as the longest of
// them. The bridge adds no lock: the engine's state is behind its cells.
//
// A forked child (async/process_generation.h) inherits the engine as it
// was at the fork, with none of the parent's threads: a run that was under
// way holds the run lock, its place in the call order and cells that no
// thread of the child will ever let go of. So the uses that may be under
// way while their caller's thread lets other threads run are counted
// (`UseCount`): `run_async` and `process_intents` from the call until their
// coroutine ends, `embed` and `embed_batch` while their coroutine runs,
// `write_chunk` and `end_stream` while they run. In a child whose parent
// had one of them under way at the fork, `usable()` and each of these fail
// at once with "Fork error: this object was in use when the process
// forked; the child must make its own object" (the binding checks
// `usable()` before every call of the object: its other calls run under
// the interpreter lock, which the forking thread holds, so none of them is
// under way at a fork). An object that was idle at the fork works in the
// child as in the parent.
//
// | operation          | result                          | failure (error text)                       |
// |--------------------|---------------------------------|--------------------------------------------|
// | create             | a bridge                        | "Failed to parse IR JSON: " + the reader's |
// |                    |                                 | message; the shared runtime's failure text |
// | usable             | nothing                         | "Fork error: ..." (above)                  |
// | write_chunk        | nothing                         | the engine's refusal of a re-entrant call; |
// |                    |                                 | the fork error                             |
// | end_stream         | the end value as compact JSON   | the same refusal; the fork error           |
// | export_session     | the session JSON                | the engine error's text                    |
// | import_session     | nothing                         | the engine error's text                    |
// | generate_prompt    | the prompt                      | the engine error's text ("Unknown helper: x") |
// | get_metadata       | run metadata, compact JSON      | none (the writer is total)                 |
// | get_tool_names     | the tools' names                | none                                       |
// | get_tool_schemas   | the tool schemas document       | none (the writer is total)                 |
// | run_async          | the indented session JSON       | the run's or the export's error text; the  |
// |                    |                                 | fork error (so process_intents, embed and  |
// |                    |                                 | embed_batch)                               |
// | everything else    | nothing                         | none                                       |
//
// Construction, in order: a `TimingProbe` labelled "native.bridge.new";
// the definition read ("parsed ir"); the engine built from a deep copy
// ("constructed engine"); the shared runtime obtained ("loaded shared
// runtime"). A failure ends the construction at its step, so only the marks
// of the steps reached are written, and a definition that cannot be read
// never touches the shared runtime.
//
// Driver setters build a driver and register it under a fixed name,
// replacing any driver of that name; none checks the key or the URL, none
// contacts the provider:
//   set_openai_driver(key, url)    OpenAIDriver(key, url or the driver's default)  "openai"
//   set_groq_driver(key)           OpenAIDriver(key, endpoints::kGroqBase)         "groq"
//   set_custom_driver(id, key, url) OpenAIDriver(key, url)                         id ("openai" replaces the above)
//   set_gemini_driver(key)         GeminiDriver(key)                               "gemini"
//
//   auto bridge = EngineBridge::create(R"({"name":"a"})");
//   if (!bridge) return raise_value_error(bridge.error());
//   bridge->set_openai_driver("sk-...", std::nullopt);
//   bridge->write_chunk("[tool_call: search]\nq: x\n[/tool_call]");
//   bridge->end_stream();  // "null"; the tool call stays queued in the engine
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "async/process_generation.h"
#include "bridge/call_order.h"
#include "bridge/shared_runtime.h"
#include "bridge/start_size.h"
#include "engine/handlers.h"
#include "engine/run/timing_probe.h"
#include "json/json.h"

namespace orvalin {

// Only named here: a caller that uses the engine's entry points
// (`engine()->...`) includes engine/engine.h itself, so a change to the
// engine's header rebuilds only the files that call it.
class OrvalinEngine;

// The bridge's probe is the engine's: same switch, same lines, same clock.
using TimingProbe = RuntimeTimingProbe;

class EngineBridge {
 public:
  // Builds a bridge from the definition text, using the process's shared
  // runtime; the second form takes the runtime from `runtimes` (tests).
  [[nodiscard]] static std::expected<EngineBridge, std::string> create(std::string_view definition_text);
  [[nodiscard]] static std::expected<EngineBridge, std::string> create(std::string_view definition_text,
                                                                       SharedRuntimeCell& runtimes);

  const std::shared_ptr<OrvalinEngine>& engine() const { return engine_; }
  const AgentIR& ir() const { return *ir_; }
  const SharedRuntimePtr& runtime() const { return runtime_; }

  // True while this bridge holds the only handle to its engine: no copy of
  // the bridge is pending and no task holds the engine.
  bool holds_only_engine_handle() const { return engine_.use_count() == 1; }

  // Whether this process may use the engine: the fork error (above) in a
  // forked child whose parent had a use of it under way at the fork.
  [[nodiscard]] std::expected<void, std::string> usable() const;

  // -- Settings and registration (forwarded to the engine as they are) ------
  // `text_bytes`: the size of the text `value` was read from, counted in
  // the size of a call's set-up.
  void set_context(Json value, std::size_t text_bytes = 0) const;
  void clear_session() const;
  void register_tool(std::string name, ToolHandler handler) const;
  void on_intent(IntentHandler handler) const;
  void on_intent_partial(IntentPartialHandler handler) const;
  void on_middleware_event(MiddlewareHandler handler) const;
  void on_sub_engine_start(SubEngineStartHandler handler) const;
  void on_sub_engine_complete(SubEngineCompleteHandler handler) const;
  // The intent handlers, the sub-engine handlers, then the middleware
  // handler; tools and drivers stay.
  void clear_listeners() const;

  // -- Drivers (see the table above) ----------------------------------------
  void set_openai_driver(std::string api_key, std::optional<std::string> base_url) const;
  void set_groq_driver(std::string api_key) const;
  void set_custom_driver(std::string id, std::string api_key, std::string base_url) const;
  void set_gemini_driver(std::string api_key) const;

  // -- Streaming by the host ------------------------------------------------
  [[nodiscard]] std::expected<void, std::string> write_chunk(std::string_view chunk) const;
  // The engine's end value (always null) as compact JSON: "null". The final
  // pass of the orchestrator has happened even when this fails.
  [[nodiscard]] std::expected<std::string, std::string> end_stream() const;

  // -- Session and prompt ---------------------------------------------------
  [[nodiscard]] std::expected<std::string, std::string> export_session() const;
  [[nodiscard]] std::expected<void, std::string> import_session(std::string_view json) const;
  [[nodiscard]] std::expected<std::string, std::string> generate_prompt(
      std::optional<std::string_view> helper_name) const;
  // The current or last run's metadata, read under its cell's lock.
  std::string get_metadata() const;

  // -- The run ----------------------------------------------------------------
  // One engine run with `input` (none: no user turn) and `stack` (none: the
  // session's), then the session exported (`OrvalinEngine::run_and_export`,
  // before the engine's run lock is released): the value is the indented
  // session JSON, the same text `export_session` gives right after. A probe
  // labelled "native.bridge.run_async" writes its start line, and the mark
  // "engine run complete" once the run and its export succeeded (never for
  // a failed run). The run's
  // error, or the export's, is the failure text; a run started from a task
  // that already runs this engine is refused at once with the engine's
  // "Evaluation error: re-entrant call on the same engine from its own
  // callback". Queued behind a run or `process_intents` in flight; these
  // reach the run lock in the order `run_async` and `process_intents` were
  // called (the call takes its place at once, the work starts when the
  // awaitable is first resumed).
  //   auto r = co_await EngineBridge::run_async(bridge, Json("hi"), std::nullopt);
  static asio::awaitable<std::expected<std::string, std::string>> run_async(
      EngineBridge bridge, std::optional<Json> input, std::optional<std::vector<std::string>> stack);

  // -- The host's intent processing -----------------------------------------
  // One call of the engine's `process_intents_exclusive`, which holds the
  // engine's run lock from start to end (queued behind a run in flight, in
  // call order like `run_async`); a task that already holds it is refused at
  // once with the engine's re-entry error. The value is the turn's flags as
  // compact JSON (`TurnOutcome::to_json`):
  //   {"terminal":false,"actions":false,"hard_stop":false}
  static asio::awaitable<std::expected<std::string, std::string>> process_intents(EngineBridge bridge);

  // -- Embeddings (the engine's `embed` and `embed_batch`) -----------------
  // The engine's embeddings with its error as the message text: no embedding
  // model gives "Missing configuration: No embedding model configured", a
  // driver failure T "Driver error: T". Static, taking the bridge by value,
  // so the engine lives until the call ends.
  static asio::awaitable<std::expected<std::vector<float>, std::string>> embed(EngineBridge bridge,
                                                                               std::string text);
  static asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed_batch(
      EngineBridge bridge, std::vector<std::string> texts);

  // Whether a call with `input_bytes` of input has a set-up small enough to
  // run on the calling thread (start_size.h).
  bool start_is_small(std::size_t input_bytes) const { return start_size_->small_with(input_bytes); }

  // -- The definition's tools (tool_schemas.cc) -----------------------------
  // The top-level tools' names in definition order (duplicates kept).
  std::vector<std::string> get_tool_names() const;
  // One compact JSON array, an object per top-level tool in definition
  // order with exactly "name", "description" (null when absent), "params"
  // and "returns" (as written in the definition):
  //   [{"name":"search","description":null,"params":{"q":"string"},"returns":null}]
  // "[]" when the definition has no top-level tools.
  std::string get_tool_schemas() const;

 private:
  EngineBridge(std::shared_ptr<OrvalinEngine> engine, std::shared_ptr<const AgentIR> ir, SharedRuntimePtr runtime,
               std::size_t definition_bytes)
      : engine_(std::move(engine)),
        ir_(std::move(ir)),
        runtime_(std::move(runtime)),
        order_(std::make_shared<CallOrder>()),
        start_size_(std::make_shared<StartSize>(definition_bytes)),
        uses_(std::make_shared<UseCount>()) {}

  // A use of the engine taken at a call, with its count: a coroutine's
  // parameters may end in any order, and its bridge may hold the last
  // handle to the count (members end in reverse order: the use first).
  struct CallUse {
    std::shared_ptr<UseCount> count;
    UseCount::Use use;
  };

  // `use` is empty when the engine is not usable here (the call then fails
  // with the fork error); it ends with the coroutine.
  static asio::awaitable<std::expected<std::string, std::string>> run_in_turn(
      EngineBridge bridge, CallUse use, CallOrder::Ticket ticket, std::optional<Json> input,
      std::optional<std::vector<std::string>> stack);
  static asio::awaitable<std::expected<std::string, std::string>> process_intents_in_turn(
      EngineBridge bridge, CallUse use, CallOrder::Ticket ticket);

  std::shared_ptr<OrvalinEngine> engine_;
  std::shared_ptr<const AgentIR> ir_;
  SharedRuntimePtr runtime_;
  std::shared_ptr<CallOrder> order_;
  std::shared_ptr<StartSize> start_size_;
  std::shared_ptr<UseCount> uses_;
};

}  // namespace orvalin
