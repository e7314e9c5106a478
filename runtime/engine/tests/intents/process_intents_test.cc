/*
 * Exercises `process_intents`, which drains the engine's pending intents, lets the middleware or
 * the intent handler decide each one (skip, override or run), runs helpers before the other
 * actions, stores the results and returns a `TurnOutcome`. `Host` builds an engine whose
 * middleware, intent handler and tools all record into shared logs. Each test queues intents
 * through `Host::queue` and then calls `Host::process`, which runs the call on a fresh io_context
 * with the hang bound. The cancellation tests instead start the call with `start_task` and block
 * the test thread on promises, so the task has to make progress on its own executor while the test
 * waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "async/task_runtime.h"
#include "engine/engine.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/calls/results_block.h"
#include "engine/internal/registration.h"
#include "engine/tests/engine_test_util.h"
#include "engine/tests/intents/intent_test_util.h"

namespace orvalin {
namespace process_intents_test {

using engine_test::parse;
using engine_test::same_json;
using intent_test::IntentLog;
using intent_test::MiddlewareLog;
using intent_test::run;

using Answer = std::function<std::optional<IntentControl>(const std::string&, const Json&)>;

// Ready-made answers for `IntentLog::answer`. `override_with` parses its text, so the override can
// be any JSON value: "2" gives the number 2 and `{"v":1}` gives an object.
std::optional<IntentControl> skip() { return IntentControl::Skip{}; }
std::optional<IntentControl> override_with(std::string_view value) {
  return IntentControl::Override{parse(value)};
}

// An engine named "main" with a recording host. Tools record what happened
// to them in `trace`, in the order it happened.
struct Host {
  // "flow" fails at its first statement: it calls a function nobody
  // registered.
  std::shared_ptr<OrvalinEngine> engine = engine_test::engine(
      R"({"name":"main","workflows":[{"flowName":"flow","returns":null,"body":[)"
      R"({"type":"functionCall","value":"nope","args":[]}]}]})");
  // Held by shared_ptr because the handlers and tools capture copies of these pointers, so the
  // test reads the same objects they write.
  std::shared_ptr<MiddlewareLog> middleware = std::make_shared<MiddlewareLog>();
  std::shared_ptr<IntentLog> intents = std::make_shared<IntentLog>();
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<intent_test::Gate> gate = std::make_shared<intent_test::Gate>();

  // Both recording handlers are installed up front; tests that need neither of them clear them
  // after construction.
  Host() {
    engine->on_middleware_event(intent_test::middleware_handler_for(middleware));
    engine->on_intent(intent_test::intent_handler_for(intents));
  }

  // A tool "NAME" answering {"tool": NAME, "args": args}. With args
  // {"wait": true} it waits at the gate; with {"open": true} it opens it.
  void tool(std::string name) {
    // The init-captures copy the shared pointers rather than capturing `this`, so the registered
    // handler does not depend on the Host's address.
    engine->register_tool(name, make_tool_handler([name, trace = trace, gate = gate](Json args) {
                            return gated_tool(name, std::move(args), trace, gate);
                          }));
  }

  // Static so that `IntentsFromTheStream` can reuse it without a Host. The trace brackets the gate
  // wait: with `a` waiting and `b` opening, the trace reads start a, start b, end b, end a.
  static asio::awaitable<ToolResult> gated_tool(std::string name, Json args,
                                                std::shared_ptr<std::vector<std::string>> trace,
                                                std::shared_ptr<intent_test::Gate> gate) {
    trace->push_back("start " + name);
    // Opening is checked before waiting, so args `{"open":true,"wait":true}` open the gate and
    // then pass straight through, because `wait_at` returns at once on an open gate.
    if (args.is_object() && args.value("open", false)) intent_test::open(*gate);
    if (args.is_object() && args.value("wait", false)) co_await intent_test::wait_at(gate);
    trace->push_back("end " + name);
    co_return Json::object({{"tool", name}, {"args", args}});
  }

  // The payload is given as JSON text and parsed; the intent name is turned into an id by
  // `intent_test::queue`.
  void queue(std::string name, std::string_view payload) { intent_test::queue(*engine, std::move(name), parse(payload)); }

  // The result is false when `process_intents` reports an error; a call that hangs fails the test
  // through `run`'s bound.
  Result<TurnOutcome> process() { return run(process_intents(*engine)); }
};

// An empty queue gives an all-false outcome, stores nothing and calls neither handler.
TEST(ProcessIntentsTest, AnEmptyQueue) {
  Host host;
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(write_compact(outcome->to_json()), R"({"terminal":false,"actions":false,"hard_stop":false})");
  EXPECT_EQ(intent_test::structured_intents(*host.engine), Json::array());
  EXPECT_TRUE(intent_test::stored(*host.engine).empty());
  EXPECT_TRUE(host.middleware->texts.empty());
  EXPECT_TRUE(host.intents->calls.empty());
}

// A `response_text` queued beside a `tool_call` is dropped entirely: the handler, the middleware
// and the structured events never see it, and the earlier turn response stays in place.
TEST(ProcessIntentsTest, AResponseBesideACallIsDropped) {
  Host host;
  host.tool("search");
  // Seeds the last response so the test can show the dropped text does not overwrite it.
  engine_state(*host.engine).turn_state.last_turn_response->set(Json("before"));
  host.queue("response_text", R"({"text":"hi","_raw":"[response_text]hi"})");
  host.queue("tool_call", R"({"type":"search","args":{"q":"x"},"_raw":"[tool_call: search]"})");
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{.terminal = false, .actions = true, .hard_stop = false}));
  EXPECT_EQ(host.intents->kinds(), (std::vector<std::string>{"tool_call", "tool_result"}));
  EXPECT_EQ(host.middleware->summary(), (std::vector<std::string>{"intent tool_call", "intent tool_result"}));
  EXPECT_TRUE(same_json(intent_test::structured_intents(*host.engine),
                        R"([["tool_call",{"type":"search","args":{"q":"x"}}]])"));
  // Still "before", and `output_emitted` stays false, because the only response intent was
  // dropped.
  EXPECT_TRUE(same_json(last_turn_response_value(*host.engine), R"("before")"));
  EXPECT_FALSE(engine_state(*host.engine).turn_state.output_emitted->get());
  EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine),
                        R"([["search",{"q":"x"},{"tool":"search","args":{"q":"x"}}]])"));
  // The generated result names the tool and carries args and result.
  EXPECT_TRUE(same_json(host.intents->calls[1].payload,
                        R"({"name":"search","args":{"q":"x"},"result":{"tool":"search","args":{"q":"x"}}})"));
  // The queue is emptied by processing, not merely read.
  EXPECT_TRUE(engine_state(*host.engine).streaming.pending_intents->get().empty());
}

// A `response_schema` on its own makes the turn terminal, becomes the last turn response and sets
// both emitted flags. Its `_raw` field is stripped everywhere except in the middleware event.
TEST(ProcessIntentsTest, AResponseSchemaAlone) {
  Host host;
  host.queue("response_schema", R"({"type":"Answer","_raw":"r","response":{"a":1}})");
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{.terminal = true, .actions = false, .hard_stop = false}));
  EXPECT_TRUE(same_json(last_turn_response_value(*host.engine), R"({"type":"Answer","response":{"a":1}})"));
  EXPECT_TRUE(engine_state(*host.engine).turn_state.output_emitted->get());
  EXPECT_TRUE(engine_state(*host.engine).turn_state.final_response_emitted->get());
  // The middleware sees "_raw"; the handler and the structured event do not.
  ASSERT_EQ(host.middleware->events.size(), 1u);
  // The middleware event carries the untouched payload under "value" and the raw block again under
  // `context.rawBlock`.
  EXPECT_TRUE(same_json(host.middleware->events[0]["value"], R"({"type":"Answer","_raw":"r","response":{"a":1}})"));
  EXPECT_EQ(host.middleware->events[0]["context"]["rawBlock"], "r");
  ASSERT_EQ(host.intents->calls.size(), 1u);
  EXPECT_TRUE(same_json(host.intents->calls[0].payload, R"({"type":"Answer","response":{"a":1}})"));
  EXPECT_TRUE(same_json(intent_test::structured_intents(*host.engine),
                        R"([["response_schema",{"type":"Answer","response":{"a":1}}]])"));
  EXPECT_TRUE(intent_test::stored(*host.engine).empty());
}

// For the other output kinds, beside a call whose decision is skip: the output still becomes the
// last response and makes the turn terminal. The skipped call leaves `actions` false.
TEST(ProcessIntentsTest, OtherKindsAreOutputsWhateverTheDecision) {
  for (const char* kind : {"component", "render_component", "alert"}) {
    for (bool final_before : {false, true}) {
      Host host;
      host.intents->answer = [](const std::string&, const Json&) { return skip(); };
      // Set beforehand in both states to show these kinds leave `final_response_emitted` exactly
      // as it was.
      engine_state(*host.engine).turn_state.final_response_emitted->set(final_before);
      host.queue(kind, R"({"name":"Card","props":{}})");
      host.queue("tool_call", R"({"type":"missing"})");
      auto outcome = host.process();
      ASSERT_TRUE(outcome);
      // Beside a call: only the two response kinds are dropped.
      EXPECT_EQ(*outcome, (TurnOutcome{.terminal = true, .actions = false, .hard_stop = false})) << kind;
      EXPECT_TRUE(same_json(last_turn_response_value(*host.engine), R"({"name":"Card","props":{}})"));
      EXPECT_TRUE(engine_state(*host.engine).turn_state.output_emitted->get());
      EXPECT_EQ(engine_state(*host.engine).turn_state.final_response_emitted->get(), final_before);
    }
  }
}

// A skipped tool call produces a `tool_skipped` notice for the handler, with `_raw` removed.
// Skipped workflow and helper calls produce no notice. Nothing runs, nothing is stored, and the
// outcome is all false.
TEST(ProcessIntentsTest, SkippedCalls) {
  Host host;
  host.tool("search");
  // Only the `*_call` kinds are skipped; the `tool_skipped` notice gets no answer.
  host.intents->answer = [](const std::string& kind, const Json&) {
    return kind.ends_with("_call") ? skip() : std::nullopt;
  };
  host.queue("tool_call", R"({"type":"search","args":{"q":"x"},"_raw":"r"})");
  host.queue("workflow_call", R"({"type":"flow","args":{}})");
  host.queue("helper_call", R"({"type":"writer","args":{}})");
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, TurnOutcome{});
  EXPECT_EQ(host.intents->kinds(),
            (std::vector<std::string>{"tool_call", "tool_skipped", "workflow_call", "helper_call"}));
  EXPECT_TRUE(same_json(host.intents->calls[1].payload, R"({"type":"search","args":{"q":"x"}})"));
  EXPECT_TRUE(host.trace->empty());
  EXPECT_TRUE(intent_test::stored(*host.engine).empty());
  // Every kept intent is recorded, skipped or not.
  EXPECT_EQ(intent_test::structured_intents(*host.engine).size(), 3u);
}

// An overridden call stores the override as its result without running anything. The store key is
// the bare type for tools, "workflow:"+type for workflows and "helper:"+type for helpers. A
// missing or non-string type gives an empty name, and missing args become null.
TEST(ProcessIntentsTest, OverriddenCallsAreStoredWithoutRunning) {
  Host host;
  host.intents->answer = [](const std::string& kind, const Json& payload) -> std::optional<IntentControl> {
    if (!kind.ends_with("_call")) return std::nullopt;
    if (kind == "helper_call") return override_with(R"({"__handoff_stop":true})");
    // Only the `tool_call` lacks "type", so it is the one overridden with 2; the workflows get
    // `{"v":1}`.
    return override_with(payload.contains("type") ? R"({"v":1})" : "2");
  };
  host.queue("workflow_call", R"({"type":"lookup","args":{"id":7}})");
  host.queue("tool_call", R"({"args":{"q":1}})");
  host.queue("workflow_call", R"({"type":3})");
  host.queue("helper_call", R"({"type":"writer"})");
  host.queue("helper_call", R"({})");
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  // Workflows and helpers would fail if they ran. An overridden helper's
  // hand-off stop is not looked at.
  EXPECT_EQ(*outcome, (TurnOutcome{.terminal = false, .actions = true, .hard_stop = false}));
  // Worked keys: `{"type":3}` is not a string, so it stores "workflow:" with null args; `{}` as a
  // helper stores "helper:".
  EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine),
                        R"([["workflow:lookup",{"id":7},{"v":1}],
                            ["",{"q":1},2],
                            ["workflow:",null,{"v":1}],
                            ["helper:writer",null,{"__handoff_stop":true}],
                            ["helper:",null,{"__handoff_stop":true}]])"));
  EXPECT_EQ(host.intents->kinds(),
            (std::vector<std::string>{"workflow_call", "workflow_result", "tool_call", "tool_result", "workflow_call",
                                      "workflow_result", "helper_call", "helper_result", "helper_call",
                                      "helper_result"}));
  // The generated result for an override adds `"overridden":true` beside name, args and result.
  EXPECT_TRUE(same_json(host.intents->calls[1].payload,
                        R"({"name":"lookup","args":{"id":7},"result":{"v":1},"overridden":true})"));
  EXPECT_TRUE(same_json(host.intents->calls[3].payload, R"({"name":"","args":{"q":1},"result":2,"overridden":true})"));
}

// When the middleware answers a `tool_call` with a result, that result is stored without asking
// the handler or running the tool. Its answer to the generated `tool_result` changes nothing that
// is stored: "skip" only withholds the notice from the handler.
TEST(ProcessIntentsTest, AMiddlewareDecisionStandsAndItsAnswerToResultsChangesNothing) {
  for (const char* result_reply : {R"({"skip":true})", R"({"result":"other"})"}) {
    Host host;
    host.middleware->reply = [result_reply](const Json& e) -> std::optional<std::string> {
      if (e.value("name", "") == "tool_call") return R"({"result":{"cached":true}})";
      if (e.value("name", "") == "tool_result") return result_reply;
      return std::nullopt;
    };
    host.intents->answer = [](const std::string&, const Json&) { return skip(); };
    host.queue("tool_call", R"({"type":"search","args":{"q":"x"},"_raw":"r"})");
    auto outcome = host.process();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->actions);
    // The handler was not asked about the call (the middleware decided);
    // it hears of the result unless the middleware skipped that.
    const bool skipped = std::string(result_reply).find("skip") != std::string::npos;
    EXPECT_EQ(host.intents->kinds(), skipped ? std::vector<std::string>{} : std::vector<std::string>{"tool_result"});
    EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine), R"([["search",{"q":"x"},{"cached":true}]])"));
    EXPECT_TRUE(host.trace->empty());
  }
}

// Helpers are settled before the actions, even when queued between them, so the helper's result is
// stored first. The two tools run concurrently, and their results are announced and stored in
// queue order, not in the order they finished.
TEST(ProcessIntentsTest, HelpersFirstThenActionsInIntentOrderRunningTogether) {
  Host host;
  host.tool("a");
  host.tool("b");
  host.intents->answer = [](const std::string& kind, const Json&) {
    return kind == "helper_call" ? override_with(R"("h")") : std::nullopt;
  };
  // `a` waits until `b` opens the gate. If the actions ran one after the other, `a` would never
  // end and `run` would hit its bound.
  host.queue("tool_call", R"({"type":"a","args":{"wait":true}})");
  host.queue("helper_call", R"({"type":"h","args":null})");
  host.queue("tool_call", R"({"type":"b","args":{"open":true}})");
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{.terminal = false, .actions = true, .hard_stop = false}));
  // A waited until B opened the gate: they overlapped, B finished first.
  EXPECT_EQ(*host.trace, (std::vector<std::string>{"start a", "start b", "end b", "end a"}));
  EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine),
                        R"([["helper:h",null,"h"],
                            ["a",{"wait":true},{"tool":"a","args":{"wait":true}}],
                            ["b",{"open":true},{"tool":"b","args":{"open":true}}]])"));
  // Calls are decided in queue order. The helper's result follows its call at once, and both tool
  // results come after every action has ended.
  EXPECT_EQ(host.intents->kinds(), (std::vector<std::string>{"tool_call", "helper_call", "helper_result", "tool_call",
                                                             "tool_result", "tool_result"}));
  EXPECT_EQ(host.intents->calls[4].payload["name"], "a");
  EXPECT_EQ(host.intents->calls[5].payload["name"], "b");
}

// Two runs of the same tool also overlap, and their results are stored in queue order even though
// the second finishes first.
TEST(ProcessIntentsTest, TwoCallsOfOneToolOverlapAndKeepIntentOrder) {
  Host host;
  host.tool("t");
  host.queue("tool_call", R"({"type":"t","args":{"wait":true}})");
  host.queue("tool_call", R"({"type":"t","args":{"open":true}})");
  ASSERT_TRUE(host.process());
  EXPECT_EQ(*host.trace, (std::vector<std::string>{"start t", "start t", "end t", "end t"}));
  EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine),
                        R"([["t",{"wait":true},{"tool":"t","args":{"wait":true}}],
                            ["t",{"open":true},{"tool":"t","args":{"open":true}}]])"));
}

// The workflow "flow" fails, yet both tools are allowed to end before the error is returned. None
// of this call's results are stored.
TEST(ProcessIntentsTest, AFailingWorkflowFailsTheCallAfterEveryActionEnded) {
  Host host;
  host.tool("a");
  host.tool("c");
  // A result from earlier in the turn is seeded to show a failing call leaves it in place and
  // appends nothing after it.
  engine_state(*host.engine).turn_state.turn_results->with(
      [](auto& r) { r.push_back(TurnResult{"earlier", nullptr, Json(1)}); });
  host.queue("tool_call", R"({"type":"a","args":{}})");
  host.queue("workflow_call", R"({"type":"flow","args":{}})");
  host.queue("tool_call", R"({"type":"c","args":{}})");
  auto outcome = host.process();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Unknown function or tool: nope");
  EXPECT_EQ(*host.trace, (std::vector<std::string>{"start a", "end a", "start c", "end c"}));
  // The first action's result was announced, the third's was not.
  EXPECT_EQ(host.intents->kinds(), (std::vector<std::string>{"tool_call", "workflow_call", "tool_call", "tool_result"}));
  EXPECT_EQ(host.intents->calls[3].payload["name"], "a");
  EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine), R"([["earlier",null,1]])"));
  EXPECT_TRUE(engine_state(*host.engine).streaming.pending_intents->get().empty());
}

// A failing helper ends the call before any action starts. Later intents are not recorded, but the
// queue is still emptied.
TEST(ProcessIntentsTest, AFailingHelperStopsAtOnce) {
  Host host;
  host.tool("a");
  host.queue("tool_call", R"({"type":"a","args":{}})");
  host.queue("helper_call", R"({"type":"writer","args":{}})");
  host.queue("component", R"({"name":"Card"})");
  auto outcome = host.process();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Unknown helper: writer");
  // The queued tool never ran and the intent after the helper was not
  // looked at.
  EXPECT_TRUE(host.trace->empty());
  EXPECT_EQ(host.intents->kinds(), (std::vector<std::string>{"tool_call", "helper_call"}));
  // Only the `tool_call` and the `helper_call` were recorded; the component after the helper was
  // never reached.
  EXPECT_EQ(intent_test::structured_intents(*host.engine).size(), 2u);
  EXPECT_TRUE(intent_test::stored(*host.engine).empty());
  EXPECT_TRUE(engine_state(*host.engine).streaming.pending_intents->get().empty());
}

// Calling an unregistered tool is not a call failure. The error text becomes the stored result,
// and the middleware receives a `tool_error` intent plus a separate "error" event before the
// generated `tool_result`.
TEST(ProcessIntentsTest, AToolFailureIsAResult) {
  Host host;
  host.queue("tool_call", R"({"type":"missing","args":{"q":1}})");
  auto outcome = host.process();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->actions);
  EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine),
                        R"([["missing",{"q":1},{"error":"Tool 'missing' is not registered"}]])"));
  EXPECT_EQ(host.middleware->summary(),
            (std::vector<std::string>{"intent tool_call", "intent tool_error", "error", "intent tool_result"}));
  // The stored error is rendered into the results block like any other result, with args and
  // result laid out as indented key lines.
  EXPECT_EQ(build_results_payload(*host.engine),
            "[result]\nname: missing\nargs:\n  q: 1\nresult:\n  error: Tool 'missing' is not registered\n[/result]");
}

// Takes the parsing path instead of `Host::queue`: the streamed block is parsed into a queued
// `tool_call`. The handler receives the engine's agent name and a payload without `_raw`.
TEST(ProcessIntentsTest, IntentsFromTheStream) {
  auto engine = engine_test::engine();  // "triage" with the tool "search"
  auto log = std::make_shared<IntentLog>();
  engine->on_intent(intent_test::intent_handler_for(log));
  // Uses `gated_tool` with a fresh trace and gate that nothing reads, so the stored result has the
  // known shape and never waits.
  engine->register_tool("search", make_tool_handler([](Json args) -> asio::awaitable<ToolResult> {
                          return Host::gated_tool("search", std::move(args),
                                                  std::make_shared<std::vector<std::string>>(),
                                                  std::make_shared<intent_test::Gate>());
                        }));
  ASSERT_TRUE(engine->write_llm_chunk("[tool_call: search]\nq: x\n[/tool_call]"));
  ASSERT_TRUE(engine->end_llm_stream());
  auto outcome = run(process_intents(*engine));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->actions);
  ASSERT_FALSE(log->calls.empty());
  EXPECT_EQ(log->calls[0].kind, "tool_call");
  EXPECT_EQ(log->calls[0].agent, "triage");
  EXPECT_FALSE(log->calls[0].payload.contains("_raw"));
  ASSERT_EQ(intent_test::stored(*engine).size(), 1u);
  EXPECT_EQ(intent_test::stored(*engine)[0].key, "search");
}

// Cancelling the task while it waits for the host (a tool, the middleware
// on a generated result, the intent handler): nothing is appended and the
// engine stays usable.
asio::awaitable<Result<TurnOutcome>> process_holding(std::shared_ptr<OrvalinEngine> engine) {
  // Takes the engine by shared_ptr so the engine stays alive as long as this frame, while
  // `process_intents` itself only gets a reference.
  co_return co_await process_intents(*engine);
}

// A null `started` or `gate` skips that step. The gates in these tests are never opened, so a wait
// here ends only through cancellation, and `wait_at` then throws `operation_aborted`.
template <class T>
asio::awaitable<T> signal_then_wait(std::shared_ptr<std::promise<void>> started,
                                    std::shared_ptr<intent_test::Gate> gate, T value) {
  if (started) started->set_value();
  if (gate) co_await intent_test::wait_at(gate);
  co_return value;
}

// Cancels the task while a host callback is parked at a gate. For each of the three places, the
// call ends with an exception, stores nothing, empties the queue and leaves the engine usable for
// the next call.
TEST(ProcessIntentsTest, CancellationAppendsNothing) {
  enum class Waiting { Tool, Middleware, IntentHandler };
  for (Waiting waiting : {Waiting::Tool, Waiting::Middleware, Waiting::IntentHandler}) {
    Host host;
    auto started = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<intent_test::Gate>();
    host.tool("quick");
    switch (waiting) {
      case Waiting::Tool:
        host.engine->register_tool("slow", make_tool_handler([started, gate](Json) {
                                     return signal_then_wait(started, gate, ToolResult(Json("never")));
                                   }));
        break;
      case Waiting::Middleware:
        // Waits at the first generated result, after every action ended.
        host.tool("slow");
        // Events other than the generated `tool_result` answer at once. Only the result event
        // parks, which happens after both tools have run.
        host.engine->on_middleware_event(make_middleware_handler([started, gate](std::string text) {
          return text.find("tool_result") == std::string::npos
                     ? signal_then_wait<std::optional<std::string>>(nullptr, nullptr, std::nullopt)
                     : signal_then_wait<std::optional<std::string>>(started, gate, std::nullopt);
        }));
        break;
      case Waiting::IntentHandler:
        // Waits while deciding the second call.
        host.tool("slow");
        // Deciding `quick` passes straight through, so the park happens while `slow` is being
        // decided.
        host.engine->on_intent(make_intent_handler([started, gate](std::string, Json payload, std::string) {
          return payload.value("type", "") == "slow"
                     ? signal_then_wait<std::optional<IntentControl>>(started, gate, std::nullopt)
                     : signal_then_wait<std::optional<IntentControl>>(nullptr, nullptr, std::nullopt);
        }));
        break;
    }
    host.queue("tool_call", R"({"type":"quick","args":{}})");
    host.queue("tool_call", R"({"type":"slow","args":{}})");

    std::promise<std::exception_ptr> ended;
    // The completion records only the exception; the result value is ignored because a cancelled
    // call has to end by throwing.
    TaskHandle task = start_task(process_holding(host.engine), [&ended](std::exception_ptr e, Result<TurnOutcome>) {
      ended.set_value(std::move(e));
    });
    // Blocks until the callback has parked, so the cancellation is sure to arrive during the wait
    // and not before the call starts.
    ASSERT_EQ(started->get_future().wait_for(intent_test::kHangBound), std::future_status::ready);
    task.cancel();
    auto ended_future = ended.get_future();
    ASSERT_EQ(ended_future.wait_for(intent_test::kHangBound), std::future_status::ready);
    // A non-null exception_ptr means the cancellation surfaced as a thrown exception, not as an
    // error `Result`.
    EXPECT_TRUE(ended_future.get() != nullptr);
    EXPECT_TRUE(intent_test::stored(*host.engine).empty());
    EXPECT_TRUE(engine_state(*host.engine).streaming.pending_intents->get().empty());

    // The next call runs normally.
    host.engine->clear_middleware_handler();
    host.engine->clear_intent_handlers();
    host.queue("tool_call", R"({"type":"quick","args":{"n":2}})");
    auto outcome = host.process();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(same_json(intent_test::stored_json(*host.engine),
                          R"([["quick",{"n":2},{"tool":"quick","args":{"n":2}}]])"));
  }
}

// Waits for a release posted to the caller's strand, deaf to the caller's
// cancellation: the wait is bound to no cancellation slot and nothing
// checks the caller's state afterwards.
struct DeafWait {
  // Points at the parked timer only while the wait is pending, so the posted release does nothing
  // once the wait has ended.
  asio::steady_timer* timer = nullptr;
};

// Binding an empty cancellation slot keeps the task's cancellation from reaching the timer, so
// only an explicit `timer->cancel()` ends the wait. The value is returned whatever the error code
// was.
template <class T>
asio::awaitable<T> signal_then_wait_deaf(std::shared_ptr<std::promise<void>> started, std::shared_ptr<DeafWait> wait,
                                         T value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  wait->timer = &timer;
  started->set_value();
  auto [ec] = co_await timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  (void)ec;
  wait->timer = nullptr;
  co_return value;
}

// A cancellation that reaches the call while a host callback ignores it:
// the call ends with the cancellation once the callback has returned,
// whatever it returned, with one queued action as with two (the same
// exception, its text included). Cancelled while
// a call is being decided, no action runs; cancelled while the tool "slow"
// runs, the other action ends and nothing is stored.
TEST(ProcessIntentsTest, CancellationThatTheHostIgnoresEndsTheCallAfterIt) {
  // Each case lists the tools queued and the trace expected. When the tool parks, `quick` has
  // already run to the end. When the handler parks, no tool has started.
  enum class Waiting { Tool, IntentHandler };
  struct Case {
    Waiting waiting;
    std::vector<const char*> calls;
    std::vector<std::string> trace;  // of the tools "quick" and "slow"
  };
  const std::vector<Case> cases = {
      {Waiting::Tool, {"slow"}, {}},
      {Waiting::Tool, {"quick", "slow"}, {"start quick", "end quick"}},
      {Waiting::IntentHandler, {"slow"}, {}},
      {Waiting::IntentHandler, {"quick", "slow"}, {}},
  };
  // Collects each `what()` text per waiting place; the check at the end needs exactly one text per
  // place across the one-call and two-call cases.
  std::map<Waiting, std::set<std::string>> texts;
  for (const Case& c : cases) {
    Host host;
    host.engine->clear_middleware_handler();
    host.engine->clear_intent_handlers();
    auto started = std::make_shared<std::promise<void>>();
    auto wait = std::make_shared<DeafWait>();
    host.tool("quick");
    if (c.waiting == Waiting::Tool) {
      host.engine->register_tool("slow", make_tool_handler([started, wait](Json) {
                                   return signal_then_wait_deaf(started, wait, ToolResult(Json("done")));
                                 }));
    } else {
      host.tool("slow");
      host.engine->on_intent(make_intent_handler([started, wait](std::string, Json payload, std::string) {
        return payload.value("type", "") == "slow"
                   ? signal_then_wait_deaf<std::optional<IntentControl>>(started, wait, std::nullopt)
                   : signal_then_wait<std::optional<IntentControl>>(nullptr, nullptr, std::nullopt);
      }));
    }
    // Builds the payload by concatenation: "slow" gives `{"type":"slow","args":{}}`.
    for (const char* call : c.calls) host.queue("tool_call", R"({"type":")" + std::string(call) + R"(","args":{}})");

    std::promise<std::exception_ptr> ended;
    TaskHandle task = start_task(process_holding(host.engine), [&ended](std::exception_ptr e, Result<TurnOutcome>) {
      ended.set_value(std::move(e));
    });
    ASSERT_EQ(started->get_future().wait_for(intent_test::kHangBound), std::future_status::ready);
    // Both go through the task's strand in this order: the release comes
    // after the cancellation.
    task.cancel();
    // Posted to the same strand after `cancel`, so the cancellation is handled first and the deaf
    // wait is released second. If the timer pointer is already null, nothing happens.
    asio::post(task.executor(), [wait] {
      if (wait->timer) wait->timer->cancel();
    });
    auto ended_future = ended.get_future();
    ASSERT_EQ(ended_future.wait_for(intent_test::kHangBound), std::future_status::ready);
    const std::exception_ptr error = ended_future.get();
    ASSERT_TRUE(error != nullptr) << c.calls.size();
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      // The call must end with `operation_aborted` even though the callback returned a value after
      // the cancellation.
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << c.calls.size();
      texts[c.waiting].insert(e.what());
    } catch (...) {
      ADD_FAILURE() << "not a system_error";
    }
    EXPECT_EQ(*host.trace, c.trace) << c.calls.size();
    EXPECT_TRUE(intent_test::stored(*host.engine).empty());
  }
  // One distinct text per place shows the same exception comes out whether one action or two were
  // queued.
  for (const auto& [waiting, seen] : texts) EXPECT_EQ(seen.size(), 1u) << *seen.begin();
}

}  // namespace process_intents_test
}  // namespace orvalin
