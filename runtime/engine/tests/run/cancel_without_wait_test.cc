// A run cancelled where it goes on without suspending: from inside a
// handler that returns at once (middleware, intent, tool, partial) while the
// stream is ahead of the run (every item already there, so reading one never
// waits). The cancellation's emission cannot reach such a run; its stop mark
// must. Each time the host, having cancelled, empties the session at once,
// as an application does before it starts over. Then: the run ends
// cancelled; no handler is called, no request made and no structured event
// written after the cancellation; the session stays empty (no user turn,
// answer, results turn or error text of the cancelled run lands in it);
// no intent of its answer is left queued for whoever processes the queue
// next, while the intents the host queued itself stay queued for the
// host; nothing holds the engine or its run lock; the next run succeeds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/intents/process_intents.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/run/cancel_test_util.h"
#include "support/fake_driver.h"

namespace orvalin {
namespace cancel_without_wait_test {

using namespace cancel_test;
using testing::FakeDriver;
using testing::FakeReply;

// What a run had done, counted at one moment.
struct Done {
  std::size_t requests = 0;
  std::size_t partials = 0;
  std::size_t events = 0;
  std::size_t intents = 0;
  std::size_t tools = 0;
  std::uint64_t structured = 0;

  friend bool operator==(const Done&, const Done&) = default;
};

std::ostream& operator<<(std::ostream& os, const Done& d) {
  return os << "{requests " << d.requests << ", partials " << d.partials << ", events " << d.events
            << ", intents " << d.intents << ", tools " << d.tools << ", structured " << d.structured << "}";
}

// Cancels a run from inside one of its handlers, once, then empties the
// session, and counts what the run had done at that moment. The engine and
// the record are borrowed: the handlers that hold this live in the engine.
struct Canceller {
  OrvalinEngine* engine = nullptr;
  Record* rec = nullptr;
  const FakeDriver* driver = nullptr;
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<TaskHandle> handle;
  bool fired = false;
  std::size_t partials = 0;  // partial handler calls so far
  Done at_cancel;

  void set_handle(TaskHandle h) {
    std::lock_guard lock(mutex);
    handle = std::move(h);
    ready.notify_all();
  }

  Done now() {
    Done d;
    d.requests = driver->call_count();
    {
      std::lock_guard lock(rec->mutex);
      d.events = rec->events.size();
      d.intents = rec->intents.size();
      d.tools = rec->tool_calls;
    }
    d.structured =
        engine_state(*engine).streaming.structured_events->with([](const JsonlEventBuffer& b) { return b.seq(); });
    return d;
  }

  // The cancellation, then the host's own change to the session. The
  // handler may run before the test thread has the handle.
  void fire() {
    std::unique_lock lock(mutex);
    if (fired) return;
    ready.wait(lock, [&] { return handle.has_value(); });
    fired = true;
    at_cancel = now();
    at_cancel.partials = partials;
    handle->cancel();
    engine->clear_session();
  }
};

asio::awaitable<void> cancel_now(std::shared_ptr<Canceller> c) {
  c->fire();
  co_return;
}

asio::awaitable<void> nothing() { co_return; }

struct Point {
  const char* name;
  const char* event = "";   // a middleware event type
  const char* intent = "";  // an intent kind
  bool tool = false;
  std::size_t partial = 0;  // the n-th partial, from 1; kLastPartial: the last
};

// The last partial of the answer.
constexpr std::size_t kLastPartial = static_cast<std::size_t>(-1);

const std::vector<Point> kPoints = {
    {"in the run_start middleware", "run_start"},
    {"in the llm_start middleware", "llm_start"},
    {"in the tenth partial, the stream ahead", "", "", false, 10},
    {"in the last partial, at the end of the stream", "", "", false, kLastPartial},
    {"in the intent middleware of the tool call", "intent"},
    {"in the intent handler of the tool call", "", "tool_call"},
    {"in the tool", "", "", true},
    {"in the llm_end middleware", "llm_end"},
};

// Forty pieces of text, a tool call and an end held back (it may still grow
// into a marker), all there at once; the answer to the tool's result; the
// answer to the run after ("next").
void script(FakeDriver& driver) {
  driver.on_call([](const testing::FakeCall& call) {
    const std::string last = call.messages.empty() ? std::string() : call.messages.back().content.text();
    if (last == "next") return FakeReply::text({"fine"});
    if (last.rfind("[result]", 0) == 0) return FakeReply::text({"Found."});
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) pieces.push_back("word" + std::to_string(i) + " ");
    pieces.push_back("\n[tool_call: search]\nq: x\n[/tool_call]\n");
    pieces.push_back("See [tool_c");
    return FakeReply::text(std::move(pieces));
  });
}

// How many partials a whole run of `script` delivers.
std::size_t partials_of_a_run() {
  auto engine = run_test::make_engine();
  auto driver = std::make_shared<FakeDriver>();
  engine->register_driver("openai", driver);
  script(*driver);
  run_test::register_search(*engine);
  auto n = std::make_shared<std::size_t>(0);
  engine->on_intent_partial(
      make_intent_partial_handler([n](const std::string&, const Json&, const std::string&) { ++*n; }));
  StartedRun run = start_run(engine, Json("first"));
  Ending end = ending(run);
  EXPECT_FALSE(end.cancelled);
  return *n;
}

// An engine answering as `script` does, with its recorder and a canceller
// of its runs.
struct Subject {
  std::shared_ptr<OrvalinEngine> engine = run_test::make_engine();
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<Record> rec = record(*engine);
  std::shared_ptr<Canceller> canceller = std::make_shared<Canceller>();

  Subject() {
    engine->register_driver("openai", driver);
    script(*driver);
    canceller->engine = engine.get();
    canceller->rec = rec.get();
    canceller->driver = driver.get();
  }
};

TEST(CancelWithoutWaitTest, NothingFollowsTheCancellation) {
  const std::size_t last_partial = partials_of_a_run();
  ASSERT_GT(last_partial, 10u);
  for (const Point& point : kPoints) {
    SCOPED_TRACE(point.name);
    Subject subject;
    auto& [engine, driver, rec, canceller] = subject;

    const std::string event = point.event;
    const std::string intent = point.intent;
    rec->on_event = [canceller, event](std::string type) {
      return type == event ? cancel_now(canceller) : nothing();
    };
    rec->on_intent = [canceller, intent](std::string kind) {
      return kind == intent ? cancel_now(canceller) : nothing();
    };
    if (point.tool) rec->on_tool = [canceller] { return cancel_now(canceller); };
    const std::size_t at_partial = point.partial == kLastPartial ? last_partial : point.partial;
    engine->on_intent_partial(
        make_intent_partial_handler([canceller, at_partial](const std::string&, const Json&, const std::string&) {
          std::size_t n;
          {
            std::lock_guard lock(canceller->mutex);
            n = ++canceller->partials;
          }
          if (n == at_partial) canceller->fire();
        }));

    StartedRun run = start_run(engine, Json("first"));
    canceller->set_handle(run.handle);
    Ending end = ending(run);
    ASSERT_TRUE(canceller->fired);
    ASSERT_TRUE(end.cancelled) << (end.result ? "ok" : end.result.error().text());
    EXPECT_TRUE(is_cancellation(end.code)) << end.code.message();

    // Nothing after the cancellation: no request, handler call or
    // structured event.
    Done after = canceller->now();
    after.partials = canceller->partials;
    EXPECT_EQ(after, canceller->at_cancel);
    if (at_partial != 0) {
      EXPECT_EQ(canceller->at_cancel.partials, at_partial);
    }
    for (const std::string& name : structured_names(*engine)) {
      EXPECT_NE(name, "stream_error");
      EXPECT_NE(name, "stream_finish");
    }
    EXPECT_EQ(rec->count_of("error"), 0u);
    EXPECT_EQ(rec->count_of("run_complete"), 0u);

    // Nothing of the answer is left for whoever processes the queue next.
    EXPECT_TRUE(
        engine_state(*engine).streaming.pending_intents->with(
            [](const std::vector<PendingIntent>& q) { return q.empty(); }));

    // The session as the host left it.
    EXPECT_TRUE(run_test::turns(*engine).empty()) << engine->export_session().value_or("?");
    EXPECT_TRUE(engine_state(*engine).run_state.session->with([](const SessionState& s) { return s.stack.empty(); }));

    // Nothing holds the engine; it runs again.
    EXPECT_TRUE(eventually([&] { return engine.use_count() == 1; })) << engine.use_count();
    EXPECT_FALSE(run_lock(*engine).is_locked());
    rec->on_event = nullptr;
    rec->on_intent = nullptr;
    rec->on_tool = nullptr;
    StartedRun next = start_run(engine, Json("next"));
    Ending next_end = ending(next);
    ASSERT_FALSE(next_end.cancelled);
    ASSERT_TRUE(next_end.result) << next_end.result.error().text();
    const std::vector<Turn> turns = run_test::turns(*engine);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].input, "next");
    EXPECT_EQ(turns[0].model_response, "fine");
  }
}

// The "q" of each tool call queued in `engine`, in order, with who queued
// it ("host" or "run").
std::vector<std::string> queued_calls(OrvalinEngine& engine) {
  return engine_state(engine).streaming.pending_intents->with([](const std::vector<PendingIntent>& queue) {
    std::vector<std::string> calls;
    for (const PendingIntent& p : queue) {
      calls.push_back(std::string(p.queued_by != nullptr ? "run " : "host ") + p.payload["args"].value("q", "?"));
    }
    return calls;
  });
}

// A tool call queued as the host queues one: streamed into the engine and
// ended, outside any run.
void host_queues(OrvalinEngine& engine, const std::string& q) {
  ASSERT_TRUE(engine.write_llm_chunk("[tool_call: search]\nq: " + q + "\n[/tool_call]"));
  ASSERT_TRUE(engine.end_llm_stream());
  engine.reset_turn_state();
}

// The host's own queue outlives a cancelled run. The host queues a tool call
// before the run; the run is cancelled before its first piece of text (in
// its "run_start" or "llm_start" event), or in its last partial, long after
// it took and ran the host's call with its first piece of text, with a call
// of its own queued and one the host queued meanwhile (both put in the
// queue as the run's answer and the host's own streaming would). Afterwards
// the queue holds exactly the host's calls that no run took, and the host's
// `process_intents` runs them.
TEST(CancelWithoutWaitTest, WhatTheHostQueuedStaysQueued) {
  const std::size_t last_partial = partials_of_a_run();
  struct Case {
    const char* name;
    const char* event;  // a middleware event type, or "" for the last partial
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"in the run_start middleware", "run_start", {"host early"}},
      {"in the llm_start middleware", "llm_start", {"host early"}},
      {"in the last partial", "", {"host late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject subject;
    auto& [engine, driver, rec, canceller] = subject;
    host_queues(*engine, "early");
    ASSERT_EQ(queued_calls(*engine), std::vector<std::string>{"host early"});

    const std::string event = c.event;
    rec->on_event = [canceller, event](std::string type) {
      return type == event ? cancel_now(canceller) : nothing();
    };
    std::vector<std::string> at_cancel;
    auto run_task = std::make_shared<std::promise<const TaskLocals*>>();
    if (event.empty()) {
      engine->on_intent_partial(make_intent_partial_handler(
          [canceller, last_partial, &at_cancel, task = run_task->get_future().share()](
              const std::string&, const Json&, const std::string&) {
            std::size_t n;
            {
              std::lock_guard lock(canceller->mutex);
              n = ++canceller->partials;
            }
            if (n != last_partial) return;
            engine_state(*canceller->engine).streaming.pending_intents->with([&](std::vector<PendingIntent>& queue) {
              queue.push_back(PendingIntent{IntentId{IntentKind::ToolCall, {}},
                                            Json::parse(R"({"type":"search","args":{"q":"own"}})"), task.get()});
              queue.push_back(PendingIntent{IntentId{IntentKind::ToolCall, {}},
                                            Json::parse(R"({"type":"search","args":{"q":"late"}})")});
            });
            at_cancel = queued_calls(*canceller->engine);
            canceller->fire();
          }));
    }

    StartedRun run = start_run(engine, Json("first"));
    run_task->set_value(run.handle.locals().get());
    canceller->set_handle(run.handle);
    Ending end = ending(run);
    ASSERT_TRUE(canceller->fired);
    ASSERT_TRUE(end.cancelled) << (end.result ? "ok" : end.result.error().text());
    if (event.empty()) {
      // The run had taken and run the host's first call and its own.
      EXPECT_EQ(at_cancel, (std::vector<std::string>{"run own", "host late"}));
      EXPECT_EQ(canceller->at_cancel.tools, 2u);
    }
    EXPECT_EQ(queued_calls(*engine), c.kept);
    EXPECT_TRUE(eventually([&] { return engine.use_count() == 1; })) << engine.use_count();

    // The host acts on its queue.
    engine->clear_middleware_handler();
    engine->on_intent_partial(nullptr);
    auto ran = std::make_shared<std::vector<std::string>>();
    engine->register_tool("search", make_tool_handler([ran](Json args) -> asio::awaitable<ToolResult> {
                            ran->push_back(args.value("q", "?"));
                            co_return Json("found");
                          }));
    std::promise<Result<TurnOutcome>> processed;
    start_task(engine->process_intents_exclusive(),
               [&processed](std::exception_ptr, Result<TurnOutcome> r) { processed.set_value(std::move(r)); });
    auto outcome_future = processed.get_future();
    ASSERT_EQ(outcome_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Result<TurnOutcome> outcome = outcome_future.get();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->actions);
    ASSERT_EQ(ran->size(), 1u);
    EXPECT_EQ("host " + ran->front(), c.kept.front());
  }
}

}  // namespace cancel_without_wait_test
}  // namespace orvalin
