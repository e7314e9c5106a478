#include "async/task_runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

// Wake-ups queued straight on a task's strand from several threads at once
// all run, one at a time (the count is no atomic: ThreadSanitizer reports
// two at once), also through an executor required never-blocking; one
// queued from the strand itself runs after the handler that queued it;
// an executor that is no task's takes none.
struct WakeCount {
  int runs = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  static void run(void* context, bool flag) {
    auto* self = static_cast<WakeCount*>(context);
    if (self->inside.fetch_add(1) != 0) self->overlapped = true;
    self->runs += flag ? 1 : 0;
    self->inside.fetch_sub(1);
  }
};

TEST(TaskRuntimeTest, WakesPostedStraightToATaskStrandRunThereOneAtATime) {
  TaskExecutor task = make_task_executor();
  const asio::any_io_executor plain(task);
  const asio::any_io_executor never = asio::require(plain, asio::execution::blocking.never);
  WakeCount count;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(post_task_wake(t % 2 == 0 ? plain : never, TaskWake{&WakeCount::run, &count, true}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::promise<int> seen;
  auto runs = seen.get_future();
  asio::post(task, [&] { seen.set_value(count.runs); });
  ASSERT_TRUE(ready_in_time(runs));
  EXPECT_EQ(runs.get(), kThreads * kEach);
  EXPECT_FALSE(count.overlapped.load());
}

// A waker's room holds the queue entry of its one wake-up in flight: each
// wake-up is posted from another thread once the one before has started, as
// a doorbell's are, and the one room serves them all, through every form of
// the executor, to a target found once, and with the strand's hold checked
// or not. Under ThreadSanitizer, an entry still in use on the worker when
// the next one is built in its place on the posting thread is reported.
TEST(TaskRuntimeTest, AWakeRoomServesEachWakeInTurnFromAnotherThread) {
  struct Turns {
    std::vector<std::promise<void>> started;
    std::size_t next = 0;  // on the strand
    static void run(void* context, bool) {
      Turns& turns = *static_cast<Turns*>(context);
      turns.started[turns.next++].set_value();
    }
  };
  struct Case {
    const char* name;
    bool never;
    bool hold_checked;
    bool target;  // through a `TaskWakeTarget`
  };
  const Case cases[] = {{"as made", false, false, false},
                        {"never", true, false, false},
                        {"hold checked", false, true, false},
                        {"target", true, false, true},
                        {"target, hold checked", true, true, true}};
  constexpr int kTurns = 500;
  for (const Case& c : cases) {
    TaskExecutor task = make_task_executor();
    if (c.hold_checked) task.locals()->strand_hold.checked.store(true);
    const asio::any_io_executor made(task);
    const asio::any_io_executor executor = c.never ? asio::require(made, asio::execution::blocking.never) : made;
    const TaskWakeTarget target(executor);
    ASSERT_EQ(static_cast<bool>(target), c.never) << c.name;
    Turns turns;
    turns.started.resize(kTurns);
    std::vector<std::future<void>> started;
    for (auto& promise : turns.started) started.push_back(promise.get_future());
    TaskWakeRoom room;
    std::thread poster([&] {
      for (int i = 0; i < kTurns; ++i) {
        if (c.target) {
          post_task_wake(target, TaskWake{&Turns::run, &turns, false}, &room);
        } else {
          ASSERT_TRUE(post_task_wake(executor, TaskWake{&Turns::run, &turns, false}, &room)) << c.name;
        }
        ASSERT_TRUE(ready_in_time(started[i])) << c.name << " turn " << i;
      }
    });
    poster.join();
    std::promise<std::size_t> seen;
    auto runs = seen.get_future();
    asio::post(task, [&] { seen.set_value(turns.next); });
    ASSERT_TRUE(ready_in_time(runs)) << c.name;
    EXPECT_EQ(runs.get(), std::size_t{kTurns}) << c.name;
  }
  // No target is found in an executor that is no task's.
  asio::io_context io;
  EXPECT_FALSE(TaskWakeTarget(io.get_executor()));
}

TEST(TaskRuntimeTest, AWakePostedFromItsOwnStrandNeverRunsInPlace) {
  TaskExecutor task = make_task_executor();
  struct Order {
    std::vector<int> steps;
    static void run(void* context, bool) { static_cast<Order*>(context)->steps.push_back(2); }
  } order;
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(task, [&] {
    // A possibly-blocking strand would run it right here, inside this call.
    ASSERT_TRUE(post_task_wake(asio::any_io_executor(task), TaskWake{&Order::run, &order, false}));
    order.steps.push_back(1);
    asio::post(task, [&] { done.set_value(); });
  });
  ASSERT_TRUE(ready_in_time(finished));
  EXPECT_EQ(order.steps, (std::vector<int>{1, 2}));
}

// From inside its strand, work handed to a task's executor runs in place
// exactly when the executor may block (as made, or preferred
// possibly-blocking again after never), and a wake never does, whatever
// executor it comes through.
TEST(TaskRuntimeTest, OnlyAPossiblyBlockingTaskExecutorRunsWorkInPlace) {
  TaskExecutor task = make_task_executor();
  const asio::any_io_executor made(task);
  const asio::any_io_executor never = asio::require(made, asio::execution::blocking.never);
  const asio::any_io_executor again = asio::prefer(never, asio::execution::blocking.possibly);
  struct Case {
    const char* name;
    const asio::any_io_executor* executor;
    bool in_place;
  };
  const Case cases[] = {{"as made", &made, true}, {"never", &never, false}, {"possibly again", &again, true}};
  struct Order {
    std::vector<int> steps;
    static void run(void* context, bool) { static_cast<Order*>(context)->steps.push_back(3); }
  };
  for (const Case& c : cases) {
    Order order;
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(task, [&] {
      c.executor->execute([&] { order.steps.push_back(2); });
      ASSERT_TRUE(post_task_wake(*c.executor, TaskWake{&Order::run, &order, false}));
      order.steps.push_back(1);
      asio::post(task, [&] { done.set_value(); });
    });
    ASSERT_TRUE(ready_in_time(finished)) << c.name;
    EXPECT_EQ(order.steps, c.in_place ? (std::vector<int>{2, 1, 3}) : (std::vector<int>{1, 2, 3})) << c.name;
  }
}

// A task executor tells its blocking property as the executor it wraps has
// it, asked directly or through an `asio::any_io_executor`: a task's strand
// (which answers without its pool executor) and a private io_context's.
TEST(TaskRuntimeTest, ATaskExecutorTellsTheBlockingPropertyOfWhatItWraps) {
  asio::io_context io;
  const TaskExecutor made[] = {make_task_executor(), TaskExecutor(io.get_executor(), std::make_shared<TaskLocals>())};
  for (const TaskExecutor& task : made) {
    const TaskExecutor never = asio::require(task, asio::execution::blocking.never);
    const TaskExecutor again = asio::prefer(never, asio::execution::blocking.possibly);
    struct Case {
      const char* name;
      const TaskExecutor* executor;
      asio::execution::blocking_t expected;
    };
    const Case cases[] = {{"as made", &task, asio::execution::blocking.possibly},
                          {"never", &never, asio::execution::blocking.never},
                          {"possibly again", &again, asio::execution::blocking.possibly}};
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (task.holdable() ? " (strand)" : " (io_context)");
      EXPECT_EQ(asio::query(*c.executor, asio::execution::blocking), c.expected) << name;
      EXPECT_EQ(asio::query(asio::any_io_executor(*c.executor), asio::execution::blocking), c.expected) << name;
    }
  }
}

TEST(TaskRuntimeTest, AnExecutorThatIsNoTasksTakesNoWake) {
  asio::io_context io;
  WakeCount count;
  EXPECT_FALSE(post_task_wake(io.get_executor(), TaskWake{&WakeCount::run, &count, true}));
  EXPECT_FALSE(post_task_wake(task_pool().get_executor(), TaskWake{&WakeCount::run, &count, true}));
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(count.runs, 0);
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

namespace batch_test {

// Where and in which order the work of a batch ran.
struct Ran {
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> order;
  void add(int i) {
    std::lock_guard lock(mutex);
    order.emplace_back(i, std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

// Hands one piece of work to each of `count` idle tasks from this thread.
void post_to_tasks(int count, const std::shared_ptr<Ran>& ran) {
  for (int i = 0; i < count; ++i) asio::post(make_task_executor(), [ran, i] { ran->add(i); });
}

}  // namespace batch_test

// A batch catch keeps the work of every task its thread resumes, a batch
// at most `kCaughtBatchSize` long (a full one goes to the pool at once);
// released or run here, each batch runs on one thread, in the order caught.
TEST(TaskRuntimeTest, ABatchCatchKeepsEveryTaskWorkAndRunsEachBatchOnOneThreadInOrder) {
  constexpr int kWork = static_cast<int>(kCaughtBatchSize) * 2 + 5;
  for (bool here : {false, true}) {
    auto ran = std::make_shared<batch_test::Ran>();
    TaskWorkCatch caught(TaskWorkCatch::Keep::batch);
    {
      auto armed = caught.arm();
      batch_test::post_to_tasks(kWork, ran);
    }
    ASSERT_EQ(caught.size(), 5u);
    if (here) {
      caught.run();
    } else {
      caught.release();
    }
    EXPECT_FALSE(caught);
    ASSERT_TRUE(testing_support::eventually([&] { return ran->size() == std::size_t{kWork}; })) << here;
    std::lock_guard lock(ran->mutex);
    for (int first = 0; first < kWork; first += static_cast<int>(kCaughtBatchSize)) {
      std::vector<std::pair<int, std::thread::id>> batch;
      for (const auto& r : ran->order) {
        if (r.first >= first && r.first < first + static_cast<int>(kCaughtBatchSize)) batch.push_back(r);
      }
      ASSERT_FALSE(batch.empty());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].first, first + static_cast<int>(i)) << here;
        EXPECT_EQ(batch[i].second, batch.front().second) << here;
      }
      const bool last = first + static_cast<int>(kCaughtBatchSize) >= kWork;
      EXPECT_EQ(batch.front().second == std::this_thread::get_id(), here && last) << first;
    }
  }
}

// Work that blocks gives the rest of its batch back first: the tasks after
// it in the batch run on another thread while it waits for them, whether
// the batch runs on a worker or on the catching thread. Kept back, they
// would wait behind it until its bounded wait gave up.
TEST(TaskRuntimeTest, WorkThatBlocksGivesTheRestOfItsBatchBack) {
  for (bool here : {false, true}) {
    constexpr std::size_t kOthers = 6;
    auto others = std::make_shared<std::vector<std::promise<std::thread::id>>>(kOthers);
    std::vector<std::shared_future<std::thread::id>> ran_on;
    for (auto& o : *others) ran_on.push_back(o.get_future().share());
    std::promise<bool> outcome;
    auto waited = outcome.get_future();
    std::thread::id blocked_on;
    TaskWorkCatch caught(TaskWorkCatch::Keep::batch);
    {
      auto armed = caught.arm();
      asio::post(make_task_executor(), [ran_on, &outcome, &blocked_on] {
        blocked_on = std::this_thread::get_id();
        hand_back_caught_work();  // as the interpreter-lock gate does
        bool all = true;
        for (const auto& r : ran_on) {
          all = all && r.wait_for(testing_support::kHangBound) == std::future_status::ready;
        }
        outcome.set_value(all);
      });
      for (std::size_t i = 0; i < kOthers; ++i) {
        asio::post(make_task_executor(), [others, i] { (*others)[i].set_value(std::this_thread::get_id()); });
      }
    }
    ASSERT_EQ(caught.size(), kOthers + 1);
    if (here) {
      caught.run();
    } else {
      caught.release();
    }
    ASSERT_TRUE(ready_in_time(waited)) << here;
    EXPECT_TRUE(waited.get()) << here;
    // Nor were they run in place before the wait.
    for (const auto& r : ran_on) EXPECT_NE(r.get(), blocked_on) << here;
  }
}

// A task of a batch that queues more handlers on its own strand sees them
// run (at the batch's end rather than behind it), each after the one that
// queued it, and the seam counts the batch's work.
TEST(TaskRuntimeTest, HandlersATaskOfABatchQueuesOnItsStrandAllRun) {
  constexpr int kTasks = 8;
  const std::uint64_t before = work_run_in_batches();
  auto ran = std::make_shared<batch_test::Ran>();
  TaskWorkCatch caught(TaskWorkCatch::Keep::batch);
  {
    auto armed = caught.arm();
    for (int i = 0; i < kTasks; ++i) {
      TaskExecutor ex = make_task_executor();
      asio::post(ex, [ex, ran, i] {
        ran->add(i);
        asio::post(ex, [ran, i] { ran->add(100 + i); });
      });
    }
  }
  caught.release();
  ASSERT_TRUE(testing_support::eventually([&] { return ran->size() == std::size_t{2 * kTasks}; }));
  std::lock_guard lock(ran->mutex);
  for (int i = 0; i < kTasks; ++i) {
    auto at = [&](int v) {
      return std::find_if(ran->order.begin(), ran->order.end(), [v](const auto& r) { return r.first == v; });
    };
    EXPECT_LT(at(i), at(100 + i)) << i;
  }
  EXPECT_GE(work_run_in_batches() - before, std::uint64_t{kTasks});
}

}  // namespace
}  // namespace orvalin
