#include "block-intents/event_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/utf8.h"

namespace orvalin {
namespace {

// Replaces the time stamp, which depends on the clock, by 0.
std::string without_time(std::string line) {
  const std::string key = "\"ts_ms\":";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return line;
  std::size_t end = at + key.size();
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  line.replace(at + key.size(), end - at - key.size(), "0");
  return line;
}

std::string line_of(const StructuredOutputEvent& e) {
  std::optional<std::string> line = e.to_jsonl_line();
  EXPECT_TRUE(line.has_value());
  return line ? without_time(*line) : "";
}

TEST(EventLines, LinesOfEachConstructor) {
  struct Case {
    const char* name;
    StructuredOutputEvent event;
    const char* line;
  };
  const Case cases[] = {
      {"start", StructuredOutputEvent::lifecycle_start(1, "triage"),
       R"({"seq":1,"ts_ms":0,"event":"stream_start","phase":"lifecycle","agent":"triage"})"},
      {"finish", StructuredOutputEvent::lifecycle_finish(3, "triage"),
       R"({"seq":3,"ts_ms":0,"event":"stream_finish","phase":"lifecycle","agent":"triage","done":true})"},
      {"error escaped", StructuredOutputEvent::lifecycle_error(4, "a", "bad \"x\"\nnext\ttab\x01"),
       R"({"seq":4,"ts_ms":0,"event":"stream_error","phase":"lifecycle","agent":"a","done":true,)"
       R"("error":"bad \"x\"\nnext\ttab\u0001"})"},
      {"intent", StructuredOutputEvent::intent(2, "triage", "tool_call", Json::parse(R"({"type":"s","args":{"q":1.5}})")),
       R"({"seq":2,"ts_ms":0,"event":"intent","phase":"final","agent":"triage","name":"tool_call",)"
       R"("payload":{"type":"s","args":{"q":1.5}}})"},
      {"null payload", StructuredOutputEvent::intent(5, "a", "x", Json(nullptr)),
       R"({"seq":5,"ts_ms":0,"event":"intent","phase":"final","agent":"a","name":"x","payload":null})"},
      {"non-ascii agent", StructuredOutputEvent::lifecycle_start(6, "agent-é✓"),
       R"({"seq":6,"ts_ms":0,"event":"stream_start","phase":"lifecycle","agent":"agent-é✓"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_of(c.event), c.line) << c.name;
}

TEST(EventLines, PartialPhaseAndKeyOrder) {
  StructuredOutputEvent e = StructuredOutputEvent::intent(9, "a", "n", Json::parse(R"({"b":1,"a":2})"));
  e.phase = StructuredEventPhase::Partial;
  e.done = false;
  e.error = "e";
  EXPECT_EQ(line_of(e),
            R"({"seq":9,"ts_ms":0,"event":"intent","phase":"partial","agent":"a","name":"n",)"
            R"("payload":{"b":1,"a":2},"done":false,"error":"e"})");
}

TEST(EventLines, TimeStampIsWallClock) {
  const std::uint64_t before = wall_clock_ms();
  StructuredOutputEvent e = StructuredOutputEvent::lifecycle_start(1, "a");
  const std::uint64_t after = wall_clock_ms();
  EXPECT_LE(before, e.ts_ms);
  EXPECT_LE(e.ts_ms, after);
  EXPECT_GT(e.ts_ms, 1'600'000'000'000u);  // after September 2020
}

TEST(EventLines, SequenceNumbersCountEveryEvent) {
  JsonlEventBuffer buf;
  EXPECT_EQ(buf.seq(), 0u);
  for (int i = 0; i < 10; ++i) buf.push_event(StructuredOutputEvent::lifecycle_start(buf.next_seq(), "a"));
  EXPECT_EQ(buf.seq(), 10u);
  ASSERT_EQ(buf.lines().size(), 10u);
  EXPECT_EQ(without_time(buf.lines().front()).substr(0, 9), R"({"seq":1,)");
  EXPECT_EQ(without_time(buf.lines().back()).substr(0, 10), R"({"seq":10,)");
}

TEST(EventLines, BufferKeepsOnlyTheNewestLines) {
  JsonlEventBuffer buf;
  for (int i = 0; i < 1500; ++i) buf.push_event(StructuredOutputEvent::lifecycle_start(buf.next_seq(), "a"));
  EXPECT_EQ(buf.seq(), 1500u);
  ASSERT_EQ(buf.lines().size(), JsonlEventBuffer::kMaxLines);
  EXPECT_EQ(buf.lines().front().substr(0, 11), R"({"seq":501,)");
  EXPECT_EQ(buf.lines().back().substr(0, 12), R"({"seq":1500,)");
  // Numbering is the owner's: a pushed event keeps the number it was given.
  buf.push_event(StructuredOutputEvent::lifecycle_finish(7, "a"));
  EXPECT_EQ(buf.seq(), 1500u);
  EXPECT_EQ(buf.lines().back().substr(0, 9), R"({"seq":7,)");
  EXPECT_EQ(buf.lines().front().substr(0, 11), R"({"seq":502,)");
}

// The bytes of the kept lines, counted over the lines themselves.
std::size_t bytes_of(const JsonlEventBuffer& buf) {
  std::size_t n = 0;
  for (const std::string& line : buf.lines()) n += line.size();
  return n;
}

// An intent whose payload is one text of `size` bytes made of `unit`.
StructuredOutputEvent long_intent(std::uint64_t seq, std::size_t size, std::string_view unit = "x") {
  std::string text;
  while (text.size() < size) text += unit;
  return StructuredOutputEvent::intent(seq, "a", "response_text", Json{{"text", std::move(text)}});
}

TEST(EventLines, BufferKeepsTheNewestLinesWithinItsBytes) {
  JsonlEventBuffer buf;
  // Lines of about 10 KiB: the byte bound is reached long before the line
  // count.
  for (std::uint64_t seq = 1; seq <= 100; ++seq) buf.push_event(long_intent(seq, 10 * 1024));
  EXPECT_LE(buf.bytes(), JsonlEventBuffer::kMaxBytes);
  EXPECT_EQ(buf.bytes(), bytes_of(buf));
  // One more line would not fit: as many lines as fit are kept, the newest.
  const std::size_t line_size = buf.lines().back().size();
  EXPECT_GT(buf.bytes() + line_size, JsonlEventBuffer::kMaxBytes);
  EXPECT_EQ(buf.lines().size(), JsonlEventBuffer::kMaxBytes / line_size);
  EXPECT_EQ(buf.lines().back().substr(0, 11), R"({"seq":100,)");
}

TEST(EventLines, ALineLongerThanTheBoundIsCutAtACharacter) {
  const std::string_view marker = event_lines_texts::kCutMarker;
  struct Case {
    const char* name;
    std::string_view unit;  // the payload text's repeated unit
  };
  // Units of 1, 2, 3 and 4 bytes: the cut falls inside a character for some.
  const Case cases[] = {{"ascii", "x"}, {"two-byte", "é"}, {"three-byte", "✓"}, {"four-byte", "😀"}};
  for (const Case& c : cases) {
    JsonlEventBuffer buf;
    buf.push_event(StructuredOutputEvent::lifecycle_start(1, "a"));
    buf.push_event(long_intent(2, 3 * JsonlEventBuffer::kMaxBytes, c.unit));
    // The long line alone is kept, cut, and the older line made room for it.
    ASSERT_EQ(buf.lines().size(), 1u) << c.name;
    const std::string& line = buf.lines().front();
    EXPECT_LE(line.size(), JsonlEventBuffer::kMaxBytes) << c.name;
    EXPECT_GT(line.size(), JsonlEventBuffer::kMaxBytes - marker.size() - 4) << c.name;
    EXPECT_TRUE(line.ends_with(marker)) << c.name;
    EXPECT_TRUE(line.starts_with(R"({"seq":2,)")) << c.name;
    EXPECT_FALSE(text::utf8_error(line).has_value()) << c.name;
    EXPECT_EQ(buf.bytes(), line.size()) << c.name;
    // It holds no more room than its text.
    EXPECT_LE(line.capacity(), line.size() + 64) << c.name;
    // Shorter lines after it push it out as they come.
    for (std::uint64_t seq = 3; seq < 6; ++seq) buf.push_event(long_intent(seq, 64 * 1024));
    EXPECT_EQ(buf.lines().size(), 3u) << c.name;
    EXPECT_EQ(buf.lines().front().substr(0, 9), R"({"seq":3,)") << c.name;
  }
}

TEST(EventLines, ALineOfExactlyTheBoundIsKeptWhole) {
  // The line of a payload text of n bytes is n + `overhead` bytes long.
  const std::string probe = *long_intent(1, 0).to_jsonl_line();
  const std::size_t overhead = probe.size();
  JsonlEventBuffer buf;
  buf.push_event(long_intent(1, JsonlEventBuffer::kMaxBytes - overhead));
  ASSERT_EQ(buf.lines().size(), 1u);
  EXPECT_EQ(buf.lines().front().size(), JsonlEventBuffer::kMaxBytes);
  EXPECT_FALSE(buf.lines().front().ends_with(event_lines_texts::kCutMarker));
  buf.push_event(long_intent(2, JsonlEventBuffer::kMaxBytes - overhead + 1));
  ASSERT_EQ(buf.lines().size(), 1u);
  EXPECT_TRUE(buf.lines().front().ends_with(event_lines_texts::kCutMarker));
}

}  // namespace
}  // namespace orvalin

namespace orvalin::event_lines_bound_test {

// A line written up to a bound is the whole line's first bytes: the whole
// line when it is not longer than the bound, else more than the bound, so
// the buffer cuts both alike. Strings long, escaped and nested, in objects
// and arrays, before and after other members.
TEST(EventLines, ALineWrittenUpToABoundStartsAsTheWholeLine) {
  const std::string quotes(300, '"');
  const std::string plain(500, 'a');
  const Json cases[] = {
      Json::parse(R"({"text":"short"})"),
      Json{{"text", plain}},
      Json{{"text", quotes}},
      Json{{"a", 1}, {"b", Json::array({plain, 2.5, nullptr})}, {"c", "tail"}},
      Json{{"nested", {{"deep", Json::array({Json{{"x", quotes + plain}}})}}}, {"after", true}},
      Json::array({plain, plain}),
  };
  for (const Json& payload : cases) {
    StructuredOutputEvent event = StructuredOutputEvent::intent(7, "a", "response_text", payload);
    const std::string whole = *event.to_jsonl_line();
    for (std::size_t bound : {std::size_t{0}, std::size_t{60}, std::size_t{130}, std::size_t{400},
                              std::size_t{700}, whole.size() - 1, whole.size(), whole.size() + 5}) {
      const std::string line = *event.to_jsonl_line(bound);
      ASSERT_EQ(whole.compare(0, line.size(), line), 0) << bound << ": " << line;
      if (whole.size() <= bound) {
        EXPECT_EQ(line, whole) << bound;
      } else {
        EXPECT_GT(line.size(), bound) << bound;
      }
    }
  }
}

}  // namespace orvalin::event_lines_bound_test
