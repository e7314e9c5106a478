// Timing for the benchmark programs.
//
// best_ms(runs, fn): runs `fn` `runs` times and returns the fastest run in
// milliseconds; the fastest run is the one least disturbed by the machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace bench {

inline double best_ms(int runs, const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace bench
