/*
 * Checks EngineBridge from the host's side: creation from definition text, with an injected
 * SharedRuntimeCell to count and fail runtime starts; the timing lines that ORVALIN_DEBUG_TIMING
 * switches on; what copies and bridges made from one text share; the driver setters; and the
 * listener, stream and session calls. Results are compared with the engine's own. Tests reach the
 * engine through bridge.engine() to register drivers and read state the bridge does not return.
 * Timing tests capture stderr and mask clock readings before comparing.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core-types/provider_endpoints.h"
#include "drivers/gemini_driver.h"
#include "drivers/openai_driver.h"
#include "engine/engine.h"
#include "engine/pending_intent.h"
#include "session-state/session.h"

namespace orvalin {
namespace {

// A tool but no model configuration: enough for tool-call parsing from the stream, while anything
// needing a model config fails with the engine's missing-configuration text.
constexpr const char* kAgent =
    R"({"name":"triage","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}]})";

// An agent whose prompt greets the context's user.
constexpr const char* kPromptAgent =
    R"({"name":"triage","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"parts","value":[{"type":"literal","value":"Hi "},)"
    R"({"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["user"]}]}}}],)"
    R"("helpers":[{"name":"writer","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"literal","value":"Write."}}}]}]})";

// Creates a bridge with the process's own runtime cell; a failed creation fails the calling test
// with the error text.
EngineBridge make(const char* definition = kAgent) {
  auto bridge = EngineBridge::create(definition);
  EXPECT_TRUE(bridge.has_value()) << bridge.error();
  return *bridge;
}

// A cell whose start counts its calls and succeeds or fails as told.
struct CountingCell {
  int starts = 0;
  // Declared after starts, so the counter is initialized before the start function that increments
  // it through this can be called.
  SharedRuntimeCell cell;
  explicit CountingCell(std::optional<std::string> failure)
      : cell([this, failure]() -> std::expected<void, std::string> {
          ++starts;
          if (failure) return std::unexpected(*failure);
          return {};
        }) {}
};

// The timing lines with every "+Nms" written as "+#ms" (clock readings).
std::string without_times(const std::string& lines) {
  // For instance "native.bridge.new +17ms parsed ir" becomes "native.bridge.new +#ms parsed ir",
  // so runs at any speed compare equal.
  return std::regex_replace(lines, std::regex(R"(\+[0-9]+ms)"), "+#ms");
}

class BridgeTimingTest : public ::testing::Test {
 protected:
  // Each timing test sets the switch itself; clearing it here keeps later tests in the process
  // from writing timing lines.
  void TearDown() override { unsetenv("ORVALIN_DEBUG_TIMING"); }
};

TEST(BridgeConstructionTest, AnUnreadableDefinitionFailsBeforeTheRuntimeIsTouched) {
  CountingCell runtimes(std::nullopt);
  struct Case {
    const char* text;
    const char* error;
  };
  // The column points at the fault: in {"name":"a"} x the x is the 14th character, and an empty
  // text fails at column 0.
  for (const Case c : {Case{"{}", "Failed to parse IR JSON: missing field `name` at line 1 column 2"},
                       Case{R"({"name":"a"} x)", "Failed to parse IR JSON: trailing characters at line 1 column 14"},
                       Case{"", "Failed to parse IR JSON: EOF while parsing a value at line 1 column 0"}}) {
    auto bridge = EngineBridge::create(c.text, runtimes.cell);
    ASSERT_FALSE(bridge.has_value()) << c.text;
    EXPECT_EQ(bridge.error(), c.error);
  }
  // Zero starts: each text fails its parse before creation asks the cell for a runtime.
  EXPECT_EQ(runtimes.starts, 0);
}

TEST_F(BridgeTimingTest, AFailedRuntimeStartFailsEveryConstructionWithOneText) {
  setenv("ORVALIN_DEBUG_TIMING", "yes", 1);
  // The start fails with this description; the cell keeps the prefixed text for every later
  // creation.
  CountingCell runtimes(std::string("Resource temporarily unavailable"));
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStderr();
    auto bridge = EngineBridge::create(kAgent, runtimes.cell);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(bridge.has_value());
    EXPECT_EQ(bridge.error(), "Failed to start the shared runtime: Resource temporarily unavailable");
    // Parsing and engine construction still happen on every attempt; only the runtime mark is
    // missing, since the runtime step comes last.
    EXPECT_EQ(without_times(err),
              "[orvalin][timing][native] native.bridge.new +#ms start\n"
              "[orvalin][timing][native] native.bridge.new +#ms parsed ir\n"
              "[orvalin][timing][native] native.bridge.new +#ms constructed engine\n");
  }
  // Three failed creations, one start: the cell does not retry after a failure.
  EXPECT_EQ(runtimes.starts, 1);
}

TEST_F(BridgeTimingTest, AConstructionWritesItsStartAndThreeMarks) {
  setenv("ORVALIN_DEBUG_TIMING", "yes", 1);
  ::testing::internal::CaptureStderr();
  auto bridge = EngineBridge::create(kAgent);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(without_times(err),
            "[orvalin][timing][native] native.bridge.new +#ms start\n"
            "[orvalin][timing][native] native.bridge.new +#ms parsed ir\n"
            "[orvalin][timing][native] native.bridge.new +#ms constructed engine\n"
            "[orvalin][timing][native] native.bridge.new +#ms loaded shared runtime\n");
  // Clock readings count from the probe's start, so its first line reads +0ms.
  EXPECT_TRUE(err.starts_with("[orvalin][timing][native] native.bridge.new +0ms start\n"));

  ::testing::internal::CaptureStderr();
  // An unreadable text stops after the start line, before any mark; its single line is compared
  // unmasked because it reads +0ms.
  EXPECT_FALSE(EngineBridge::create("{}").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orvalin][timing][native] native.bridge.new +0ms start\n");
}

TEST_F(BridgeTimingTest, OtherSpellingsOfTheSwitchWriteNothing) {
  // Only the spellings used elsewhere ("1", "yes") switch it on: other case, other words, padding
  // and the empty text leave stderr silent.
  for (const char* value : {"Yes", "on", " 1", "1 ", ""}) {
    setenv("ORVALIN_DEBUG_TIMING", value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(EngineBridge::create(kAgent).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << '"' << value << '"';
  }
}

TEST(BridgeTest, CopiesShareTheEngineAndTheDefinition) {
  const EngineBridge bridge = make();
  // True while this bridge is the only holder of its engine handle; the copy below makes it false
  // until the copy goes.
  EXPECT_TRUE(bridge.holds_only_engine_handle());
  {
    const EngineBridge copy = bridge;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.engine(), bridge.engine());
    // Same address: copies share one parsed definition rather than holding their own.
    EXPECT_EQ(&copy.ir(), &bridge.ir());
    EXPECT_EQ(copy.runtime(), bridge.runtime());
    EXPECT_FALSE(bridge.holds_only_engine_handle());
  }
  EXPECT_TRUE(bridge.holds_only_engine_handle());
  EXPECT_NE(bridge.runtime(), nullptr);
}

// Objects made one after another from one text share its definition, read
// once, and each gets an engine of its own; another text is read anew, and
// so is the first one after it.
// So do their engines share what the first one built from it alone (the
// names of the intents they register, the intent shapes, which read a tool
// call alike, the prompt's parts, which give the same prompt, and the
// model its runs use); another text's engine builds its own.
TEST(BridgeTest, EnginesMadeFromOneTextShareWhatTheFirstBuiltFromIt) {
  const EngineBridge first = make(kAgent);
  const EngineBridge second = make(kAgent);
  // A snapshot of the pointers the first engine built from the definition; equal pointers below
  // mean shared objects.
  const DefinitionBuilds built = first.engine()->definition_builds();
  ASSERT_NE(built.intent_names, nullptr);
  ASSERT_NE(built.shapes, nullptr);
  ASSERT_NE(built.prompt_parts, nullptr);
  EXPECT_EQ(second.engine()->definition_builds().intent_names, built.intent_names);
  EXPECT_EQ(second.engine()->definition_builds().shapes, built.shapes);
  EXPECT_EQ(second.engine()->definition_builds().prompt_parts, built.prompt_parts);
  const EngineBridge other = make(kPromptAgent);
  // A different text gets its own shapes and prompt parts, not the first text's.
  EXPECT_NE(other.engine()->definition_builds().shapes, built.shapes);
  EXPECT_NE(other.engine()->definition_builds().prompt_parts, built.prompt_parts);
  const auto prompt = [](const EngineBridge& b) {
    auto p = b.generate_prompt(std::nullopt);
    return p ? *p : "error: " + p.error();
  };
  EXPECT_EQ(prompt(second), prompt(first));
  // Made right after other from the same text, so it shares other's builds, the model pointer
  // included.
  const EngineBridge other_again = make(kPromptAgent);
  EXPECT_EQ(other_again.engine()->definition_builds().prompt_parts, other.engine()->definition_builds().prompt_parts);
  ASSERT_NE(other.engine()->definition_builds().model, nullptr);
  EXPECT_EQ(other_again.engine()->definition_builds().model, other.engine()->definition_builds().model);
  other.set_context(Json::parse(R"({"user":"ada"})"));
  other_again.set_context(Json::parse(R"({"user":"ada"})"));
  EXPECT_EQ(prompt(other_again), prompt(other));
  // Equal prompts could also be equal error texts; the fixed start shows both really rendered the
  // greeting.
  EXPECT_EQ(prompt(other).rfind("Hi @@user", 0), 0u) << prompt(other);
  for (const EngineBridge* b : {&first, &second}) {
    // Both bridges from kAgent read the same tool call through shared shapes into args {"q":"x"}.
    ASSERT_TRUE(b->write_chunk("[tool_call: search]\nq: x\n[/tool_call]").has_value());
    ASSERT_TRUE(b->end_stream().has_value());
    const auto pending = b->engine()->take_pending_intents();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].payload.at("args"), Json::parse(R"({"q":"x"})")) << pending[0].payload.dump();
  }
}

TEST(BridgeTest, BridgesMadeFromOneTextShareItsDefinitionAndNotTheirEngines) {
  const EngineBridge first = make(kAgent);
  const EngineBridge second = make(kAgent);
  EXPECT_EQ(&first.ir(), &second.ir());
  EXPECT_NE(first.engine(), second.engine());
  // Each engine keeps its own ir object even though the bridges share theirs.
  EXPECT_NE(&first.engine()->ir, &second.engine()->ir);
  const EngineBridge other = make(kPromptAgent);
  EXPECT_NE(&other.ir(), &first.ir());
  ASSERT_EQ(other.ir().helpers.size(), 1u);
  // kAgent again after kPromptAgent is read anew: a new address with the same name and tool.
  const EngineBridge again = make(kAgent);
  EXPECT_NE(&again.ir(), &first.ir());
  EXPECT_EQ(again.ir().tools.size(), 1u);
  EXPECT_EQ(again.ir().name, "triage");
}

std::shared_ptr<const OpenAIDriver> openai_driver(const EngineBridge& bridge, const std::string& name) {
  // Null when no driver has that name or it is not an OpenAIDriver, as dynamic_pointer_cast gives
  // null on a type mismatch.
  return std::dynamic_pointer_cast<const OpenAIDriver>(bridge.engine()->driver(name));
}

TEST(BridgeDriversTest, EachSetterRegistersItsDriverUnderItsName) {
  const EngineBridge bridge = make();
  // No base URL falls back to the provider's default endpoint; a given one replaces it in a new
  // registration.
  bridge.set_openai_driver("k1", std::nullopt);
  ASSERT_NE(openai_driver(bridge, "openai"), nullptr);
  EXPECT_EQ(openai_driver(bridge, "openai")->base_url(), endpoints::kOpenAIBase);
  bridge.set_openai_driver("k1", "http://127.0.0.1:9/v1");
  EXPECT_EQ(openai_driver(bridge, "openai")->base_url(), "http://127.0.0.1:9/v1");

  bridge.set_groq_driver("k2");
  auto first_groq = openai_driver(bridge, "groq");
  ASSERT_NE(first_groq, nullptr);
  EXPECT_EQ(first_groq->base_url(), endpoints::kGroqBase);
  bridge.set_groq_driver("k3");
  // A second setter call registers a new driver object rather than changing the one already held.
  EXPECT_NE(openai_driver(bridge, "groq"), first_groq);

  bridge.set_custom_driver("local", "k4", "http://localhost:8080/v1");
  EXPECT_EQ(openai_driver(bridge, "local")->base_url(), "http://localhost:8080/v1");
  // A custom driver may take a built-in name, replacing the openai driver registered above.
  bridge.set_custom_driver("openai", "k5", "http://proxy.invalid/v1");
  EXPECT_EQ(openai_driver(bridge, "openai")->base_url(), "http://proxy.invalid/v1");

  bridge.set_gemini_driver("k6");
  EXPECT_NE(std::dynamic_pointer_cast<const GeminiDriver>(bridge.engine()->driver("gemini")), nullptr);
  // Four names for seven registrations, since registering under a taken name replaces the earlier
  // driver.
  EXPECT_EQ(bridge.engine()->driver_keys(), (std::vector<std::string>{"gemini", "groq", "local", "openai"}));
}

TEST(BridgeTest, ClearListenersEmptiesTheFiveSlotsAndKeepsToolsAndDrivers) {
  const EngineBridge bridge = make();
  bridge.register_tool("search",
                       make_tool_handler([](Json) -> asio::awaitable<ToolResult> { co_return Json(1); }));
  bridge.set_gemini_driver("k");
  bridge.on_intent(make_intent_handler(
      [](std::string, Json, std::string) -> asio::awaitable<std::optional<IntentControl>> { co_return std::nullopt; }));
  bridge.on_intent_partial(make_intent_partial_handler([](const std::string&, const Json&, const std::string&) {}));
  bridge.on_middleware_event(make_middleware_handler(
      [](std::string) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }));
  bridge.on_sub_engine_start(make_sub_engine_start_handler(
      [](std::string, std::string) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }));
  bridge.on_sub_engine_complete(
      make_sub_engine_complete_handler([](std::string, std::string) -> asio::awaitable<void> { co_return; }));
  // The reference stays valid because the bridge keeps its engine for the whole test.
  const auto& engine = *bridge.engine();
  ASSERT_EQ(engine.handler_slots(), (OrvalinEngine::HandlerSlots{true, true, true, true, true}));

  bridge.clear_listeners();
  EXPECT_EQ(engine.handler_slots(), OrvalinEngine::HandlerSlots{});
  // Tools and drivers survive clear_listeners: only the handler slots are emptied.
  EXPECT_EQ(engine.tool_names(), std::vector<std::string>{"search"});
  EXPECT_EQ(engine.driver_keys(), std::vector<std::string>{"gemini"});
}

TEST(BridgeStreamTest, EndStreamGivesNullAndLeavesTheIntentQueued) {
  const EngineBridge bridge = make();
  ASSERT_TRUE(bridge.write_chunk("[tool_call: search]\nq: x\n[/tool_call]").has_value());
  auto end = bridge.end_stream();
  ASSERT_TRUE(end.has_value()) << end.error();
  // end_stream gives the text null and does not process the intent; it stays queued for
  // take_pending_intents.
  EXPECT_EQ(*end, "null");
  const auto pending = bridge.engine()->take_pending_intents();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id.name(), "tool_call");
}

TEST(BridgeStreamTest, AWriteFromTheEnginesOwnPartialHandlerIsRefusedWithTheEnginesText) {
  const EngineBridge bridge = make();
  std::vector<std::string> refusals;
  bridge.on_intent_partial(make_intent_partial_handler([&](const std::string&, const Json&, const std::string&) {
    // Only the first partial callback tries the nested calls, so the vector holds two entries
    // however many partials the stream produces.
    if (!refusals.empty()) return;
    auto w = bridge.write_chunk("junk");
    refusals.push_back(w ? "accepted" : w.error());
    auto e = bridge.end_stream();
    refusals.push_back(e ? *e : e.error());
  }));
  ASSERT_TRUE(bridge.write_chunk("Hello").has_value());
  const std::string refusal = "Evaluation error: re-entrant call on the same engine from its own callback";
  EXPECT_EQ(refusals, (std::vector<std::string>{refusal, refusal}));
  // The refused junk never reached the stream: only the outer write's text is there.
  EXPECT_EQ(bridge.engine()->streamed_text(), "Hello");
}

TEST(BridgeSessionTest, ExportImportPromptAndMetadataPassTheEnginesTexts) {
  const EngineBridge bridge = make(kPromptAgent);
  bridge.set_context(Json::parse(R"({"user":"ada"})"));
  auto exported = bridge.export_session();
  ASSERT_TRUE(exported.has_value()) << exported.error();
  auto direct = bridge.engine()->export_session();
  ASSERT_TRUE(direct.has_value());
  // The bridge passes the engine's export text through unchanged.
  EXPECT_EQ(*exported, *direct);
  EXPECT_NE(exported->find("ada"), std::string::npos);  // the context's binding block
  EXPECT_TRUE(bridge.import_session(*exported).has_value());

  // An empty text fails with the engine's serialization prefix and the reader's position.
  auto bad = bridge.import_session("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Serialization error: EOF while parsing a value at line 1 column 0");

  auto unknown = bridge.generate_prompt("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown helper: nope");
  auto prompt = bridge.generate_prompt(std::nullopt);
  ASSERT_TRUE(prompt.has_value()) << prompt.error();
  EXPECT_TRUE(prompt->starts_with("Hi @@user")) << *prompt;
  EXPECT_EQ(*prompt, *bridge.engine()->generate_prompt(std::nullopt));
  auto helper = bridge.generate_prompt("writer");
  ASSERT_TRUE(helper.has_value()) << helper.error();
  EXPECT_EQ(*helper, *bridge.engine()->generate_prompt("writer"));

  // Built from kAgent, which has no model config, so exporting its session fails.
  auto failing = make();  // no model configuration: the engine's error text
  auto no_config = failing.export_session();
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error(), "Missing configuration: No model config");

  // A fresh engine's metadata: zero in every token counter and no turns.
  EXPECT_EQ(bridge.get_metadata(),
            R"({"aggregate":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,)"
            R"("cached_tokens":0},"turns":[]})");
}

TEST(BridgeSessionTest, SetContextPassesTheValueOnAndClearSessionEmptiesTheTurns) {
  const EngineBridge bridge = make();
  bridge.set_context(Json::parse("[1]"));
  // The array [1] is stored wrapped under dynamic_context rather than as the whole context.
  EXPECT_EQ(bridge.engine()->context_value(), Json::parse(R"({"dynamic_context":[1]})"));
  // The imported stack is checked first so that the clear below is seen to empty a non-empty
  // stack.
  ASSERT_TRUE(bridge.import_session(R"({"systemPrompt":null,"turns":[{"input":"hi","model_response":"yes"}],)"
                                    R"("stack":["triage"],"initialInput":null})")
                  .has_value());
  ASSERT_EQ(bridge.engine()->session_copy().stack, std::vector<std::string>{"triage"});
  bridge.clear_session();
  EXPECT_TRUE(bridge.engine()->session_copy().stack.empty());
  EXPECT_TRUE(bridge.engine()->session_copy().turns.empty());
}

}  // namespace
}  // namespace orvalin
