/*
 * Checks that block_on_private runs an awaitable to its end from a plain thread even while every
 * task pool worker is blocked. It returns the value, rethrows the coroutine's exception, and hands
 * the optional TaskLocals to the task.
 */
#include "async/block_on.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "async/task_runtime.h"
#include "async/tests/test_wait.h"
#include "async/when_all.h"

namespace orvalin {
namespace {

using namespace std::chrono_literals;
using testing_support::ready_in_time;

asio::awaitable<int> tick(int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

asio::awaitable<int> sum_of_ticks() {
  std::vector<asio::awaitable<int>> kids;
  kids.push_back(tick(1));
  kids.push_back(tick(2));
  // The results come back in the order of kids, so r is {1, 2} and the sum below is 1 * 10 + 2 =
  // 12.
  auto r = co_await when_all_in_order(std::move(kids));
  co_return r[0] * 10 + r[1];
}

TEST(BlockOnTest, CompletesOnAPlainThreadWhileEveryPoolWorkerIsBlocked) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> blocked{0};
  const std::size_t workers = task_pool_size();
  for (std::size_t i = 0; i < workers; ++i) {
    // Each job parks a worker until release is set, so no pool worker is free to drive
    // sum_of_ticks.
    asio::post(task_pool(), [released, &blocked] {
      ++blocked;
      released.wait();
    });
  }
  const auto until = std::chrono::steady_clock::now() + testing_support::kHangBound;
  while (blocked < workers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(blocked, workers);

  auto f = std::async(std::launch::async, [] { return block_on_private(sum_of_ticks()); });
  const bool ok = ready_in_time(f);
  // The workers are released before the assertion, so a failed wait does not leave them blocked.
  release.set_value();
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.get(), 12);
}

asio::awaitable<void> throws() {
  co_await tick(0);
  throw std::runtime_error("boom");
}

asio::awaitable<std::shared_ptr<TaskLocals>> locals_here() { co_return co_await this_task_locals(); }

TEST(BlockOnTest, RethrowsAndCarriesLocals) {
  EXPECT_THROW(block_on_private(throws()), std::runtime_error);
  // With no locals passed the task sees null; when locals are passed, the task sees that same
  // pointer.
  EXPECT_EQ(block_on_private(locals_here()), nullptr);
  auto locals = std::make_shared<TaskLocals>();
  EXPECT_EQ(block_on_private(locals_here(), locals), locals);
}

}  // namespace
}  // namespace orvalin
