// A transfer's doorbell (transfer_state.h): how the thread that fills a
// mailbox tells the one consumer that waits on it to look again. Internal
// to the HTTP module.
//
// The consumer looks at the mailbox, finds nothing new and waits (`wait`);
// any thread that changed the mailbox rings (`ring`). A ring with nobody
// waiting is kept, once, so the look after it is never missed: the next
// `wait` ends without suspending; `take_ring` takes a kept ring without
// waiting at all (the consumer then looks again at once). Rings do not
// count: many before a wait are one.
//
// Why not a channel of capacity one, as it was: a stream rings once per
// piece, and the channel's receive made an operation and a work-tracking
// copy of the task's executor for each wait (three allocations, one of them
// freed by the ringing thread, whose free of another thread's memory takes
// that thread's arena lock), and its send locked the channel and made the
// completion's executor again. Here a wait stores the coroutine's handler
// in place and a ring moves it out and hands it to the consumer's executor,
// made never-blocking once per doorbell. A task's strand (found in it once)
// queues the resumption in a room the doorbell keeps for it (task_runtime.h):
// a ring allocates nothing; on any other executor the one allocation per
// ring is the executor's own for the queued handler.
//
// The waiter always resumes on its own executor and never inside `ring`
// (a ring may come from a thread that runs that very strand's work, or
// holds a loop's drive lock). A wait on an executor that may run out of
// work (a test's io_context, anything but the task pool) keeps it busy
// while it waits, as an Asio operation does; the task pool never runs
// dry, and its waits skip that.
//
// Cancellation (the awaiting coroutine's cancellation slot, on its strand)
// ends a wait with `asio::error::operation_aborted`, thrown as
// `asio::system_error` by `co_await`. After `close` (the consumer let the
// transfer go) rings do nothing.
//
// Out of memory, `ring` throws `std::bad_alloc` and keeps the waiter (or
// the ring): a later ring delivers it.
//
//   Doorbell bell(co_await asio::this_coro::executor);
//   // consumer, after finding nothing new:
//   if (!bell.take_ring()) co_await bell.wait();
//   // the I/O thread, after filling the mailbox:
//   bell.ring();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "async/task_runtime.h"

namespace orvalin::http::detail {

class Doorbell {
 public:
  // `executor`: the consumer's, where its waits resume.
  explicit Doorbell(asio::any_io_executor executor);
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // The consumer. One wait at a time.

  // Waits for a ring; ends at once when a ring was kept.
  asio::awaitable<void> wait();
  // Takes a kept ring: true when there was one (the consumer looks again
  // instead of waiting). A ring kept at that very moment from another
  // thread may be left for the next `wait`, which then ends at once.
  bool take_ring() noexcept;
  // No ring is delivered from now on. A waiter still stored is dropped.
  void close() noexcept;

  // Any thread.

  // Resumes the waiter on its executor, or keeps the ring.
  void ring();

  // Test seam: whether a waiter is stored.
  bool waiting() const;

 private:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void(asio::error_code)>::handler_type;

  // A stored wait: its handler and its cancellation slot. Where it resumes
  // when not on the doorbell's executor, and, on an executor that may run
  // dry, the work that keeps it running, are kept beside it (`own_`,
  // `work_`): most waits have neither, and a ring that moves the waiter to
  // its delivery then moves two pointers, not two executors.
  struct Waiter {
    Handler handler;
    asio::cancellation_slot slot;
  };

  // Queued on the waiter's executor (when it is no task's strand, which
  // takes `resume_from` straight): resumes the waiter in `delivering_` with
  // `ec`. The handler stays in the doorbell until then, so that a ring
  // whose queueing ran out of memory keeps its waiter.
  struct Resume {
    Doorbell* bell;
    asio::error_code ec;
    void operator()();
  };
  static void resume_from(void* bell, bool aborted);
  // The waiter's cancellation handler, on its strand.
  struct Cancel {
    Doorbell* bell;
    void operator()(asio::cancellation_type type) const;
  };

  void start(Handler handler);
  void cancel();
  // Moves the waiter and its extras (taken out of `waiter_`, `own_` and
  // `work_` under the lock) to `delivering_` and queues its resumption; out
  // of memory, puts them back and throws.
  void deliver(Waiter waiter, std::optional<asio::any_io_executor> own, std::optional<asio::any_io_executor> work,
               asio::error_code ec);
  // Queues the resumption of the waiter already in `delivering_` (taken
  // out of it under the lock: where it resumes when not here, `own`, and
  // the work that keeps its executor running, `work`, let go once it is
  // queued); out of memory, puts all three back as the waiter and throws.
  // `locked`: the caller holds `mutex_`.
  void queue_delivery(std::optional<asio::any_io_executor>& own, std::optional<asio::any_io_executor>& work,
                      asio::error_code ec, bool locked);
  // On the waiter's executor: resumes the waiter in `delivering_`.
  void finish_delivery(asio::error_code ec);

  const asio::any_io_executor executor_;
  // `executor_` required never-blocking, made once.
  const asio::any_io_executor resume_on_;
  // Whether `executor_` runs on the task pool, which never runs dry.
  const bool pool_;

  // The stored waiter's extras (see `Waiter`), under mutex_ with it.
  std::optional<asio::any_io_executor> own_;
  std::optional<asio::any_io_executor> work_;

  // What a ring and the resumption it queues touch, together and apart
  // from the fields above: the consumer's thread reads them after the
  // ringing thread wrote them, and neither thread still holds them in its
  // cache after a stream's other pieces, a cache line at a time.
  alignas(64) mutable std::mutex mutex_;
  std::optional<Waiter> waiter_;  // under mutex_
  // Filled under mutex_ by the ring, emptied by the resumption it queued.
  std::optional<Waiter> delivering_;
  // Written under mutex_; `take_ring` reads it first without.
  std::atomic<bool> rung_{false};
  // Written under mutex_ with `delivering_`, read by the resumption it
  // queued: the ring queued it under the lock and lets go of the waiter's
  // executor there too, so the resumption takes the lock once first.
  bool guarded_ = false;
  bool closed_ = false;  // under mutex_
  // Whether `own_` or `work_` holds anything, under mutex_.
  bool extras_ = false;
  // `resume_on_`'s strand when it is a task's: where a ring resumes the
  // waiter (task_runtime.h). Fixed.
  const TaskWakeTarget target_;
  // Where a task strand's queue entry for the one resumption in flight is
  // built (task_runtime.h), rather than allocated by the ringing thread and
  // freed by the consumer's.
  alignas(64) TaskWakeRoom room_;
};

}  // namespace orvalin::http::detail
