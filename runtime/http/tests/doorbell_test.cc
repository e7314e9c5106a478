// A transfer's doorbell (http/internal/doorbell.h) apart from libcurl: rings
// kept once, waits resumed on their own executor and never inside the
// ring, cancellation, closing, and a ringing thread racing a consumer that
// waits again and again, on the task pool and on a private io_context
// (whose run would end early if a wait did not keep it busy). A lost
// wake-up fails a bounded wait rather than hang; under ThreadSanitizer a
// race between the ring and the wait is reported.
#include "http/internal/doorbell.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "async/task_runtime.h"
#include "support/run_coroutine.h"

namespace orvalin::http::detail {
namespace doorbell_test {

using namespace std::chrono_literals;
using orvalin::testing::run_coroutine;

constexpr auto kBound = 20s;

TEST(DoorbellTest, ARingWithNobodyWaitingIsKeptOnce) {
  asio::io_context io;
  Doorbell bell(io.get_executor());
  EXPECT_FALSE(bell.take_ring());
  bell.ring();
  bell.ring();  // rings do not count
  EXPECT_TRUE(bell.take_ring());
  EXPECT_FALSE(bell.take_ring());
  // A kept ring ends the next wait at once.
  bell.ring();
  bool resumed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await bell.wait();
    resumed = true;
  }, asio::detached);
  io.run_for(kBound);
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(bell.take_ring());
}

// The waiter resumes from its executor's queue: a coroutine of the same
// strand that rings goes on to its own next wait first.
TEST(DoorbellTest, AWaiterNeverResumesInsideTheRing) {
  asio::io_context io;
  Doorbell bell(io.get_executor());
  int step = 0;
  int resumed_at = -1;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await bell.wait();
    resumed_at = step;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(bell.waiting());
    bell.ring();
    step = 1;  // before the waiter runs
    co_return;
  }, asio::detached);
  io.run_for(kBound);
  EXPECT_EQ(resumed_at, 1);
}

// A wait on a private io_context keeps it running until a ring from
// another thread resumes it.
TEST(DoorbellTest, AWaitKeepsAPrivateContextRunningUntilItIsRung) {
  asio::io_context io;
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  std::thread ringer([bell] {
    while (!bell->waiting()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    bell->ring();
  });
  const bool done = run_coroutine([](std::shared_ptr<Doorbell> bell) -> asio::awaitable<bool> {
    co_await bell->wait();
    co_return true;
  }(bell));
  ringer.join();
  EXPECT_TRUE(done);
}

// Cancelling a wait ends it with operation_aborted; the cancellation
// handler is gone once it resumed (a later emission touches nothing), and
// a ring after it is kept for the next wait.
TEST(DoorbellTest, CancellingAWaitAbortsItAndLaterEmissionsDoNothing) {
  asio::io_context io;
  auto bell = std::make_unique<Doorbell>(io.get_executor());
  asio::cancellation_signal signal;
  std::error_code ended;
  bool second_resumed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await bell->wait();
    } catch (const asio::system_error& e) {
      ended = e.code();
    }
    // The coroutine goes on, as a task does after a cancelled wait it
    // catches, and waits again: the ring kept meanwhile ends that wait.
    co_await asio::this_coro::reset_cancellation_state();
    bell->ring();
    co_await bell->wait();
    second_resumed = true;
    // The doorbell goes; an emission while the coroutine waits for
    // something that takes no cancellation handler must find none of it.
    bell.reset();
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    try {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } catch (const asio::system_error&) {
      // A cancelled thread may refuse its next wait: no matter here.
    }
  }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run_for(kBound);
  EXPECT_EQ(ended, asio::error::operation_aborted);
  EXPECT_TRUE(second_resumed);
}

TEST(DoorbellTest, RingsAfterCloseDoNothing) {
  asio::io_context io;
  Doorbell bell(io.get_executor());
  bell.ring();
  bell.close();
  EXPECT_FALSE(bell.take_ring());
  bell.ring();
  EXPECT_FALSE(bell.take_ring());
  EXPECT_FALSE(bell.waiting());
}

// A producer thread publishes a count and rings after each step; the
// consumer looks, then takes a kept ring or waits, as a transfer's
// consumer does. Every step must be seen: a ring lost between the look
// and the wait leaves the consumer waiting for ever (the bound fails it).
struct Race {
  static constexpr int kSteps = 20000;
  std::atomic<int> published{0};
  std::shared_ptr<Doorbell> bell;

  asio::awaitable<int> consume() {
    int seen = 0;
    int waits = 0;
    while (seen < kSteps) {
      const int now = published.load(std::memory_order_acquire);
      if (now > seen) {
        seen = now;
        continue;
      }
      if (!bell->take_ring()) {
        co_await bell->wait();
        ++waits;
      }
    }
    co_return waits;
  }

  void produce() {
    for (int i = 1; i <= kSteps; ++i) {
      published.store(i, std::memory_order_release);
      bell->ring();
      if (i % 64 == 0) std::this_thread::yield();
    }
  }
};

TEST(DoorbellTest, ARingingThreadNeverLosesAWakeUpOnAPrivateContext) {
  asio::io_context io;
  Race race;
  race.bell = std::make_shared<Doorbell>(io.get_executor());
  std::thread producer([&] { race.produce(); });
  const int waits = run_coroutine(race.consume());
  producer.join();
  EXPECT_GE(waits, 0);
}

TEST(DoorbellTest, ARingingThreadNeverLosesAWakeUpOnTheTaskPool) {
  Race race;
  std::promise<void> made;
  std::promise<std::exception_ptr> done;
  // The doorbell is bound to the task's own strand, as a transfer's is to
  // the executor of the task that sends it.
  start_task([](Race& race, std::promise<void>& made) -> asio::awaitable<int> {
    race.bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
    made.set_value();
    co_return co_await race.consume();
  }(race, made), [&](std::exception_ptr e, int) { done.set_value(e); });
  made.get_future().wait();
  std::thread producer([&] { race.produce(); });
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready) << "a wake-up was lost";
  producer.join();
  EXPECT_EQ(ended.get(), nullptr);
}

}  // namespace doorbell_test
}  // namespace orvalin::http::detail
