#include "async/process_generation.h"

#include <pthread.h>

#include <mutex>

namespace orvalin {

namespace detail {
std::atomic<std::uint64_t> g_process_generation{0};
}  // namespace detail

namespace {

// The makers' lock, and how many times the calling thread holds it: a
// maker that calls another `PerProcess::get` does not take it again.
std::mutex g_makers;
thread_local int t_makers_held = 0;

// Around every fork of the process, on the thread that forks: no object is
// half made at the fork, so the child finds each one made by its parent or
// not at all. The parent's makers are short (they start threads, they
// never wait for a thread of the package), so the fork waits for them at
// most a moment.
void before_fork() noexcept { detail::lock_makers(); }
void after_fork_in_parent() noexcept { detail::unlock_makers(); }
// In the child the lock is let go by the thread that took it (the forking
// thread carries on as the child's only thread), after the generation
// moved on: every `get` from now on makes its object anew.
void after_fork_in_child() noexcept {
  detail::g_process_generation.fetch_add(1, std::memory_order_relaxed);
  detail::unlock_makers();
}

// Registered when the library is loaded, before any object can be made:
// a fork that comes while the first one is being made waits for it too.
// Never unregistered (the package is never unloaded).
[[maybe_unused]] const bool g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

// Bits of the use count's word (UseCount) that hold the count.
constexpr unsigned kCountBits = 24;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;

std::uint64_t generation_bits() noexcept { return process_generation() << kCountBits; }

}  // namespace

void detail::lock_makers() noexcept {
  if (t_makers_held++ == 0) g_makers.lock();
}

void detail::unlock_makers() noexcept {
  if (--t_makers_held == 0) g_makers.unlock();
}

UseCount::Use UseCount::enter() noexcept {
  const std::uint64_t here = generation_bits();
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = 0;
    if ((word & ~kCountMask) == here) {
      next = word + 1;
    } else if ((word & kCountMask) == 0) {
      // The last uses were counted before a fork, and all had ended by it.
      next = here | 1;
    } else {
      return Use();
    }
    if (word_.compare_exchange_weak(word, next, std::memory_order_acquire, std::memory_order_relaxed)) {
      return Use(this);
    }
  }
}

bool UseCount::usable() const noexcept {
  const std::uint64_t word = word_.load(std::memory_order_relaxed);
  return (word & ~kCountMask) == generation_bits() || (word & kCountMask) == 0;
}

void UseCount::leave() noexcept { word_.fetch_sub(1, std::memory_order_release); }

}  // namespace orvalin
