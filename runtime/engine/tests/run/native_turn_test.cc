// The turn loop under the native protocol, with a fake driver: routing of
// native calls, their records and answers, structured output, the fallback
// output intent, and the answers to skipped calls and after a hard stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/engine_state.h"
#include "engine/internal/native_helpers.h"
#include "engine/tests/run/native_test_util.h"
#include "session-state/session_json.h"

namespace orvalin {
namespace native_turn_test {

using namespace run_test;
using namespace native_test;

// Each test builds its own fixture, so replies scripted on one FakeDriver never leak into another
// test. The agent's model has type "openai", and the fake is registered under that key, so every
// model call of the agent reaches `driver`.
struct NativeFixture {
  std::shared_ptr<OrvalinEngine> engine;
  // The default member initializer runs before the constructor body, so `driver` is already set
  // when it is registered, even though it is declared after `engine`.
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  explicit NativeFixture(std::string_view extra = "")
      : engine(make_engine(native_agent(R"({"type":"openai","modelName":"m"})", extra))) {
    engine->register_driver("openai", driver);
  }
};

// The kinds of the intents the handler heard, "kind payload" each.
std::vector<std::string> heard(IntentLog& log) {
  std::vector<std::string> out;
  // The agent element of each logged tuple is ignored, and payloads are compacted so tests compare
  // exact bytes, e.g. "tool_call {\"type\":\"search\",\"args\":{}}".
  for (const auto& [kind, payload, agent] : log.all()) out.push_back(kind + " " + write_compact(payload));
  return out;
}

// Skips the tool calls whose "q" is "skip".
std::optional<IntentControl> skip_marked(const std::string& kind, const Json& payload) {
  // A tool call whose args lack "q" reads as "" and runs normally. Any other kind returns nullopt,
  // so no control is applied to it.
  if (kind == "tool_call" && payload["args"].value("q", "") == "skip") return IntentControl{IntentControl::Skip{}};
  return std::nullopt;
}

// The names of the native tools a call offered, in order.
std::vector<std::string> offered(const ChatRequest& call) {
  std::vector<std::string> names;
  // The order follows call.native_tools, so comparisons also check the order in which the tools
  // were offered.
  for (const NativeTool& tool : call.native_tools) names.push_back(tool.name);
  return names;
}

TEST(NativeTurnTest, CallsOfferTheToolList) {
  NativeFixture f;
  f.driver->push(FakeReply::text({"Hi."}));
  ASSERT_TRUE(run(f.engine));
  // No middleware sets options here, so the call carries no config; the tools are offered without
  // any host options.
  auto call = f.driver->calls().at(0);
  EXPECT_FALSE(call.config.has_value());
  EXPECT_EQ(offered(call), (std::vector<std::string>{"tool_search", "helper_h"}));
  // The offered tools are compared field by field with the registry's own list, so a change in how
  // tools are described shows up here rather than only in the pinned schema below.
  const std::vector<NativeTool> expected = native_registry(*f.engine).native_tools();
  ASSERT_EQ(call.native_tools.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(call.native_tools[i].description, expected[i].description) << i;
    EXPECT_EQ(write_compact(call.native_tools[i].parameters), write_compact(expected[i].parameters)) << i;
  }
  // This pins the tool_search schema exactly: "q" is required and no other properties are allowed.
  EXPECT_EQ(write_compact(call.native_tools[0].parameters),
            R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false})");
  // The agent has no "output" member, so no output format is offered.
  EXPECT_FALSE(call.output_format.has_value());
}

// Every driver is offered the same tools and output format, whatever key it
// is registered under (a custom provider's own id too), also when an error
// reply switches the driver between calls, back and forth: the form is the
// driver's.
TEST(NativeTurnTest, EveryDriverIsOfferedTheSameRecords) {
  // The "output" member gives the registry an output_schema to compare each offered format
  // against.
  NativeFixture f(R"(,"output":{"answer":{"type":"string"}})");
  auto gemini = std::make_shared<FakeDriver>();
  auto local = std::make_shared<FakeDriver>();
  f.engine->register_driver("gemini", gemini);
  f.engine->register_driver("local", local);
  // The chain is: openai fails "to gemini", gemini fails "to local", local fails "to openai", and
  // openai's second reply succeeds. That makes four calls over three drivers.
  f.driver->push(FakeReply::request_failure("to gemini"));
  gemini->push(FakeReply::request_failure("to local"));
  local->push(FakeReply::request_failure("to openai"));
  f.driver->push(FakeReply::text({"Hi."}));
  attach_middleware(*f.engine, [](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") != "error") return std::nullopt;
    const std::string message = e["error"]["message"];
    // Everything after the first space names the next provider: "to gemini" becomes "gemini". The
    // text after it is then sent as forceStart with that provider.
    const std::string target = message.substr(message.find(' ') + 1);
    return R"({"forceStart":"llm_start","provider":")" + target + R"("})";
  });
  ASSERT_TRUE(run(f.engine));
  const NativeCallableRegistry registry = native_registry(*f.engine);
  ASSERT_TRUE(registry.output_schema.has_value());
  struct Case {
    std::shared_ptr<FakeDriver> driver;
    std::size_t call;
  };
  // Each pair is (driver, index of its call). openai is checked on both of its calls; the other
  // two drivers are checked on their single call.
  const Case cases[] = {{f.driver, 0}, {gemini, 0}, {local, 0}, {f.driver, 1}};
  for (const Case& c : cases) {
    auto calls = c.driver->calls();
    ASSERT_GT(calls.size(), c.call);
    EXPECT_EQ(offered(calls[c.call]), (std::vector<std::string>{"tool_search", "helper_h"}));
    ASSERT_TRUE(calls[c.call].output_format.has_value());
    EXPECT_EQ(write_compact(calls[c.call].output_format->schema), write_compact(*registry.output_schema));
  }
}

TEST(NativeTurnTest, OptionsThatAreNotAnObjectGoWithoutNativeMembers) {
  // The config is an array, a number and a string in turn. Each must reach the driver unchanged
  // but must suppress native tools and output format.
  for (const char* config : {"[1]", "3", R"("x")"}) {
    NativeFixture f(R"(,"output":{"answer":{"type":"string"}})");
    f.driver->push(FakeReply::text({"Hi."}));
    // The llm_start reply sets the provider options to the raw config value.
    attach_middleware(*f.engine, reply_to("llm_start", std::string(R"({"config":)") + config + "}"));
    ASSERT_TRUE(run(f.engine)) << config;
    auto call = f.driver->calls().at(0);
    ASSERT_TRUE(call.config) << config;
    // The literals are already compact, so the compact form must equal them byte for byte.
    EXPECT_EQ(write_compact(*call.config), config) << config;
    EXPECT_TRUE(call.native_tools.empty()) << config;
    EXPECT_FALSE(call.output_format.has_value()) << config;
  }
  // Null counts as no options.
  NativeFixture f;
  f.driver->push(FakeReply::text({"Hi."}));
  // An explicit null config still gets the full tool list, unlike the non-object values above.
  attach_middleware(*f.engine, reply_to("llm_start", R"({"config":null})"));
  ASSERT_TRUE(run(f.engine));
  EXPECT_EQ(offered(f.driver->calls().at(0)), (std::vector<std::string>{"tool_search", "helper_h"}));
}

TEST(NativeTurnTest, UnroutableCallsAreDropped) {
  NativeFixture f;
  auto intents = attach_intents(*f.engine);
  // Each name is only close to "tool_search": "search" lacks the prefix, "tools_search" has the
  // wrong prefix, and "Tool_search" differs in case.
  f.driver->push(FakeReply::empty()
                     .then(tool_call("search", "c0", "{}"))
                     .then(tool_call("tools_search", "c1", "{}"))
                     .then(tool_call("Tool_search", "c2", "{}"))
                     .with_finish(FinishReason::ToolCalls{}));
  ASSERT_TRUE(run(f.engine));
  // None of the names route, so no intent is heard and the call is not retried. Under a ToolCalls
  // finish the turn gets the no-parsable-intent marker.
  EXPECT_EQ(f.driver->call_count(), 1u);
  EXPECT_TRUE(intents->all().empty());
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].protocol, "native");
  EXPECT_FALSE(t[0].native_assistant_turn);
  EXPECT_FALSE(t[0].native_tool_results);
  EXPECT_EQ(t[0].model_response,
            "(no response: model indicated tool calls but no parsable tool intent was produced)");
}

TEST(NativeTurnTest, ToolCallRunsAndIsAnswered) {
  NativeFixture f;
  register_hits(*f.engine);
  auto intents = attach_intents(*f.engine);
  // The nested array in the args checks that arguments survive as JSON both into the intent and
  // back into the request.
  f.driver->push(FakeReply::empty()
                     .then(tool_call("tool_search", "c1", R"({"q":"x","n":[1,2]})"))
                     .with_finish(FinishReason::ToolCalls{}));
  f.driver->push(FakeReply::text({"Three hits."}));
  ASSERT_TRUE(run(f.engine));

  // The intent payloads use the routed name "search" and not the provider name "tool_search".
  // register_hits makes the tool return {"hits":3}.
  EXPECT_EQ(heard(*intents), (std::vector<std::string>{
                                 R"(tool_call {"type":"search","args":{"q":"x","n":[1,2]}})",
                                 R"(tool_result {"name":"search","args":{"q":"x","n":[1,2]},"result":{"hits":3}})",
                                 R"(response_text {"text":"Three hits."})"}));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The follow-up request carries the assistant's call, the tool's answer, and then an empty user
  // message. In the assistant message, arguments are compact JSON text.
  EXPECT_EQ(messages_after_system(calls[1]),
            (std::vector<std::string>{
                R"({"role":"user","content":"hello"})",
                R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
                R"({"name":"tool_search","arguments":"{\"q\":\"x\",\"n\":[1,2]}"}}]})",
                R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c1","name":"tool_search"})",
                R"({"role":"user","content":""})"}));

  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].protocol, "native");
  ASSERT_TRUE(t[0].native_assistant_turn);
  EXPECT_FALSE(t[0].native_assistant_turn->text_content);
  // The record's positional fields are: id, provider name, routed name, intent kind and parsed
  // arguments.
  EXPECT_EQ(t[0].native_assistant_turn->tool_calls,
            (std::vector<NativeToolCallRecord>{{"c1", "tool_search", "search", "tool_call", Json::parse(R"({"q":"x","n":[1,2]})")}}));
  ASSERT_TRUE(t[0].native_tool_results);
  ASSERT_EQ(t[0].native_tool_results->size(), 1u);
  // The tool-call turn keeps an empty model response. The follow-up turn has empty input and holds
  // the final text.
  EXPECT_EQ(t[0].model_response, "");
  EXPECT_EQ(t[1].input, "");
  EXPECT_EQ(t[1].model_response, "Three hits.");
  EXPECT_EQ(t[1].protocol, "native");
  EXPECT_FALSE(t[1].native_assistant_turn);
}

TEST(NativeTurnTest, EmptyToolNameRoutes) {
  NativeFixture f;
  auto intents = attach_intents(*f.engine);
  // "tool_" has nothing after the prefix but still routes, to the empty name.
  f.driver->push(FakeReply::empty().then(tool_call("tool_", "c1", "{}")));
  f.driver->push(FakeReply::text({"ok"}));
  ASSERT_TRUE(run(f.engine));
  ASSERT_FALSE(heard(*intents).empty());
  EXPECT_EQ(heard(*intents)[0], R"(tool_call {"type":"","args":{}})");
  auto t = turns(*f.engine);
  ASSERT_TRUE(t.at(0).native_assistant_turn);
  EXPECT_EQ(t[0].native_assistant_turn->tool_calls.at(0).canonical_name, "");
  // The result keeps the provider's id and the name as sent, even though the routed name is empty.
  EXPECT_EQ(t[0].native_tool_results->at(0).call_id, "c1");
  EXPECT_EQ(t[0].native_tool_results->at(0).provider_name, "tool_");
}

TEST(NativeTurnTest, FallbackOutputIntent) {
  struct Case {
    const char* extra;  // agent members
    const char* text;
    const char* intent;
  };
  // Without an output member, JSON text stays response_text. With one, text that parses (spaces
  // around it allowed) becomes response_schema of type "Output". A "__variant" member names the
  // type and is dropped from the response. Text that does not parse stays response_text.
  const std::vector<Case> cases = {
      {"", R"({"a":1})", R"(response_text {"text":"{\"a\":1}"})"},
      {R"(,"output":{"answer":{"type":"string"}})", R"( {"answer":"yes"} )",
       R"(response_schema {"type":"Output","response":{"answer":"yes"}})"},
      {R"(,"output":{"answer":{"type":"string"}})", R"({"__variant":"Short","answer":"y"})",
       R"(response_schema {"type":"Short","response":{"answer":"y"}})"},
      {R"(,"output":{"answer":{"type":"string"}})", "not json", R"(response_text {"text":"not json"})"},
  };
  for (const Case& c : cases) {
    NativeFixture f(c.extra);
    auto intents = attach_intents(*f.engine);
    f.driver->push(FakeReply::text({c.text}));
    ASSERT_TRUE(run(f.engine)) << c.text;
    EXPECT_EQ(heard(*intents), (std::vector<std::string>{c.intent})) << c.text;
    auto t = turns(*f.engine);
    EXPECT_EQ(t.at(0).protocol, "native");
    EXPECT_FALSE(t[0].native_assistant_turn) << c.text;
    // Whatever intent is chosen, the turn stores the model's text exactly as received.
    EXPECT_EQ(t[0].model_response, c.text);  // kept verbatim
  }
}

TEST(NativeTurnTest, StructuredOutputThenTextMakesNoFallback) {
  NativeFixture f(R"(,"output":{"answer":{"type":"string"}})");
  auto intents = attach_intents(*f.engine);
  // A structured output arrives first and text follows it in the same answer.
  f.driver->push(FakeReply::empty()
                     .then(ModelEvent::StructuredOutput{Json::parse(R"({"answer":"yes"})")})
                     .then(ModelEvent::TextDelta{"also text"}));
  ASSERT_TRUE(run(f.engine));
  // The structured output alone yields the intent. The later text does not trigger the text
  // fallback, and no second call is made.
  EXPECT_EQ(heard(*intents),
            (std::vector<std::string>{R"(response_schema {"type":"Output","response":{"answer":"yes"}})"}));
  auto t = turns(*f.engine);
  ASSERT_TRUE(t.at(0).native_assistant_turn);
  // The text is still recorded on the assistant turn, next to the structured output.
  EXPECT_EQ(t[0].native_assistant_turn->text_content, "also text");
  EXPECT_EQ(t[0].native_assistant_turn->structured_output, Json::parse(R"({"answer":"yes"})"));
  EXPECT_EQ(f.driver->call_count(), 1u);
}

// A call whose only output is a structured output emitted an output: it is
// no empty completion and is not retried, even with a stop or no finish
// reason. The pass has no actions, so the loop ends, and the turn's empty
// model response becomes the marker of the call's finish reason.
TEST(NativeTurnTest, StructuredOutputAloneIsNotRetriedAndGetsTheMarker) {
  struct Case {
    const char* name;
    std::optional<FinishReason> finish;
    const char* marker;
  };
  // Each finish reason maps to its own marker. With no finish reason at all, the marker says the
  // stream completed without content.
  const Case cases[] = {
      {"no finish reason", std::nullopt, "(no response: stream completed without content)"},
      {"stop", FinishReason::Stop{}, "(no response: model returned an empty completion)"},
      {"length", FinishReason::Length{}, "(no response: generation ended due to max token limit)"},
      {"other", FinishReason::Other{"eos"}, "(no response: finish reason = eos)"},
  };
  for (const Case& c : cases) {
    NativeFixture f(R"(,"output":{"answer":{"type":"string"}})");
    auto intents = attach_intents(*f.engine);
    // Every call gets the same answer, so a retry would show as more calls.
    f.driver->on_call([&c](const testing::FakeCall&) {
      FakeReply reply = FakeReply::empty().then(ModelEvent::StructuredOutput{Json::parse(R"({"answer":"yes"})")});
      if (c.finish) reply.with_finish(*c.finish);
      return reply;
    });
    ASSERT_TRUE(run(f.engine)) << c.name;
    // A single call proves the structured output was not treated as an empty completion and
    // retried.
    EXPECT_EQ(f.driver->call_count(), 1u) << c.name;
    EXPECT_EQ(heard(*intents),
              (std::vector<std::string>{R"(response_schema {"type":"Output","response":{"answer":"yes"}})"}))
        << c.name;
    auto t = turns(*f.engine);
    ASSERT_EQ(t.size(), 1u) << c.name;
    EXPECT_EQ(t[0].model_response, c.marker) << c.name;
    ASSERT_TRUE(t[0].native_assistant_turn) << c.name;
    EXPECT_FALSE(t[0].native_assistant_turn->text_content) << c.name;
    EXPECT_EQ(t[0].native_assistant_turn->structured_output, Json::parse(R"({"answer":"yes"})")) << c.name;
    // The call is recorded as the run's only turn.
    EXPECT_EQ(engine_state(*f.engine).run_state.run_metadata->get().turns.size(), 1u) << c.name;
  }
}

TEST(NativeTurnTest, EachCallIsAnsweredUnderItsOwnId) {
  // The second call's args first differ from the first call's and then equal them. In both cases
  // each id must get its own answer, in call order.
  for (const char* second : {R"({"q":"y"})", R"({"q":"x"})"}) {
    NativeFixture f;
    register_hits(*f.engine);
    f.driver->push(FakeReply::empty()
                       .then(tool_call("tool_search", "c1", R"({"q":"x"})"))
                       .then(tool_call("tool_search", "c2", second)));
    f.driver->push(FakeReply::text({"done"}));
    ASSERT_TRUE(run(f.engine));
    auto calls = f.driver->calls();
    ASSERT_EQ(calls.size(), 2u);
    // unanswered_calls returns "" when every call in the request's messages is answered exactly
    // once.
    EXPECT_EQ(unanswered_calls(calls[1]), "") << second;
    auto lines = messages_after_system(calls[1]);
    // The five lines are: user, assistant with both calls, two tool answers, and the empty user
    // message.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c1","name":"tool_search"})");
    EXPECT_EQ(lines[3], R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c2","name":"tool_search"})");
    auto results = *turns(*f.engine).at(0).native_tool_results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].arguments, Json::parse(R"({"q":"x"})"));
    EXPECT_EQ(results[1].arguments, Json::parse(second));
  }
}

TEST(NativeTurnTest, SkippedCallIsAnsweredInItsPlace) {
  NativeFixture f;
  register_hits(*f.engine);
  attach_intents(*f.engine, skip_marked);
  f.driver->push(FakeReply::empty()
                     .then(tool_call("tool_search", "c1", R"({"q":"skip"})"))
                     .then(tool_call("tool_search", "c2", R"({"q":"x"})")));
  f.driver->push(FakeReply::text({"done"}));
  ASSERT_TRUE(run(f.engine));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(unanswered_calls(calls[1]), "");
  auto lines = messages_after_system(calls[1]);
  ASSERT_EQ(lines.size(), 5u);
  // The skipped call is answered with {"skipped":true} in its own slot, before c2's real result.
  EXPECT_EQ(lines[2], R"({"role":"tool","content":"{\"skipped\":true}","tool_call_id":"c1","name":"tool_search"})");
  EXPECT_EQ(lines[3], R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c2","name":"tool_search"})");
  auto results = *turns(*f.engine).at(0).native_tool_results;
  EXPECT_EQ(results.at(0), (NativeToolResult{"c1", "tool_search", "search", "tool_call", Json::parse(R"({"q":"skip"})"),
                                             Json::parse(R"({"skipped":true})")}));
}

TEST(NativeTurnTest, LoneSkippedCallEndsTheRunAnswered) {
  struct Case {
    FinishReason finish;
    const char* marker;
  };
  // Only the finish reason differs between cases, and it chooses the marker. Neither case makes a
  // second call.
  for (const Case& c : {Case{FinishReason::ToolCalls{},
                             "(no response: model indicated tool calls but no parsable tool intent was produced)"},
                        Case{FinishReason::Stop{}, "(no response: model returned an empty completion)"}}) {
    NativeFixture f;
    attach_intents(*f.engine, skip_marked);
    f.driver->push(FakeReply::empty().then(tool_call("tool_search", "c1", R"({"q":"skip"})")).with_finish(c.finish));
    ASSERT_TRUE(run(f.engine)) << c.marker;
    EXPECT_EQ(f.driver->call_count(), 1u) << c.marker;  // never retried
    auto t = turns(*f.engine);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].model_response, c.marker);
    ASSERT_TRUE(t[0].native_tool_results);
    ASSERT_EQ(t[0].native_tool_results->size(), 1u);
    // Even though the run ended, the skipped call has a recorded answer, which the next request
    // replays.
    EXPECT_EQ(write_compact(t[0].native_tool_results->at(0).result), R"({"skipped":true})");

    // The next run's request answers it.
    f.driver->push(FakeReply::text({"again"}));
    ASSERT_TRUE(run(f.engine, Json("next")));
    auto calls = f.driver->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(unanswered_calls(calls[1]), "");
    auto lines = messages_after_system(calls[1]);
    // Four lines: hello, the assistant's call, its skip answer, and the new input. No empty user
    // message is inserted between the answer and "next".
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], R"({"role":"tool","content":"{\"skipped\":true}","tool_call_id":"c1","name":"tool_search"})");
    EXPECT_EQ(lines[3], R"({"role":"user","content":"next"})");
  }
}

// A helper whose hand-off stop makes a hard stop, after a call that ran and a
// call that was skipped: both are answered, in call order; the call that
// stopped and the one after it in the answer (never read) leave no trace.
TEST(NativeTurnTest, HardStopAnswersTheCallsThatRan) {
  NativeFixture f;
  register_hits(*f.engine);
  auto intents = attach_intents(*f.engine, skip_marked);
  f.driver->push(FakeReply::empty()
                     .then(tool_call("tool_search", "c1", R"({"q":"x"})"))
                     .then(tool_call("tool_search", "c2", R"({"q":"skip"})"))
                     .then(tool_call("helper_h", "c3", "{}"))
                     .then(tool_call("tool_search", "c4", R"({"q":"late"})"))
                     .with_finish(FinishReason::ToolCalls{}));
  // The second reply is consumed by the helper's own model call, not by a follow-up of the agent.
  f.driver->push(FakeReply::text({"Over to you."}));  // the helper's model
  ASSERT_TRUE(run(f.engine));
  ASSERT_EQ(f.driver->call_count(), 2u);
  EXPECT_EQ(f.driver->calls()[1].model, "hm");
  // c4 comes after the stopping call and is never read, so "late" appears in no intent.
  for (const std::string& intent : heard(*intents)) EXPECT_EQ(intent.find("late"), std::string::npos) << intent;

  Result<std::string> exported = f.engine->export_session();
  ASSERT_TRUE(exported);
  // The last exported turn holds the agent's tool-call pass.
  Json last = Json::parse(*exported)["turns"].back();
  const Json a1 = Json::parse(R"({"q":"x"})");
  const Json a2 = Json::parse(R"({"q":"skip"})");
  Json records = Json::array();
  records.push_back(to_json(NativeToolCallRecord{"c1", "tool_search", "search", "tool_call", a1}));
  records.push_back(to_json(NativeToolCallRecord{"c2", "tool_search", "search", "tool_call", a2}));
  Json answers = Json::array();
  // This is the same {"hits":3} that register_hits returns.
  answers.push_back(to_json(NativeToolResult{"c1", "tool_search", "search", "tool_call", a1, Json{{"hits", 3}}}));
  answers.push_back(
      to_json(NativeToolResult{"c2", "tool_search", "search", "tool_call", a2, Json::parse(R"({"skipped":true})")}));
  EXPECT_EQ(write_compact(last["nativeAssistantTurn"]["tool_calls"]), write_compact(records));
  EXPECT_EQ(write_compact(last["nativeToolResults"]), write_compact(answers));
  EXPECT_EQ(last["model_response"], "");  // no marker after a hard stop
  EXPECT_EQ(Json::parse(*exported)["turns"].size(), 1u);  // no empty turn follows

  // The next run on the agent itself: its request answers c1 and c2 once
  // each and carries neither c3 nor c4.
  f.driver->push(FakeReply::text({"again"}));
  ASSERT_TRUE(run(f.engine, Json("next"), std::vector<std::string>{"a"}));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(unanswered_calls(calls[2]), "");
  EXPECT_EQ(messages_after_system(calls[2]),
            (std::vector<std::string>{
                R"({"role":"user","content":"hello"})",
                R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
                R"({"name":"tool_search","arguments":"{\"q\":\"x\"}"}},{"id":"c2","type":"function","function":)"
                R"({"name":"tool_search","arguments":"{\"q\":\"skip\"}"}}]})",
                R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c1","name":"tool_search"})",
                R"({"role":"tool","content":"{\"skipped\":true}","tool_call_id":"c2","name":"tool_search"})",
                R"({"role":"user","content":"next"})"}));
}

// A hard stop on the answer's first call keeps no record, so nothing is
// left to answer, and the call is not made again as an empty answer.
TEST(NativeTurnTest, HardStopOnTheFirstCallLeavesNoCall) {
  NativeFixture f;
  // The helper is the answer's only call, and it stops the run before any call ran. The second
  // driver call is the helper's.
  f.driver->push(FakeReply::empty().then(tool_call("helper_h", "c1", "{}")).with_finish(FinishReason::Stop{}));
  f.driver->push(FakeReply::text({"Over to you."}));
  ASSERT_TRUE(run(f.engine));
  ASSERT_EQ(f.driver->call_count(), 2u);
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].native_assistant_turn);
  EXPECT_FALSE(t[0].native_tool_results);

  f.driver->push(FakeReply::text({"again"}));
  ASSERT_TRUE(run(f.engine, Json("next"), std::vector<std::string>{"a"}));
  auto lines = messages_after_system(f.driver->calls().at(2));
  // The turn is replayed as an assistant message with empty content and no tool_calls, so no call
  // remains to be answered.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"role":"user","content":"hello"})",
                                             R"({"role":"assistant","content":""})",
                                             R"({"role":"user","content":"next"})"}));
}

TEST(NativeTurnTest, ForcedRestartDropsTheEmptyTurnAfterResults) {
  NativeFixture f;
  register_hits(*f.engine);
  // The first reply makes a call that runs. The follow-up request then fails with "s", and the
  // middleware restarts at llm_start.
  f.driver->push(FakeReply::empty().then(tool_call("tool_search", "c1", R"({"q":"x"})")));
  f.driver->push(FakeReply::request_failure("s"));
  f.driver->push(FakeReply::text({"done"}));
  attach_middleware(*f.engine, [](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") == "error" && e["error"]["message"] == "s") return R"({"forceStart":"llm_start"})";
    return std::nullopt;
  });
  ASSERT_TRUE(run(f.engine));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The retried request no longer ends with the empty user turn.
  auto lines = messages_after_system(calls[2]);
  // The retried request ends with the tool answer: hello, the assistant's call, and the tool
  // message, with no empty user message after it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c1","name":"tool_search"})");
  EXPECT_EQ(unanswered_calls(calls[2]), "");
  // After the retry only one turn remains, and it holds the final text "done".
  EXPECT_EQ(turns(*f.engine).size(), 1u);
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "done");
}

}  // namespace native_turn_test
}  // namespace orvalin
