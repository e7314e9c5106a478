/*
 * Tests when_all_in_order through real tasks. Each test builds a parent coroutine whose children
 * have known delays, failures or cancellation behaviour, then runs it with start_task or a
 * one-thread io_context and reads how the parent ended through a promise or an optional. Children
 * record their progress in a shared vector or in atomic counters. A test can therefore check both
 * the parent's result and how many children had ended by the time the parent completed.
 * ready_in_time and kHangBound bound every wait, so a lost wake-up fails the test instead of
 * blocking it.
 */
#include "async/when_all.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "async/task_runtime.h"
#include "async/tests/test_wait.h"

namespace orvalin {
namespace {

using namespace std::chrono_literals;
using testing_support::ready_in_time;

// The timer is made on the calling coroutine's own executor, so a child's finishing time is set by
// its delay.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Finishes after `delay`; children of one parent share its strand, so the
// finish list needs no lock.
asio::awaitable<std::string> child(int i, std::chrono::milliseconds delay, std::vector<int>* finished) {
  co_await sleep_for(delay);
  finished->push_back(i);
  co_return "r" + std::to_string(i);
}

template <class T>
std::future<std::pair<std::exception_ptr, T>> run_task(asio::awaitable<T> op) {
  // The promise is held by shared_ptr so that the handler given to start_task owns it
  // independently of this function's frame. The pair carries both the exception and the value,
  // because the handler receives both whether or not the task failed.
  auto p = std::make_shared<std::promise<std::pair<std::exception_ptr, T>>>();
  auto f = p->get_future();
  start_task(std::move(op), [p](std::exception_ptr e, T v) { p->set_value({e, std::move(v)}); });
  return f;
}

asio::awaitable<std::vector<std::string>> gather_reverse_finishing(std::vector<int>* finished) {
  std::vector<asio::awaitable<std::string>> kids;
  // The delays are 40, 30, 20 and 10 ms for children 0 to 3, so the children finish as 3, 2, 1, 0,
  // while the results must still come back as r0 to r3.
  for (int i = 0; i < 4; ++i) kids.push_back(child(i, std::chrono::milliseconds(40 - 10 * i), finished));
  co_return co_await when_all_in_order(std::move(kids));
}

TEST(WhenAllTest, ResultsComeInListOrderWhateverTheFinishingOrder) {
  std::vector<int> finished;
  auto f = run_task(gather_reverse_finishing(&finished));
  ASSERT_TRUE(ready_in_time(f));
  auto [e, results] = f.get();
  EXPECT_FALSE(e);
  EXPECT_EQ(results, (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  EXPECT_EQ(finished, (std::vector<int>{3, 2, 1, 0}));
}

asio::awaitable<int> empty_list() {
  // Both the value overload and the void overload are awaited on empty lists. r.size() is 0, which
  // the test checks as the task's value.
  auto r = co_await when_all_in_order(std::vector<asio::awaitable<int>>{});
  co_await when_all_in_order(std::vector<asio::awaitable<void>>{});
  co_return static_cast<int>(r.size());
}

TEST(WhenAllTest, AnEmptyListCompletesAtOnce) {
  auto f = run_task(empty_list());
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(f.get().second, 0);
}

struct CancelProbe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

// Ignores the first cancellation for a while: it keeps working after it, so
// the parent has something to wait for.
asio::awaitable<int> stubborn(int i, CancelProbe* probe) {
  // Only cancellation ends this 24-hour timer. started is counted after the timer exists, so the
  // test knows when all three children are waiting on it.
  asio::steady_timer t(co_await asio::this_coro::executor, 24h);
  ++probe->started;
  // as_tuple hands back the error instead of throwing it, so the child survives the cancellation.
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  // Turns off throwing on cancellation, so the following 20 ms sleep still runs in the cancelled
  // state. This gives the parent extra work it must wait for.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await sleep_for(20ms);
  ++probe->finished;
  co_return i;
}

asio::awaitable<int> parent_of_stubborn(CancelProbe* probe) {
  std::vector<asio::awaitable<int>> kids;
  for (int i = 0; i < 3; ++i) kids.push_back(stubborn(i, probe));
  auto r = co_await when_all_in_order(std::move(kids));
  co_return static_cast<int>(r.size());
}

TEST(WhenAllTest, ACancelledParentWaitsForEveryChildThenThrows) {
  CancelProbe probe;
  auto p = std::make_shared<std::promise<std::pair<std::exception_ptr, int>>>();
  auto f = p->get_future();
  TaskHandle h = start_task(parent_of_stubborn(&probe), [p, &probe](std::exception_ptr e, int) {
    // finished is read at the moment the parent ends. A value of 3 shows the parent waited for
    // every stubborn child before completing.
    p->set_value({e, probe.finished.load()});
  });
  const auto until = std::chrono::steady_clock::now() + testing_support::kHangBound;
  while (probe.started < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(probe.started, 3);
  h.cancel();
  ASSERT_TRUE(ready_in_time(f));
  auto [e, finished_when_parent_ended] = f.get();
  EXPECT_EQ(finished_when_parent_ended, 3);
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
}

asio::awaitable<int> at_once(int i) { co_return i; }

// Asks for its own cancellation one handler ahead of its children's first
// step, so the cancellation reaches the parent's wait and the child then
// finishes before the parent has resumed.
asio::awaitable<int> cancelled_just_before_the_child_finishes(asio::cancellation_signal* signal) {
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
  std::vector<asio::awaitable<int>> kids;
  kids.push_back(at_once(7));
  auto r = co_await when_all_in_order(std::move(kids));
  // Not reached: once cancelled, the parent collects the child and then throws operation_aborted.
  co_return r.at(0);
}

TEST(WhenAllTest, AChildEndingRightAfterTheParentsCancellationIsStillCollected) {
  // One thread, so the order of the handlers is the order they were posted:
  // the cancellation, the child's step, then the parent's resumption.
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(context, cancelled_just_before_the_child_finishes(&signal),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) { ended = e; }));
  // run_for returns after kHangBound at most, so a parent that never resumes shows up as a failed
  // assertion.
  context.run_for(testing_support::kHangBound);
  ASSERT_TRUE(ended.has_value()) << "the parent never resumed";
  ASSERT_TRUE(*ended);
  try {
    std::rethrow_exception(*ended);
  } catch (const std::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
}

asio::awaitable<void> fails_after(std::chrono::milliseconds d, std::string what, std::atomic<int>* ended) {
  co_await sleep_for(d);
  ++*ended;
  throw std::runtime_error(what);
}

asio::awaitable<void> ok_after(std::chrono::milliseconds d, std::atomic<int>* ended) {
  co_await sleep_for(d);
  ++*ended;
}

asio::awaitable<int> parent_with_failures(std::atomic<int>* ended) {
  std::vector<asio::awaitable<void>> kids;
  kids.push_back(ok_after(1ms, ended));
  // The two failures end in the opposite order to the list: "third" fails at 1 ms and "second" at
  // 30 ms. "second" comes first in the list, so it must be the one rethrown. The 40 ms success
  // shows that the parent waits past both failures.
  kids.push_back(fails_after(30ms, "second", ended));
  kids.push_back(fails_after(1ms, "third", ended));
  kids.push_back(ok_after(40ms, ended));
  co_await when_all_in_order(std::move(kids));
  co_return 0;
}

TEST(WhenAllTest, TheFirstFailureInListOrderIsRethrownAfterAllEnded) {
  std::atomic<int> ended{0};
  auto p = std::make_shared<std::promise<std::pair<std::exception_ptr, int>>>();
  auto f = p->get_future();
  start_task(parent_with_failures(&ended), [p, &ended](std::exception_ptr e, int) { p->set_value({e, ended.load()}); });
  ASSERT_TRUE(ready_in_time(f));
  auto [e, ended_count] = f.get();
  // 4 means every child, including the 40 ms one, had ended before the parent reported.
  EXPECT_EQ(ended_count, 4);
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()), "second");
  }
}

}  // namespace
}  // namespace orvalin
