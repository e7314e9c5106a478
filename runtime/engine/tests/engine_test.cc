/*
 * Checks that an engine built from an agent definition registers the expected intents and
 * templates, and that it starts with empty state. A parameterized suite compares
 * `registered_intent_names` against an ordered list, and compares the orchestrator's registered
 * set against the same names. Compile-time concept checks pin down which state cells can be
 * written through a const `EngineState`. The construction tests check three things: each engine
 * owns a distinct state, every kind of definition member yields a template, and a fresh engine's
 * session, flags, handlers and buffers are all empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/registration.h"
#include "engine/internal/streaming.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace engine_test {

using engine_test::definition;

// One definition text and the intent names it must register, in registration order.
struct IntentCase {
  const char* definition;
  std::vector<std::string> names;
};

class RegisteredIntentsTest : public ::testing::TestWithParam<IntentCase> {};

// The names registered even for a definition with only a name, in this order.
const std::vector<std::string> kBase = {"tool_call", "workflow_call", "response_schema", "response_text",
                                        "helper_call"};

// Appends `more` to the base names without sorting, so with({"zeta","alpha"}) gives the five base
// names followed by "zeta", then "alpha".
std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The name list is compared in order, but `registered_intents` is turned into an unordered_set, so
// the orchestrator side checks only membership.
TEST_P(RegisteredIntentsTest, RegistersTheNamesInOrder) {
  const AgentIR ir = definition(GetParam().definition);
  EXPECT_EQ(registered_intent_names(ir), GetParam().names);
  auto engine = OrvalinEngine::create(ir);
  const auto registered =
      engine_state(*engine).streaming.orchestrator->with(
          [](const BlockOrchestrator& o) { return o.registered_intents(); });
  EXPECT_EQ(registered, std::unordered_set<std::string>(GetParam().names.begin(), GetParam().names.end()));
}

// Empty components and customIntents add nothing. One component adds both "component" and
// "render_component" ahead of the custom intents. Custom intents keep definition order, so zeta
// comes before alpha.
INSTANTIATE_TEST_SUITE_P(
    Definitions, RegisteredIntentsTest,
    ::testing::Values(
        IntentCase{R"({"name":"a"})", kBase},
        IntentCase{R"({"name":"a","components":[],"customIntents":[]})", kBase},
        IntentCase{R"({"name":"a","components":[{"name":"Card","props":{"title":{"type":"string"}}}],
                      "customIntents":[{"name":"alert","fields":{"level":{"type":"string"}}},
                                       {"name":"note","fields":{}}]})",
                   with({"component", "render_component", "alert", "note"})},
        IntentCase{R"({"name":"a","customIntents":[{"name":"zeta","fields":{}},{"name":"alpha","fields":{}}]})",
                   with({"zeta", "alpha"})}));

// The state's cells are writable through a writable engine and read-only
// through a const one, but for the caches that a const reader fills.
template <class S>
concept SessionWritable = requires(S& s) { s.run_state.session->set(SessionState{}); };
template <class S>
concept SessionReadable = requires(S& s) { s.run_state.session->get(); };
template <class S>
concept PromptPartsWritable = requires(S& s) { s.caches.prompt_parts->set(nullptr); };
// These are compile-time checks: each concept holds only if its expression compiles for the given
// state type.
static_assert(SessionWritable<EngineState> && SessionReadable<EngineState>);
// Through a const state the session can still be read, but `set` does not compile.
static_assert(!SessionWritable<const EngineState> && SessionReadable<const EngineState>);
// The prompt_parts cache stays settable through a const state, because a const reader fills it.
static_assert(PromptPartsWritable<const EngineState>);
// A const engine yields a const state reference, so the const rules above reach callers that hold
// only a const engine.
static_assert(std::is_same_v<decltype(engine_state(std::declval<const OrvalinEngine&>())), const EngineState&>);

TEST(ConstructionTest, TheStateIsTheEnginesOwn) {
  auto engine = OrvalinEngine::create(AgentIR{});
  auto other = OrvalinEngine::create(AgentIR{});
  EngineState& state = engine_state(*engine);
  // Const and non-const access lead to the same object.
  EXPECT_EQ(&state, &engine_state(std::as_const(*engine)));
  EXPECT_NE(&state, &engine_state(*other));
  // What the host sets through an entry point is in the state, and only
  // in its own engine's.
  engine->set_context(Json{{"a", 1}});
  EXPECT_EQ(state.run_state.context->get(), std::optional<Json>(Json{{"a", 1}}));
  EXPECT_EQ(engine_state(*other).run_state.context->get(), std::nullopt);
}

TEST(ConstructionTest, RegistersEveryShape) {
  auto engine = OrvalinEngine::create(definition(R"({
    "name":"a",
    "tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],
    "workflows":[{"flowName":"flow","flowParams":{"n":{"type":"number"}},"returns":null}],
    "helpers":[{"name":"writer","input":{"topic":{"type":"string"}}},{"name":"bare","input":null}],
    "components":[{"name":"Card","props":{"title":{"type":"string"}}}],
    "customIntents":[{"name":"alert","fields":{"level":{"type":"string"}}}],
    "output":{"answer":{"type":"string"}}})"));
  engine_state(*engine).streaming.orchestrator->with([](const BlockOrchestrator& o) {
    const IntentShapes& shapes = o.shapes();
    EXPECT_TRUE(shapes.tool_templates.contains("search"));
    EXPECT_TRUE(shapes.workflow_templates.contains("flow"));
    EXPECT_TRUE(shapes.helper_templates.contains("writer"));
    EXPECT_TRUE(shapes.helper_templates.contains("bare"));
    EXPECT_TRUE(shapes.component_templates.contains("Card"));
    EXPECT_TRUE(shapes.custom_templates.contains("alert"));
    EXPECT_FALSE(shapes.output_templates.empty());
  });
}

TEST(ConstructionTest, AFreshEngineIsEmpty) {
  auto engine = engine_test::engine();
  // The default definition is `kSearchAgent`, whose name is "triage".
  EXPECT_EQ(agent_name(*engine), "triage");
  const SessionState s = engine_state(*engine).run_state.session->get();
  EXPECT_TRUE(s.turns.empty());
  EXPECT_TRUE(s.stack.empty());
  EXPECT_FALSE(s.system_prompt.has_value());
  EXPECT_TRUE(last_turn_response_value(*engine).is_null());
  EXPECT_FALSE(engine_state(*engine).turn_state.output_emitted->get());
  EXPECT_FALSE(engine_state(*engine).turn_state.final_response_emitted->get());
  EXPECT_EQ(engine_state(*engine).run_state.force_start_retry_count->get(), 0u);
  EXPECT_FALSE(engine_state(*engine).handlers.intent_handler->get());
  EXPECT_FALSE(engine_state(*engine).handlers.intent_partial_handler->get());
  EXPECT_FALSE(engine_state(*engine).handlers.middleware_handler->get());
  EXPECT_FALSE(engine_state(*engine).handlers.sub_engine_start_handler->get());
  EXPECT_FALSE(engine_state(*engine).handlers.sub_engine_complete_handler->get());
  EXPECT_TRUE(engine_state(*engine).handlers.tool_handlers->get().empty());
  EXPECT_TRUE(engine_state(*engine).handlers.drivers->get().empty());
  EXPECT_FALSE(engine_state(*engine).run_state.context->get().has_value());
  EXPECT_TRUE(engine_state(*engine).streaming.pending_intents->get().empty());
  EXPECT_FALSE(engine_state(*engine).run_state.fast_forward->get().has_value());
  // The structured event buffer's sequence counter starts at zero.
  EXPECT_EQ(engine_state(*engine).streaming.structured_events->with(
      [](const JsonlEventBuffer& b) { return b.seq(); }), 0u);
  // No run holds the engine's run lock after construction.
  EXPECT_FALSE(run_lock(*engine).is_locked());
}

}  // namespace engine_test
}  // namespace orvalin
