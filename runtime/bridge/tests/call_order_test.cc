/*
 * Tests that a CallOrder lets ticket holders enter in the order their tickets were taken, whatever
 * order their tasks start in. They also check that a ticket that is dropped, or whose waiting task
 * is cancelled, does not hold back later tickets, and that a default-constructed ticket enters at
 * once. Every test starts tasks through start_entering, which appends to a shared Entered list
 * only after enter finishes, and reports through a future whether the task got that far.
 */
#include "bridge/call_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "async/task_runtime.h"

namespace orvalin {
namespace {

// The numbers of the tasks, in the order they entered.
struct Entered {
  // Makes each add a single step, so numbers appended by tasks that finish at the same time still
  // form one list.
  std::mutex mutex;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  }
};

// The number is recorded only after enter completes, so the list gives the order of entry. A task
// that ends with an exception inside enter records nothing.
asio::awaitable<void> enter_and_record(CallOrder::Ticket ticket, std::shared_ptr<Entered> entered, int n) {
  co_await CallOrder::enter(std::move(ticket));
  entered->add(n);
}

// Starts a task entering with `ticket`; the future ends with the task
// (true when it entered, false when it ended otherwise).
std::future<bool> start_entering(CallOrder::Ticket ticket, std::shared_ptr<Entered> entered, int n,
                                 TaskHandle* handle = nullptr) {
  // The promise is held by a shared_ptr because the completion callback, kept by the runtime, sets
  // it after this function has returned. A null exception_ptr means the coroutine finished
  // normally, which gives true.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> f = done->get_future();
  TaskHandle h = start_task(enter_and_record(std::move(ticket), std::move(entered), n),
                            [done](std::exception_ptr e) { done->set_value(e == nullptr); });
  // The handle is copied out only on request, so a test can cancel the task later.
  if (handle != nullptr) *handle = h;
  return f;
}

// A 30-second bound makes a hung task fail the test instead of blocking it forever. Tests assert
// this before calling get, because get would wait without limit.
bool ends(std::future<bool>& f) { return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

TEST(CallOrderTest, TasksEnterInTheOrderTheirTicketsWereTakenWhateverOrderTheyStart) {
  CallOrder order;
  auto entered = std::make_shared<Entered>();
  std::vector<CallOrder::Ticket> tickets;
  // All eight tickets are taken before any task starts, so ticket i is the i-th one taken.
  for (int i = 0; i < 8; ++i) tickets.push_back(order.take());
  std::vector<std::future<bool>> done;
  // Tasks start in reverse, from 7 down to 0, so each early starter holds a later ticket and has
  // to wait.
  for (int i = 7; i >= 0; --i) done.push_back(start_entering(std::move(tickets[i]), entered, i));
  for (auto& f : done) {
    ASSERT_TRUE(ends(f));
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(entered->order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Four tickets are taken in order 0 to 3. Turn 1 is dropped without entering and turn 2 is
// cancelled while it waits, so after ticket 0 enters, ticket 3 must still get through.
TEST(CallOrderTest, ADroppedOrCancelledTicketGivesItsTurnUp) {
  CallOrder order;
  auto entered = std::make_shared<Entered>();
  CallOrder::Ticket first = order.take();
  CallOrder::Ticket dropped = order.take();
  CallOrder::Ticket cancelled = order.take();
  CallOrder::Ticket last = order.take();

  TaskHandle waiting;
  // Ticket 2 is started while ticket 0 has not entered, so its task is still waiting when it is
  // cancelled.
  auto f_cancelled = start_entering(std::move(cancelled), entered, 2, &waiting);
  auto f_last = start_entering(std::move(last), entered, 3);
  waiting.cancel();
  ASSERT_TRUE(ends(f_cancelled));
  // The cancelled task ends with an exception, so its future holds false and its number is never
  // recorded.
  EXPECT_FALSE(f_cancelled.get());
  { CallOrder::Ticket gone = std::move(dropped); }
  // Ticket 1 was destroyed unused in the block above, and ticket 0 is only now started; the task
  // waiting on ticket 3 must follow it.
  auto f_first = start_entering(std::move(first), entered, 0);
  ASSERT_TRUE(ends(f_first));
  ASSERT_TRUE(ends(f_last));
  EXPECT_TRUE(f_last.get());
  // Only the two tickets that entered appear, in ticket order.
  EXPECT_EQ(entered->order, (std::vector<int>{0, 3}));
}

TEST(CallOrderTest, AnEmptyTicketEntersAtOnce) {
  auto entered = std::make_shared<Entered>();
  // A default-constructed ticket belongs to no CallOrder, yet the task still enters and records
  // its number.
  auto f = start_entering(CallOrder::Ticket(), entered, 5);
  ASSERT_TRUE(ends(f));
  EXPECT_EQ(entered->order, std::vector<int>{5});
}

}  // namespace
}  // namespace orvalin
