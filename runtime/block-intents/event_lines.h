// Structured output events: the engine's log of run starts, run ends, run
// failures and processed intents, each kept as one compact JSON line.
//
//   JsonlEventBuffer buf;
//   buf.push_event(StructuredOutputEvent::lifecycle_start(buf.next_seq(), "triage"));
//   buf.lines().back()
//     == R"({"seq":1,"ts_ms":1718000000000,"event":"stream_start","phase":"lifecycle","agent":"triage"})"
//
// A line holds, in this order: "seq", "ts_ms", "event", "phase", "agent",
// then "name", "payload", "done" and "error" when the event has them (an
// absent member is left out, never written as null). Strings are escaped as
// json/writer.h says: `"` and `\` get a backslash, \b \t \n \f \r their short
// escapes, other control bytes \u00xx; everything else is written as UTF-8.
//
// The buffer keeps only the newest lines: at most `JsonlEventBuffer::kMaxLines`
// of them, of at most `JsonlEventBuffer::kMaxBytes` bytes together (256 KiB),
// the oldest dropped first. A line longer than that byte bound alone (an
// intent whose payload holds a long answer) is cut to it: its first bytes,
// up to a character boundary, then `event_lines_texts::kCutMarker`. So an
// engine's log holds a bounded amount of memory however long its answers
// and however many its runs. The sequence counter counts every event ever
// numbered, so after 1,500 events the oldest kept line has seq 501.
//
// Nothing here locks: the owner serializes access (the engine takes the
// sequence number and pushes in two separate steps under its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace orvalin {

namespace event_lines_texts {
// Ends a line cut to the buffer's byte bound.
inline constexpr std::string_view kCutMarker = "...[line cut]";
}  // namespace event_lines_texts

enum class StructuredEventPhase { Partial, Final, Lifecycle };

// "partial", "final" or "lifecycle".
std::string_view phase_text(StructuredEventPhase phase);

// Milliseconds since the Unix epoch from the wall clock (rounded down); 0 when
// the clock reads earlier than the epoch.
std::uint64_t wall_clock_ms();

struct StructuredOutputEvent {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::string event;
  StructuredEventPhase phase = StructuredEventPhase::Lifecycle;
  std::string agent;
  std::optional<std::string> name;
  std::optional<Json> payload;
  std::optional<bool> done;
  std::optional<std::string> error;

  // Each constructor stamps `ts_ms` with `wall_clock_ms()`.
  //   lifecycle_start:  "stream_start",  "lifecycle"
  //   lifecycle_finish: "stream_finish", "lifecycle", done true
  //   lifecycle_error:  "stream_error",  "lifecycle", done true, error
  //   intent:           "intent",        "final",     name, payload
  static StructuredOutputEvent lifecycle_start(std::uint64_t seq, std::string agent);
  static StructuredOutputEvent lifecycle_finish(std::uint64_t seq, std::string agent);
  static StructuredOutputEvent lifecycle_error(std::uint64_t seq, std::string agent, std::string error);
  static StructuredOutputEvent intent(std::uint64_t seq, std::string agent, std::string name, Json payload);

  // The event's compact line, without a line terminator. The JSON writer is
  // total, so a line is always made; the optional keeps the contract of a
  // writer that could refuse a payload (such an event would be dropped).
  // With a `bound`, a line longer than it may stop early: its first bytes,
  // more than `bound` of them, as the whole line has them (a buffer that
  // keeps only `bound` bytes of a line then writes no more of a long
  // answer than that).
  std::optional<std::string> to_jsonl_line(std::size_t bound = std::string::npos) const;
};

class JsonlEventBuffer {
 public:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  // Advances the sequence counter and returns the new value: 1 for the first
  // event of a fresh buffer.
  std::uint64_t next_seq() { return ++seq_; }
  // The last sequence number handed out (0 before the first).
  std::uint64_t seq() const { return seq_; }

  // Appends the event's line, cut to kMaxBytes when longer, then drops the
  // oldest lines while more than kMaxLines are kept or their bytes exceed
  // kMaxBytes. An event without a line is dropped silently. The sequence
  // counter is not touched.
  void push_event(StructuredOutputEvent event);

  // The kept lines, oldest first, and their bytes together.
  const std::deque<std::string>& lines() const { return lines_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t seq_ = 0;
};

}  // namespace orvalin
