// The turn loop's empty answers: the retry test, at most two retries 250 ms
// apart, the markers, and cancellation during the pause.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/engine_state.h"
#include "engine/tests/run/run_test_util.h"

namespace orvalin {
namespace empty_completion_test {

using namespace run_test;
using Clock = std::chrono::steady_clock;

TEST(EmptyCompletionTest, RetriesAndMarkers) {
  struct Case {
    const char* name;
    FakeReply reply;      // every call's answer
    std::size_t calls;    // calls made
    const char* marker;   // the last turn's model response
  };
  const std::vector<Case> cases = {
      {"blank text, stop", FakeReply::text({" \n\t\u00a0"}).with_finish(FinishReason::Stop{}), 3,
       "(no response: model returned an empty completion)"},
      {"nothing at all", FakeReply::empty(), 3, "(no response: stream completed without content)"},
      {"length", FakeReply::empty().with_finish(FinishReason::Length{}), 1,
       "(no response: generation ended due to max token limit)"},
      {"content filter", FakeReply::empty().with_finish(FinishReason::ContentFilter{}), 1,
       "(no response: blocked by model safety/content filter)"},
      {"other reason", FakeReply::empty().with_finish(FinishReason::Other{"weird"}), 1,
       "(no response: finish reason = weird)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The reply is captured by value, so each call of the case returns an identical answer.
    f.driver->on_call([reply = c.reply](const testing::FakeCall&) { return reply; });
    auto log = attach_middleware(*f.engine);
    ASSERT_TRUE(run(f.engine)) << c.name;
    EXPECT_EQ(f.driver->call_count(), c.calls) << c.name;
    auto t = turns(*f.engine);
    ASSERT_EQ(t.size(), 1u) << c.name;
    EXPECT_EQ(t[0].model_response, c.marker) << c.name;
    // Every call fired llm_end; only the last one is recorded.
    EXPECT_EQ(log->of_type("llm_end").size(), c.calls) << c.name;
    RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
    ASSERT_EQ(metadata.turns.size(), 1u) << c.name;
    // Retried calls use up turn indices. Three calls leave one recorded turn with index 2, and one
    // call leaves index 0.
    EXPECT_EQ(metadata.turns[0].turn_index, c.calls - 1) << c.name;
    // The same conversation each time.
    for (const auto& call : f.driver->calls()) EXPECT_EQ(message_lines(call).back(), "user: hello") << c.name;
  }
}

TEST(EmptyCompletionTest, OneRetryThenAnAnswerWithPauses) {
  Fixture f;
  // The mutex guards both time vectors, which are written from the driver's callback and the
  // middleware's callback.
  std::mutex mutex;
  std::vector<Clock::time_point> call_times;
  std::vector<Clock::time_point> llm_end_times;
  f.driver->on_call([&](const testing::FakeCall&) {
    std::lock_guard lock(mutex);
    call_times.push_back(Clock::now());
    // A size of 1 right after the push means this is the first call, which answers empty. Every
    // later call answers with text.
    return call_times.size() == 1 ? FakeReply::empty() : FakeReply::text({"Here."});
  });
  auto log = attach_middleware(*f.engine, [&](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") == "llm_end") {
      std::lock_guard lock(mutex);
      llm_end_times.push_back(Clock::now());
    }
    return std::nullopt;
  });
  ASSERT_TRUE(run(f.engine));
  ASSERT_EQ(call_times.size(), 2u);
  ASSERT_EQ(llm_end_times.size(), 2u);
  // The retried call starts at least 250 ms after the first one's stream
  // ended (its llm_end event follows that end).
  EXPECT_GE(call_times[1] - llm_end_times[0], std::chrono::milliseconds(250));
  RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 1u);
  // The single retry's answer is recorded as turn index 1. The empty first call is not kept as a
  // turn.
  EXPECT_EQ(metadata.turns[0].turn_index, 1u);
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "Here.");
  // The retry fires llm_end again (both times are recorded) but not llm_start, so the retry stays
  // inside the same turn's start.
  EXPECT_EQ(log->of_type("llm_start").size(), 1u);
}

TEST(EmptyCompletionTest, CounterStartsAgainAfterAnAnswer) {
  // empty, empty, tool call (counter back to 0), empty, empty, empty: the
  // second series is retried twice again.
  Fixture f;
  register_search(*f.engine);
  f.driver->push(FakeReply::empty());
  f.driver->push(FakeReply::empty());
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  ASSERT_TRUE(run(f.engine));
  // Two empty calls and the tool call use indices 0 to 2, and the tool-call turn is recorded at 2.
  // Three more empty calls (indices 3 to 5) exhaust the reset counter, and that series ends at 5
  // with the marker.
  EXPECT_EQ(f.driver->call_count(), 6u);
  RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 2u);
  EXPECT_EQ(metadata.turns[0].turn_index, 2u);
  EXPECT_EQ(metadata.turns[1].turn_index, 5u);
  EXPECT_EQ(turns(*f.engine).back().model_response, "(no response: stream completed without content)");
}

TEST(EmptyCompletionTest, CancelledDuringThePause) {
  Fixture f;
  auto ended = std::make_shared<std::promise<void>>();
  auto log = attach_middleware(*f.engine, [ended](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") == "llm_end") ended->set_value();
    return std::nullopt;
  });
  auto done = std::make_shared<std::promise<bool>>();
  // The completion callback records whether the task ended with an exception, which this test
  // takes as the sign of cancellation.
  TaskHandle task = start_task(run_holding(f.engine, Json("hello"), std::nullopt),
                               [done](std::exception_ptr e, Result<void>) { done->set_value(e != nullptr); });
  ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The cancel comes after the first llm_end. Since only one driver call is expected, it lands in
  // the pause before the retry.
  task.cancel();
  std::future<bool> outcome = done->get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(outcome.get());  // ended by the cancellation
  EXPECT_EQ(f.driver->call_count(), 1u);
  EXPECT_TRUE(log->of_type("error").empty());
  EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start", "llm_start", "llm_end"}));
  // Only stream_start was written, so the cancelled pause leaves no finish or error structured
  // event.
  EXPECT_EQ(structured_types(*f.engine), (std::vector<std::string>{"stream_start"}));
}

}  // namespace empty_completion_test
}  // namespace orvalin
