/*
 * Builds and writes the probe's timing lines: the switch value is matched against a fixed list,
 * each line is formatted in full before one write to stderr, and a probe keeps its start time only
 * when enabled.
 */
#include "engine/run/timing_probe.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "block-intents/event_lines.h"
#include "engine/internal/engine_texts.h"

namespace orvalin {

std::uint64_t timing_wall_clock_ms() { return wall_clock_ms(); }

bool timing_switch_on(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  // Exact, case-sensitive comparison with each listed value; nothing is trimmed, so a value with
  // surrounding spaces stays off.
  for (std::string_view on : engine_texts::kTimingOn) {
    if (v == on) return true;
  }
  return false;
}

bool timing_enabled_from_env() {
  return timing_switch_on(std::getenv(engine_texts::kTimingSwitch));
}

std::string timing_start_line(std::string_view label) {
  std::string line(engine_texts::kTimingPrefix);
  line += label;
  line += " +0ms start\n";
  return line;
}

std::string timing_mark_line(std::string_view label, std::uint64_t elapsed_ms, std::string_view step) {
  std::string line(engine_texts::kTimingPrefix);
  line += label;
  line += " +";
  line += std::to_string(elapsed_ms);
  line += "ms ";
  line += step;
  line += '\n';
  return line;
}

void write_timing_line(std::string_view line) {
  // stdio locks the stream for the whole call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

RuntimeTimingProbe::RuntimeTimingProbe(std::string label, TimingClock clock)
    : label_(std::move(label)), enabled_(timing_enabled_from_env()), clock_(clock) {
  // A disabled probe stops here, so the clock is never read and start_ms_ stays 0.
  if (!enabled_) return;
  start_ms_ = clock_();
  write_timing_line(timing_start_line(label_));
}

void RuntimeTimingProbe::write_mark(std::string_view step) const {
  const std::uint64_t now = clock_();
  // Clamped at zero: with start 1000 and now 990 the mark reads +0ms instead of wrapping to a huge
  // unsigned number.
  const std::uint64_t elapsed = now > start_ms_ ? now - start_ms_ : 0;
  write_timing_line(timing_mark_line(label_, elapsed, step));
}

}  // namespace orvalin
