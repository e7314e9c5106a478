/*
 * Checks that AsyncMutex hands its lock to queued tasks in arrival order, drops a cancelled waiter
 * from the queue, frees the lock when its holder is cancelled, and survives 200 contending tasks.
 * Each waiter is a task started by start_waiter, which runs take_and_record and reports the task's
 * end through a future of exception_ptr. The tests mostly take the lock with try_lock first and
 * poll waiting() so that each waiter is queued before the next starts.
 */
#include "async/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "async/task_runtime.h"
#include "async/tests/test_wait.h"

namespace orvalin {
namespace {

using testing_support::eventually;
using testing_support::ready_in_time;

// add takes m because the recording tasks run apart from the test thread, which reads ids
// afterwards.
struct Order {
  std::mutex m;
  std::vector<int> ids;
  void add(int id) {
    std::lock_guard l(m);
    ids.push_back(id);
  }
};

// The guard lives until the coroutine ends, so the id is recorded while the lock is held and
// released just after.
asio::awaitable<void> take_and_record(const AsyncMutex* mutex, Order* order, int id) {
  AsyncMutex::Guard g = co_await mutex->lock();
  order->add(id);
}

// The promise is shared so the copied completion handler can set it. The future holds null on
// normal completion, else the task's exception. When handle is given it receives the task so the
// caller can cancel it.
std::future<std::exception_ptr> start_waiter(const AsyncMutex& m, Order& order, int id, TaskHandle* handle = nullptr) {
  auto p = std::make_shared<std::promise<std::exception_ptr>>();
  auto f = p->get_future();
  TaskHandle h = start_task(take_and_record(&m, &order, id), [p](std::exception_ptr e) { p->set_value(e); });
  if (handle) *handle = h;
  return f;
}

// Gives true only for a system_error whose code is operation_aborted; null or any other exception
// gives false.
bool is_aborted(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex m;
  Order order;
  AsyncMutex::Guard held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::vector<std::future<std::exception_ptr>> done;
  for (int id = 1; id <= 4; ++id) {
    done.push_back(start_waiter(m, order, id));
    // Waiting until id waiters are queued before starting the next fixes the arrival order 1, 2,
    // 3, 4; without it the tasks could queue in any order.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(id); }));
  }
  held.unlock();
  for (auto& f : done) {
    ASSERT_TRUE(ready_in_time(f));
    EXPECT_FALSE(f.get());
  }
  EXPECT_EQ(order.ids, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutexTest, ACancelledWaiterLeavesTheQueue) {
  AsyncMutex m;
  Order order;
  AsyncMutex::Guard held = m.try_lock();
  TaskHandle first;
  auto f1 = start_waiter(m, order, 1, &first);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  auto f2 = start_waiter(m, order, 2);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  // The cancelled waiter must leave the queue: waiting() drops from 2 to 1, and id 1 is never
  // recorded.
  first.cancel();
  ASSERT_TRUE(ready_in_time(f1));
  EXPECT_TRUE(is_aborted(f1.get()));
  EXPECT_EQ(m.waiting(), 1u);
  held.unlock();
  ASSERT_TRUE(ready_in_time(f2));
  EXPECT_FALSE(f2.get());
  EXPECT_EQ(order.ids, (std::vector<int>{2}));
  EXPECT_FALSE(m.is_locked());
}

asio::awaitable<void> hold_forever(const AsyncMutex* mutex, std::promise<void>* locked) {
  AsyncMutex::Guard g = co_await mutex->lock();
  // The 24-hour timer means only cancellation ends the holder. locked is set after the lock is
  // taken, so the test knows it is held.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  locked->set_value();
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutexTest, CancellingTheHolderReleasesTheLock) {
  AsyncMutex m;
  Order order;
  std::promise<void> locked;
  auto l = locked.get_future();
  std::promise<std::exception_ptr> holder_done;
  auto hd = holder_done.get_future();
  TaskHandle holder =
      start_task(hold_forever(&m, &locked), [&holder_done](std::exception_ptr e) { holder_done.set_value(e); });
  ASSERT_TRUE(ready_in_time(l));
  auto f = start_waiter(m, order, 9);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  holder.cancel();
  ASSERT_TRUE(ready_in_time(hd));
  EXPECT_TRUE(is_aborted(hd.get()));
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(order.ids, (std::vector<int>{9}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutexTest, ManyTasksContendWithoutLosingTheLock) {
  AsyncMutex m;
  Order order;
  std::vector<std::future<std::exception_ptr>> done;
  // No lock is held first, so all 200 contend at once; only completeness is checked, not order.
  for (int id = 0; id < 200; ++id) done.push_back(start_waiter(m, order, id));
  for (auto& f : done) {
    ASSERT_TRUE(ready_in_time(f));
    EXPECT_FALSE(f.get());
  }
  EXPECT_EQ(order.ids.size(), 200u);
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiting(), 0u);
}

}  // namespace
}  // namespace orvalin
