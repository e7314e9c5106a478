#include "async/usable_cpus.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace orvalin {
namespace {

struct QuotaCase {
  std::string_view cpu_max;
  std::size_t cpus;
  std::size_t expected;
};

TEST(UsableCpusTest, AQuotaLowersTheCountToItsCpusRoundedUp) {
  const QuotaCase cases[] = {
      {"max 100000\n", 8, 8},        // no quota
      {"max\n", 8, 8},               // no quota, no period
      {"200000 100000\n", 8, 2},     // two CPUs
      {"150000 100000\n", 8, 2},     // 1.5 rounded up
      {"100001 100000", 8, 2},       // just above one
      {"50000 100000\n", 8, 1},      // half a CPU is one
      {"1000 100000\n", 8, 1},       // at least one
      {"1600000 100000\n", 8, 8},    // more than the mask allows: the mask
      {"300000 100000\n", 2, 2},     // the mask is lower still
      {"300000\n", 8, 3},            // period missing: 100000
      {"", 8, 8},                    // no file
      {"lots 100000\n", 8, 8},       // not a number: no limit
      {"200000 0\n", 8, 8},          // zero period: no limit
      {"200000 100000 7\n", 8, 8},   // more fields than two: not understood
      {"-200000 100000\n", 8, 8},    // negative: not understood
      {"200000x100000\n", 8, 8},     // no space between
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpus_allowed_by_quota(c.cpu_max, c.cpus), c.expected) << '"' << c.cpu_max << "\" on " << c.cpus;
  }
}

TEST(UsableCpusTest, TheCgroupV2PathIsTheZeroLine) {
  EXPECT_EQ(cgroup_v2_path("0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(cgroup_v2_path("4:memory:/a\n1:cpu:/b\n0::/c/d\n"), "/c/d");
  EXPECT_EQ(cgroup_v2_path("0::/last-line-without-newline"), "/last-line-without-newline");
  EXPECT_EQ(cgroup_v2_path("4:memory:/a\n1:cpu:/b\n"), "");  // cgroup v1 only
  EXPECT_EQ(cgroup_v2_path(""), "");
  EXPECT_EQ(cgroup_v2_path("10::/not-the-zero-line\n"), "");
}

TEST(UsableCpusTest, TheProcessMayUseAtLeastOneCpuAndTheSameCountEachTime) {
  const std::size_t cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_EQ(usable_cpus(), cpus);
}

}  // namespace
}  // namespace orvalin
