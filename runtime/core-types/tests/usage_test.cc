/*
 * Tests run usage metadata: the JSON text of RunMetadata with its aggregate and per-turn records,
 * the forms of a finish reason, per-turn key order and unsigned number types, and saturating token
 * sums.
 */
#include "core-types/usage.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvalin {
namespace {

// The largest uint32 counter, the ceiling at which aggregate sums stop.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(UsageTest, NewRunMetadataText) {
  EXPECT_EQ(RunMetadata{}.to_text(),
            R"({"aggregate":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
            R"("reasoning_tokens":0,"cached_tokens":0},"turns":[]})");
}

TEST(UsageTest, RunMetadataTextWithTurns) {
  RunMetadata run;
  // The usage fields in order are prompt, completion, total, reasoning and cached tokens; record
  // adds them to the aggregate and appends the turn, and turn indices need not be contiguous.
  run.record({0, {5, 7, 12, 0, 1}, FinishReason::ToolCalls{}, "m\"1\"\n"});
  run.record({2, {}, std::nullopt, "gemini-2.5"});
  run.record({3, {}, FinishReason::Other{"\u00e9/\x01"}, ""});
  EXPECT_EQ(run.to_text(),
            R"({"aggregate":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,"reasoning_tokens":0,)"
            R"("cached_tokens":1},"turns":[)"
            R"({"turn_index":0,"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,)"
            R"("reasoning_tokens":0,"cached_tokens":1},"finish_reason":"tool_calls","model":"m\"1\"\n"},)"
            R"({"turn_index":2,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
            R"("reasoning_tokens":0,"cached_tokens":0},"finish_reason":null,"model":"gemini-2.5"},)"
            R"({"turn_index":3,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
            R"("reasoning_tokens":0,"cached_tokens":0},"finish_reason":{"other":"é/\u0001"},"model":""}]})");
}

// Assigning a fresh RunMetadata clears both the aggregate and the turns.
TEST(UsageTest, NewRunReplacesOldMetadata) {
  RunMetadata run;
  run.record({0, {1, 1, 1, 1, 1}, FinishReason::Stop{}, "a"});
  run = RunMetadata{};
  EXPECT_EQ(run, RunMetadata{});
  EXPECT_TRUE(run.turns.empty());
}

TEST(UsageTest, FinishReasonForms) {
  struct Case {
    const char* name;
    std::optional<FinishReason> reason;
    const char* expected;
  };
  // Known reasons dump as snake_case strings, Other as an object holding its raw text, even an
  // empty one, and an absent reason as null.
  const Case cases[] = {
      {"stop", FinishReason::Stop{}, R"("stop")"},
      {"length", FinishReason::Length{}, R"("length")"},
      {"tool_calls", FinishReason::ToolCalls{}, R"("tool_calls")"},
      {"content_filter", FinishReason::ContentFilter{}, R"("content_filter")"},
      {"other", FinishReason::Other{"OTHER"}, R"({"other":"OTHER"})"},
      {"other_empty", FinishReason::Other{""}, R"({"other":""})"},
      {"absent", std::nullopt, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(finish_reason_to_json(c.reason).dump(), c.expected) << c.name;
}

TEST(UsageTest, TurnMetadataKeepsNullFinishReasonAndKeyOrder) {
  TurnMetadata turn{3, {1, 2, 3, 4, 5}, std::nullopt, "gpt"};
  const Json j = turn.to_json();
  EXPECT_EQ(j.dump(),
            R"({"turn_index":3,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
            R"("reasoning_tokens":4,"cached_tokens":5},"finish_reason":null,"model":"gpt"})");
  // Counters are written as unsigned JSON numbers.
  EXPECT_TRUE(j["turn_index"].is_number_unsigned());
  EXPECT_TRUE(j["usage"]["prompt_tokens"].is_number_unsigned());
}

TEST(UsageTest, RecordAddsCountersAndAppendsInOrder) {
  RunMetadata run;
  run.record({0, {10, 20, 30, 1, 2}, FinishReason::Stop{}, "a"});
  run.record({2, {1, 2, 3, 4, 5}, FinishReason::Other{"x"}, "b"});
  // Each field sums on its own: 10+1, 20+2, 30+3, 1+4 and 2+5.
  EXPECT_EQ(run.aggregate, (AggregateUsage{11, 22, 33, 5, 7}));
  ASSERT_EQ(run.turns.size(), 2u);
  EXPECT_EQ(run.turns[0].turn_index, 0u);
  EXPECT_EQ(run.turns[1].turn_index, 2u);
  EXPECT_EQ(run.turns[1].model, "b");
}

TEST(UsageTest, AggregateSaturatesInsteadOfWrapping) {
  // Each field clamps at kMax: kMax-1 plus 1 reaches it exactly, kMax plus 1 stays there, 5 plus
  // kMax stays there, kMax-10 plus 10 reaches it, and a further add leaves it at kMax.
  AggregateUsage total{kMax - 1, kMax, 5, 0, kMax - 10};
  total.add({1, 1, kMax, kMax, 10});
  EXPECT_EQ(total, (AggregateUsage{kMax, kMax, kMax, kMax, kMax}));
  total.add({3, 0, 0, 0, 0});
  EXPECT_EQ(total.prompt_tokens, kMax);
}

}  // namespace
}  // namespace orvalin
