#include "block-intents/event_lines.h"

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include "json/utf8.h"
#include "json/writer.h"

namespace orvalin {

std::string_view phase_text(StructuredEventPhase phase) {
  switch (phase) {
    case StructuredEventPhase::Partial:
      return "partial";
    case StructuredEventPhase::Final:
      return "final";
    case StructuredEventPhase::Lifecycle:
      break;
  }
  return "lifecycle";
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

StructuredOutputEvent make_event(std::uint64_t seq, std::string_view event, StructuredEventPhase phase,
                                 std::string agent) {
  StructuredOutputEvent e;
  e.seq = seq;
  e.ts_ms = wall_clock_ms();
  e.event = std::string(event);
  e.phase = phase;
  e.agent = std::move(agent);
  return e;
}

// Appends the decimal digits of `n`, without a string of its own.
void append_number(std::string& out, std::uint64_t n) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// Appends the compact text of `value` until `out` holds more than `limit`
// bytes: what `write_compact` appends, or a prefix of it that takes `out`
// past the limit. A string is escaped byte by byte, so the escaped first
// bytes of a long one are the first bytes of the escaped whole. False once
// stopped.
bool write_compact_until(const Json& value, std::string& out, std::size_t limit) {
  if (out.size() > limit) return false;
  if (value.is_string()) {
    const std::string_view s = value.get_ref<const std::string&>();
    // The opening quote and this many bytes pass the limit, escaped or not.
    const std::size_t room = limit - out.size();
    if (s.size() <= room) {
      write_json_string(s, out);
    } else {
      write_json_string(s.substr(0, room), out);
      out.pop_back();  // the closing quote: the string goes on
    }
  } else if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!std::exchange(first, false)) out += ',';
      if (object) {
        write_json_string(it.key(), out);
        out += ':';
      }
      if (!write_compact_until(it.value(), out, limit)) return false;
    }
    out += object ? '}' : ']';
  } else {
    write_compact(value, out);
  }
  return out.size() <= limit;
}

}  // namespace

StructuredOutputEvent StructuredOutputEvent::lifecycle_start(std::uint64_t seq, std::string agent) {
  return make_event(seq, "stream_start", StructuredEventPhase::Lifecycle, std::move(agent));
}

StructuredOutputEvent StructuredOutputEvent::lifecycle_finish(std::uint64_t seq, std::string agent) {
  StructuredOutputEvent e = make_event(seq, "stream_finish", StructuredEventPhase::Lifecycle, std::move(agent));
  e.done = true;
  return e;
}

StructuredOutputEvent StructuredOutputEvent::lifecycle_error(std::uint64_t seq, std::string agent,
                                                             std::string error) {
  StructuredOutputEvent e = make_event(seq, "stream_error", StructuredEventPhase::Lifecycle, std::move(agent));
  e.done = true;
  e.error = std::move(error);
  return e;
}

StructuredOutputEvent StructuredOutputEvent::intent(std::uint64_t seq, std::string agent, std::string name,
                                                    Json payload) {
  StructuredOutputEvent e = make_event(seq, "intent", StructuredEventPhase::Final, std::move(agent));
  e.name = std::move(name);
  e.payload = std::move(payload);
  return e;
}

std::optional<std::string> StructuredOutputEvent::to_jsonl_line(std::size_t bound) const {
  using namespace std::string_view_literals;
  std::string out;
  out.reserve(128);
  // Each member's separator and name go in as one literal.
  out += "{\"seq\":"sv;
  append_number(out, seq);
  out += ",\"ts_ms\":"sv;
  append_number(out, ts_ms);
  out += ",\"event\":"sv;
  write_json_string(event, out);
  out += ",\"phase\":"sv;
  write_json_string(phase_text(phase), out);
  out += ",\"agent\":"sv;
  write_json_string(agent, out);
  if (name) {
    out += ",\"name\":"sv;
    write_json_string(*name, out);
  }
  if (payload) {
    out += ",\"payload\":"sv;
    if (bound == std::string::npos) {
      write_compact(*payload, out);
    } else if (!write_compact_until(*payload, out, bound)) {
      return out;
    }
  }
  if (done) {
    out += ",\"done\":"sv;
    out += *done ? "true"sv : "false"sv;
  }
  if (error) {
    out += ",\"error\":"sv;
    write_json_string(*error, out);
  }
  out += '}';
  return out;
}

namespace {

// The line as the buffer keeps it: cut to `bound` bytes with the marker when
// longer, and holding no more room than its text (a line grown while its
// payload was written may have up to twice that).
std::string kept_line(std::string line, std::size_t bound) {
  if (line.size() > bound) {
    std::string_view head = std::string_view(line).substr(0, bound - event_lines_texts::kCutMarker.size());
    // Never half a character: the line stays UTF-8.
    head.remove_suffix(text::incomplete_tail_length(head));
    std::string cut;
    cut.reserve(head.size() + event_lines_texts::kCutMarker.size());
    cut += head;
    cut += event_lines_texts::kCutMarker;
    return cut;
  }
  if (line.capacity() > line.size() + line.size() / 4 + 64) line.shrink_to_fit();
  return line;
}

}  // namespace

void JsonlEventBuffer::push_event(StructuredOutputEvent event) {
  std::optional<std::string> line = event.to_jsonl_line(kMaxBytes);
  if (!line) return;
  lines_.push_back(kept_line(std::move(*line), kMaxBytes));
  bytes_ += lines_.back().size();
  while (lines_.size() > kMaxLines || bytes_ > kMaxBytes) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

}  // namespace orvalin
