/*
 * Checks the reset helpers by seeding state through engine_state, calling a reset, and inspecting
 * what is left. A turn reset clears the per-turn cells but keeps the pending-intent queue and the
 * run-level cells. A run reset empties the session's turns and stack but keeps the system prompt.
 * Two more tests cover deriving the fast-forward path from the agent stack and the force-start
 * retry counter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/registration.h"
#include "engine/internal/resets.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace resets_test {

constexpr const char* kSearchBlock = "[tool_call: search]\nq: x\n[/tool_call]";

TEST(ResetsTest, ATurnResetClearsTheTurnCellsAndKeepsTheQueue) {
  auto engine = engine_test::engine();
  engine_state(*engine).turn_state.turn_results->set({TurnResult{"search", Json::object(), Json(1)}});
  engine_state(*engine).turn_state.raw_response_text->set("text");
  engine_state(*engine).turn_state.last_turn_response->set(Json(3));
  engine_state(*engine).turn_state.output_emitted->set(true);
  engine_state(*engine).turn_state.final_response_emitted->set(true);
  engine_state(*engine).run_state.run_input->set(Json("input"));
  // Raises the retry count to 1 so it can be shown surviving the turn reset.
  increment_force_start_retry(*engine);
  ASSERT_TRUE(engine->write_llm_chunk(kSearchBlock));
  ASSERT_TRUE(engine->end_llm_stream());
  // One pending intent is queued before the reset, so the test can show it stays.
  ASSERT_EQ(engine_state(*engine).streaming.pending_intents->get().size(), 1u);

  // Clears turn results, raw text, the last response, both emitted flags and the orchestrator
  // buffer.
  engine->reset_turn_state();
  EXPECT_TRUE(engine_state(*engine).turn_state.turn_results->get().empty());
  EXPECT_EQ(engine_state(*engine).turn_state.raw_response_text->get(), "");
  EXPECT_TRUE(last_turn_response_value(*engine).is_null());
  EXPECT_FALSE(engine_state(*engine).turn_state.output_emitted->get());
  EXPECT_FALSE(engine_state(*engine).turn_state.final_response_emitted->get());
  EXPECT_EQ(engine_state(*engine).streaming.orchestrator->with(
      [](const BlockOrchestrator& o) { return o.buffer(); }), "");
  EXPECT_EQ(engine_state(*engine).streaming.pending_intents->get().size(), 1u);
  EXPECT_EQ(engine_state(*engine).run_state.run_input->get(), Json("input"));
  EXPECT_EQ(engine_state(*engine).run_state.force_start_retry_count->get(), 1u);

  // Reported again, but not queued twice while the first is still queued.
  ASSERT_TRUE(engine->write_llm_chunk(kSearchBlock));
  ASSERT_TRUE(engine->end_llm_stream());
  EXPECT_EQ(engine_state(*engine).streaming.pending_intents->get().size(), 1u);
  // Once taken out, the same block after a reset is queued again.
  (void)engine_state(*engine).streaming.pending_intents->take();
  engine->reset_turn_state();
  ASSERT_TRUE(engine->write_llm_chunk(kSearchBlock));
  ASSERT_TRUE(engine->end_llm_stream());
  EXPECT_EQ(engine_state(*engine).streaming.pending_intents->get().size(), 1u);
}

TEST(ResetsTest, ARunResetKeepsTheSystemPrompt) {
  auto engine = engine_test::engine();
  engine_state(*engine).run_state.session->with([](SessionState& s) {
    s.set_system_prompt("be brief");
    s.start_turn("hi");
    s.stack = {"triage", "writer"};
  });
  // The session is exported to JSON so the system prompt, turns and stack can be read by key.
  reset_run_state(*engine);
  auto exported = engine_state(*engine).run_state.session->get().export_json();
  ASSERT_TRUE(exported);
  const Json doc = Json::parse(*exported);
  EXPECT_EQ(doc["systemPrompt"], "be brief");
  EXPECT_TRUE(doc["turns"].empty());
  EXPECT_TRUE(doc["stack"].empty());
}

// stack is set on the session; path is the fast_forward value expected afterwards, or nullopt.
struct StackCase {
  std::vector<std::string> stack;
  std::optional<std::vector<std::string>> path;
};

class FastForwardTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(FastForwardTest, FollowsTheAgentStack) {
  auto engine = engine_test::engine();
  // Seeding a stale value shows the sync always overwrites it, even with nullopt.
  engine_state(*engine).run_state.fast_forward->set(std::vector<std::string>{"stale"});
  engine_state(*engine).run_state.session->with([&](SessionState& s) { s.stack = GetParam().stack; });
  sync_fast_forward_from_session(*engine);
  EXPECT_EQ(engine_state(*engine).run_state.fast_forward->get(), GetParam().path);
}

// The path is the stack without its first entry, so {"a","b","c"} gives {"b","c"}; a stack of one
// entry or none gives nullopt, not an empty vector.
INSTANTIATE_TEST_SUITE_P(Stacks, FastForwardTest,
                         ::testing::Values(StackCase{{"a", "b", "c"}, std::vector<std::string>{"b", "c"}},
                                           StackCase{{"a", "b"}, std::vector<std::string>{"b"}},
                                           StackCase{{"a"}, std::nullopt}, StackCase{{}, std::nullopt}));

TEST(ResetsTest, ForceStartRetryCounter) {
  auto engine = engine_test::engine();
  // Each increment returns the new count, starting at 1; after a reset the next increment returns
  // 1 again.
  EXPECT_EQ(increment_force_start_retry(*engine), 1u);
  EXPECT_EQ(increment_force_start_retry(*engine), 2u);
  reset_force_start_retry_count(*engine);
  EXPECT_EQ(increment_force_start_retry(*engine), 1u);
}

}  // namespace resets_test
}  // namespace orvalin
