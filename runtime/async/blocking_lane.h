// One task's calls into host code, in order, on the blocking pool; and
// awaiting such a call from a coroutine without holding a worker.
//
// `BlockingLane`: a queue of jobs that run one after another, in the order
// they were posted, on threads of a `BlockingPool` (one thread at a time,
// taken while the lane has work and given back when it has none). A task
// that carries a lane in its locals (`TaskLocals::blocking_lane`) makes
// every call into its host there, so the calls of one run keep their order
// and a call that blocks holds up only that run. `close()` (the task was
// cancelled) drops the jobs not yet started and refuses new ones; a job
// already running ends as it would have.
//
// `run_blocking_on(lane, f)`: an awaitable that runs `f()` on `lane` after
// the jobs queued before it (on the process-wide pool when `lane` is null)
// and resumes the caller on its own executor with what `f` returned. The
// waiting coroutine holds no thread. When the waiting coroutine is
// cancelled, the wait ends at once with `operation_aborted` (`f` then does
// not start if it has not yet; if it runs, its result is dropped). When the
// lane is closed before `f` starts, the wait ends the same way. An exception
// that `f` throws is rethrown to the waiting coroutine. The result type must
// be default-constructible and movable. Build a capturing `f` before the
// co_await expression, not inside it: g++ 12 destroys the captures of a
// temporary lambda in a co_await expression twice.
//
// The task a job resumes starts on the job's own thread. A call's job that
// returns hands its outcome to the waiting coroutine's strand; when that
// strand was idle, its start would go to the task pool and wake a worker,
// while this thread, its lane empty, goes to sleep: two thread switches
// where one does. So the lane's drain keeps that start (a `TaskWorkCatch`
// armed around the completion only, never around the host call) and, once
// the lane has no job left, runs it itself (`TaskWorkCatch::run`: the
// thread counts as a task thread meanwhile, so the task's next host call
// goes to a lane again). With another job queued behind, the start goes
// to the pool at once: the task never waits for another host call.
//
// `LaneSeat`: a thread that runs a task's work and will be free once that
// work waits (an HTTP I/O thread that left its loop to run a lone
// consumer, http/curl_loop.cc) offers to run the drain of the first lane
// that the work schedules, itself, after the work: a host call the work
// makes then costs no thread wake-up. While a `LaneSeat::Offered` scope
// lives, the first `post` that schedules a lane's drain on the calling
// thread leaves it in the seat instead of handing it to the pool; later
// ones go to the pool as usual. The seat's owner then either runs the
// drain (`run`: every job of the lane, in order, as a pool thread would)
// or, when it cannot wait for a host call now, hands it to the pool
// (`release`; also the seat's end). `run` drains in a place under the
// pool's bound, taken as a guest (blocking_pool.h, "Guests"): with none
// free, or a job queued for one, it hands the drain to the pool instead,
// where it waits its turn. Only the drain's scheduling moves: a
// lane drained elsewhere already takes the job in its order as ever, and
// the jobs of one lane still run one after another.
//
//   LaneSeat seat;
//   { LaneSeat::Offered offered(seat); caught.run(); }   // a post lands here
//   if (free_to_block) seat.run(); else seat.release();
//
// Short jobs. `post_short(job)` queues a job as `post` does, in the same
// order, for a call expected to be short (a partial handed to a host
// callable): a lane that is not yet taken then joins its pool's round of
// stepped work (blocking_pool.h) instead of taking a thread of its own, so
// one woken thread runs the short jobs of many lanes in turn, one job of a
// lane at a time, and the lanes of a stalled job are taken over by another
// thread after the pool's `stalled_step`. Whichever way a lane was taken,
// it runs every job queued on it (short or not) until it is empty. A call
// job that the round runs hands its task's start to the pool rather than
// running it here, so the other lanes of the round never wait for a task.
// A short job never lands in a seat: the round already costs no wake-up.
//
// `blocking_lane_of(executor)`: the lane of the task that runs on
// `executor`, if any.
//
// `keep_up_with(lane, backlog)`: returns at once while the lane holds at
// most `backlog` jobs; otherwise waits for every job queued so far (the
// caller that posts without waiting, so that it does not run far ahead).
//
//   auto lane = BlockingLane::make();
//   lane->post([] { host_call("kind"); });                    // not awaited
//   lane->post_short([] { host_partial("kind"); });           // the same, on the pool's round
//   int n = co_await run_blocking_on(lane, [] { return host_tool(); });
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "async/blocking_pool.h"
#include "async/task_executor.h"
#include "async/task_runtime.h"
#include "async/thread_scope.h"

namespace orvalin {

class BlockingLane : public std::enable_shared_from_this<BlockingLane>, private BlockingPool::Stepped {
 public:
  // A lane over `pool` (the process-wide one by default), which must
  // outlive it.
  static std::shared_ptr<BlockingLane> make(BlockingPool& pool = blocking_pool());
  explicit BlockingLane(BlockingPool& pool) : pool_(pool) {}

  // Queues `job` behind the lane's others. False when the lane is closed:
  // the job is then destroyed unrun, here. Out of memory, throws
  // `std::bad_alloc`; the job may stay queued then, and runs once a later
  // post has scheduled the lane.
  bool post(BlockingJob job);
  // `post`, for a short job: an idle lane joins the pool's round of
  // stepped work rather than taking a thread of its own (above).
  bool post_short(BlockingJob job);

  // Jobs queued or running.
  std::size_t backlog() const;

  // Drops the jobs not yet started (destroyed here, outside the lane's
  // lock) and refuses later ones.
  void close();
  bool closed() const;

 private:
  friend class LaneSeat;
  void drain();
  // Hands the drain to the pool (`scheduled_` already set); out of memory,
  // clears `scheduled_` and throws.
  void schedule();
  // The round's step: the lane's next job.
  bool step() override;
  // Queues `job` (see `post`); true when the lane was idle and the caller
  // is to schedule it.
  bool queue(BlockingJob& job, bool& refused);

  BlockingPool& pool_;
  mutable std::mutex mutex_;
  std::deque<BlockingJob> jobs_;  // guarded by mutex_
  bool scheduled_ = false;        // a pool thread drains the lane (or will)
  bool running_ = false;          // a job of the lane runs now
  bool closed_ = false;
};

// See the header's top. Not copied nor moved; its owner's thread only.
class LaneSeat {
 public:
  LaneSeat() = default;
  LaneSeat(const LaneSeat&) = delete;
  LaneSeat& operator=(const LaneSeat&) = delete;
  // A drain left and neither run nor released goes to the pool.
  ~LaneSeat() { release(); }

  // While it lives, the calling thread's posts may leave a drain here.
  class Offered {
   public:
    explicit Offered(LaneSeat& seat) noexcept : scope_(seat) {}

   private:
    ThreadScope<LaneSeat> scope_;
  };

  // Whether a drain was left here.
  explicit operator bool() const noexcept { return lane_ != nullptr; }
  // Runs the drain left here, on the calling thread, in a guest's place
  // under the pool's bound; hands it to the pool (`release`) when no place
  // is free for it now. Nothing without a drain.
  void run();
  // Hands the drain left here to the lane's pool. Out of memory, the lane
  // is left unscheduled: its next post schedules it, as after a failed
  // post.
  void release() noexcept;

 private:
  friend class BlockingLane;
  std::shared_ptr<BlockingLane> lane_;
};

namespace detail {

// The catch of the job that a lane's drain runs now (`BlockingLane::drain`):
// the job's completion arms it. Claimed by the first call job that starts
// under it, so that a job run nested inside that job's host call (a pool
// that ran one in place) leaves it alone.
struct LaneResume {
  TaskWorkCatch caught;
  bool claimed = false;
};
using LaneResumeScope = ThreadScope<LaneResume>;

// The catch of the drain's current job for the calling call job, or null.
inline LaneResume* claim_lane_resume() noexcept {
  LaneResume* resume = LaneResumeScope::current();
  if (resume == nullptr || std::exchange(resume->claimed, true)) return nullptr;
  return resume;
}

inline std::exception_ptr blocking_call_aborted() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

// What the job, the cancellation slot and the waiting coroutine share. The
// first of them to complete takes the handler; the others find it gone.
template <class Handler, class T>
struct BlockingCall {
  BlockingCall(Handler h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}

  bool taken() {
    std::lock_guard lock(mutex);
    return !handler.has_value();
  }

  // Hands the outcome to the handler, on the handler's executor (never
  // inline: the caller may be a pool thread or a cancellation in progress).
  void complete(std::exception_ptr error, T value) {
    std::optional<Handler> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
      ex = std::move(work);
    }
    auto target = asio::get_associated_executor(*h, ex);
    asio::post(target, [h = std::move(*h), slot = slot, error = std::move(error), value = std::move(value)]() mutable {
      slot.clear();  // on the handler's executor, where the slot lives
      std::move(h)(std::move(error), std::move(value));
    });
  }

  std::mutex mutex;
  std::optional<Handler> handler;
  asio::any_io_executor work;  // keeps the handler's executor from running dry
  asio::cancellation_slot slot;
};

// The job posted to the lane. Destroyed unrun (a closed lane, a dropped
// queue, a thread ended inside it), it completes the call as aborted.
template <class Call, class F>
struct BlockingCallJob {
  std::shared_ptr<Call> call;
  F f;

  BlockingCallJob(std::shared_ptr<Call> c, F fn) : call(std::move(c)), f(std::move(fn)) {}
  BlockingCallJob(BlockingCallJob&&) = default;
  BlockingCallJob& operator=(BlockingCallJob&&) = default;
  ~BlockingCallJob() {
    if (call) call->complete(blocking_call_aborted(), {});
  }

  void operator()() {
    if (call->taken()) return;  // cancelled before it started: the host is not called
    LaneResume* resume = claim_lane_resume();
    // Armed around the completion only: whatever the host call starts goes
    // where it would without the lane.
    using T = std::decay_t<std::invoke_result_t<F&>>;
    auto complete = [&](std::exception_ptr error, T value) {
      std::optional<TaskWorkCatch::Armed> armed;
      if (resume != nullptr) armed.emplace(resume->caught);
      call->complete(std::move(error), std::move(value));
    };
    try {
      auto value = f();
      complete(nullptr, std::move(value));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      complete(std::current_exception(), T{});
    }
  }
};

template <class F>
void start_blocking_call(auto handler, std::shared_ptr<BlockingLane> lane, F f) {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  using Handler = decltype(handler);
  using Call = BlockingCall<Handler, T>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto call = std::make_shared<Call>(std::move(handler), asio::any_io_executor(std::move(work)));
  if (slot.is_connected()) {
    call->slot = slot;
    slot.assign([call](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) call->complete(blocking_call_aborted(), {});
    });
  }
  BlockingCallJob<Call, F> job(call, std::move(f));
  if (lane) {
    (void)lane->post(std::move(job));  // refused: the job completes as aborted
  } else {
    blocking_pool().submit(std::move(job));
  }
}

}  // namespace detail

template <class F>
auto run_blocking_on(std::shared_ptr<BlockingLane> lane, F f) -> asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [](auto handler, std::shared_ptr<BlockingLane> l, F fn) {
        detail::start_blocking_call(std::move(handler), std::move(l), std::move(fn));
      },
      asio::use_awaitable, std::move(lane), std::move(f));
}

asio::awaitable<void> keep_up_with(std::shared_ptr<BlockingLane> lane, std::size_t backlog);

// The blocking lane of the task whose executor is `ex`, or null (not a
// task, or a task without one).
inline std::shared_ptr<BlockingLane> blocking_lane_of(const asio::any_io_executor& ex) {
  std::shared_ptr<TaskLocals> locals = task_locals_of(ex);
  return locals ? locals->blocking_lane : nullptr;
}

}  // namespace orvalin
