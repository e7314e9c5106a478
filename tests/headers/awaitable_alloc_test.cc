// Coroutine frames allocated and freed across files that include Asio and
// the standard headers in opposite orders (awaitable_frames.h). Under
// AddressSanitizer a frame freed by the other allocator's function fails
// the run.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "awaitable_frames.h"

namespace orvalin::testing {
namespace {

// Awaits the other file's coroutines here, so the frames of this file and
// of the other are recycled through the same per-thread cache.
asio::awaitable<std::string> std_first_text(int count) {
  std::string text = co_await asio_first_text(count);
  co_return text + "!";
}

TEST(AwaitableAllocTest, BothIncludeOrdersChooseOperatorNew) {
  EXPECT_FALSE(asio_first_uses_aligned_alloc());
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  ADD_FAILURE() << "Asio chose aligned_alloc in a file that includes the standard headers first";
#endif
}

TEST(AwaitableAllocTest, FramesFromBothFilesRecycleThroughOneCache) {
  struct Case {
    int count;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "!"},
      {1, "a!"},
      {3, "abc!"},
      {28, "abcdefghijklmnopqrstuvwxyzab!"},
  };
  asio::io_context io;
  std::vector<std::string> got(cases.size() * 50);
  for (std::size_t round = 0; round < 50; ++round) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      asio::co_spawn(
          io,
          [&, round, k]() -> asio::awaitable<void> {
            got[round * cases.size() + k] = co_await std_first_text(cases[k].count);
          },
          asio::detached);
    }
  }
  io.run();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i % cases.size()].want) << "coroutine " << i;
  }
}

}  // namespace
}  // namespace orvalin::testing
