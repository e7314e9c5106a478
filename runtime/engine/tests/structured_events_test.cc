/*
 * Checks the engine's JSON-lines event log. Each emit_structured_* call appends one line carrying
 * a seq number, the event name, the agent and any event-specific field such as name, payload or
 * error. The seq counter lives on the engine, so it keeps counting across runs. The buffer keeps
 * only the newest kMaxLines lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/structured_events.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace structured_events_test {

// Parses every buffered line back into JSON inside the buffer's with() callback and returns the
// parsed values.
std::vector<Json> lines_of(OrvalinEngine& engine) {
  std::vector<Json> out;
  engine_state(engine).streaming.structured_events->with([&](const JsonlEventBuffer& b) {
    for (const std::string& line : b.lines()) out.push_back(Json::parse(line));
  });
  return out;
}

TEST(StructuredEventsTest, NumbersStartAtOneAndContinueAcrossRuns) {
  auto engine = engine_test::engine();
  emit_structured_stream_start(*engine);
  emit_structured_intent(*engine, "tool_call", Json::parse(R"({"type":"search"})"));
  emit_structured_stream_finish(*engine);
  // A second run on the same engine.
  emit_structured_stream_start(*engine);
  emit_structured_stream_error(*engine, "Driver error: boom");
  const auto lines = lines_of(*engine);
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> events = {"stream_start", "intent", "stream_finish", "stream_start", "stream_error"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // seq equals position plus one only because the engine is fresh and nothing was dropped.
    // "triage" is the agent name that every line carries for this fixture's engine.
    EXPECT_EQ(lines[i]["seq"], i + 1);
    EXPECT_EQ(lines[i]["event"], events[i]);
    EXPECT_EQ(lines[i]["agent"], "triage");
  }
  EXPECT_EQ(lines[1]["name"], "tool_call");
  EXPECT_EQ(lines[1]["payload"], Json::parse(R"({"type":"search"})"));
  EXPECT_EQ(lines[4]["error"], "Driver error: boom");
  // After five events the next number is 6, one past the last used, so a later run would continue
  // from there.
  EXPECT_EQ(next_structured_seq(*engine), 6u);
}

TEST(StructuredEventsTest, TheBufferKeepsTheNewestLinesWhileNumbersKeepCounting) {
  auto engine = engine_test::engine();
  const std::size_t total = JsonlEventBuffer::kMaxLines + 5;
  for (std::size_t i = 0; i < total; ++i) emit_structured_stream_start(*engine);
  const auto lines = lines_of(*engine);
  ASSERT_EQ(lines.size(), JsonlEventBuffer::kMaxLines);
  // kMaxLines + 5 start events push out the lines numbered 1 to 5, so the oldest kept line is 6
  // and the newest carries total.
  EXPECT_EQ(lines.front()["seq"], 6u);
  EXPECT_EQ(lines.back()["seq"], total);
}

}  // namespace structured_events_test
}  // namespace orvalin
