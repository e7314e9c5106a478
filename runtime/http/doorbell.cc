#include "http/internal/doorbell.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <new>

#include "async/task_runtime.h"

namespace orvalin::http::detail {

namespace {

// Moves the waiter held in `from` (if any) to the empty `to`: a handler
// moves, but is never assigned.
template <class W>
void move_waiter(std::optional<W>& from, std::optional<W>& to) {
  if (!from) return;
  to.emplace(std::move(*from));
  from.reset();
}

bool runs_on_task_pool(const asio::any_io_executor& executor) {
  asio::execution_context& pool = task_pool();
  return &asio::query(executor, asio::execution::context) == &pool;
}

}  // namespace

Doorbell::Doorbell(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      resume_on_(asio::require(executor_, asio::execution::blocking.never)),
      pool_(runs_on_task_pool(executor_)),
      target_(resume_on_) {}

Doorbell::~Doorbell() = default;

asio::awaitable<void> Doorbell::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [this](Handler handler) { start(std::move(handler)); }, asio::use_awaitable);
}

bool Doorbell::take_ring() noexcept {
  // Most looks find no ring kept (a stream's ring finds its consumer
  // waiting): told without the lock. A ring kept meanwhile is found by the
  // wait that follows, under it.
  if (!rung_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  return rung_.exchange(false, std::memory_order_relaxed);
}

void Doorbell::start(Handler handler) {
  asio::any_io_executor own = asio::get_associated_executor(handler, executor_);
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  Waiter waiter{std::move(handler), slot};
  std::optional<asio::any_io_executor> own_resume_on;
  std::optional<asio::any_io_executor> work;
  if (own != executor_) own_resume_on.emplace(asio::require(own, asio::execution::blocking.never));
  if (!(own == executor_ ? pool_ : runs_on_task_pool(own))) {
    work.emplace(asio::prefer(own, asio::execution::outstanding_work.tracked));
  }
  if (waiter.slot.is_connected()) waiter.slot.emplace<Cancel>(Cancel{this});
  bool rung = false;
  {
    std::lock_guard lock(mutex_);
    rung = rung_.exchange(false, std::memory_order_relaxed) || closed_;
    if (!rung) {
      waiter_.emplace(std::move(waiter));
      // The extras are written only when there are any: a ring tells that
      // there are none from `extras_`, beside the waiter.
      extras_ = own_resume_on || work;
      if (extras_) {
        move_waiter(own_resume_on, own_);
        move_waiter(work, work_);
      }
      return;
    }
  }
  // Rung between the consumer's look and this wait (or closed): it looks
  // again, resumed from the executor's queue, never from here.
  deliver(std::move(waiter), std::move(own_resume_on), std::move(work), asio::error_code{});
}

void Doorbell::ring() {
  // A stream rings once per piece: the waiter goes from its slot to the
  // delivery's in one hold of the lock, not moved out and in again under
  // a second one.
  std::optional<asio::any_io_executor> own;
  std::optional<asio::any_io_executor> work;
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (!waiter_) {
    rung_.store(true, std::memory_order_release);
    return;
  }
  if (extras_) {
    move_waiter(own_, own);
    move_waiter(work_, work);
    extras_ = false;
  }
  move_waiter(waiter_, delivering_);
  guarded_ = work.has_value();
  if (!guarded_) {
    lock.unlock();
    queue_delivery(own, work, asio::error_code{}, false);
    return;
  }
  // An executor that may run dry may also be stopped and destroyed by its
  // thread once the waiter resumes (a private io_context whose awaitable
  // then ends): Asio's queueing still signals its thread after it let its
  // own lock go. So the queueing and the letting go of everything that
  // refers to that executor end under this lock, and the resumption waits
  // for it (`finish_delivery`).
  queue_delivery(own, work, asio::error_code{}, true);
  own.reset();
  work.reset();
}

void Doorbell::Cancel::operator()(asio::cancellation_type type) const {
  if (type != asio::cancellation_type::none) bell->cancel();
}

void Doorbell::cancel() {
  std::optional<Waiter> waiter;
  std::optional<asio::any_io_executor> own;
  std::optional<asio::any_io_executor> work;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) return;  // already rung: it resumes as it was
    move_waiter(waiter_, waiter);
    move_waiter(own_, own);
    move_waiter(work_, work);
    extras_ = false;
  }
  try {
    deliver(std::move(*waiter), std::move(own), std::move(work), asio::error::operation_aborted);
  } catch (const std::bad_alloc&) {
    // Kept as the waiter: the next ring resumes it, and its task, asked to
    // stop, unwinds at its next check.
  }
}

void Doorbell::deliver(Waiter waiter, std::optional<asio::any_io_executor> own,
                       std::optional<asio::any_io_executor> work, asio::error_code ec) {
  // Where it resumes: the doorbell's own executor, or a copy of the
  // waiter's. No copy of the doorbell's: its count is the task executor's,
  // which the consumer's thread writes. The waiter's work, if any, is let
  // go only once its resumption is queued (which then keeps the executor
  // running): a context that ran dry meanwhile could be destroyed under
  // this call.
  {
    std::lock_guard lock(mutex_);
    delivering_.emplace(std::move(waiter));
    // From the consumer's own side (its wait, its cancellation): its
    // executor is not stopped under this call.
    guarded_ = false;
  }
  queue_delivery(own, work, ec, false);
}

void Doorbell::queue_delivery(std::optional<asio::any_io_executor>& own, std::optional<asio::any_io_executor>& work,
                              asio::error_code ec, bool locked) {
  const asio::any_io_executor& where = own ? *own : resume_on_;
  try {
    // A task's strand takes the wake-up straight (the doorbell's own found
    // once), its queue entry built in `room_` (one resumption is in flight
    // at a time, and its entry is gone before the waiter runs and can wait
    // again); any other executor a function object.
    const TaskWake wake{&Doorbell::resume_from, this, ec == asio::error::operation_aborted};
    if (!own && target_) {
      post_task_wake(target_, wake, &room_);
    } else if (!post_task_wake(where, wake, &room_)) {
      where.execute(Resume{this, ec});
    }
  } catch (const std::bad_alloc&) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!locked) lock.lock();
    move_waiter(delivering_, waiter_);
    move_waiter(work, work_);
    move_waiter(own, own_);
    extras_ = own_ || work_;
    throw;
  }
}

void Doorbell::Resume::operator()() { bell->finish_delivery(ec); }

void Doorbell::resume_from(void* bell, bool aborted) {
  static_cast<Doorbell*>(bell)->finish_delivery(aborted ? asio::error_code(asio::error::operation_aborted)
                                                        : asio::error_code());
}

void Doorbell::finish_delivery(asio::error_code ec) {
  // Without the lock: `delivering_` was filled before this was queued
  // (the queue orders the two), and nothing else touches it until the
  // waiter, resumed below, waits again.
  std::optional<Waiter> waiter;
  move_waiter(delivering_, waiter);
  if (!waiter) return;
  // Queued by a ring that still lets go of this executor under the lock
  // (`ring`): the waiter resumes, and may end this executor, only after.
  if (guarded_) {
    std::lock_guard wait_for_the_ring(mutex_);
  }
  // The cancellation handler goes before the coroutine resumes and may
  // install its next one in the same slot.
  if (waiter->slot.is_connected()) waiter->slot.clear();
  // Past this call the doorbell may be gone: the waiter's coroutine may
  // end and drop its transfer.
  std::move(waiter->handler)(ec);
}

void Doorbell::close() noexcept {
  // Dropped after the lock is let go.
  std::optional<Waiter> waiter;
  std::optional<asio::any_io_executor> own;
  std::optional<asio::any_io_executor> work;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    rung_.store(false, std::memory_order_relaxed);
    move_waiter(waiter_, waiter);
    move_waiter(own_, own);
    move_waiter(work_, work);
    extras_ = false;
  }
}

bool Doorbell::waiting() const {
  std::lock_guard lock(mutex_);
  return waiter_.has_value();
}

}  // namespace orvalin::http::detail
