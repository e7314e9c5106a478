#include "async/blocking_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking_lane.h"
#include "async/task_runtime.h"
#include "async/tests/test_wait.h"

namespace orvalin {
namespace {

using namespace std::chrono_literals;
using testing_support::kHangBound;
using testing_support::ready_in_time;

using testing_support::eventually;
using testing_support::Gate;
using testing_support::start;

TEST(BlockingPoolTest, GrowsAThreadPerBlockedJobAndShrinksToNoneWhenIdle) {
  BlockingPool pool({.max_threads = 64, .keep_alive = 20ms});
  Gate gate;
  std::atomic<int> entered{0};
  for (int i = 0; i < 12; ++i) {
    pool.submit([&entered, opened = gate.opened] {
      ++entered;
      opened.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return entered == 12; }));
  EXPECT_EQ(pool.threads(), 12u);
  EXPECT_EQ(pool.queued(), 0u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(pool.idle_threads(), 0u);
}

TEST(BlockingPoolTest, PastItsBoundJobsWaitWithoutANewThread) {
  BlockingPool pool({.max_threads = 3, .keep_alive = 10s});
  Gate gate;
  std::atomic<int> entered{0};
  for (int i = 0; i < 9; ++i) {
    pool.submit([&, i, opened = gate.opened] {
      ++entered;
      if (i < 3) opened.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return entered == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 6u);
  EXPECT_EQ(entered, 3);
  gate.open();
  ASSERT_TRUE(eventually([&] { return entered == 9; }));
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPoolTest, WaitingJobsAreTakenInArrivalOrder) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  Gate gate;
  std::vector<int> order;  // one job at a time: the pool has one thread
  std::promise<void> last;
  auto f = last.get_future();
  pool.submit([opened = gate.opened] { opened.wait(); });
  for (int i = 0; i < 8; ++i) {
    pool.submit([&, i] {
      order.push_back(i);
      if (i == 7) last.set_value();
    });
  }
  gate.open();
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BlockingPoolTest, AnIdleThreadTakesTheNextJobInsteadOfANewOne) {
  BlockingPool pool({.max_threads = 8, .keep_alive = 10s});
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    auto f = ran.get_future();
    pool.submit([&ran] { ran.set_value(); });
    ASSERT_TRUE(ready_in_time(f));
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPoolTest, AJobThatThrowsLeavesThePoolWorking) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  pool.submit([] { throw std::runtime_error("job failed"); });
  std::promise<void> ran;
  auto f = ran.get_future();
  pool.submit([&ran] { ran.set_value(); });
  ASSERT_TRUE(ready_in_time(f));
}

TEST(BlockingPoolTest, DestroyingThePoolRunsWhatIsQueuedAndWaitsForItsThreads) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
    for (int i = 0; i < 10; ++i) {
      pool.submit([&ran] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 10);
}

TEST(BlockingPoolTest, PoolThreadsKnowThemselves) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  std::promise<bool> inside;
  auto f = inside.get_future();
  pool.submit([&inside] { inside.set_value(BlockingPool::running_in_pool_thread()); });
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(BlockingPool::running_in_pool_thread());
}

TEST(BlockingPoolTest, ReadsTheThreadBound) {
  const std::string range = "\": the bound of threads for blocking calls must be a whole number from 1 to 100000";
  const auto refused = [&](std::string value) -> std::expected<std::size_t, std::string> {
    return std::unexpected("ORVALIN_MAX_BLOCKING_THREADS is \"" + value + range);
  };
  const std::pair<std::string, std::expected<std::size_t, std::string>> cases[] = {
      {"1", 1},
      {"512", 512},
      {"100000", 100000},
      {"007", 7},
      {"0", refused("0")},
      {"", refused("")},
      {"100001", refused("100001")},
      {"-4", refused("-4")},
      {" 8", refused(" 8")},
      {" 3", refused(" 3")},
      {"8 ", refused("8 ")},
      {"3.0", refused("3.0")},
      {"abc", refused("abc")},
      {"1e3", refused("1e3")},
      {"9999999999999999999999", refused("9999999999999999999999")},
      {"+8", refused("+8")},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_thread_bound(text), want) << '"' << text << '"';
}

// -- Lanes ---------------------------------------------------------------------

TEST(BlockingLaneTest, RunsItsJobsOneAtATimeInOrderOnAWidePool) {
  BlockingPool pool({.max_threads = 16, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  std::atomic<int> inside{0}, most{0};
  std::vector<int> order;  // touched by one job at a time
  std::promise<void> last;
  auto f = last.get_future();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(lane->post([&, i] {
      most = std::max(most.load(), ++inside);
      order.push_back(i);
      --inside;
      if (i == 199) last.set_value();
    }));
  }
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(most, 1);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
}

TEST(BlockingLaneTest, TwoLanesRunAtOnce) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto a = BlockingLane::make(pool), b = BlockingLane::make(pool);
  std::promise<void> b_ran;
  auto f = b_ran.get_future();
  Gate gate;
  a->post([opened = gate.opened] { opened.wait(); });
  b->post([&b_ran] { b_ran.set_value(); });
  const bool ok = ready_in_time(f);
  gate.open();
  EXPECT_TRUE(ok);
}

TEST(BlockingLaneTest, ClosingDropsWhatHasNotStartedAndRefusesMore) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  Gate gate;
  std::atomic<bool> started{false}, first_ended{false}, later_ran{false};
  lane->post([&, opened = gate.opened] {
    started = true;
    opened.wait();
    first_ended = true;
  });
  lane->post([&] { later_ran = true; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(lane->backlog(), 2u);
  lane->close();
  EXPECT_TRUE(lane->closed());
  EXPECT_FALSE(lane->post([&] { later_ran = true; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
  EXPECT_TRUE(first_ended);
  EXPECT_FALSE(later_ran);
}

// -- Awaiting a blocking call --------------------------------------------------

asio::awaitable<std::string> blocked_then_named(std::shared_ptr<BlockingLane> lane, std::shared_future<void> opened) {
  auto call = [opened] {
    opened.wait();
    return std::string("done");
  };
  co_return co_await run_blocking_on(std::move(lane), std::move(call));
}

asio::awaitable<int> quick() { co_return co_await run_blocking_on(nullptr, [] { return 7; }); }

TEST(RunBlockingTest, BlockedCallsHoldNoWorkerSoOtherTasksGoOn) {
  Gate gate;
  std::vector<std::future<std::string>> blocked;
  // Twice as many blocked calls as the task pool has workers.
  for (std::size_t i = 0; i < 2 * task_pool_size(); ++i) blocked.push_back(start(blocked_then_named(nullptr, gate.opened)));
  auto other = start(quick());
  const bool ok = ready_in_time(other);
  gate.open();
  ASSERT_TRUE(ok);
  EXPECT_EQ(other.get(), 7);
  for (auto& f : blocked) {
    ASSERT_TRUE(ready_in_time(f));
    EXPECT_EQ(f.get(), "done");
  }
}

asio::awaitable<int> throws_on_the_pool() {
  co_return co_await run_blocking_on(nullptr, []() -> int { throw std::runtime_error("host failed"); });
}

TEST(RunBlockingTest, AnExceptionOfTheCallReachesTheWaitingCoroutine) {
  auto f = start(throws_on_the_pool());
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(RunBlockingTest, CancellingTheWaitEndsItAtOnceAndCallsQueuedBehindNeverStart) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  auto locals = std::make_shared<TaskLocals>();
  locals->blocking_lane = lane;
  Gate gate;
  std::atomic<bool> first_started{false}, second_started{false};
  lane->post([&, opened = gate.opened] {
    first_started = true;
    opened.wait();
  });
  TaskHandle handle;
  auto waiting = start(
      [](std::shared_ptr<BlockingLane> l, std::atomic<bool>* started) -> asio::awaitable<int> {
        auto call = [started] {
          *started = true;
          return 1;
        };
        co_return co_await run_blocking_on(std::move(l), std::move(call));
      }(lane, &second_started),
      locals, &handle);
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  handle.cancel();
  const bool ended = ready_in_time(waiting);
  gate.open();
  ASSERT_TRUE(ended);
  try {
    waiting.get();
    ADD_FAILURE() << "the wait ended without the cancellation";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
  EXPECT_FALSE(second_started);
  EXPECT_TRUE(lane->closed());  // cancelling the task closed its lane
}

TEST(RunBlockingTest, KeepingUpWaitsForTheLaneOnlyPastTheBacklog) {
  BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    lane->post([&ran, opened = gate.opened] {
      opened.wait();
      ++ran;
    });
  }
  // Within the backlog: no wait at all, though the lane is stuck.
  auto within = start([](std::shared_ptr<BlockingLane> l) -> asio::awaitable<int> {
    co_await keep_up_with(std::move(l), 5);
    co_return 0;
  }(lane));
  ASSERT_TRUE(ready_in_time(within));
  EXPECT_EQ(ran, 0);
  auto past = start([](std::shared_ptr<BlockingLane> l, std::atomic<int>* n) -> asio::awaitable<int> {
    co_await keep_up_with(std::move(l), 2);
    co_return n->load();
  }(lane, &ran));
  EXPECT_EQ(past.wait_for(20ms), std::future_status::timeout);
  gate.open();
  ASSERT_TRUE(ready_in_time(past));
  EXPECT_EQ(past.get(), 5);
}

}  // namespace
}  // namespace orvalin
