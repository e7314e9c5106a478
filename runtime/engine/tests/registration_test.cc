/*
 * Exercises the engine's public registration and streaming calls and checks their effect by
 * reading the cells of engine_state directly, each test on a fresh engine from
 * engine_test::engine(). It covers how set_context merges values, what strip_raw_field removes,
 * how tool and driver registration and the grouped clear calls change the handler slots, and what
 * clear_session keeps. It also checks how ending an LLM stream turns a finished block into one
 * pending intent. The use_count check shows that reading the tool-handler cell returns a copy of
 * the map.
 */
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/registration.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace registration_test {

using engine_test::parse;
using engine_test::same_json;

// One case: each entry of values is parsed and passed to set_context in order, and expected is the
// whole context after the last call.
struct ContextCase {
  std::vector<const char*> values;
  const char* expected;
};

class SetContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(SetContextTest, MergesIntoOneObject) {
  auto engine = engine_test::engine();
  // Order matters: each call merges into the context the earlier calls left.
  for (const char* v : GetParam().values) engine->set_context(parse(v));
  const auto ctx = engine_state(*engine).run_state.context->get();
  // Even a single "{}" leaves a value here, not an empty optional.
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(same_json(*ctx, GetParam().expected));
}

// The cases show the merge rules: top-level keys of objects merge and a later key wins; a string,
// number or array goes under "dynamic_context", where 5 replaces "hi"; the merge is shallow, so
// {"a":{"z":3}} replaces {"x":1,"y":2} whole instead of combining with it.
INSTANTIATE_TEST_SUITE_P(Cases, SetContextTest,
                         ::testing::Values(ContextCase{{R"({"a":1})", R"({"b":2})", R"({"a":{"x":1}})"},
                                                       R"({"a":{"x":1},"b":2})"},
                                           ContextCase{{R"("hi")", "5", R"({"k":1})"}, R"({"dynamic_context":5,"k":1})"},
                                           ContextCase{{"{}"}, "{}"},
                                           ContextCase{{"[1,2]"}, R"({"dynamic_context":[1,2]})"},
                                           ContextCase{{R"({"a":{"x":1,"y":2}})", R"({"a":{"z":3}})"},
                                                       R"({"a":{"z":3}})"}));

struct StripCase {
  const char* payload;
  const char* expected;
};

class StripRawFieldTest : public ::testing::TestWithParam<StripCase> {};

// Only a top-level "_raw" of an object is removed; a string or an array, even one whose element
// holds "_raw", comes back unchanged.
TEST_P(StripRawFieldTest, RemovesRawInPlaceOfTheLastMember) {
  EXPECT_TRUE(same_json(strip_raw_field(parse(GetParam().payload)), GetParam().expected));
}

// Going by the test name, the last member takes the freed slot: {"_raw","type","args"} becomes
// args, type, while a middle "_raw" leaves type, args.
INSTANTIATE_TEST_SUITE_P(Cases, StripRawFieldTest,
                         ::testing::Values(StripCase{R"({"_raw":1,"type":2,"args":3})", R"({"args":3,"type":2})"},
                                           StripCase{R"({"type":2,"_raw":1,"args":3})", R"({"type":2,"args":3})"},
                                           StripCase{R"({"type":2,"args":3})", R"({"type":2,"args":3})"},
                                           StripCase{R"("_raw")", R"("_raw")"},
                                           StripCase{R"([{"_raw":1}])", R"([{"_raw":1}])"}));

// Builds a tool handler that ignores its argument and yields v; each call makes a separate
// handler, so comparing handlers tells them apart.
ToolHandler constant_tool(int v) {
  return make_tool_handler([v](Json) -> asio::awaitable<ToolResult> { co_return Json(v); });
}

TEST(RegistrationTest, ALaterRegistrationReplacesTheEarlierOne) {
  auto engine = engine_test::engine();
  ToolHandler first = constant_tool(1);
  ToolHandler second = constant_tool(2);
  engine->register_tool("search", first);
  engine->register_tool("search", second);
  // A name the agent definition does not declare is still stored, so the map ends with two entries
  // because "search" was replaced rather than added twice.
  engine->register_tool("unknown_to_the_definition", first);
  const auto tools = engine_state(*engine).handlers.tool_handlers->get();
  EXPECT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools.at("search"), second);
  EXPECT_EQ(first.use_count(), 3);  // ours, the other name and the copied map

  // A null driver is still stored under its name.
  engine->register_driver("openai", nullptr);
  EXPECT_EQ(engine_state(*engine).handlers.drivers->get().size(), 1u);
}

TEST(RegistrationTest, HandlerSlotsAreSetAndClearedInGroups) {
  auto engine = engine_test::engine();
  engine->on_intent(make_intent_handler(
      [](std::string, Json, std::string) -> asio::awaitable<std::optional<IntentControl>> { co_return std::nullopt; }));
  engine->on_intent_partial(make_intent_partial_handler([](const std::string&, const Json&, const std::string&) {}));
  engine->on_middleware_event(make_middleware_handler(
      [](std::string) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }));
  engine->on_sub_engine_start(make_sub_engine_start_handler(
      [](std::string, std::string) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }));
  engine->on_sub_engine_complete(
      make_sub_engine_complete_handler([](std::string, std::string) -> asio::awaitable<void> { co_return; }));

  // Clearing works by group: this call empties both intent slots but leaves the sub-engine slots
  // set.
  engine->clear_intent_handlers();
  EXPECT_FALSE(engine_state(*engine).handlers.intent_handler->get());
  EXPECT_FALSE(engine_state(*engine).handlers.intent_partial_handler->get());
  EXPECT_TRUE(engine_state(*engine).handlers.sub_engine_start_handler->get());
  engine->clear_sub_engine_handlers();
  EXPECT_FALSE(engine_state(*engine).handlers.sub_engine_start_handler->get());
  EXPECT_FALSE(engine_state(*engine).handlers.sub_engine_complete_handler->get());
  EXPECT_TRUE(engine_state(*engine).handlers.middleware_handler->get());
  engine->clear_middleware_handler();
  EXPECT_FALSE(engine_state(*engine).handlers.middleware_handler->get());
}

TEST(RegistrationTest, ClearSessionKeepsTheSystemPrompt) {
  auto engine = engine_test::engine();
  engine_state(*engine).run_state.session->with([](SessionState& s) {
    s.set_system_prompt("be brief");
    s.start_turn("hi");
    s.stack = {"triage"};
  });
  // Only turns and stack are dropped; the system prompt survives.
  engine->clear_session();
  const SessionState s = engine_state(*engine).run_state.session->get();
  EXPECT_EQ(s.system_prompt, "be brief");
  EXPECT_TRUE(s.turns.empty());
  EXPECT_TRUE(s.stack.empty());
}

constexpr const char* kSearchBlock = "[tool_call: search]\nq: x\n[/tool_call]";

TEST(StreamTest, EndQueuesTheReadyBlockOnceAndReturnsNull) {
  auto engine = engine_test::engine();
  ASSERT_TRUE(engine->write_llm_chunk(kSearchBlock));
  // A complete block written in one chunk is queued when the stream ends, and the end result holds
  // a Json null.
  auto ended = engine->end_llm_stream();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is_null());
  auto queued = engine_state(*engine).streaming.pending_intents->get();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id.name(), "tool_call");
  // The payload takes type from the block header, args from its "q: x" lines, and keeps the whole
  // block text as "_raw".
  EXPECT_TRUE(same_json(queued[0].payload,
                        R"({"type":"search","args":{"q":"x"},"_raw":"[tool_call: search]\nq: x\n[/tool_call]"})"));
  // A second end queues nothing new.
  ASSERT_TRUE(engine->end_llm_stream());
  EXPECT_EQ(engine_state(*engine).streaming.pending_intents->get().size(), 1u);
  // Writing goes only to the orchestrator.
  EXPECT_EQ(engine_state(*engine).turn_state.raw_response_text->get(), "");
  EXPECT_TRUE(engine_state(*engine).run_state.session->get().turns.empty());
}

TEST(StreamTest, TheLastTurnResponseIsACopy) {
  auto engine = engine_test::engine();
  engine_state(*engine).turn_state.last_turn_response->set(parse(R"({"answer":1})"));
  // The value returned is a copy, so editing it leaves the stored response unchanged.
  Json copy = last_turn_response_value(*engine);
  copy["answer"] = 2;
  EXPECT_TRUE(same_json(last_turn_response_value(*engine), R"({"answer":1})"));
}

}  // namespace registration_test
}  // namespace orvalin
