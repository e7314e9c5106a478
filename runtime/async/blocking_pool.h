// The pool of threads for calls that may block: host code (a tool that
// waits for a web API, a callback that sleeps) runs here, never on the task
// pool's workers, so a blocked call holds up only the run that made it.
//
// `BlockingPool` makes a thread when a job arrives and no thread is idle,
// as long as fewer than `max_threads` threads hold a place (below); past
// that bound jobs wait their turn in arrival order (the caller never waits:
// `submit` only queues). A thread that finds no job for `keep_alive` ends,
// so an idle pool shrinks to no thread at all. Threads are detached; the
// pool's state is shared with them, so a thread may outlive the pool object
// by the few instructions it takes to leave.
//
// Places and waits. Every thread of the pool holds a place under the bound,
// except while it waits for work that may itself need the pool: a host tool
// that runs another agent and blocks until that run is over, whose own host
// calls queue here. Holding a place then, such waits would fill the bound
// and wait forever for jobs queued behind them. So a thread gives its place
// back for the time of such a wait, as a fork-join pool compensates a
// managed block: `Place::current()` is the place of the calling pool thread
// (or of the pool thread it acts for, `ActingFor`: a thread that the pool
// thread started and joins), and while a `Wait` of that place lives the
// place is free: a job that waits for a place gets a thread at once. Waits
// of one place nest; the place is taken again when the last of them ends,
// or when the job during which they began ends, whichever comes first. A
// thread whose place is taken again while the pool is full leaves the pool
// after its job, so the jobs that run (waits aside) come back under the
// bound as they end, and no job starts past it.
//
// A job is any callable; an exception that escapes it is dropped (jobs
// report their own failures), except the forced unwind with which a thread
// may be ended from inside a job (the interpreter ends a thread that asks
// for its lock while it exits): that one goes on and ends the thread.
//
// Guests. A thread of no pool may run jobs itself, in a place under the
// bound: a `Guest` takes one for the calling thread, only when a place is
// free and no queued job waits for one (the job ahead keeps its turn),
// and holds it until it is destroyed, when the place goes to the job
// queued first. The guest's place counts like a pool thread's, and is the
// thread's `Place::current()` meanwhile, so a wait in it frees it as a
// pool thread's wait does; the guest's end ends its waits, as a job's end
// does. So every host call counts under the bound, wherever it runs: at
// most `max_threads` run at once, waits aside.
//
// When a thread cannot be made (the system refuses) and the pool has none,
// the first queued job runs on the calling thread, as a guest when a place
// is free, instead of waiting for a thread that may never come.
//
// Stepped work. Short jobs from many sources (a run's partial deliveries
// to a host callable, a few microseconds each) would each wake a thread,
// take the interpreter lock and put the thread back to sleep: the wake-up
// costing many times the call. `submit_stepped(source)` queues a source
// of such jobs on the pool's round instead: one serving thread takes the
// sources in turn, one step each (`Stepped::step`, a source's next job),
// puts a source back at the end of the round while its step says more is
// left, and goes back to being an idle pool thread once the round is
// empty; a source queued while a thread serves wakes nothing. A source is
// on the round at most once (its owner submits it again only after a step
// said nothing is left), so its steps never run on two threads at once and
// keep their order. While every serving thread is inside a step, the
// sources behind wait claimable: a watching thread (started on demand,
// asleep without a bound while nothing waits behind a step, ending after
// `keep_alive` of that) looks every `stalled_step` and, when no step has
// ended in that time while sources wait, adds a serving thread. A step
// that blocks (a host callable that waits for an event) so delays the
// other sources by about `stalled_step`, not until it returns. Serving
// threads hold places under the bound like any job's thread.
//
// Destroying a pool (tests do; the process-wide one is never destroyed)
// lets the jobs already queued run, then waits for every thread to end.
//
// `blocking_pool()` is the process-wide pool, made on first use with
// `keep_alive` 10 s and the bound `process_thread_bound()`: the environment
// variable ORVALIN_MAX_BLOCKING_THREADS, read once (`read_thread_bound`),
// else 512. A value that is not a whole number from 1 to 100000 is an
// error, which `process_thread_bound()` returns on every call; whoever
// starts work for a host checks it first (the bridge's shared runtime does,
// so no object is built), and the pool itself then keeps 512.
//
//   BlockingPool pool({.max_threads = 4, .keep_alive = std::chrono::seconds(10)});
//   pool.submit([] { blocking_call(); });
//   pool.submit_stepped(source);  // std::shared_ptr<BlockingPool::Stepped>
//   // On a thread of the pool, before blocking until a nested run ends:
//   BlockingPool::Wait wait = BlockingPool::Place::current().wait();
//   run_nested_and_block();
//   wait.end();
//   // On a thread of no pool that would run a job itself:
//   if (BlockingPool::Guest guest(pool); guest) run_job_here(); else pool.submit(job);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/thread_scope.h"

namespace orvalin {

using BlockingJob = std::move_only_function<void()>;

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
    // How long the steps' round may go without a step ending, while sources
    // wait behind the steps that run, before another thread serves it.
    std::chrono::nanoseconds stalled_step = std::chrono::milliseconds(1);
  };

  // A source of short jobs taken one at a time by the pool's round.
  class Stepped {
   public:
    virtual ~Stepped() = default;
    // Runs the source's next job; true when more are left (the source goes
    // back to the end of the round). An exception counts as false.
    virtual bool step() = 0;
  };

  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; a thread picks it up at once unless `max_threads` places
  // are held. Thread-safe; never blocks for longer than a short lock.
  void submit(BlockingJob job);

  // Queues `source` on the round of stepped work (above). Submit a source
  // again only once its step returned false (or before its first step):
  // it must not be on the round twice. Out of memory, throws
  // `std::bad_alloc` with the source not queued.
  void submit_stepped(std::shared_ptr<Stepped> source);

  // Snapshots, for tests and benchmarks.
  std::size_t threads() const;          // alive
  std::size_t idle_threads() const;     // alive and waiting for a job
  std::size_t waiting_threads() const;  // in a job, their place given back by a Wait
  std::size_t queued() const;           // jobs no thread has taken yet
  std::size_t serving_threads() const;  // serving the round of stepped work (or about to)
  std::size_t max_threads() const;

  // True on a thread of any BlockingPool.
  static bool running_in_pool_thread();

  struct State;
  struct PlaceRecord;
  class Wait;

  // The place under the bound of one pool thread. Copyable; empty when the
  // thread it was asked on belongs to no pool and acts for none.
  class Place {
   public:
    Place() = default;
    // The calling thread's place: its own on a pool thread, else the one
    // it acts for (`ActingFor`), else empty.
    static Place current();
    explicit operator bool() const { return state_ != nullptr; }
    // Frees the place until the returned wait ends (an empty place gives an
    // empty wait). Thread-safe; may start a thread for a queued job.
    [[nodiscard]] Wait wait() const;

   private:
    friend struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<PlaceRecord> record_;
  };

  // A place given back; taken again by `end()` or the destructor (from any
  // thread), or at the end of the job during which the wait began.
  class Wait {
   public:
    Wait() = default;
    ~Wait() { end(); }
    Wait(Wait&& other) noexcept;
    Wait& operator=(Wait&& other) noexcept;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    void end();

   private:
    friend class Place;
    std::shared_ptr<State> state_;
    std::shared_ptr<PlaceRecord> record_;
    std::uint64_t job_ = 0;
  };

  // While it lives, the calling thread acts for `place` (`Place::current()`
  // gives it): for the threads that a pool thread (or a guest) starts and
  // joins before its job ends. The thread's scope of the place
  // (async/thread_scope.h). Not copyable; made and destroyed on the same
  // thread.
  class ActingFor {
   public:
    explicit ActingFor(Place place) : place_(std::move(place)), scope_(place_) {}
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;

   private:
    const Place place_;
    ThreadScope<const Place, ActingFor> scope_;
  };

  // A place under the bound for the calling thread, of no pool, that runs
  // a job itself ("Guests" above). Neither copied nor moved; made and
  // destroyed on the same thread.
  class Guest {
   public:
    // Takes a place of `pool` when one is free and no queued job waits for
    // one; otherwise (or out of memory) the guest is empty and takes none.
    explicit Guest(BlockingPool& pool) noexcept;
    // Gives the place back: to the job queued first, if any.
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    explicit operator bool() const { return acting_.has_value(); }

   private:
    Place place_;
    std::optional<ActingFor> acting_;
  };

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pool (thread-safe first use, never destroyed; a forked
// child makes its own at its first call, process_generation.h).
BlockingPool& blocking_pool();

inline constexpr std::size_t kDefaultBlockingThreads = 512;
inline constexpr std::size_t kMostBlockingThreads = 100000;

namespace blocking_pool_texts {

inline constexpr std::string_view kBoundVariable = "ORVALIN_MAX_BLOCKING_THREADS";
// kBoundVariable, kBoundIs, the value as it was set, kBoundMustBe.
inline constexpr std::string_view kBoundIs = " is \"";
inline constexpr std::string_view kBoundMustBe =
    "\": the bound of threads for blocking calls must be a whole number from 1 to 100000";

}  // namespace blocking_pool_texts

// The bound an ORVALIN_MAX_BLOCKING_THREADS value asks for: digits only,
// from 1 to kMostBlockingThreads. Anything else is refused with a text that
// names the variable, the value and the range:
//   "64"   -> 64
//   "3.0"  -> ORVALIN_MAX_BLOCKING_THREADS is "3.0": the bound of threads for
//             blocking calls must be a whole number from 1 to 100000
[[nodiscard]] std::expected<std::size_t, std::string> read_thread_bound(std::string_view text);

// The process-wide pool's bound: ORVALIN_MAX_BLOCKING_THREADS read by
// `read_thread_bound` at the first call, kDefaultBlockingThreads when it is
// not set; the same outcome, value or error, on every later call.
[[nodiscard]] const std::expected<std::size_t, std::string>& process_thread_bound();

}  // namespace orvalin
