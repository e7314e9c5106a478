#include "async/task_runtime.h"

#include "async/blocking_lane.h"
#include "async/process_generation.h"
#include "async/thread_scope.h"
#include "async/usable_cpus.h"

#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace orvalin {

namespace {

// From the CPUs the process may use, not the machine's: more busy workers
// than CPUs preempt one another (and the I/O threads). At least 4, because
// a workflow tool call or a parallel node blocks its worker until it is
// joined.
std::size_t pool_size_for_machine() { return std::max<std::size_t>(kLeastTaskWorkers, usable_cpus()); }

// A strand invoker that the calling thread runs: of which strand, and how
// deeply nested in other invokers (1: the pool ran it directly). The
// innermost is `ThreadScope<const RunningInvoker>::current()`, null outside
// every invoker.
struct RunningInvoker {
  std::uint64_t strand = 0;
  int depth = 0;
};
using InvokerScope = ThreadScope<const RunningInvoker>;

std::atomic<std::uint64_t> g_next_strand{1};

// The room that `post_task_wake` lends to the strand's queue entry of the
// wake-up it queues, from the call until the strand asks for the entry's
// allocator (once, inside that very call), which takes it: null once
// taken. `WakeRoomScope::current()` is the loan of the innermost call, null
// outside every call.
struct WakeRoomLoan {
  TaskWakeRoom* room = nullptr;
};
using WakeRoomScope = ThreadScope<WakeRoomLoan>;

// The allocator of a task strand's queue entries: in the room lent by
// `post_task_wake` when there is one and the entry fits, else Asio's own
// (the thread's small cache of blocks, then the heap), as a strand's
// entries are allocated without it. The entry keeps its allocator, so the
// one that frees it knows whether it sits in a room.
template <class T>
class WakeAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WakeAllocator<U>;
  };

  explicit WakeAllocator(TaskWakeRoom* room = nullptr) noexcept : room_(room) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& other) noexcept : room_(other.room()) {}

  T* allocate(std::size_t n) {
    if (room_ != nullptr && n * sizeof(T) <= TaskWakeRoom::kBytes && alignof(T) <= alignof(std::max_align_t)) {
      return reinterpret_cast<T*>(room_->bytes);
    }
    return asio::recycling_allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (room_ != nullptr && static_cast<void*>(p) == static_cast<void*>(room_->bytes)) return;
    asio::recycling_allocator<T>().deallocate(p, n);
  }

  TaskWakeRoom* room() const noexcept { return room_; }

  template <class U>
  friend bool operator==(const WakeAllocator& a, const WakeAllocator<U>& b) noexcept {
    return a.room_ == b.room();
  }
  template <class U>
  friend bool operator!=(const WakeAllocator& a, const WakeAllocator<U>& b) noexcept {
    return !(a == b);
  }

 private:
  TaskWakeRoom* room_;
};

}  // namespace

namespace detail {

// One piece of caught work, stored in place: a batch costs no allocation
// per piece (the strand invokers it keeps were allocated on the catching
// thread and freed on a worker, one each, where glibc's free of another
// thread's memory takes that thread's arena lock). Work that does not fit
// is not caught. Asio's strand invoker (a shared pointer and an executor)
// is not marked as moving without exceptions, though its move never throws;
// it is moved as if it were.
struct CaughtWork {
  static constexpr std::size_t kBytes = 112;
  template <class F>
  static constexpr bool kFits = sizeof(F) <= kBytes && alignof(F) <= alignof(std::max_align_t);

  alignas(std::max_align_t) unsigned char bytes[kBytes];
  // Moves the work out, ends the stored one and runs it.
  void (*run)(CaughtWork&) = nullptr;
  // Ends the stored work unrun.
  void (*drop)(CaughtWork&) noexcept = nullptr;

  template <class F>
  void store(F& f) noexcept {
    ::new (static_cast<void*>(bytes)) F(std::move(f));
    run = &run_stored<F>;
    drop = &drop_stored<F>;
  }
  template <class F>
  static F* stored(CaughtWork& w) noexcept {
    return std::launder(reinterpret_cast<F*>(w.bytes));
  }
  // The slot is left before the work runs: the batch may be handed to
  // another thread meanwhile.
  template <class F>
  static void run_stored(CaughtWork& w) {
    F* p = stored<F>(w);
    F f(std::move(*p));
    p->~F();
    f();
  }
  template <class F>
  static void drop_stored(CaughtWork& w) noexcept {
    stored<F>(w)->~F();
  }
};

// The kept work of a catch, run from `next` on, in order.
struct CaughtBatch {
  std::array<CaughtWork, kCaughtBatchSize> work;
  std::size_t count = 0;
  std::size_t next = 0;

  bool pending() const noexcept { return next < count; }
  bool full() const noexcept { return count == work.size(); }
  // Ends the work not run and empties the batch.
  void clear() noexcept {
    for (; next < count; ++next) work[next].drop(work[next]);
    count = next = 0;
  }
};

}  // namespace detail

namespace {

// The pool, and its executor that never runs work in place.
struct TaskPool {
  TaskPool()
      : pool(pool_size_for_machine()), never(asio::require(pool.get_executor(), asio::execution::blocking.never)) {}
  asio::thread_pool pool;
  // Never runs in place: the pool's own executor runs work at once when
  // called on one of its workers, which would run the rest of a batch
  // handed back right here, before the wait it was handed back for.
  asio::any_io_executor never;
};

// One per process (process_generation.h), made on first use. Leaked on
// purpose: destroying the pool at exit would join workers that may be
// blocked inside a task (a tool thread, the interpreter lock); and a forked
// child makes a pool of its own, leaving the parent's, whose workers it
// does not have, untouched.
constinit PerProcess<TaskPool> g_task_pool;
TaskPool& process_task_pool() {
  return g_task_pool.get([] { return new TaskPool; });
}

using detail::CaughtBatch;
using detail::CaughtBatchPtr;

// Emptied batches, kept for the next catch: a batch is filled on one thread
// and ends on another, and a few kilobytes freed across threads cost
// glibc's arena lock each time. Never destroyed (a worker may end a batch
// while the process exits).
struct BatchStock {
  static constexpr std::size_t kMost = 32;
  std::mutex mutex;
  std::array<CaughtBatch*, kMost> kept{};
  std::size_t count = 0;
};
// One per process (process_generation.h): a child's first batch makes its
// own, since a worker of the parent may have held the lock at the fork.
constinit PerProcess<BatchStock> g_batch_stock;
BatchStock& batch_stock() {
  return g_batch_stock.get([] { return new BatchStock; });
}

// An empty batch from the stock, or a new one; null out of memory.
CaughtBatchPtr take_batch() noexcept {
  BatchStock& stock = batch_stock();
  {
    std::lock_guard lock(stock.mutex);
    if (stock.count > 0) return CaughtBatchPtr(stock.kept[--stock.count]);
  }
  return CaughtBatchPtr(new (std::nothrow) CaughtBatch);
}

// The batch whose work the calling thread runs (`drain`), if any: where
// `hand_back_caught_work` takes the rest from, and what makes a thread
// that runs caught work a task thread (`on_task_thread`). Its holder may be
// empty (the rest was handed back) while the scope lasts.
using DrainScope = ThreadScope<CaughtBatchPtr>;

// Pieces of work run from batches of more than one (a test seam).
std::atomic<std::uint64_t> g_run_in_batches{0};

void drain(CaughtBatchPtr& holder);

// Hands `batch` to the pool as one piece of work; `batch` is then empty.
// False, with `batch` as it was, out of memory.
bool send(CaughtBatchPtr& batch) noexcept {
  struct DrainBatch {
    CaughtBatch* batch;
    void operator()() {
      CaughtBatchPtr owned(batch);
      drain(owned);
    }
  };
  try {
    process_task_pool().never.execute(DrainBatch{batch.get()});
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The worker that runs it owns it now (it may run already).
  (void)batch.release();
  return true;
}

// Runs the work of `holder`'s batch in order, until it is done or handed
// back (`holder` is then empty).
void drain(CaughtBatchPtr& holder) {
  struct Draining {
    explicit Draining(CaughtBatchPtr& h) : holder(h), scope(h) {}
    ~Draining() {
      // Left by an exception: the rest still runs, on the pool.
      if (holder && holder->pending()) (void)send(holder);
    }
    CaughtBatchPtr& holder;
    DrainScope scope;
  } draining(holder);
  // Counted for the test seam once the batch is left.
  std::uint64_t batched = 0;
  struct Count {
    std::uint64_t& batched;
    ~Count() {
      if (batched != 0) g_run_in_batches.fetch_add(batched, std::memory_order_relaxed);
    }
  } count{batched};
  while (holder && holder->pending()) {
    if (holder->count > 1) ++batched;
    detail::CaughtWork& work = holder->work[holder->next++];
    work.run(work);
  }
}

}  // namespace

void detail::CaughtBatchDeleter::operator()(CaughtBatch* batch) const noexcept {
  batch->clear();
  BatchStock& stock = batch_stock();
  {
    std::lock_guard lock(stock.mutex);
    if (stock.count < stock.kept.size()) {
      stock.kept[stock.count++] = batch;
      return;
    }
  }
  delete batch;
}

namespace detail {

class CatchAccess {
 public:
  // Keeps `work` in the catch `c` armed on the calling thread; false (and
  // `work` untouched) when it keeps only the first work and has it, or the
  // work could not be stored. A full batch goes to the pool first.
  template <class F>
  static bool keep([[maybe_unused]] TaskWorkCatch& c, F& work) noexcept {
    if constexpr (!CaughtWork::kFits<F>) {
      return false;
    } else {
      CaughtBatchPtr& batch = c.batch_;
      if (batch && batch->pending() && c.keep_ == TaskWorkCatch::Keep::first) return false;
      if (batch && batch->full() && !send(batch)) return false;
      if (!batch && !(batch = take_batch())) return false;
      batch->work[batch->count++].store(work);
      return true;
    }
  }

  // Adds `work` (a strand's next handlers) to the end of the batch that
  // the calling thread runs, when it still runs one (not handed back) and
  // there is room.
  template <class F>
  static bool join_running(F& work) noexcept {
    if constexpr (!CaughtWork::kFits<F>) {
      return false;
    } else {
      CaughtBatchPtr* holder = DrainScope::current();
      if (holder == nullptr || !*holder || (*holder)->full()) return false;
      (*holder)->work[(*holder)->count++].store(work);
      return true;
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
//
// Its blocking property is answered without asking `inner_`: an
// `asio::any_io_executor` answers that query with a heap-allocated copy of
// the answer, and the strand asks it at every execute (a ring's wake-up
// among them). It is known from what was required or preferred of it: the
// pool's executor is possibly-blocking, and only "never" and "possibly"
// change that.
class StrandPoolExecutor {
 public:
  StrandPoolExecutor(asio::any_io_executor inner, std::uint64_t strand, bool never = false) noexcept
      : inner_(std::move(inner)), strand_(strand), never_(never) {}

  template <class F>
  struct Invoking {
    std::uint64_t strand;
    F f;
    void operator()() {
      const RunningInvoker* outer = InvokerScope::current();
      const RunningInvoker running{strand, outer != nullptr ? outer->depth + 1 : 1};
      InvokerScope scope(running);
      f();
    }
  };

  template <class F>
  void execute(F&& f) const {
    Invoking<std::decay_t<F>> invoking{strand_, std::forward<F>(f)};
    // Where the work goes is decided here, from the scopes the calling
    // thread is in (thread_scope.h), in this order.
    const RunningInvoker* invoker = InvokerScope::current();
    // Outside every invoker, a thread that armed a catch keeps the strand's
    // start to run it itself or hand it over in a batch (TaskWorkCatch).
    if (invoker == nullptr) {
      TaskWorkCatch* armed = ThreadScope<TaskWorkCatch>::current();
      if (armed != nullptr && detail::CatchAccess::keep(*armed, invoking)) return;
    } else if (invoker->strand == strand_ && invoker->depth == 1) {
      // The strand's own re-post, run from a batch: a continuation would
      // wait in this worker's queue until the whole batch is done, and the
      // batch's end comes sooner; on a thread outside the pool (an HTTP
      // I/O thread, a blocking pool thread that runs the task it resumed)
      // a continuation would wake a worker while this thread is about to
      // be free. A batch handed back before a wait takes nothing more.
      if (DrainScope::current() != nullptr && detail::CatchAccess::join_running(invoking)) return;
      asio::prefer(inner_, asio::execution::relationship.continuation).execute(std::move(invoking));
      return;
    }
    inner_.execute(std::move(invoking));
  }

  asio::execution::blocking_t query(const asio::execution::blocking_t&) const noexcept {
    if (never_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }
  // The same question as an `asio::any_io_executor` holding the strand puts
  // it (the strand forwards it here), answered the same way rather than by
  // `inner_`'s heap-allocated copy.
  asio::execution::blocking_t query(
      const asio::execution::prefer_only<asio::execution::blocking_t::possibly_t>&) const noexcept {
    return query(asio::execution::blocking);
  }

  // Asked by the strand once for each entry it queues: the room that
  // `post_task_wake` lent for it, taken, so that no other entry lands there.
  WakeAllocator<void> query(const asio::execution::allocator_t<void>&) const noexcept {
    WakeRoomLoan* loan = WakeRoomScope::current();
    return WakeAllocator<void>(loan != nullptr ? std::exchange(loan->room, nullptr) : nullptr);
  }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  StrandPoolExecutor require(const Property& p) const {
    return StrandPoolExecutor(asio::require(inner_, p), strand_, never_after(p));
  }

  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  StrandPoolExecutor prefer(const Property& p) const {
    // The pool never runs out of work (it is never joined), so tracked work
    // would keep nothing running: the strand's invoker asks for it at each
    // start, and each count went up on the waking thread and down on the
    // worker, on the one line of the pool that every thread writes.
    if constexpr (std::is_same_v<typename Asked<Property>::type, asio::execution::outstanding_work_t::tracked_t>) {
      return *this;
    } else {
      return StrandPoolExecutor(asio::prefer(inner_, p), strand_, never_after(p));
    }
  }

  friend bool operator==(const StrandPoolExecutor& a, const StrandPoolExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.strand_ == b.strand_;
  }
  friend bool operator!=(const StrandPoolExecutor& a, const StrandPoolExecutor& b) noexcept { return !(a == b); }

 private:
  // A property as it is asked for: an `any_io_executor` forwards a
  // preference wrapped in `prefer_only`.
  template <class Property>
  struct Asked {
    using type = Property;
  };
  template <class Property>
  struct Asked<asio::execution::prefer_only<Property>> {
    using type = Property;
  };

  // Whether `inner_` is never-blocking once `p` is required or preferred.
  template <class Property>
  bool never_after(const Property&) const noexcept {
    using P = typename Asked<Property>::type;
    if constexpr (std::is_same_v<P, std::decay_t<decltype(asio::execution::blocking.never)>>) {
      return true;
    } else if constexpr (std::is_same_v<P, std::decay_t<decltype(asio::execution::blocking.possibly)>>) {
      return false;
    } else {
      return never_;
    }
  }

  asio::any_io_executor inner_;
  std::uint64_t strand_;
  bool never_;
};

}  // namespace

asio::thread_pool& task_pool() { return process_task_pool().pool; }

std::size_t task_pool_size() {
  static const std::size_t size = pool_size_for_machine();
  task_pool();
  return size;
}

TaskExecutor make_task_executor(std::shared_ptr<TaskLocals> locals) {
  if (!locals) locals = std::make_shared<TaskLocals>();
  StrandPoolExecutor inner(task_pool().get_executor(), g_next_strand.fetch_add(1, std::memory_order_relaxed));
  return TaskExecutor(asio::make_strand(std::move(inner)), std::move(locals), TaskExecutor::Strand::holdable);
}

namespace {

using TaskStrand = asio::strand<StrandPoolExecutor>;

// The task strand `inner` holds (a task executor's inner executor), or null
// when it holds something else.
const TaskStrand* task_strand_in(const asio::any_io_executor& inner) noexcept {
  // Asio 1.22's `target<T>()` casts without checking the type: compare the
  // type first.
  if (!inner || inner.target_type() != typeid(TaskStrand)) return nullptr;
  return inner.target<TaskStrand>();
}

}  // namespace

asio::execution::blocking_t TaskExecutor::query(const asio::execution::blocking_t&) const {
  if (const TaskStrand* strand = task_strand_in(inner_)) return asio::query(*strand, asio::execution::blocking);
  return asio::query(inner_, asio::execution::blocking);
}

namespace {

// The task executor and its strand inside `executor`, or nulls when it is
// no task's.
std::pair<const TaskExecutor*, const TaskStrand*> task_strand_of(const asio::any_io_executor& executor) noexcept {
  // The same check as `task_strand_in`'s, for the outer executor.
  if (!executor || executor.target_type() != typeid(TaskExecutor)) return {nullptr, nullptr};
  const TaskExecutor* task = executor.target<TaskExecutor>();
  const TaskStrand* strand = task_strand_in(task->inner());
  if (strand == nullptr) return {nullptr, nullptr};
  return {task, strand};
}

// Queues `wake` on the never-blocking strand `never` of `task`, checked
// against the strand's hold when `held_by` (the task's locals) asks for it.
void queue_wake(const TaskStrand& never, const TaskExecutor& task, const TaskLocals* held_by, TaskWake wake,
                TaskWakeRoom* room) {
  // Lent for this call only: taken by the strand's one allocation in it,
  // or given up as the scope ends (the entry then came from elsewhere, or
  // an exception left before).
  WakeRoomLoan loan{room};
  WakeRoomScope lent(loan);
  // The strand's hold, as `TaskExecutor::execute` checks it.
  if (held_by != nullptr && held_by->strand_hold.checked.load(std::memory_order_acquire)) {
    never.execute(detail::HoldChecked<TaskWake>{task.locals(), wake});
  } else {
    never.execute(wake);
  }
}

}  // namespace

bool post_task_wake(const asio::any_io_executor& executor, TaskWake wake, TaskWakeRoom* room) {
  const auto [task, strand] = task_strand_of(executor);
  if (strand == nullptr) return false;
  // Never in place, whatever was required of the executor handed in. One
  // made never-blocking already (a doorbell makes its own once) is used as
  // it stands: a copy of the strand would write its count, which the
  // strand's own thread writes too, at each wake-up.
  std::optional<TaskStrand> made;
  if (asio::query(*strand, asio::execution::blocking) != asio::execution::blocking.never) {
    made.emplace(asio::require(*strand, asio::execution::blocking.never));
  }
  queue_wake(made ? *made : *strand, *task, task->holdable() ? task->locals().get() : nullptr, wake, room);
  return true;
}

TaskWakeTarget::TaskWakeTarget(const asio::any_io_executor& executor) noexcept {
  const auto [task, strand] = task_strand_of(executor);
  if (strand == nullptr || asio::query(*strand, asio::execution::blocking) != asio::execution::blocking.never) return;
  strand_ = strand;
  task_ = task;
  held_by_ = task->holdable() ? task->locals().get() : nullptr;
}

void post_task_wake(const TaskWakeTarget& target, TaskWake wake, TaskWakeRoom* room) {
  queue_wake(*static_cast<const TaskStrand*>(target.strand_), *target.task_, target.held_by_, wake, room);
}

// Both forms of a wake-up's queue entry fit in a room.
static_assert(sizeof(asio::detail::executor_op<TaskWake, WakeAllocator<void>, asio::detail::scheduler_operation>) <=
              TaskWakeRoom::kBytes);
static_assert(sizeof(asio::detail::executor_op<detail::HoldChecked<TaskWake>, WakeAllocator<void>,
                                               asio::detail::scheduler_operation>) <= TaskWakeRoom::kBytes);

TaskWorkCatch::operator bool() const noexcept { return batch_ && batch_->pending(); }

std::size_t TaskWorkCatch::size() const noexcept { return batch_ ? batch_->count - batch_->next : 0; }

void TaskWorkCatch::run() {
  if (!*this) return;
  CaughtBatchPtr batch = std::move(batch_);
  drain(batch);
}

void TaskWorkCatch::release() {
  if (!*this) return;
  if (!send(batch_)) throw std::bad_alloc();
}

void TaskWorkCatch::release_or_run() {
  try {
    release();
  } catch (const std::bad_alloc&) {
    // Run here rather than never: its tasks would wait for ever.
    run();
  }
}

TaskWorkCatch::~TaskWorkCatch() { release_or_run(); }

std::uint64_t work_run_in_batches() noexcept { return g_run_in_batches.load(std::memory_order_relaxed); }

std::size_t caught_work_waiting() noexcept {
  CaughtBatchPtr* holder = DrainScope::current();
  return holder != nullptr && *holder ? (*holder)->count - (*holder)->next : 0;
}

void hand_back_caught_work() noexcept {
  CaughtBatchPtr* holder = DrainScope::current();
  if (holder == nullptr || !*holder || !(*holder)->pending()) return;
  // Out of memory, the rest stays: it runs here after this work.
  (void)send(*holder);
}

// A thread that runs caught work (`TaskWorkCatch::run`) is in a drain
// scope for as long as it does.
bool on_task_thread() {
  return DrainScope::current() != nullptr || task_pool().get_executor().running_in_this_thread();
}

void TaskHandle::cancel(asio::cancellation_type type) const {
  // A task of the parent, in a forked child: it never runs there, and its
  // strand and lane may be locked for ever.
  if (!state_ || state_->generation != process_generation()) return;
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
