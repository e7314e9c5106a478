// Waiting helpers for the async tests: every wait is bounded (generously) so
// that a broken primitive fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <future>

namespace orvalin::testing_support {

inline constexpr auto kHangBound = std::chrono::seconds(30);

template <class T>
bool ready_in_time(std::future<T>& f) {
  return f.wait_for(kHangBound) == std::future_status::ready;
}

}  // namespace orvalin::testing_support
