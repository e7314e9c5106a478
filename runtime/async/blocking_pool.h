// The pool of threads for calls that may block: host code (a tool that
// waits for a web API, a callback that sleeps) runs here, never on the task
// pool's workers, so a blocked call holds up only the run that made it.
//
// `BlockingPool` makes a thread when a job arrives and no thread is idle,
// up to `max_threads`; past that bound jobs wait their turn in arrival
// order (the caller never waits: `submit` only queues). A thread that finds
// no job for `keep_alive` ends, so an idle pool shrinks to no thread at all.
// Threads are detached; the pool's state is shared with them, so a thread
// may outlive the pool object by the few instructions it takes to leave.
//
// A job is any callable; an exception that escapes it is dropped (jobs
// report their own failures), except the forced unwind with which a thread
// may be ended from inside a job (the interpreter ends a thread that asks
// for its lock while it exits): that one goes on and ends the thread.
//
// When a thread cannot be made (the system refuses) and the pool has none,
// the first queued job runs on the calling thread instead of waiting for a
// thread that may never come.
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
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvalin {

using BlockingJob = std::move_only_function<void()>;

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
  };

  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; a thread picks it up at once unless `max_threads` are
  // busy. Thread-safe; never blocks for longer than a short lock.
  void submit(BlockingJob job);

  // Snapshots, for tests and benchmarks.
  std::size_t threads() const;       // alive
  std::size_t idle_threads() const;  // alive and waiting for a job
  std::size_t queued() const;        // jobs no thread has taken yet
  std::size_t max_threads() const;

  // True on a thread of any BlockingPool.
  static bool running_in_pool_thread();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pool (thread-safe first use, never destroyed).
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
