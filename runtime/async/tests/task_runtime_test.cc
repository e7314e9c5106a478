#include "async/task_runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "async/tests/test_wait.h"
#include "async/usable_cpus.h"
#include "async/when_all.h"

namespace orvalin {
namespace {

using testing_support::ready_in_time;

asio::awaitable<int> answer() { co_return 42; }

TEST(TaskRuntimeTest, PoolHasAtLeastFourWorkers) { EXPECT_GE(task_pool_size(), 4u); }

TEST(TaskRuntimeTest, PoolIsSizedFromTheCpusTheProcessMayUse) {
  EXPECT_EQ(task_pool_size(), std::max<std::size_t>(kLeastTaskWorkers, usable_cpus()));
}

// Handlers that a task's handlers queue on its own strand (which the strand
// then runs as a continuation of its invoker) all run, in the order queued.
TEST(TaskRuntimeTest, HandlersQueuedOnTheTasksOwnStrandAllRunInOrder) {
  TaskExecutor ex = make_task_executor();
  auto order = std::make_shared<std::vector<int>>();
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(ex, [ex, order, &done] {
    for (int i = 0; i < 100; ++i) {
      asio::post(ex, [ex, order, i, &done] {
        order->push_back(i);
        // Each queues one more while the strand runs, the last one ends.
        if (i == 99) asio::post(ex, [&done] { done.set_value(); });
      });
    }
  });
  ASSERT_TRUE(ready_in_time(finished));
  ASSERT_EQ(order->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*order)[static_cast<std::size_t>(i)], i);
}

// Work queued for another task from a task's handler runs on another worker
// while that handler blocks its own: it is never held back behind it.
TEST(TaskRuntimeTest, WorkQueuedForAnotherTaskRunsWhileTheQueuingHandlerBlocks) {
  TaskExecutor a = make_task_executor();
  TaskExecutor b = make_task_executor();
  for (int round = 0; round < 20; ++round) {
    std::promise<bool> outcome;
    auto seen = outcome.get_future();
    asio::post(a, [a, b, &outcome] {
      auto ran = std::make_shared<std::promise<void>>();
      auto ran_future = ran->get_future();
      // Also after a hand-off on its own strand, which continues there.
      asio::post(a, [b, ran, ran_future = std::move(ran_future), &outcome]() mutable {
        asio::post(b, [ran] { ran->set_value(); });
        outcome.set_value(ran_future.wait_for(testing_support::kHangBound) == std::future_status::ready);
      });
    });
    ASSERT_TRUE(ready_in_time(seen));
    EXPECT_TRUE(seen.get()) << "round " << round;
  }
}

TEST(TaskRuntimeTest, TaskRunsOnItsOwnStrandAndReportsItsValue) {
  std::promise<int> p;
  auto f = p.get_future();
  TaskHandle h = start_task(answer(), [&p](std::exception_ptr e, int v) {
    EXPECT_FALSE(e);
    p.set_value(v);
  });
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(f.get(), 42);
  // Two tasks never share a strand.
  TaskHandle other = start_task(answer(), [](std::exception_ptr, int) {});
  EXPECT_NE(h.executor(), other.executor());
  EXPECT_NE(h.locals(), other.locals());
}

asio::awaitable<std::string> sleep_forever(std::promise<void>* started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  started->set_value();
  co_await timer.async_wait(asio::use_awaitable);
  co_return "woke";
}

TEST(TaskRuntimeTest, CancellationEndsTheTaskAtItsNextSuspensionPoint) {
  std::promise<void> started;
  auto s = started.get_future();
  std::promise<std::exception_ptr> done;
  auto d = done.get_future();
  TaskHandle h = start_task(sleep_forever(&started),
                            [&done](std::exception_ptr e, std::string v) {
                              EXPECT_EQ(v, "");
                              done.set_value(e);
                            });
  ASSERT_TRUE(ready_in_time(s));
  h.cancel();
  ASSERT_TRUE(ready_in_time(d));
  std::exception_ptr e = d.get();
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
  h.cancel();  // a finished task: nothing happens
}

asio::awaitable<void> read_locals(std::shared_ptr<TaskLocals>* seen) {
  *seen = co_await this_task_locals();
}

asio::awaitable<void> parent_with_children(std::shared_ptr<TaskLocals>* a, std::shared_ptr<TaskLocals>* b,
                                           std::shared_ptr<TaskLocals>* detached) {
  std::vector<asio::awaitable<void>> kids;
  kids.push_back(read_locals(a));
  kids.push_back(read_locals(b));
  co_await when_all_in_order(std::move(kids));
  co_await asio::co_spawn(co_await asio::this_coro::executor, read_locals(detached), asio::use_awaitable);
}

TEST(TaskRuntimeTest, ChildrenOnTheTaskExecutorSeeItsLocals) {
  auto locals = std::make_shared<TaskLocals>();
  int host_marker = 7;
  locals->host_context = std::shared_ptr<void>(&host_marker, [](void*) {});
  std::shared_ptr<TaskLocals> a, b, c;
  std::promise<void> done;
  auto d = done.get_future();
  start_task(parent_with_children(&a, &b, &c), [&done](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done.set_value();
  }, locals);
  ASSERT_TRUE(ready_in_time(d));
  EXPECT_EQ(a, locals);
  EXPECT_EQ(b, locals);
  EXPECT_EQ(c, locals);
  EXPECT_EQ(static_cast<int*>(a->host_context.get()), &host_marker);
}

TEST(TaskRuntimeTest, RunLockBookkeeping) {
  TaskLocals l;
  int e1 = 0, e2 = 0;
  EXPECT_FALSE(l.holds_run_lock(&e1));
  l.add_run_lock(&e1);
  l.add_run_lock(&e2);
  EXPECT_TRUE(l.holds_run_lock(&e1));
  l.remove_run_lock(&e1);
  EXPECT_FALSE(l.holds_run_lock(&e1));
  EXPECT_TRUE(l.holds_run_lock(&e2));
  l.remove_run_lock(&e1);  // absent: no effect
  EXPECT_TRUE(l.holds_run_lock(&e2));
}

TEST(TaskRuntimeTest, OutsideATaskThereAreNoLocals) {
  EXPECT_EQ(task_locals_of(task_pool().get_executor()), nullptr);
  EXPECT_NE(task_locals_of(make_task_executor()), nullptr);
}

// Work that a thread outside the pool hands to an idle task while a catch is
// armed there is kept, not run: `run()` runs it on that thread, a task
// thread meanwhile. Only the first is kept; the next goes to the pool.
TEST(TaskRuntimeTest, ACatchKeepsTheFirstTaskWorkForItsThread) {
  TaskExecutor a = make_task_executor();
  TaskExecutor b = make_task_executor();
  std::thread::id ran_on;
  bool ran_as_task_thread = false;
  std::promise<std::thread::id> second;
  auto second_ran = second.get_future();
  TaskWorkCatch caught;
  {
    auto armed = caught.arm();
    asio::post(a, [&] {
      ran_on = std::this_thread::get_id();
      ran_as_task_thread = on_task_thread();
    });
    asio::post(b, [&second] { second.set_value(std::this_thread::get_id()); });
  }
  ASSERT_TRUE(caught);
  ASSERT_TRUE(ready_in_time(second_ran));
  EXPECT_NE(second_ran.get(), std::this_thread::get_id());
  EXPECT_EQ(ran_on, std::thread::id{});
  EXPECT_FALSE(on_task_thread());
  caught.run();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(ran_as_task_thread);
  EXPECT_FALSE(caught);
  EXPECT_FALSE(on_task_thread());
}

// Caught work that its thread does not run goes to the pool, whether
// released or left to the destructor; once disarmed, nothing is kept.
TEST(TaskRuntimeTest, CaughtWorkNotRunHereRunsOnThePool) {
  for (bool by_destructor : {false, true}) {
    std::promise<bool> ran;
    auto ran_on_pool = ran.get_future();
    {
      TaskWorkCatch caught;
      {
        auto armed = caught.arm();
        asio::post(make_task_executor(), [&ran] { ran.set_value(task_pool().get_executor().running_in_this_thread()); });
      }
      ASSERT_TRUE(caught);
      if (!by_destructor) {
        caught.release();
        EXPECT_FALSE(caught);
      }
    }
    ASSERT_TRUE(ready_in_time(ran_on_pool)) << by_destructor;
    EXPECT_TRUE(ran_on_pool.get()) << by_destructor;
  }
  TaskWorkCatch unarmed;
  std::promise<void> ran;
  auto done = ran.get_future();
  asio::post(make_task_executor(), [&ran] { ran.set_value(); });
  EXPECT_FALSE(unarmed);
  EXPECT_TRUE(ready_in_time(done));
}

}  // namespace
}  // namespace orvalin
