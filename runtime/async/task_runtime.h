// The process-wide task runtime: one thread pool on which every engine task
// runs, and `start_task`, which starts one task with a cancellation signal.
//
// The pool is made on first use with max(4, CPUs the process may use)
// workers (usable_cpus.h: its affinity mask and CPU quota) and is never
// destroyed (a worker may still be inside a task when the process
// exits). A forked child, which has none of the parent's workers, makes a
// pool of its own at its first use and leaves the parent's as it is
// (process_generation.h); a task started before the fork never runs in the
// child, and cancelling it there does nothing. Workers run engine code
// only: calls that may block (host code, a workflow statement whose tools
// run on threads of their own) go to the pool for blocking calls
// (blocking_lane.h, task_hold.h).
//
// Never block a pool worker waiting for work that needs the pool (use
// block_on.h's private io_context on a plain thread instead).
//
// `start_task(op, on_done, locals)` spawns `op` on a fresh strand of the pool
// wrapped in a `TaskExecutor` with `locals` (task_executor.h), and returns a
// `TaskHandle`. `on_done` runs once on the task's strand when `op` has ended:
//   awaitable<T>:    on_done(std::exception_ptr error, T value)
//   awaitable<void>: on_done(std::exception_ptr error)
// `error` is null on success; after cancellation it holds the exception that
// unwound the task (a `std::system_error`, usually operation_aborted or the
// channel's "cancelled"), and `value` is `T{}` (so T must be default
// constructible). `TaskHandle::cancel()` may be called from any thread: it
// marks the task's locals as asked to stop (`TaskLocals::stop_requested`,
// seen at once by the task's own checks) and emits the cancellation on the
// task's strand, where the pending operation then ends with an error, so
// the task stops at its next suspension point or check, whichever comes
// first. Cancelling a finished task does nothing. Cancelling also closes the
// task's blocking lane at once (blocking_lane.h): host calls it queued and
// did not start are dropped, and it starts none after.
//
//   TaskHandle h = start_task(work(), [](std::exception_ptr e, int v) {
//     if (!e) use(v);
//   });
//   ...
//   h.cancel();   // e.g. when the Python future is cancelled
//
// `TaskWorkCatch`: task work taken over by a thread outside the pool. A
// thread that delivers a completion to an idle task (an HTTP I/O thread
// ringing a consumer's doorbell) hands the task's strand to the pool, which
// wakes a worker for it, and then usually sleeps itself: two thread
// wake-ups where one would do. While a `TaskWorkCatch` is armed on the
// calling thread (`arm()`, until the returned `ThreadScope` ends,
// thread_scope.h), the first task
// work that this thread hands to the pool is kept instead (only work that
// the thread starts from outside any task: a task's own handlers never
// land here); later work goes to the pool as usual (a batch catch, below,
// keeps it all). The owner then either
// runs it on its own thread (`run()`: the thread counts as a task thread
// meanwhile, `on_task_thread`) or hands it to the pool (`release()`, also
// done by the destructor). Only a thread that has nothing else to do while
// the work runs may run it: the task's handlers run there until the strand
// is idle again, and that may take as long as engine code between two
// waits.
//
//   TaskWorkCatch caught;
//   {
//     auto armed = caught.arm();
//     doorbell.try_send(asio::error_code{}, true);   // a waiting task resumes...
//   }
//   if (caught && nothing_else_to_do) caught.run();   // ...here
//   else caught.release();                             // ...on a worker
//
// Batches. A catch made with `TaskWorkCatch::Keep::batch` keeps every piece
// of task work its thread hands to the pool while it is armed, in the order
// handed, `kCaughtBatchSize` at most in one batch (a full batch goes to the
// pool as it stands and the next one begins). `release()` hands the batch
// to the pool as one piece of work: one woken worker resumes the tasks one
// after another (each strand was idle, so its handlers run right there),
// where one wake-up per task cost a thread switch each. A driver that rings
// many consumers in one turn (the HTTP I/O threads) thus wakes one worker,
// not one per consumer. `run()` runs the batch on the calling thread the
// same way. While a strand of the batch runs, the handlers it queues on its
// own strand join the end of the batch (until the batch is handed back)
// rather than wait in the worker's queue behind the rest or, on a thread
// outside the pool, wake a worker while this thread is about to be free.
//
// One task's stall must never hold up another's work: before the thread
// that runs a batch does anything that can block (it waits for the
// interpreter lock, calls host code, waits for anything), it calls
// `hand_back_caught_work()`, which gives the rest of the batch back to the
// pool (another worker takes it) and lets this thread go on with its own
// task alone. Elsewhere it does nothing. Work that the batch's thread
// hands to other tasks goes to the pool as usual.
//
//   TaskWorkCatch caught(TaskWorkCatch::Keep::batch);
//   {
//     auto armed = caught.arm();
//     for (auto& d : doorbells) d.try_send(asio::error_code{}, true);
//   }
//   caught.release();   // one worker resumes them all
//
// `on_task_thread()`: true on a pool worker and inside `TaskWorkCatch::run`,
// the threads where engine code runs and host code must not.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "async/process_generation.h"
#include "async/task_executor.h"
#include "async/thread_scope.h"

namespace orvalin {

// The fewest workers of the pool, whatever the CPUs.
inline constexpr std::size_t kLeastTaskWorkers = 4;

// The pool of this process, made on first call (thread-safe; in a forked
// child, made anew), never destroyed.
asio::thread_pool& task_pool();
// Its number of workers.
std::size_t task_pool_size();

// A fresh strand of the pool with `locals` (a new, empty `TaskLocals` when
// null).
TaskExecutor make_task_executor(std::shared_ptr<TaskLocals> locals = nullptr);

// The most pieces of work one batch of a catch holds.
inline constexpr std::size_t kCaughtBatchSize = 16;

namespace detail {
class CatchAccess;
struct CaughtBatch;
struct CaughtBatchDeleter {
  void operator()(CaughtBatch* batch) const noexcept;
};
using CaughtBatchPtr = std::unique_ptr<CaughtBatch, CaughtBatchDeleter>;
}  // namespace detail

class TaskWorkCatch {
 public:
  // What the catch keeps: the first piece of work only, or all of it in
  // batches.
  enum class Keep : bool { first, batch };
  explicit TaskWorkCatch(Keep keep = Keep::first) noexcept : keep_(keep) {}
  // Releases the work kept; when even that fails for lack of memory, runs
  // it here.
  ~TaskWorkCatch();
  TaskWorkCatch(const TaskWorkCatch&) = delete;
  TaskWorkCatch& operator=(const TaskWorkCatch&) = delete;

  // Keeps work on the calling thread while it lives (restores whatever
  // catch was armed before): the thread's scope of this catch
  // (thread_scope.h). Not copyable or movable.
  using Armed = ThreadScope<TaskWorkCatch>;
  [[nodiscard]] Armed arm() noexcept { return Armed(*this); }

  // Whether work was kept and neither run nor released yet.
  explicit operator bool() const noexcept;
  // How many pieces of work are kept (those of batches already sent to the
  // pool aside).
  std::size_t size() const noexcept;
  // Runs the kept work here, in the order kept; nothing when none. The
  // rest of it goes to the pool when the work is about to block
  // (`hand_back_caught_work`).
  void run();
  // Hands the kept work to the pool, as one piece; nothing when none. Out
  // of memory, throws `std::bad_alloc` and keeps the work.
  void release();
  // `release`, or, when that runs out of memory, `run` here rather than
  // never (what the destructor does).
  void release_or_run();

 private:
  friend class detail::CatchAccess;
  detail::CaughtBatchPtr batch_;
  Keep keep_;
};

bool on_task_thread();

// A wake-up for a task's strand: a plain function and what it is called
// with, so that queueing it allocates nothing of its own.
struct TaskWake {
  void (*run)(void* context, bool flag) = nullptr;
  void* context = nullptr;
  bool flag = false;
  void operator()() const { run(context, flag); }
};

// Room for the strand's queue entry of one wake-up, kept by a waker that
// has at most one wake-up queued at a time (a doorbell, whose waiter is
// resumed once per wait). The entry leaves the room before the wake-up
// runs, so the room is free again by the time the woken code can ask for
// the next one. Without it the entry is allocated by the waking thread (an
// HTTP I/O thread) and freed by the worker that runs it: one allocation
// and one free of another thread's memory per wake-up.
struct TaskWakeRoom {
  static constexpr std::size_t kBytes = 96;
  alignas(std::max_align_t) unsigned char bytes[kBytes];
};

// Queues `wake` on the strand of `executor` when that is a task's executor
// (`make_task_executor`, with or without properties required of it), as a
// never-blocking `execute` on it would, holds of the strand included
// (task_hold.h): it never runs in place, and its strand's start is caught
// or sent to the pool as any other (`TaskWorkCatch`). The strand's queue
// entry is built in `room` when one is given (the caller's next wake-up
// with that room must wait until this one has started running), else it is
// the one allocation, where the same through `asio::any_io_executor` made
// three (the work wrapped again by each executor it passes). False, and
// nothing queued, when `executor` is no task's; the caller then executes
// through it. Out of memory, throws `std::bad_alloc` with nothing queued.
//
//   if (!post_task_wake(executor, TaskWake{&resume, this, false}, &room_)) {
//     asio::post(executor, [this] { resume(this, false); });
//   }
bool post_task_wake(const asio::any_io_executor& executor, TaskWake wake, TaskWakeRoom* room = nullptr);

// The strand and locals of a never-blocking task executor, found once by a
// waker that wakes the same task again and again (a doorbell): the ring of
// every piece of a stream then goes straight to them, not through the
// executor's layers of wrappers again (one dependent load each, from memory
// the waking thread no longer holds in its cache). Refers into `executor`,
// which must outlive it unchanged. Empty when `executor` is no task's or
// may block.
class TaskWakeTarget {
 public:
  TaskWakeTarget() = default;
  explicit TaskWakeTarget(const asio::any_io_executor& executor) noexcept;
  explicit operator bool() const noexcept { return strand_ != nullptr; }

 private:
  friend void post_task_wake(const TaskWakeTarget& target, TaskWake wake, TaskWakeRoom* room);
  const void* strand_ = nullptr;
  const TaskExecutor* task_ = nullptr;
  // The task's locals when its strand can be held, else null.
  const TaskLocals* held_by_ = nullptr;
};

// `post_task_wake` to a target found beforehand, which must not be empty.
void post_task_wake(const TaskWakeTarget& target, TaskWake wake, TaskWakeRoom* room = nullptr);

// Before the calling thread does something that can block: when it runs a
// batch of caught work, the rest of the batch goes to the pool now (out of
// memory, it stays here). Does nothing elsewhere; cheap enough to call
// before every such thing.
void hand_back_caught_work() noexcept;

// Test seams: the pieces of work run from batches that held more than one,
// since the process started; and how many wait after the one that runs,
// in the batch the calling thread runs now.
std::uint64_t work_run_in_batches() noexcept;
std::size_t caught_work_waiting() noexcept;

namespace detail {

struct TaskState {
  explicit TaskState(TaskExecutor ex) : executor(std::move(ex)), generation(process_generation()) {}
  TaskExecutor executor;
  // The process generation the task started in (process_generation.h).
  std::uint64_t generation;
  // Both touched only on the task's strand.
  asio::cancellation_signal signal;
  bool done = false;
};

}  // namespace detail

// A started task. Copies refer to the same task; the task runs to its end
// whether or not a handle is kept.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Asks the task to stop: marks its locals at once, then emits `type` on
  // its cancellation signal, on its strand. Thread-safe; no effect on a
  // finished task or an empty handle.
  void cancel(asio::cancellation_type type = asio::cancellation_type::terminal) const;

  // The task's executor (its strand and locals).
  const TaskExecutor& executor() const { return state_->executor; }
  const std::shared_ptr<TaskLocals>& locals() const { return state_->executor.locals(); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

template <class T, class OnDone>
TaskHandle start_task(asio::awaitable<T> op, OnDone on_done, std::shared_ptr<TaskLocals> locals = nullptr) {
  auto state = std::make_shared<detail::TaskState>(make_task_executor(std::move(locals)));
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(state->executor, std::move(op),
                   asio::bind_cancellation_slot(slot, [state, on_done = std::move(on_done)](std::exception_ptr e) mutable {
                     state->done = true;
                     on_done(std::move(e));
                   }));
  } else {
    asio::co_spawn(state->executor, std::move(op),
                   asio::bind_cancellation_slot(slot, [state, on_done = std::move(on_done)](std::exception_ptr e,
                                                                                           T value) mutable {
                     state->done = true;
                     on_done(std::move(e), std::move(value));
                   }));
  }
  return TaskHandle(std::move(state));
}

}  // namespace orvalin
