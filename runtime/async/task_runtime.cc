#include "async/task_runtime.h"

#include "async/blocking_lane.h"
#include "async/usable_cpus.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace orvalin {

namespace {

// From the CPUs the process may use, not the machine's: more busy workers
// than CPUs preempt one another (and the I/O threads). At least 4, because
// a workflow tool call or a parallel node blocks its worker until it is
// joined.
std::size_t pool_size_for_machine() { return std::max<std::size_t>(kLeastTaskWorkers, usable_cpus()); }

// The strand invoker (of which strand, how deeply nested) that the calling
// thread runs, if any.
struct RunningInvoker {
  std::uint64_t strand = 0;
  int depth = 0;
};
thread_local RunningInvoker t_invoker;

std::atomic<std::uint64_t> g_next_strand{1};

// The catch armed on the calling thread, if any (TaskWorkCatch::arm).
thread_local TaskWorkCatch* t_catch = nullptr;
// How deeply the calling thread runs caught work (TaskWorkCatch::run).
thread_local int t_caught_runs = 0;

}  // namespace

namespace detail {

class CatchAccess {
 public:
  // Keeps `work` in the armed catch when it is still empty; false (and
  // `work` untouched) when there is none, it is full, or the work could not
  // be stored.
  template <class F>
  static bool keep(F& work, const asio::any_io_executor& pool) noexcept {
    TaskWorkCatch* c = t_catch;
    if (c == nullptr || c->work_) return false;
    try {
      // Allocates before it moves from `work`: a failure leaves it whole.
      std::move_only_function<void()> kept(std::move(work));
      c->pool_ = pool;
      c->work_ = std::move(kept);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

}  // namespace detail

namespace {

// The executor under a task's strand: the pool's, which also tells the pool
// when the strand posts its own next handlers.
//
// An Asio strand runs its handlers in an invoker posted to the pool. When
// handlers were queued on the strand while the invoker ran (a coroutine of
// the task resumed another of the same task, a completion came back to it),
// the invoker posts itself again as it ends. Posted as new work, that woke a
// second, idle worker at once, while the worker that ran the invoker was
// about to be free: a wake-up and a thread switch for each such hand-off.
// Posted as a continuation (Asio's "relationship.continuation"), it waits
// in the ending worker's own queue, which that worker moves to the pool's
// queue as soon as the invoker returns and then takes itself; other
// workers still take it if that worker finds other work first.
//
// Only the strand's own re-post is a continuation, and only from an invoker
// that the pool ran directly (depth 1): one that ran nested inside another
// handler would leave its continuation queued behind whatever that handler
// does next, and one task's stall must never hold up another's work.
// While the invoker runs, the strand is locked, so the only call this
// executor gets from it is that re-post.
class StrandPoolExecutor {
 public:
  StrandPoolExecutor(asio::any_io_executor inner, std::uint64_t strand) noexcept
      : inner_(std::move(inner)), strand_(strand) {}

  template <class F>
  struct Invoking {
    std::uint64_t strand;
    F f;
    void operator()() {
      struct Restore {
        RunningInvoker previous;
        ~Restore() { t_invoker = previous; }
      } restore{t_invoker};
      t_invoker = {strand, restore.previous.depth + 1};
      f();
    }
  };

  template <class F>
  void execute(F&& f) const {
    Invoking<std::decay_t<F>> invoking{strand_, std::forward<F>(f)};
    // A thread outside every invoker that armed a catch keeps the strand's
    // start to run it itself (TaskWorkCatch).
    if (t_catch != nullptr && t_invoker.depth == 0 && detail::CatchAccess::keep(invoking, inner_)) return;
    if (t_invoker.strand == strand_ && t_invoker.depth == 1) {
      asio::prefer(inner_, asio::execution::relationship.continuation).execute(std::move(invoking));
      return;
    }
    inner_.execute(std::move(invoking));
  }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  StrandPoolExecutor require(const Property& p) const {
    return StrandPoolExecutor(asio::require(inner_, p), strand_);
  }

  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  StrandPoolExecutor prefer(const Property& p) const {
    return StrandPoolExecutor(asio::prefer(inner_, p), strand_);
  }

  friend bool operator==(const StrandPoolExecutor& a, const StrandPoolExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.strand_ == b.strand_;
  }
  friend bool operator!=(const StrandPoolExecutor& a, const StrandPoolExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::uint64_t strand_;
};

}  // namespace

asio::thread_pool& task_pool() {
  // Leaked on purpose: destroying the pool at exit would join workers that
  // may be blocked inside a task (a tool thread, the interpreter lock).
  static asio::thread_pool* pool = new asio::thread_pool(pool_size_for_machine());
  return *pool;
}

std::size_t task_pool_size() {
  static const std::size_t size = pool_size_for_machine();
  task_pool();
  return size;
}

// Asio 1.22's `target<T>()` casts without checking the type: compare the
// type first.
std::shared_ptr<TaskLocals> task_locals_of(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(TaskExecutor)) return nullptr;
  return ex.target<TaskExecutor>()->locals();
}

TaskExecutor make_task_executor(std::shared_ptr<TaskLocals> locals) {
  if (!locals) locals = std::make_shared<TaskLocals>();
  StrandPoolExecutor inner(task_pool().get_executor(), g_next_strand.fetch_add(1, std::memory_order_relaxed));
  return TaskExecutor(asio::make_strand(std::move(inner)), std::move(locals), TaskExecutor::Strand::holdable);
}

TaskWorkCatch::Armed::Armed(TaskWorkCatch& c) noexcept : previous_(std::exchange(t_catch, &c)) {}

TaskWorkCatch::Armed::~Armed() { t_catch = previous_; }

void TaskWorkCatch::run() {
  if (!work_) return;
  std::move_only_function<void()> work = std::exchange(work_, nullptr);
  pool_ = nullptr;
  struct Running {
    Running() { ++t_caught_runs; }
    ~Running() { --t_caught_runs; }
  } running;
  work();
}

void TaskWorkCatch::release() {
  if (!work_) return;
  // The executor allocates before it takes the work: out of memory, the
  // work stays kept.
  pool_.execute(std::move(work_));
  work_ = nullptr;
  pool_ = nullptr;
}

TaskWorkCatch::~TaskWorkCatch() {
  try {
    release();
  } catch (const std::bad_alloc&) {
    // Run here rather than never: its task would wait for ever.
    run();
  }
}

bool on_task_thread() { return t_caught_runs > 0 || task_pool().get_executor().running_in_this_thread(); }

void throw_stop_requested() { throw std::system_error(asio::error::operation_aborted, "stop requested"); }

void TaskHandle::cancel(asio::cancellation_type type) const {
  if (!state_) return;
  // Seen at once by the task's checks, even while it runs without
  // suspending and so never lets the emission below run.
  if (const auto& locals = state_->executor.locals()) {
    locals->request_stop();
    if (locals->blocking_lane) locals->blocking_lane->close();
  }
  // The signal is not thread-safe: emit it where the task runs.
  asio::post(state_->executor, [state = state_, type] {
    if (!state->done) state->signal.emit(type);
  });
}

}  // namespace orvalin
