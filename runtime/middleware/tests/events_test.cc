// Event and context documents, compared as exact compact JSON (member order
// included).
#include <gtest/gtest.h>

#include "json/writer.h"
#include "middleware/events.h"

namespace orvalin {
namespace {

// Parses JSON text into a value, so inputs and expected values can be written as JSON literals.
Json J(const char* text) { return Json::parse(text); }

// The compact text of `main_context()`. It has an empty stack, a null system prompt and raw block,
// and no model-call settings, so none of the six setting members are written after "rawBlock".
constexpr const char* kMainContext =
    R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";

// Arguments in order: active agent, stack, fallback agent, raw block, system prompt. The
// two-argument swap is visible in the next test: the fourth argument becomes "rawBlock" and the
// fifth becomes "systemPrompt".
EventContext main_context() { return make_event_context("main", {}, "main", std::nullopt, std::nullopt); }

// An event's document built as a value: "type", then `members` in order.
// Each writer's text must be its compact form.
Json document(std::string_view type, std::vector<std::pair<std::string, Json>> members) {
  // The expected document is built member by member. The writers' text is compared to its compact
  // form, so the comparison holds only if the Json object keeps insertion order, with "type"
  // first.
  Json doc = Json::object();
  doc["type"] = type;
  // Members go in exactly as the caller lists them, so each case spells out the writer's member
  // order, for example "name", "context", "value" for an intent.
  for (auto& [key, value] : members) doc[key] = std::move(value);
  return doc;
}

TEST(EventContext, Documents) {
  EXPECT_EQ(write_compact(main_context().serialize()), kMainContext);

  // "rootAgent" comes from the stack's first element ("main"), not from the third argument
  // "other". The raw block "[x]" is passed before the system prompt but written after it.
  EXPECT_EQ(write_compact(make_event_context("helperA", {"main", "helperA"}, "other", "[x]", "You are").serialize()),
            R"({"activeAgent":"helperA","stack":["main","helperA"],"rootAgent":"main","systemPrompt":"You are",)"
            R"("rawBlock":"[x]"})");
  // An empty stack falls back to the engine's agent, not the active one.
  EXPECT_EQ(make_event_context("helperA", {}, "main", std::nullopt, std::nullopt).root_agent, "main");

  // The six settings follow "rawBlock" in a fixed order, whatever order they are set in.
  EventContext all = main_context();
  // The settings are assigned in reverse of their written order, so a writer that followed
  // assignment order would fail the comparison.
  all.model_call.api_key = "k";
  all.model_call.headers = J(R"({"X-A":"1"})");
  all.model_call.url = "http://127.0.0.1:9/v1";
  all.model_call.config = J(R"({"temperature":0.5})");
  all.model_call.provider = "openai";
  all.model_call.model = "m1";
  EXPECT_EQ(write_compact(all.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,)"
            R"("model":"m1","provider":"openai","config":{"temperature":0.5},"url":"http://127.0.0.1:9/v1",)"
            R"("headers":{"X-A":"1"},"api_key":"k"})");

  // Present but null is written; absent is left out.
  EventContext nulls = main_context();
  // A default-constructed Json is null. A setting that holds null is written as null, while an
  // unset one is omitted entirely.
  nulls.model_call.config = Json();
  nulls.model_call.headers = Json();
  EXPECT_EQ(write_compact(nulls.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,)"
            R"("config":null,"headers":null})");
  EventContext only_model = main_context();
  only_model.model_call.model = "m";
  EXPECT_EQ(write_compact(only_model.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,"model":"m"})");
}

TEST(MiddlewareEvent, Documents) {
  // The context's compact text, spliced into each expected document after the event-specific
  // members.
  const std::string c = kMainContext;
  struct Case {
    std::string text;
    std::string document;
  } cases[] = {
      {write_run_start_event(R"({"turns":[]})", main_context()),
       R"({"type":"run_start","session":{"turns":[]},"context":)" + c + "}"},
      {write_run_complete_event("null", main_context()),
       R"({"type":"run_complete","session":null,"context":)" + c + "}"},
      {write_llm_start_event("Hi", main_context()), R"({"type":"llm_start","prompt":"Hi","context":)" + c + "}"},
      {write_llm_end_event(J(R"({"text":"ok"})"), J(R"({"n":1})"), main_context()),
       R"({"type":"llm_end","response":{"text":"ok","metadata":{"n":1}},"context":)" + c + "}"},
      {write_intent_event("tool_call", main_context(), J(R"({"a":1})")),
       R"({"type":"intent","name":"tool_call","context":)" + c + R"(,"value":{"a":1}})"},
      {write_error_event(std::nullopt, main_context(), J(R"({"message":"boom"})")),
       R"({"type":"error","session":null,"context":)" + c + R"(,"error":{"message":"boom"}})"},
      {write_error_event(J(R"({"turns":[]})"), main_context(), J(R"({"kind":"tool_error","tool":"t","message":"m"})")),
       R"({"type":"error","session":{"turns":[]},"context":)" + c +
           R"(,"error":{"kind":"tool_error","tool":"t","message":"m"}})"},
  };
  // Each writer's output must match its literal byte for byte, member order included.
  for (const Case& k : cases) EXPECT_EQ(k.text, k.document);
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
  // A raw block is taken only from an object payload whose "_raw" is a string. A number, null, a
  // bare string "_raw", or an object nested inside an array all give none.
  for (const Case& k : cases) EXPECT_EQ(intent_raw_block(J(k.payload)), k.raw) << k.payload;

  // "_raw" stays inside "value" and is repeated as "rawBlock".
  const Json payload = J(R"({"q":1,"_raw":"[t]"})");
  // The raw block appears twice: once as the context's "rawBlock" and once left inside the payload
  // under "value".
  EXPECT_EQ(write_intent_event(
                "t", make_event_context("main", {"main"}, "main", intent_raw_block(payload), std::nullopt), payload),
            R"({"type":"intent","name":"t","context":{"activeAgent":"main","stack":["main"],"rootAgent":"main",)"
            R"("systemPrompt":null,"rawBlock":"[t]"},"value":{"q":1,"_raw":"[t]"}})");
  // A payload that is not an object goes into "value" as it is.
  const Json list = J("[1,2]");
  EXPECT_EQ(write_intent_event("t", main_context(), list),
            std::string(R"({"type":"intent","name":"t","context":)") + kMainContext + R"(,"value":[1,2]})");
}

// The writers against the documents built as values, for every kind of
// event and contexts with each optional member and texts that need escaping.
TEST(MiddlewareEvent, DirectTextMatchesTheDocument) {
  // Names and texts contain quotes, backslashes, control characters, DEL, U+2028 and multibyte
  // UTF-8. The system prompt also contains an embedded NUL, added through std::string
  // concatenation because a literal would end at it. The expected text comes from `write_compact`,
  // so the writers must escape exactly as it does.
  EventContext quoted = make_event_context("a\"b", {"main", "h\\x", "\xC3\xA9\n"}, "root", "[t]\nq: \"1\"\t\x01",
                                           std::string("You are\r\n\x7F \xE2\x80\xA8 help") + '\0' + "ful");
  EventContext settings = main_context();
  settings.model_call.model = "m\"1";
  settings.model_call.provider = "openai";
  settings.model_call.config = J(R"({"temperature":0.5,"n":[1,-2,3.25e-7],"s":"\u0001"})");
  settings.model_call.url = "http://127.0.0.1:9/v1";
  settings.model_call.headers = J(R"({"X-A":"1"})");
  settings.model_call.api_key = "k\\";
  EventContext nulls = main_context();
  nulls.model_call.config = Json();
  nulls.model_call.headers = Json();
  // An empty-string url is present and written as "". Only an unset setting is left out.
  EventContext some = main_context();
  some.model_call.provider = "p";
  some.model_call.url = "";
  const EventContext contexts[] = {main_context(), quoted, settings, nulls, some};
  // These values cover null, an object carrying "_raw", an array with -0.0 and 1e300, a string
  // with a quote, and an empty object. They serve as session, intent payload and error body alike.
  const Json values[] = {J("null"), J(R"({"q":1,"_raw":"[t]\nq: 1"})"), J(R"([1,"x",{"a":[]},true,-0.0,1e300])"),
                         J(R"("t\"ext")"), J("{}")};
  for (const EventContext& context : contexts) {
    for (const Json& value : values) {
      // The context's document, placed under "context" in each expected event.
      const Json ctx = context.serialize();
      const std::string prompt = "Hi \"there\"\n\xF0\x9F\x98\x80";
      const Json boom = J(R"({"message":"boom"})");
      const std::pair<std::string, Json> written[] = {
          {write_run_start_event(write_compact(value), context),
           document("run_start", {{"session", value}, {"context", ctx}})},
          {write_run_complete_event(write_compact(value), context),
           document("run_complete", {{"session", value}, {"context", ctx}})},
          {write_llm_start_event(prompt, context), document("llm_start", {{"prompt", prompt}, {"context", ctx}})},
          {write_intent_event("tool_call", context, value),
           document("intent", {{"name", "tool_call"}, {"context", ctx}, {"value", value}})},
          {write_intent_event("na\"me", context, value),
           document("intent", {{"name", "na\"me"}, {"context", ctx}, {"value", value}})},
          {write_error_event(std::nullopt, context, value),
           document("error", {{"session", nullptr}, {"context", ctx}, {"error", value}})},
          {write_error_event(value, context, boom),
           document("error", {{"session", value}, {"context", ctx}, {"error", boom}})},
      };
      for (const auto& [text, doc] : written) {
        // The expected text is attached to the failure output, so a mismatch shows both forms.
        const std::string expected = write_compact(doc);
        EXPECT_EQ(text, expected) << expected;
      }
    }
    // `write` appends to the string it is given rather than replacing it. The "prefix" must
    // survive in front of the context's compact text.
    std::string text = "prefix";
    context.write(text);
    EXPECT_EQ(text, "prefix" + write_compact(context.serialize()));
  }
}

// The llm_end writer against the document of the response built as a
// value: the output with "metadata" set in it (an object), or beside it
// under "text" (a string) or "value" (anything else).
TEST(MiddlewareEvent, LlmEndTextMatchesTheDocument) {
  // Differs from the main context by a two-agent stack and a system prompt that needs escaping.
  EventContext prompt = make_event_context("main", {"main", "h"}, "main", std::nullopt, "You \"add\"\n\u00e9");
  const EventContext contexts[] = {main_context(), prompt};
  const Json metadatas[] = {
      J(R"({"turn_index":0,"usage":{"prompt_tokens":20,"completion_tokens":12},"finish_reason":"stop","model":"m"})"),
      J(R"({"turn_index":3,"usage":{},"finish_reason":{"other":"x\"y"},"model":""})"), J("null")};
  const Json outputs[] = {J("null"),
                          J(R"("The answer is 5.")"),
                          J(R"("")"),
                          J("5"),
                          J("-0.0"),
                          J("true"),
                          J("[]"),
                          J(R"([1,{"metadata":2}])"),
                          J("{}"),
                          J(R"({"type":"text","value":"hi \"there\"\n"})"),
                          J(R"({"metadata":1})"),
                          J(R"({"a":1,"metadata":{"x":[]},"b":"\u0001"})"),
                          J(R"({"a":{"metadata":7},"z":null})")};
  for (const EventContext& context : contexts) {
    for (const Json& metadata : metadatas) {
      for (const Json& output : outputs) {
        // The expected response mirrors the writer's rule. An object output is copied whole, and a
        // "metadata" it already holds (as in {"metadata":1}) is replaced by the case's metadata.
        Json response = Json::object();
        if (output.is_object()) {
          response = output;
        } else {
          // A string goes under "text"; anything else goes under "value". For example, output 5
          // with null metadata gives {"value":5,"metadata":null}, and "" gives
          // {"text":"","metadata":null}. A "metadata" nested inside an array or inner object is
          // left alone.
          response[output.is_string() ? "text" : "value"] = output;
        }
        response["metadata"] = metadata;
        const std::string expected =
            write_compact(document("llm_end", {{"response", response}, {"context", context.serialize()}}));
        // All cases are checked: 2 contexts × 3 metadatas × 13 outputs.
        EXPECT_EQ(write_llm_end_event(output, metadata, context), expected) << expected;
      }
    }
  }
}

TEST(SubEngineEvents, Documents) {
  // The active agent "writer" differs from the stack's root "main"; the expected context shows
  // both.
  const EventContext context = make_event_context("writer", {"main"}, "main", std::nullopt, std::nullopt);
  const std::string c =
      R"({"activeAgent":"writer","stack":["main"],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";
  // This builder returns a Json value rather than text, so it is written compact before
  // comparison. Its members are "type", "helper", "session", "context".
  EXPECT_EQ(write_compact(sub_engine_start_event("writer", J(R"({"turns":[]})"), context)),
            R"({"type":"sub_engine_start","helper":"writer","session":{"turns":[]},"context":)" + c + "}");
  // A null session is written as an explicit null member.
  EXPECT_EQ(write_compact(sub_engine_complete_event("writer", Json(), context)),
            R"({"type":"sub_engine_complete","helper":"writer","session":null,"context":)" + c + "}");
}

// The written texts are the documents built as values, written compact.
TEST(SubEngineEvents, WrittenAsTheDocuments) {
  // A context that needs escaping in its names and prompt, with a raw block, a model and a null
  // config. Every optional context member appears in the written text.
  EventContext full = make_event_context("w\"r", {"main", "w\"r"}, "main", "[raw]", "be \u00e9");
  full.model_call.model = "m";
  full.model_call.config = Json();
  const std::vector<EventContext> contexts = {
      make_event_context("writer", {}, "main", std::nullopt, std::nullopt), full};
  // Sessions are kept as text and parsed for each call, so both forms receive equal inputs. They
  // cover null, an empty object, nested escapes with a fractional number, and an array.
  const std::vector<std::string> sessions = {"null", "{}", R"({"turns":[{"input":"a\nb"}],"n":1.5})", "[1,\"x\"]"};
  for (const EventContext& context : contexts) {
    for (const std::string& session : sessions) {
      // The text writer must produce the same bytes as writing the value builder's document
      // compact, for every context and session pair.
      EXPECT_EQ(write_sub_engine_start_event(context.active_agent, J(session.c_str()), context),
                write_compact(sub_engine_start_event(context.active_agent, J(session.c_str()), context)))
          << session;
      EXPECT_EQ(write_sub_engine_complete_event(context.active_agent, J(session.c_str()), context),
                write_compact(sub_engine_complete_event(context.active_agent, J(session.c_str()), context)))
          << session;
    }
  }
}

}  // namespace
}  // namespace orvalin
