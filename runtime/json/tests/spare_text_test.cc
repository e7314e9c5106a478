#include "json/spare_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvalin {
namespace {

std::string with_capacity(std::size_t capacity) {
  std::string text;
  text.reserve(capacity);
  text = "spent";
  return text;
}

// Whatever an earlier test left kept goes first.
void empty_the_slot() { (void)take_spare_text(); }

TEST(SpareText, TheKeptBufferIsTakenOnceAndEmpty) {
  empty_the_slot();
  std::string spent = with_capacity(kSpareTextMin);
  const char* buffer = spent.data();
  keep_spare_text(std::move(spent));
  std::string taken = take_spare_text();
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), kSpareTextMin);
  EXPECT_EQ(take_spare_text().capacity(), std::string().capacity());

  keep_spare_text(with_capacity(kSpareTextMin));
  drop_spare_text();
  EXPECT_EQ(take_spare_text().capacity(), std::string().capacity());
}

TEST(SpareText, OnlyBuffersOfASessionsSizeAreKept) {
  // capacity offered, whether it is kept
  const std::vector<std::pair<std::size_t, bool>> cases = {
      {kSpareTextMin - 1, false}, {kSpareTextMin, true}, {kSpareTextMax, true}, {kSpareTextMax + 1, false}};
  for (const auto& [capacity, kept] : cases) {
    empty_the_slot();
    std::string spent = with_capacity(capacity);
    keep_spare_text(std::move(spent));
    EXPECT_EQ(!spent.empty(), !kept) << capacity;  // one not kept stays with the caller
    EXPECT_EQ(take_spare_text().capacity() >= kSpareTextMin, kept) << capacity;
  }
}

TEST(SpareText, TheLargerOfTwoIsKept) {
  for (bool larger_first : {true, false}) {
    empty_the_slot();
    std::string large = with_capacity(2 * kSpareTextMin);
    std::string small = with_capacity(kSpareTextMin);
    const char* kept = large.data();
    if (larger_first) {
      keep_spare_text(std::move(large));
      keep_spare_text(std::move(small));
    } else {
      keep_spare_text(std::move(small));
      keep_spare_text(std::move(large));
    }
    EXPECT_EQ(take_spare_text().data(), kept) << larger_first;
    EXPECT_EQ(take_spare_text().capacity(), std::string().capacity()) << larger_first;
  }
}

// Run under the sanitizers: buffers taken and offered from many threads at
// once are each owned by one of them at a time, and none is lost or freed
// twice.
TEST(SpareText, ThreadsTakeAndOfferAtOnce) {
  empty_the_slot();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string text = take_spare_text();
        text.reserve(kSpareTextMin + static_cast<std::size_t>((t * 200 + i) % 7) * 4096);
        text.assign(100, static_cast<char>('a' + t));
        EXPECT_EQ(text, std::string(100, static_cast<char>('a' + t)));
        keep_spare_text(std::move(text));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(take_spare_text().capacity(), kSpareTextMin);
}

}  // namespace
}  // namespace orvalin
