#include "async/task_hold.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/blocking_lane.h"
#include "async/task_runtime.h"
#include "async/tests/test_wait.h"
#include "async/when_all.h"

namespace orvalin {
namespace task_hold_test {

using namespace std::chrono_literals;
using testing_support::kHangBound;
using testing_support::ready_in_time;
using testing_support::start;

using testing_support::eventually;
using testing_support::Gate;
using testing_support::Log;

// Holds its task's strand while a call blocks on `opened`.
asio::awaitable<int> held_call(std::shared_future<void> opened, std::atomic<int>* entered) {
  TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
  if (!hold) co_return -1;
  auto call = [&] {
    ++*entered;
    opened.wait();
    return 5;
  };
  co_return co_await hold.run(call);
}

TEST(TaskHoldTest, HeldCallsHoldNoWorkerSoOtherTasksGoOn) {
  Gate gate;
  std::atomic<int> entered{0};
  std::vector<std::future<int>> held;
  // Twice as many held calls as the task pool has workers.
  const std::size_t n = 2 * task_pool_size();
  for (std::size_t i = 0; i < n; ++i) held.push_back(start(held_call(gate.opened, &entered)));
  const bool all_entered = eventually([&] { return entered.load() == static_cast<int>(n); });
  auto other = start([]() -> asio::awaitable<int> { co_return 7; }());
  const bool other_ended = ready_in_time(other);
  gate.open();
  ASSERT_TRUE(all_entered);
  ASSERT_TRUE(other_ended);
  EXPECT_EQ(other.get(), 7);
  for (auto& f : held) {
    ASSERT_TRUE(ready_in_time(f));
    EXPECT_EQ(f.get(), 5);
  }
}

// A sibling that, once it may, takes `steps` turns on its strand, logging
// each; between turns it waits for a quick call off the pool. Its first
// call returns only once `first_after` is set.
asio::awaitable<int> sibling(Log* log, std::string name, int steps, std::atomic<int>* quick_calls,
                             std::atomic<bool>* first_after) {
  for (int i = 0; i < steps; ++i) {
    log->add(name + std::to_string(i));
    auto quick = [quick_calls, first_after, i] {
      while (i == 0 && first_after != nullptr && !first_after->load()) std::this_thread::sleep_for(1ms);
      ++*quick_calls;
      return 0;
    };
    co_await run_blocking_on(nullptr, quick);
  }
  co_return 0;
}

asio::awaitable<int> holder(Log* log, std::shared_future<void> opened, std::atomic<bool>* in_call) {
  TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
  if (!hold) co_return -1;
  log->add("hold");
  auto first = [&] {
    *in_call = true;
    opened.wait();
    log->add("call 1 ends");
    return 1;
  };
  int a = co_await hold.run(first);
  // Resumed while still holding: the siblings stay back.
  log->add("between");
  auto second = [&] { return 2; };
  int b = co_await hold.run(second);
  log->add("done");
  co_return a + b;
}

// The siblings are spawned first, so each has taken a turn and waits for a
// quick call when the holder starts; their calls return once the holder's
// call runs, so their resumptions come while the hold is taken.
asio::awaitable<int> turn_with_a_holder(Log* log, std::shared_future<void> opened, std::atomic<bool>* in_call,
                                        std::atomic<int>* quick_calls) {
  allow_task_holds(co_await asio::this_coro::executor);
  std::vector<asio::awaitable<int>> children;
  children.push_back(sibling(log, "a", 3, quick_calls, in_call));
  children.push_back(sibling(log, "b", 3, quick_calls, in_call));
  children.push_back(holder(log, std::move(opened), in_call));
  std::vector<int> results = co_await when_all_in_order(std::move(children));
  co_return results[2];
}

TEST(TaskHoldTest, NothingElseOfTheTaskRunsWhileTheHoldIsTaken) {
  Log log;
  Gate gate;
  std::atomic<bool> in_call{false};
  std::atomic<int> quick_calls{0};
  auto f = start(turn_with_a_holder(&log, gate.opened, &in_call, &quick_calls));
  // Both siblings' quick calls have returned while the holder's call
  // blocks; neither may take its next turn.
  const bool blocked = eventually([&] { return in_call.load() && quick_calls.load() == 2; });
  std::this_thread::sleep_for(30ms);
  const std::vector<std::string> while_held = log.all();
  gate.open();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(while_held, (std::vector<std::string>{"a0", "b0", "hold"}));
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(f.get(), 3);
  // The holder finished first; the siblings then went on in the order
  // their resumptions came.
  const std::vector<std::string> all = log.all();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 6),
            (std::vector<std::string>{"a0", "b0", "hold", "call 1 ends", "between", "done"}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "a2"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "b2"), 1);
}

asio::awaitable<int> releasing_holder(Log* log, std::shared_future<void> opened) {
  TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
  if (!hold) co_return -1;
  auto first = [] { return 1; };
  (void)co_await hold.run(first);
  hold.release();
  // Not held: the sibling may run while this waits off the strand.
  auto wait = [opened] {
    opened.wait();
    return 0;
  };
  (void)co_await run_blocking_on(nullptr, wait);
  log->add("back");
  if (!hold.take_again()) co_return -2;
  auto second = [] { return 2; };
  co_return co_await hold.run(second);
}

asio::awaitable<int> released_turn(Log* log, std::shared_future<void> opened, std::atomic<int>* quick_calls) {
  allow_task_holds(co_await asio::this_coro::executor);
  std::vector<asio::awaitable<int>> children;
  children.push_back(releasing_holder(log, std::move(opened)));
  children.push_back(sibling(log, "a", 3, quick_calls, nullptr));
  std::vector<int> results = co_await when_all_in_order(std::move(children));
  co_return results[0];
}

TEST(TaskHoldTest, AReleasedHoldLetsTheOthersGoOnAndCanBeTakenAgain) {
  Log log;
  Gate gate;
  std::atomic<int> quick_calls{0};
  auto f = start(released_turn(&log, gate.opened, &quick_calls));
  const bool sibling_done = eventually([&] { return log.all().size() == 3; });
  gate.open();
  ASSERT_TRUE(sibling_done);
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(f.get(), 2);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"a0", "a1", "a2", "back"}));
}

asio::awaitable<std::string> held_throw() {
  TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
  auto call = []() -> int { throw std::runtime_error("statement failed"); };
  try {
    (void)co_await hold.run(call);
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) + (hold ? " (still held)" : "");
  }
  co_return "no exception";
}

TEST(TaskHoldTest, AnExceptionOfTheCallReachesTheHolder) {
  auto f = start(held_throw());
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(f.get(), "statement failed (still held)");
}

asio::awaitable<int> held_then_waits(std::shared_future<void> opened, std::atomic<bool>* in_call,
                                     std::atomic<bool>* returned) {
  TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
  auto call = [&] {
    *in_call = true;
    opened.wait();
    return 1;
  };
  int v = co_await hold.run(call);
  *returned = true;
  hold.release();
  // The first wait after the call ends with the cancellation.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
  co_await timer.async_wait(asio::use_awaitable);
  co_return v;
}

TEST(TaskHoldTest, ACancellationWaitsForTheCallAndStopsTheTaskAfterIt) {
  Gate gate;
  std::atomic<bool> in_call{false}, returned{false};
  TaskHandle handle;
  auto f = start(held_then_waits(gate.opened, &in_call, &returned), nullptr, &handle);
  ASSERT_TRUE(eventually([&] { return in_call.load(); }));
  handle.cancel();
  std::this_thread::sleep_for(20ms);
  const bool ended_early = f.wait_for(0ms) == std::future_status::ready;
  gate.open();
  EXPECT_FALSE(ended_early);
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_TRUE(returned);
  try {
    f.get();
    ADD_FAILURE() << "the task ended without the cancellation";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

asio::awaitable<bool> try_to_hold() { co_return static_cast<bool>(TaskHold::take(co_await asio::this_coro::executor)); }

asio::awaitable<bool> hold_twice() {
  TaskHold first = TaskHold::take(co_await asio::this_coro::executor);
  TaskHold second = TaskHold::take(co_await asio::this_coro::executor);
  co_return first && !second;
}

TEST(TaskHoldTest, OnlyATaskStrandIsHeldAndOnlyByOne) {
  // A private io_context, with and without task locals: nothing to hold.
  EXPECT_FALSE(block_on_private(try_to_hold()));
  EXPECT_FALSE(block_on_private(try_to_hold(), std::make_shared<TaskLocals>()));
  auto f = start(try_to_hold());
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_TRUE(f.get());
  auto g = start(hold_twice());
  ASSERT_TRUE(ready_in_time(g));
  EXPECT_TRUE(g.get());
}

}  // namespace task_hold_test
}  // namespace orvalin
