/*
 * Tests the native timing probe against a clock the test drives, and the environment switch that
 * turns it on. A probe reads ORVALIN_DEBUG_TIMING once, when it is made; if on, it reads the
 * clock, writes a "+0ms start" line to stderr and then one line per mark giving whole milliseconds
 * since that start. A probe that is off writes nothing and never calls its clock. The fixture
 * resets the clock and read counter before each test and clears the switch afterwards, so tests do
 * not leak state into each other.
 */
#include "engine/run/timing_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvalin {
namespace timing_probe_test {

// A clock the test drives; counts its readings.
std::uint64_t g_now = 0;
// Counts clock readings, so the tests can check that a probe that is off never reads its clock.
int g_reads = 0;
std::uint64_t test_clock() {
  ++g_reads;
  return g_now;
}

class TimingProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1'000'000;
    g_reads = 0;
  }
  void TearDown() override { unsetenv("ORVALIN_DEBUG_TIMING"); }

  static void set_switch(const char* v) {
    if (v) {
      setenv("ORVALIN_DEBUG_TIMING", v, 1);
    } else {
      unsetenv("ORVALIN_DEBUG_TIMING");
    }
  }
};

TEST_F(TimingProbeTest, WritesAStartLineAndOneLinePerMark) {
  set_switch("yes");
  ::testing::internal::CaptureStderr();
  RuntimeTimingProbe probe("L", test_clock);
  g_now += 12;
  probe.mark("prompt");
  // This puts the clock 38ms before the start; the mark reads +0ms instead of a negative value.
  g_now -= 50;  // the wall clock went back
  probe.mark("model");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[orvalin][timing][native] L +0ms start\n"
            "[orvalin][timing][native] L +12ms prompt\n"
            "[orvalin][timing][native] L +0ms model\n");
  EXPECT_TRUE(probe.enabled());
  EXPECT_EQ(probe.start_ms(), 1'000'000u);
  EXPECT_EQ(probe.label(), "L");
}

class TimingSwitchTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

// Only "1", "true", "TRUE", "yes" and "YES" turn timing on. Mixed case, other words, surrounding
// spaces, an empty value or an unset variable leave it off.
TEST_P(TimingSwitchTest, OnlyTheExactWordsTurnItOn) {
  const auto [value, on] = GetParam();
  if (value) {
    setenv("ORVALIN_DEBUG_TIMING", value, 1);
  } else {
    unsetenv("ORVALIN_DEBUG_TIMING");
  }
  EXPECT_EQ(timing_enabled_from_env(), on);
  unsetenv("ORVALIN_DEBUG_TIMING");
}

INSTANTIATE_TEST_SUITE_P(Values, TimingSwitchTest,
                         ::testing::Values(std::pair<const char*, bool>{"1", true}, std::pair{"true", true},
                                           std::pair{"TRUE", true}, std::pair{"yes", true}, std::pair{"YES", true},
                                           std::pair{"Yes", false}, std::pair{"True", false}, std::pair{"on", false},
                                           std::pair{"0", false}, std::pair{" 1", false}, std::pair{"1 ", false},
                                           std::pair{"", false}, std::pair<const char*, bool>{nullptr, false}));

TEST_F(TimingProbeTest, ADisabledProbeWritesNothingAndReadsNoClock) {
  // All four values leave timing off, and across all of them the clock is never read.
  for (const char* v : {"Yes", "on", " 1", static_cast<const char*>(nullptr)}) {
    set_switch(v);
    ::testing::internal::CaptureStderr();
    RuntimeTimingProbe probe("L", test_clock);
    probe.mark("a");
    probe.mark("b");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(probe.enabled());
  }
  EXPECT_EQ(g_reads, 0);
}

TEST_F(TimingProbeTest, TheSwitchIsReadWhenTheProbeIsMade) {
  set_switch("1");
  ::testing::internal::CaptureStderr();
  RuntimeTimingProbe probe("L", test_clock);
  // Clearing the switch after the probe is made does not stop its marks, since the switch is read
  // only at construction.
  set_switch(nullptr);
  probe.mark("after");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[orvalin][timing][native] L +0ms start\n[orvalin][timing][native] L +0ms after\n");
}

}  // namespace timing_probe_test
}  // namespace orvalin
