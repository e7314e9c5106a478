// One run at a time per engine: queued runs, re-entry, cancellation of a
// queued run, and independent engines.
#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>

#include "async/tests/test_wait.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/run/run_test_util.h"

namespace orvalin {
namespace run_serial_test {

using namespace run_test;
using namespace std::chrono_literals;
using testing_support::eventually;

// A "search" tool that waits until the test opens it.
struct ToolGate {
  // The capacity of 8 lets open() queue values without a receiver waiting. Each value lets one
  // search call through.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel{task_pool().get_executor(), 8};
  // Counts search calls that have started, so a test can wait until a run is parked inside its
  // tool, holding the run lock.
  std::atomic<int> entered{0};

  // Does not block; a send that finds the channel full is dropped.
  void open() { channel.try_send(asio::error_code{}, true); }
};

// Replaces "search" with a tool that waits for open() and then returns {"ok":true}.
std::shared_ptr<ToolGate> gate_search(OrvalinEngine& engine) {
  auto gate = std::make_shared<ToolGate>();
  engine.register_tool("search", make_tool_handler([gate](Json) -> asio::awaitable<ToolResult> {
                         ++gate->entered;
                         co_await gate->channel.async_receive(asio::use_awaitable);
                         co_return Json{{"ok", true}};
                       }));
  return gate;
}

// A run started as a task, with its handle and outcome.
struct StartedRun {
  TaskHandle handle;
  // The promise is shared with the completion callback, so it stays valid after this struct is
  // returned by value.
  std::shared_ptr<std::promise<Result<void>>> promise = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> future = promise->get_future();

  bool ready() const { return future.wait_for(0s) == std::future_status::ready; }
};

// A cancelled run reaches the callback as an exception; the tests below expect it to come out of
// get() as std::system_error.
StartedRun start_run(std::shared_ptr<OrvalinEngine> engine, Json input) {
  StartedRun r;
  r.handle = start_task(run_holding(std::move(engine), std::move(input), std::nullopt),
                        [p = r.promise](std::exception_ptr e, Result<void> value) {
                          if (e) {
                            p->set_exception(e);
                          } else {
                            p->set_value(std::move(value));
                          }
                        });
  return r;
}

// A run that never ends records a failure and aborts, so the test binary does not hang.
Result<void> outcome(StartedRun& r) {
  if (r.future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end";
    std::abort();
  }
  return r.future.get();
}

// At run_start the handler calls run and process_intents_exclusive on its own engine. Both are
// refused with the re-entrancy error rather than waiting behind the outer run, which is itself
// waiting on this handler.
TEST(RunSerialTest, HandlerRunningItsOwnEngineIsRefused) {
  Fixture f;
  f.driver->push(FakeReply::text({"outer"}));
  std::weak_ptr<OrvalinEngine> weak = f.engine;
  auto inner = std::make_shared<std::vector<std::string>>();
  f.engine->on_middleware_event(make_middleware_handler(
      [weak, inner](std::string event) -> asio::awaitable<std::optional<std::string>> {
        if (Json::parse(event)["type"] != "run_start") co_return std::nullopt;
        // The weak capture keeps the handler, which is stored in the engine, from holding the
        // engine itself.
        std::shared_ptr<OrvalinEngine> engine = weak.lock();
        Result<void> again = co_await engine->run(Json("inner"), std::nullopt);
        inner->push_back(again ? "<ok>" : again.error().text());
        Result<TurnOutcome> processed = co_await engine->process_intents_exclusive();
        inner->push_back(processed ? "<ok>" : processed.error().text());
        co_return std::nullopt;
      }));
  ASSERT_TRUE(run(f.engine, Json("outer")));
  const std::string refused = "Evaluation error: re-entrant call on the same engine from its own callback";
  EXPECT_EQ(*inner, (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(f.driver->call_count(), 1u);
  ASSERT_EQ(turns(*f.engine).size(), 1u);
  EXPECT_EQ(turns(*f.engine)[0].model_response, "outer");
  EXPECT_FALSE(run_lock(*f.engine).is_locked());
}

TEST(RunSerialTest, CancelledQueuedRunNeverStarts) {
  Fixture f;
  auto gate = gate_search(*f.engine);
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  f.driver->push(FakeReply::text({"first done"}));
  auto log = attach_middleware(*f.engine);

  StartedRun first = start_run(f.engine, Json("one"));
  // Waiting until the first run is inside its tool ensures it holds the lock before the second run
  // starts.
  ASSERT_TRUE(eventually([&] { return gate->entered == 1; }));
  StartedRun second = start_run(f.engine, Json("two"));
  // The second run must be queued on the lock before it is cancelled, so the test covers
  // cancelling a queued run.
  ASSERT_TRUE(eventually([&] { return run_lock(*f.engine).waiting() == 1; }));
  second.handle.cancel();
  EXPECT_THROW((void)outcome(second), std::system_error);
  EXPECT_EQ(run_lock(*f.engine).waiting(), 0u);

  gate->open();
  ASSERT_TRUE(outcome(first));
  EXPECT_EQ(f.driver->call_count(), 2u);
  // Only one run_start is logged, so the cancelled run never began.
  EXPECT_EQ(log->of_type("run_start").size(), 1u);
  for (const Turn& t : turns(*f.engine)) EXPECT_NE(t.input, "two");
  EXPECT_FALSE(run_lock(*f.engine).is_locked());

  // The lock is free again for the next run.
  f.driver->push(FakeReply::text({"third"}));
  ASSERT_TRUE(run(f.engine, Json("three")));
  EXPECT_EQ(turns(*f.engine).back().model_response, "third");
}

TEST(RunSerialTest, CancelledHolderReleasesTheLock) {
  Fixture f;
  auto gate = gate_search(*f.engine);
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  StartedRun holder = start_run(f.engine, Json("one"));
  ASSERT_TRUE(eventually([&] { return gate->entered == 1; }));
  StartedRun queued = start_run(f.engine, Json("two"));
  ASSERT_TRUE(eventually([&] { return run_lock(*f.engine).waiting() == 1; }));

  // Queued before the cancel, so the waiting run's single driver call finds its reply once it gets
  // the lock.
  f.driver->push(FakeReply::text({"second"}));
  holder.handle.cancel();
  EXPECT_THROW((void)outcome(holder), std::system_error);
  // The queued run gets the lock and runs to its end.
  ASSERT_TRUE(outcome(queued));
  EXPECT_EQ(turns(*f.engine).back().input, "two");
  EXPECT_EQ(turns(*f.engine).back().model_response, "second");
  EXPECT_FALSE(run_lock(*f.engine).is_locked());
}

// While this engine's run is parked in its tool, a second engine runs to its end, so the lock
// belongs to each engine.
TEST(RunSerialTest, OtherEnginesAreNotHeldUp) {
  Fixture f;
  auto gate = gate_search(*f.engine);
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  f.driver->push(FakeReply::text({"done"}));
  StartedRun blocked = start_run(f.engine, Json("one"));
  ASSERT_TRUE(eventually([&] { return gate->entered == 1; }));

  Fixture other;
  other.driver->push(FakeReply::text({"free"}));
  ASSERT_TRUE(run(other.engine, Json("two")));
  EXPECT_EQ(turns(*other.engine).at(0).model_response, "free");
  EXPECT_FALSE(blocked.ready());

  // The host's own intent processing waits for the run like a second run.
  auto processed = std::make_shared<std::promise<bool>>();
  auto processed_done = processed->get_future();
  start_task(
      [](std::shared_ptr<OrvalinEngine> e) -> asio::awaitable<Result<TurnOutcome>> {
        co_return co_await e->process_intents_exclusive();
      }(f.engine),
      [processed](std::exception_ptr e, Result<TurnOutcome> r) { processed->set_value(!e && r.has_value()); });
  ASSERT_TRUE(eventually([&] { return run_lock(*f.engine).waiting() == 1; }));
  // Still pending while the gate is closed: it queues behind the run like a second run would.
  EXPECT_NE(processed_done.wait_for(0s), std::future_status::ready);

  gate->open();
  ASSERT_TRUE(outcome(blocked));
  ASSERT_EQ(processed_done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(processed_done.get());
}

}  // namespace run_serial_test
}  // namespace orvalin
