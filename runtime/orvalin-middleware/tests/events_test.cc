// Event and context documents, compared as exact compact JSON (member order
// included).
#include <gtest/gtest.h>

#include "json/writer.h"
#include "orvalin-middleware/events.h"

namespace orvalin {
namespace {

// Parses a JSON literal so that test inputs can be written as text.
Json J(const char* text) { return Json::parse(text); }

// The compact document of `main_context()`. Its five members come in a fixed order, and the two
// absent optional strings are written as null.
constexpr const char* kMainContext =
    R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";

// Active and root agent "main", an empty stack, and no raw block or system prompt. Most events
// below use it so that their expected text can splice in `kMainContext`.
EventContext main_context() { return make_event_context("main", {}, "main", std::nullopt, std::nullopt); }

TEST(EventContext, Documents) {
  EXPECT_EQ(write_compact(main_context().serialize()), kMainContext);

  // The stack is non-empty, so rootAgent comes from its front ("main") and not from the third
  // argument ("other"). The fourth argument lands in rawBlock and the fifth in systemPrompt, yet
  // systemPrompt is written first.
  EXPECT_EQ(write_compact(make_event_context("helperA", {"main", "helperA"}, "other", "[x]", "You are").serialize()),
            R"({"activeAgent":"helperA","stack":["main","helperA"],"rootAgent":"main","systemPrompt":"You are",)"
            R"("rawBlock":"[x]"})");
  // An empty stack falls back to the engine's agent, not the active one.
  EXPECT_EQ(make_event_context("helperA", {}, "main", std::nullopt, std::nullopt).root_agent, "main");

  // The six settings follow "rawBlock" in a fixed order, whatever order they are set in.
  EventContext all = main_context();
  // Settings are assigned in the reverse of their written order, which shows that the order comes
  // from serialization and not from assignment.
  all.api_key = "k";
  all.headers = J(R"({"X-A":"1"})");
  all.url = "http://127.0.0.1:9/v1";
  all.config = J(R"({"temperature":0.5})");
  all.provider = "openai";
  all.model = "m1";
  EXPECT_EQ(write_compact(all.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,)"
            R"("model":"m1","provider":"openai","config":{"temperature":0.5},"url":"http://127.0.0.1:9/v1",)"
            R"("headers":{"X-A":"1"},"api_key":"k"})");

  // Present but null is written; absent is left out.
  EventContext nulls = main_context();
  // `Json()` is a null value, so these settings are present and written as null, config before
  // headers.
  nulls.config = Json();
  nulls.headers = Json();
  EXPECT_EQ(write_compact(nulls.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,)"
            R"("config":null,"headers":null})");
  // A single setting adds only its own member after rawBlock.
  EventContext only_model = main_context();
  only_model.model = "m";
  EXPECT_EQ(write_compact(only_model.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,"model":"m"})");
}

TEST(MiddlewareEvent, Documents) {
  // Each expected event document splices in this context text.
  const std::string c = kMainContext;
  struct Case {
    MiddlewareEvent event;
    std::string type;
    std::string document;
  } cases[] = {
      {RunStartPayload{J(R"({"turns":[]})"), main_context()}, "run_start",
       R"({"type":"run_start","session":{"turns":[]},"context":)" + c + "}"},
      {RunCompletePayload{J("null"), main_context()}, "run_complete",
       R"({"type":"run_complete","session":null,"context":)" + c + "}"},
      {LlmStartPayload{"Hi", main_context()}, "llm_start", R"({"type":"llm_start","prompt":"Hi","context":)" + c + "}"},
      {LlmEndPayload{J(R"({"text":"ok","metadata":{"n":1}})"), main_context()}, "llm_end",
       R"({"type":"llm_end","response":{"text":"ok","metadata":{"n":1}},"context":)" + c + "}"},
      {IntentPayload{"tool_call", main_context(), J(R"({"a":1})")}, "intent",
       R"({"type":"intent","name":"tool_call","context":)" + c + R"(,"value":{"a":1}})"},
      {ErrorPayload{std::nullopt, main_context(), J(R"({"message":"boom"})")}, "error",
       R"({"type":"error","session":null,"context":)" + c + R"(,"error":{"message":"boom"}})"},
      {ErrorPayload{J(R"({"turns":[]})"), main_context(), J(R"({"kind":"tool_error","tool":"t","message":"m"})")},
       "error",
       R"({"type":"error","session":{"turns":[]},"context":)" + c +
           R"(,"error":{"kind":"tool_error","tool":"t","message":"m"}})"},
  };
  for (const Case& k : cases) {
    // Each case checks the type tag and then the document from both the const and the rvalue
    // `serialize`. The rvalue one runs on a copy, so the case itself stays intact.
    EXPECT_EQ(k.event.type(), k.type);
    EXPECT_EQ(write_compact(k.event.serialize()), k.document) << k.type;
    MiddlewareEvent moved = k.event;
    EXPECT_EQ(write_compact(std::move(moved).serialize()), k.document) << k.type;
  }
}

TEST(MiddlewareEvent, IntentRawBlock) {
  struct Case {
    const char* payload;
    std::optional<std::string> raw;
  } cases[] = {
      {R"({"_raw":"[tool]\nq: 1\n[/tool]","q":1})", "[tool]\nq: 1\n[/tool]"},
      {R"({"q":1})", std::nullopt},
      {R"({"_raw":5})", std::nullopt},
      {R"({"_raw":null})", std::nullopt},
      {R"("_raw")", std::nullopt},
      {R"([{"_raw":"x"}])", std::nullopt},
  };
  // Only an object with a string "_raw" yields a raw block. A non-string or null member, a bare
  // string and an array yield none.
  for (const Case& k : cases) EXPECT_EQ(intent_raw_block(J(k.payload)), k.raw) << k.payload;

  // "_raw" stays inside "value" and is repeated as "rawBlock".
  const Json payload = J(R"({"q":1,"_raw":"[t]"})");
  // The extracted raw block is passed as the fourth argument, so it appears as rawBlock.
  const MiddlewareEvent event =
      IntentPayload{"t", make_event_context("main", {"main"}, "main", intent_raw_block(payload), std::nullopt), payload};
  EXPECT_EQ(write_compact(event.serialize()),
            R"({"type":"intent","name":"t","context":{"activeAgent":"main","stack":["main"],"rootAgent":"main",)"
            R"("systemPrompt":null,"rawBlock":"[t]"},"value":{"q":1,"_raw":"[t]"}})");
  // A payload that is not an object goes into "value" as it is.
  const Json list = J("[1,2]");
  const MiddlewareEvent plain = IntentPayload{"t", main_context(), list};
  EXPECT_EQ(write_compact(plain.serialize()),
            std::string(R"({"type":"intent","name":"t","context":)") + kMainContext + R"(,"value":[1,2]})");
}

TEST(SubEngineEvents, Documents) {
  const EventContext context = make_event_context("writer", {"main"}, "main", std::nullopt, std::nullopt);
  const std::string c =
      R"({"activeAgent":"writer","stack":["main"],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";
  // These builders return a Json document directly, with "helper" before session and context.
  EXPECT_EQ(write_compact(sub_engine_start_event("writer", J(R"({"turns":[]})"), context)),
            R"({"type":"sub_engine_start","helper":"writer","session":{"turns":[]},"context":)" + c + "}");
  // A null session is written as "session":null.
  EXPECT_EQ(write_compact(sub_engine_complete_event("writer", Json(), context)),
            R"({"type":"sub_engine_complete","helper":"writer","session":null,"context":)" + c + "}");
}

}  // namespace
}  // namespace orvalin
