// Timing lines on standard error, for seeing where the time of a run goes.
//
// The switch is the environment variable ORVALIN_DEBUG_TIMING, read when a
// probe is made: lines are written only when its value is exactly "1",
// "true", "TRUE", "yes" or "YES" (not "Yes", "on", " 1", "", unset). Lines:
//   [orvalin][timing][native] LABEL +0ms start
//   [orvalin][timing][native] LABEL +12ms STEP
// the number being the wall-clock milliseconds since the probe was made (0
// when the clock went back). Each line is written by one `fwrite` on
// stderr, so lines of concurrent probes never mix within a line.
//
// A disabled probe reads no clock at all (not even its start time, which
// stays 0) and each `mark` costs one test of a boolean. A probe is used by
// one piece of work at a time and has no lock.
//
// The engine's run makes one probe per run; the binding's own probe uses the
// same pieces (`timing_switch_on`, `timing_start_line`, `timing_mark_line`,
// `write_timing_line`) so both write the same lines.
//
//   RuntimeTimingProbe probe("run");
//   ...
//   probe.mark("prompt_ready");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalin {

// Milliseconds since the Unix epoch, 0 when the clock reads earlier.
using TimingClock = std::uint64_t (*)();
std::uint64_t timing_wall_clock_ms();

// Whether an environment value turns the lines on (null: unset).
bool timing_switch_on(const char* value);
// The switch as the environment has it now.
bool timing_enabled_from_env();

std::string timing_start_line(std::string_view label);
std::string timing_mark_line(std::string_view label, std::uint64_t elapsed_ms, std::string_view step);
// One write of the whole line to stderr.
void write_timing_line(std::string_view line);

class RuntimeTimingProbe {
 public:
  // Reads the switch; when on, takes the start time from `clock` and writes
  // the start line.
  explicit RuntimeTimingProbe(std::string label, TimingClock clock = timing_wall_clock_ms);

  // When on, writes one line with the milliseconds since the start.
  void mark(std::string_view step) const {
    if (enabled_) write_mark(step);
  }

  const std::string& label() const { return label_; }
  std::uint64_t start_ms() const { return start_ms_; }
  bool enabled() const { return enabled_; }

 private:
  void write_mark(std::string_view step) const;

  std::string label_;
  std::uint64_t start_ms_ = 0;
  bool enabled_ = false;
  TimingClock clock_;
};

}  // namespace orvalin
