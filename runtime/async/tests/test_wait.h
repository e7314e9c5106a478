// Waiting helpers for the async tests: every wait is bounded (generously) so
// that a broken primitive fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <thread>

namespace orvalin::testing_support {

inline constexpr auto kHangBound = std::chrono::seconds(30);

template <class T>
bool ready_in_time(std::future<T>& f) {
  return f.wait_for(kHangBound) == std::future_status::ready;
}

// Polls `done` every millisecond until it holds or the hang bound passes.
template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that jobs wait at (`opened.wait()`) until it is opened, once.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  void open() { promise.set_value(); }
};

}  // namespace orvalin::testing_support
