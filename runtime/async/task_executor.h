// The executor every engine task runs on, and the locals that travel with it.
//
// A task is one coroutine started by `start_task` (task_runtime.h) together
// with every child it spawns on its own executor. Its executor is a
// `TaskExecutor`: a strand of the process-wide pool wrapped together with a
// shared `TaskLocals`. The strand makes the task's coroutines interleave
// without ever running in parallel; the locals let code deep inside the task
// find what the task's starter attached to it, without threading a parameter
// through every call.
//
// Engine code only ever sees `asio::any_io_executor`; the wrapper inside it
// is found again with `task_locals_of(ex)` or, inside a coroutine, with
// `co_await this_task_locals()`. Children spawned on
// `co_await asio::this_coro::executor` keep the same wrapper, hence the same
// strand and the same locals.
//
//   auto locals = std::make_shared<TaskLocals>();
//   locals->host_context = my_loop_handle;
//   start_task(run_it(engine), on_done, locals);
//   ...
//   // deep inside the task:
//   std::shared_ptr<TaskLocals> l = co_await this_task_locals();
//   if (l && l->holds_run_lock(engine.get())) { /* re-entry: refuse */ }
//   throw_if_stop_requested(l.get());   // cancelled meanwhile: unwind here
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvalin {

class BlockingLane;

// The hold on a task's strand (task_hold.h): while one coroutine of the task
// holds it, every other handler of the task that comes to run on the strand
// is set aside, to run once the hold is released. `checked` is set once,
// before the first hold (and before the coroutines it must keep back are
// spawned); until then handlers run unchecked, at the cost of one atomic
// load each. Everything else is touched only on the task's strand.
struct StrandHoldState {
  std::atomic<bool> checked{false};
  bool held = false;
  std::vector<std::move_only_function<void()>> set_aside;
};

// What travels with one task. Shared by every coroutine of the task (and by
// whoever else holds the pointer); thread-safe.
struct TaskLocals {
  // Opaque context of the host that started the task. The Python binding
  // keeps its event loop and `contextvars` context here; nothing in the core
  // looks inside. Whoever puts something here makes its deleter safe to run
  // on any thread at any time (the last holder may be a pool worker).
  std::shared_ptr<void> host_context;

  // Where the task makes its calls into host code (blocking_lane.h), set by
  // the task's starter before the task starts and not changed after; null:
  // the calls are made where the task runs.
  std::shared_ptr<BlockingLane> blocking_lane;

  // The run locks this task holds, by engine identity (any stable address
  // of the engine). An engine's run checks this before it waits for its own
  // run lock, so a task never waits for a lock it already holds.
  bool holds_run_lock(const void* engine) const {
    std::lock_guard lock(mutex_);
    return std::find(run_locks_.begin(), run_locks_.end(), engine) != run_locks_.end();
  }
  void add_run_lock(const void* engine) {
    std::lock_guard lock(mutex_);
    run_locks_.push_back(engine);
  }
  // Removes one entry for `engine` (a no-op when there is none).
  void remove_run_lock(const void* engine) {
    std::lock_guard lock(mutex_);
    auto it = std::find(run_locks_.begin(), run_locks_.end(), engine);
    if (it != run_locks_.end()) run_locks_.erase(it);
  }

  // Whether the task was asked to stop. `TaskHandle::cancel` sets it on the
  // caller's thread the moment it is called, before the cancellation is
  // emitted on the task's strand, and it stays set. A task that goes on
  // without suspending (a stream whose pieces have all arrived, the steps
  // between two waits) never lets the emission run; it reads this where it
  // must not go further (`throw_if_stop_requested`). One atomic load.
  bool stop_requested() const noexcept { return stop_requested_.load(std::memory_order_acquire); }
  void request_stop() noexcept { stop_requested_.store(true, std::memory_order_release); }

  // The hold on the task's strand; see StrandHoldState and task_hold.h.
  StrandHoldState strand_hold;

 private:
  mutable std::mutex mutex_;
  std::vector<const void*> run_locks_;
  std::atomic<bool> stop_requested_{false};
};

// Whether `locals` is set and its task was asked to stop.
inline bool stop_requested(const TaskLocals* locals) noexcept { return locals && locals->stop_requested(); }

// Throws what a cancelled wait throws, `std::system_error` with
// `asio::error::operation_aborted`, so the task unwinds as it does from a
// wait: use it at the points where a stopped task must not go on.
[[noreturn]] void throw_stop_requested();
inline void throw_if_stop_requested(const TaskLocals* locals) {
  if (stop_requested(locals)) throw_stop_requested();
}

namespace detail {

// A handler of a task whose strand may be held: when it comes to run while
// the hold is taken, it is set aside instead (on the strand, so no lock).
template <class F>
struct HoldChecked {
  std::shared_ptr<TaskLocals> locals;
  F f;

  void operator()() {
    StrandHoldState& hold = locals->strand_hold;
    if (hold.held) {
      hold.set_aside.emplace_back(std::move(f));
      return;
    }
    f();
  }
};

}  // namespace detail

// An executor (normally a strand) plus the task's locals. It forwards
// execution and every property to the executor it wraps, and re-wraps what
// `require` and `prefer` return, so the locals survive Asio's own property
// changes (work tracking, blocking mode). The executor of a task's strand
// (`Strand::holdable`, made by `make_task_executor`) also checks each
// handler against the strand's hold once the task asked for it
// (task_hold.h); other executors that carry the same locals (a private
// io_context of a tool thread) are never held.
class TaskExecutor {
 public:
  enum class Strand : bool { plain, holdable };

  TaskExecutor(asio::any_io_executor inner, std::shared_ptr<TaskLocals> locals,
               Strand strand = Strand::plain) noexcept
      : inner_(std::move(inner)), locals_(std::move(locals)), holdable_(strand == Strand::holdable) {}

  const asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskLocals>& locals() const noexcept { return locals_; }
  bool holdable() const noexcept { return holdable_ && locals_ != nullptr; }

  template <class F>
  void execute(F&& f) const {
    if (holdable_ && locals_ && locals_->strand_hold.checked.load(std::memory_order_acquire)) {
      inner_.execute(detail::HoldChecked<std::decay_t<F>>{locals_, std::forward<F>(f)});
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }
  // Asked each time an `asio::any_io_executor` is made from this executor
  // (every `require` and `prefer` above, every handler's executor): put to
  // `inner_`, it comes back as a heap-allocated copy, so a task's strand is
  // asked directly.
  asio::execution::blocking_t query(const asio::execution::blocking_t&) const;
  // The same, as an `asio::any_io_executor` holding this executor puts it.
  asio::execution::blocking_t query(
      const asio::execution::prefer_only<asio::execution::blocking_t::possibly_t>&) const {
    return query(asio::execution::blocking);
  }

  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  TaskExecutor require(const Property& p) const {
    return TaskExecutor(asio::require(inner_, p), locals_, holdable_ ? Strand::holdable : Strand::plain);
  }

  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  TaskExecutor prefer(const Property& p) const {
    // A task's strand runs on the pool, whose executor under the strand
    // ignores tracked work (task_runtime.cc): Asio asks for it at each
    // coroutine start and handler, and re-wrapping the strand for an
    // unchanged executor cost a heap block each time.
    if constexpr (std::is_same_v<Property, asio::execution::outstanding_work_t::tracked_t> ||
                  std::is_same_v<Property, asio::execution::prefer_only<asio::execution::outstanding_work_t::tracked_t>>) {
      if (holdable_) return *this;
    }
    return TaskExecutor(asio::prefer(inner_, p), locals_, holdable_ ? Strand::holdable : Strand::plain);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.locals_ == b.locals_ && a.holdable_ == b.holdable_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<TaskLocals> locals_;
  bool holdable_ = false;
};

// The locals of the task whose executor is `ex`, or null when `ex` is not a
// task executor (a private io_context, a bare pool executor).
std::shared_ptr<TaskLocals> task_locals_of(const asio::any_io_executor& ex);

// The locals of the calling coroutine's task, or null outside a task.
inline asio::awaitable<std::shared_ptr<TaskLocals>> this_task_locals() {
  co_return task_locals_of(co_await asio::this_coro::executor);
}

}  // namespace orvalin
