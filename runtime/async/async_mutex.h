// `AsyncMutex`: a lock that coroutines wait for without blocking a thread.
// Each engine holds one as its run lock: a run (and the host's own
// `process_intents`) holds it from start to end, so two runs of one engine
// never interleave.
//
// - FIFO: waiters get the lock in the order they asked for it; `unlock`
//   hands it straight to the first waiter, so a newcomer never overtakes.
// - Cancellable: a waiter whose wait is cancelled leaves the queue and its
//   `co_await lock()` throws the cancellation (a `std::system_error` with
//   `asio::error::operation_aborted`); when the lock had been handed to it
//   in the same instant, it passes the lock on to the next waiter.
// - The `Guard` releases on destruction, also when the holding frame is
//   unwound by cancellation. A granted waiter resumes on its own executor.
// - It is not re-entrant: a task that waits for a lock it holds waits
//   forever. Check `TaskLocals::holds_run_lock` first (task_executor.h).
//
// The mutex may be destroyed while a guard is alive (the guard keeps the
// shared state); all waiters must have ended by then.
//
//   AsyncMutex::Guard g = co_await engine_run_lock.lock();
//   ...                         // exclusive until g is destroyed
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace orvalin {

namespace detail {

struct AsyncMutexWaiter {
  explicit AsyncMutexWaiter(const asio::any_io_executor& ex) : executor(ex), channel(ex, 1) {}
  asio::any_io_executor executor;
  // One message: "the lock is yours".
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
  bool granted = false;  // under AsyncMutexState::mutex
};

struct AsyncMutexState {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<AsyncMutexWaiter>> waiters;

  // Hands the lock to the first waiter, or frees it.
  static void release(const std::shared_ptr<AsyncMutexState>& s) {
    std::shared_ptr<AsyncMutexWaiter> next;
    {
      std::lock_guard lock(s->mutex);
      if (s->waiters.empty()) {
        s->locked = false;
        return;
      }
      next = std::move(s->waiters.front());
      s->waiters.pop_front();
      next->granted = true;
    }
    // Wake the waiter from its own executor, never inside the releasing
    // frame (which may be unwinding).
    auto ex = next->executor;
    asio::post(ex, [next = std::move(next)] { next->channel.try_send(asio::error_code{}, true); });
  }
};

}  // namespace detail

class AsyncMutex {
 public:
  // Ownership of the lock; empty when default-made or moved from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; a no-op on an empty guard.
    void unlock() {
      if (auto s = std::move(state_)) detail::AsyncMutexState::release(s);
    }
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (see above for order and cancellation).
  asio::awaitable<Guard> lock() const { return lock_impl(state_); }

  // The lock when it is free right now, else an empty guard.
  Guard try_lock() const {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

  // Number of queued waiters (for diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  static asio::awaitable<Guard> lock_impl(std::shared_ptr<detail::AsyncMutexState> s) {
    auto ex = co_await asio::this_coro::executor;
    // A wait begun after cancellation would throw before it is queued;
    // throw here, before anything is queued.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none && co_await asio::this_coro::throw_if_cancelled()) {
      throw std::system_error(asio::error::operation_aborted, "AsyncMutex::lock");
    }
    std::shared_ptr<detail::AsyncMutexWaiter> w;
    {
      std::lock_guard lock(s->mutex);
      if (!s->locked) {
        s->locked = true;
      } else {
        w = std::make_shared<detail::AsyncMutexWaiter>(ex);
        s->waiters.push_back(w);
      }
    }
    if (!w) co_return Guard(std::move(s));

    auto [ec, granted] = co_await w->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)granted;
    if (!ec) co_return Guard(std::move(s));

    // The wait ended without the message: cancelled. Leave the queue; when
    // the lock was handed over meanwhile, pass it on.
    bool pass_on = false;
    {
      std::lock_guard lock(s->mutex);
      auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
      if (it != s->waiters.end()) {
        s->waiters.erase(it);
      } else {
        pass_on = w->granted;
      }
    }
    if (pass_on) detail::AsyncMutexState::release(s);
    throw std::system_error(asio::error::operation_aborted, "AsyncMutex::lock");
  }

  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace orvalin
