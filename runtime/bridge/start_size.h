// `StartSize`: how many bytes a call's set-up may read before its first
// wait, as far as the bridge has seen them, so that the binding knows
// whether the set-up is small enough to run on the host's calling thread.
//
// The binding runs a call's set-up (system prompt, session checks, the
// first request's messages and body) on the thread that makes the call when
// that is cheaper than waking a worker for it; but the call must return at
// once whatever the definition, context or session, so it does that only
// for a set-up that reads little. The bytes counted: the definition's text,
// every context text set (merged contexts only grow), the session as last
// imported or exported, and the call's own input. A run or an intent
// processing in flight may change the session unseen: from its start until
// a run's export tells the size again, the size is unknown, and unknown is
// never small.
//
// Thread-safe: set from the host's thread and from the tasks that end runs.
//
//   StartSize size(definition_text.size());
//   size.session_is(imported_text.size());
//   if (size.small_with(input_text.size())) { /* start on the calling thread */ }
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>

namespace orvalin {

class StartSize {
 public:
  // At most this many bytes in all is small.
  static constexpr std::size_t kSmall = 64 * 1024;

  explicit StartSize(std::size_t definition_bytes) : definition_(definition_bytes) {}

  // Whether a set-up that reads `bytes` and nothing of an engine's state
  // (an embedding's texts) is small.
  static bool small_alone(std::size_t bytes) { return bytes <= kSmall; }

  void add_context(std::size_t bytes) { context_.fetch_add(bytes, std::memory_order_relaxed); }
  void session_is(std::size_t bytes) { session_.store(bytes, std::memory_order_relaxed); }
  void session_unknown() { session_.store(kUnknown, std::memory_order_relaxed); }

  // Whether a call whose own input has `input_bytes` reads at most kSmall
  // bytes in all (false while the session's size is unknown).
  bool small_with(std::size_t input_bytes) const {
    const std::size_t session = session_.load(std::memory_order_relaxed);
    const std::size_t context = context_.load(std::memory_order_relaxed);
    if (session > kSmall || context > kSmall || definition_ > kSmall || input_bytes > kSmall) return false;
    return definition_ + context + session + input_bytes <= kSmall;
  }

 private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  const std::size_t definition_;
  std::atomic<std::size_t> context_{0};
  std::atomic<std::size_t> session_{0};
};

}  // namespace orvalin
