/*
 * Tests SharedRuntimeCell. The start function must run at most once per cell, and a failed start
 * is remembered and reported with a fixed prefix on every later get. Concurrent first callers must
 * share one start and receive the same runtime pointer, and the process-wide cell must return the
 * same runtime on repeated calls.
 */
#include "bridge/shared_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvalin {
namespace {

TEST(SharedRuntimeCellTest, AFailedStartIsRememberedAndNeverTriedAgain) {
  int starts = 0;
  SharedRuntimeCell cell([&]() -> std::expected<void, std::string> {
    ++starts;
    // The start's error text, which get is expected to wrap with the "Failed to start the shared
    // runtime: " prefix.
    return std::unexpected(std::string("Resource temporarily unavailable"));
  });
  for (int i = 0; i < 3; ++i) {
    auto r = cell.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to start the shared runtime: Resource temporarily unavailable");
  }
  // Three gets after a failed start still ran the start function only once.
  EXPECT_EQ(starts, 1);
}

TEST(SharedRuntimeCellTest, ConcurrentFirstCallersShareOneStart) {
  // The counter is atomic because the start function may run on whichever of the eight threads
  // gets there first.
  std::atomic<int> starts = 0;
  SharedRuntimeCell cell([&]() -> std::expected<void, std::string> {
    ++starts;
    return {};
  });
  std::vector<SharedRuntimePtr> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = cell.get();
      // A failed get leaves its slot null, which the check below catches.
      if (r) seen[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
  for (const auto& runtime : seen) {
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime, seen[0]);
  }
}

TEST(SharedRuntimeCellTest, TheProcessCellStartsTheHttpLoop) {
  auto first = SharedRuntimeCell::process().get();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = SharedRuntimeCell::process().get();
  ASSERT_TRUE(second.has_value());
  // Both calls give the same runtime pointer, not two started runtimes.
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace orvalin
