// The turn loop: provider messages, results turns, llm_start and llm_end,
// usage, and the fast-forward pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "async/blocking_lane.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/run/run_test_util.h"

namespace orvalin {
namespace turn_loop_test {

using namespace run_test;

// Builds the results turn the loop sends after one search call, as the tests compare it byte for
// byte with the last user message of the next request; ThreeCallsWithTwoResultsTurns expects hits
// 1 on the second request and hits 2 on the third.
std::string results_text(int hits) {
  return "[result]\nname: search\nargs:\n  q: x\nresult:\n  hits: " + std::to_string(hits) + "\n[/result]";
}

TEST(TurnLoopTest, FirstRequestEndsWithTheUserMessage) {
  Fixture f;
  f.driver->push(FakeReply::text({"ok"}));
  ASSERT_TRUE(run(f.engine, Json("hello")));
  ASSERT_EQ(f.driver->call_count(), 1u);
  const auto call = f.driver->calls()[0];
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].role, Role::System);
  // rfind with position 0 is a starts-with check: the system message opens with the agent's prompt
  // and a blank line, whatever follows it.
  EXPECT_EQ(call.messages[0].content.text().rfind("Be brief.\n\n", 0), 0u);
  EXPECT_EQ(call.messages[1].role, Role::User);
  EXPECT_EQ(call.messages[1].content.text(), "hello");
  EXPECT_EQ(call.model, "m");
  // With no llm_start reply, the call carries no config, headers or key of its own;
  // LlmStartSettingsHoldForEveryCall shows how a reply sets them.
  EXPECT_FALSE(call.config);
  EXPECT_FALSE(call.headers);
  EXPECT_FALSE(call.api_key);
}

// With a blocking lane in its task's locals, as the binding gives every
// run, the loop hands its partials to the lane and reads on without waiting
// for a slow partial handler. Still every partial of an answer reaches the
// handler before what follows that answer: its session write, its tool
// call, the next request.
TEST(TurnLoopTest, PartialsOnALaneComeBeforeWhatFollowsTheirAnswer) {
  Fixture f;
  auto tools = std::make_shared<std::atomic<int>>(0);
  f.engine->register_tool("search", make_tool_handler([tools](Json) -> asio::awaitable<ToolResult> {
                            ++*tools;
                            co_return Json{{"hits", 1}};
                          }));
  std::vector<std::string> pieces;
  // Twenty-four word pieces stream before the search block, so the first answer gives many
  // partials before its tool call can run.
  for (int i = 0; i < 24; ++i) pieces.push_back("word" + std::to_string(i) + " ");
  pieces.emplace_back(kSearchBlock);
  f.driver->push(FakeReply::text(pieces));
  f.driver->push(FakeReply::text({"All ", "done."}));
  // What each partial saw: the session's turns, the last one's answer, the
  // requests made, the tool calls. Written on the lane's thread only.
  auto seen = std::make_shared<std::vector<std::tuple<std::size_t, std::string, std::size_t, int>>>();
  OrvalinEngine* engine = f.engine.get();
  FakeDriver* driver = f.driver.get();
  f.engine->on_intent_partial(
      make_intent_partial_handler([engine, driver, tools, seen](const std::string&, const Json&, const std::string&) {
        const SessionState s = engine->session_copy();
        seen->emplace_back(s.turns.size(), s.turns.back().model_response, driver->call_count(), tools->load());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }));
  // The lane in the task's locals is what makes the loop hand partials off instead of calling the
  // handler inline; without it this test checks only the plain order.
  auto locals = std::make_shared<TaskLocals>();
  locals->blocking_lane = BlockingLane::make();
  ASSERT_TRUE(await_task(run_holding(f.engine, Json("find x"), std::nullopt), locals));

  std::size_t first = 0, second = 0;
  for (const auto& [turns, response, requests, tool_calls] : *seen) {
    SCOPED_TRACE(::testing::Message() << "turn " << turns);
    // An answer reaches the session only after all its partials were handled, so every partial
    // still sees an empty model_response for its turn.
    EXPECT_EQ(response, "");
    // A partial of turn n has seen exactly n requests, so no partial of the first answer was held
    // back until the second request.
    EXPECT_EQ(requests, turns);
    // The search tool runs only after the first answer's partials, so turn 1 sees 0 tool calls and
    // turn 2 sees 1.
    EXPECT_EQ(tool_calls, static_cast<int>(turns) - 1);
    (turns == 1 ? first : second) += 1;
  }
  // At least one partial per word piece of the first answer, and at least one for the second
  // answer.
  EXPECT_GE(first, 24u);
  EXPECT_GE(second, 1u);
  // Every partial belongs to turn 1 or 2; a third turn would break this sum.
  EXPECT_EQ(first + second, seen->size());
  EXPECT_EQ(turns(*f.engine).back().model_response, "All done.");
}

TEST(TurnLoopTest, ThreeCallsWithTwoResultsTurns) {
  Fixture f;
  register_search(*f.engine);
  // The tool_call tag is split across two deltas, so the loop must join pieces before it
  // recognises the block.
  f.driver->push(FakeReply::text({"[tool_call: sea", "rch]\nq: x\n[/tool_call]"}));
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  f.driver->push(FakeReply::text({"All ", "done."}));
  auto log = attach_middleware(*f.engine);
  ASSERT_TRUE(run(f.engine, Json("find x")));

  // llm_start fires once per run, while llm_end fires once per model call, here three times with
  // turn_index 0, 1 and 2.
  EXPECT_EQ(log->of_type("llm_start").size(), 1u);
  auto ends = log->of_type("llm_end");
  ASSERT_EQ(ends.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ends[i]["response"]["metadata"]["turn_index"], i);
  // The last call's output: the free text became its response_text.
  EXPECT_EQ(write_compact(ends[2]["response"]),
            R"({"text":"All done.","metadata":{"turn_index":2,"usage":{"prompt_tokens":0,"completion_tokens":0,)"
            R"("total_tokens":0,"reasoning_tokens":0,"cached_tokens":0},"finish_reason":null,"model":"m"}})");
  // A call with a tool call and no output.
  EXPECT_EQ(ends[0]["response"]["value"], Json());
  EXPECT_TRUE(ends[0]["context"]["systemPrompt"].is_string());

  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(message_lines(calls[1]).back(), "user: " + results_text(1));
  EXPECT_EQ(message_lines(calls[2]).back(), "user: " + results_text(2));

  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].input, "find x");
  EXPECT_EQ(t[0].model_response, kSearchBlock);
  EXPECT_EQ(t[1].input, results_text(1));
  EXPECT_EQ(t[2].model_response, "All done.");

  // Run metadata keeps one entry per model call, in call order.
  RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(metadata.turns[i].turn_index, i);
  // The structured stream is bracketed by stream_start and stream_finish around all three calls.
  EXPECT_EQ(structured_types(*f.engine).front(), "stream_start");
  EXPECT_EQ(structured_types(*f.engine).back(), "stream_finish");
}

TEST(TurnLoopTest, LlmEndResponseForms) {
  Fixture f;
  f.driver->push(FakeReply::text({"hi"}));
  auto log = attach_middleware(*f.engine);
  ASSERT_TRUE(run(f.engine));
  Json response = log->of_type("llm_end").at(0)["response"];
  EXPECT_EQ(response["text"], "hi");
  EXPECT_EQ(write_compact(response).rfind(R"({"text":"hi","metadata":{"turn_index":0,)", 0), 0u) << response.dump();

  // The second fixture pushes no reply, so its stream ends without content: llm_end reports a null
  // value and the session stores a marker text in its place.
  Fixture g;
  auto glog = attach_middleware(*g.engine);
  ASSERT_TRUE(run(g.engine));  // an empty stream: no output
  Json empty = glog->of_type("llm_end").at(0)["response"];
  EXPECT_EQ(write_compact(empty).rfind(R"({"value":null,"metadata":{"turn_index":0,)", 0), 0u) << empty.dump();
  EXPECT_EQ(turns(*g.engine).at(0).model_response, "(no response: stream completed without content)");
}

TEST(TurnLoopTest, EmptyAnswerIsAskedTwiceMoreThenGetsTheMarker) {
  Fixture f;
  // Every call answers with blanks and a Stop finish; the loop asks twice more (three calls in
  // all) and then stores the empty-completion marker.
  f.driver->on_call([](const testing::FakeCall&) { return FakeReply::text({"  "}).with_finish(FinishReason::Stop{}); });
  ASSERT_TRUE(run(f.engine));
  EXPECT_EQ(f.driver->call_count(), 3u);
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "(no response: model returned an empty completion)");
  // The retries leave a single turn metadata entry, not one per call.
  EXPECT_EQ(engine_state(*f.engine).run_state.run_metadata->get().turns.size(), 1u);
}

TEST(TurnLoopTest, UsageAndFinishReasons) {
  struct Case {
    std::vector<ModelEvent> events;
    const char* metadata;  // the call's TurnMetadata
  };
  auto usage = [](std::uint32_t prompt) { return TokenUsage{prompt, 1, prompt + 1, 0, 0}; };
  // Case one: a later Usage replaces an earlier one, so prompt 7 wins over 5, giving 7, 1 and
  // total 8.
  const std::vector<Case> cases = {
      {{ModelEvent::Usage{usage(5)}, ModelEvent::Usage{usage(7)}},
       R"({"turn_index":0,"usage":{"prompt_tokens":7,"completion_tokens":1,"total_tokens":8,"reasoning_tokens":0,)"
       R"("cached_tokens":0},"finish_reason":null,"model":"m"})"},
      {{ModelEvent::Finish{FinishReason::Length{}}, ModelEvent::FinishWithUsage{std::nullopt, usage(2)}},
       R"({"turn_index":0,"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3,"reasoning_tokens":0,)"
       R"("cached_tokens":0},"finish_reason":null,"model":"m"})"},
      {{ModelEvent::FinishWithUsage{FinishReason::Stop{}, usage(2)}, ModelEvent::Usage{usage(3)}},
       R"({"turn_index":0,"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"reasoning_tokens":0,)"
       R"("cached_tokens":0},"finish_reason":"stop","model":"m"})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    FakeReply reply = FakeReply::text({"ok"});
    for (const ModelEvent& e : c.events) reply.then(e);
    f.driver->push(std::move(reply));
    ASSERT_TRUE(run(f.engine));
    RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
    ASSERT_EQ(metadata.turns.size(), 1u);
    EXPECT_EQ(write_compact(metadata.turns[0].to_json()), c.metadata);
  }
}

TEST(TurnLoopTest, AggregateUsageSaturates) {
  Fixture f;
  register_search(*f.engine);
  // Prompt counts 4,294,967,000 and 1,000 add to 4,294,968,000, past the uint32 maximum of
  // 4,294,967,295, so the aggregate must clamp rather than wrap.
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}).with_usage({4'294'967'000u, 10, 20, 0, 0}));
  f.driver->push(FakeReply::text({"done"}).with_usage({1'000u, 10, 20, 0, 0}));
  ASSERT_TRUE(run(f.engine));
  RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 2u);
  EXPECT_EQ(metadata.aggregate.prompt_tokens, std::numeric_limits<std::uint32_t>::max());
  // The other counters add normally: completion 10 + 10 = 20 and total 20 + 20 = 40.
  EXPECT_EQ(metadata.aggregate.completion_tokens, 20u);
  EXPECT_EQ(metadata.aggregate.total_tokens, 40u);
}

// A stack of two names starts a fast-forward pass before any model call; skipping its one intent
// ends the run with no call, no turn and the fast_forward state cleared.
TEST(TurnLoopTest, FastForwardSkippedEndsTheRun) {
  Fixture f;
  auto log = attach_middleware(*f.engine);
  auto intents = attach_intents(*f.engine, [](const std::string&, const Json&) { return IntentControl::Skip{}; });
  ASSERT_TRUE(run(f.engine, Json("hi"), std::vector<std::string>{"a", "h"}));
  EXPECT_EQ(intents->all().size(), 1u);
  EXPECT_EQ(f.driver->call_count(), 0u);
  EXPECT_FALSE(engine_state(*f.engine).run_state.fast_forward->get());
  EXPECT_TRUE(turns(*f.engine).empty());
  EXPECT_TRUE(engine_state(*f.engine).run_state.run_metadata->get().turns.empty());
  EXPECT_EQ(log->types().back(), "run_complete");
}

// Overriding the helper intent gives the helper's result, which becomes the user message of the
// one model call that follows.
TEST(TurnLoopTest, FastForwardOverriddenGoesOnToOneModelCall) {
  Fixture f;
  f.driver->push(FakeReply::text({"Thanks."}));
  auto log = attach_middleware(*f.engine);
  auto intents = attach_intents(*f.engine, [](const std::string& kind, const Json&) -> std::optional<IntentControl> {
    if (kind == "helper_call") return IntentControl::Override{Json::parse(R"({"done":true})")};
    return std::nullopt;
  });
  ASSERT_TRUE(run(f.engine, Json("hi"), std::vector<std::string>{"a", "h"}));

  std::size_t helper_calls = 0;
  for (const auto& call : intents->all()) helper_calls += std::get<0>(call) == "helper_call";
  EXPECT_EQ(helper_calls, 1u);
  ASSERT_EQ(f.driver->call_count(), 1u);
  const std::string results = "[result]\nname: helper:h\nargs:\n  user_text: hi\nresult:\n  done: true\n[/result]";
  EXPECT_EQ(message_lines(f.driver->calls()[0]).back(), "user: " + results);
  RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 1u);
  // The only recorded turn has index 1, and no llm_start is sent for the pass.
  EXPECT_EQ(metadata.turns[0].turn_index, 1u);
  EXPECT_FALSE(engine_state(*f.engine).run_state.fast_forward->get());
  EXPECT_TRUE(log->of_type("llm_start").empty());
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].model_response, "Thanks.");
}

TEST(TurnLoopTest, LlmStartStackReplies) {
  // One name: only the stack changes.
  Fixture f;
  f.driver->push(FakeReply::text({"ok"}));
  // A reply naming one name only replaces the session's stack; the run still makes its one call
  // and starts no fast-forward.
  auto log = attach_middleware(*f.engine, reply_to("llm_start", R"({"stack":["a"]})"));
  ASSERT_TRUE(run(f.engine, Json("hi"), std::vector<std::string>{}));
  EXPECT_EQ(engine_state(*f.engine).run_state.session->with([](const SessionState& s) { return s.stack; }),
            std::vector<std::string>{"a"});
  EXPECT_EQ(f.driver->call_count(), 1u);
  EXPECT_FALSE(engine_state(*f.engine).run_state.fast_forward->get());

  // Two names: a fast-forward pass at once; the model is not applied.
  Fixture g;
  g.driver->push(FakeReply::text({"after"}));
  auto glog = attach_middleware(*g.engine, reply_to("llm_start", R"({"stack":["a","b"],"model":"m2"})"));
  std::optional<std::vector<std::string>> path_seen;
  OrvalinEngine* engine = g.engine.get();
  auto intents = attach_intents(*g.engine, [&](const std::string& kind, const Json&) -> std::optional<IntentControl> {
    if (kind != "helper_call") return std::nullopt;
    path_seen = engine_state(*engine).run_state.fast_forward->get();
    return IntentControl::Override{Json("r")};
  });
  ASSERT_TRUE(run(g.engine, Json("hi")));
  EXPECT_EQ(path_seen, std::vector<std::string>{"b"});
  EXPECT_EQ(write_compact(std::get<1>(intents->all().at(0))), R"({"type":"b","args":{"user_text":"hi"}})");
  ASSERT_EQ(g.driver->call_count(), 1u);
  EXPECT_EQ(g.driver->calls()[0].model, "m");
  EXPECT_EQ(glog->of_type("llm_start").size(), 1u);
  ASSERT_EQ(glog->of_type("llm_end").size(), 1u);
  // The pass advances the turn index, so the single model call ends with turn_index 2.
  EXPECT_EQ(glog->of_type("llm_end")[0]["response"]["metadata"]["turn_index"], 2);
}

TEST(TurnLoopTest, LlmStartSettingsHoldForEveryCall) {
  Fixture f;
  register_search(*f.engine);
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  f.driver->push(FakeReply::text({"done"}));
  auto log = attach_middleware(
      *f.engine, reply_to("llm_start", R"({"config":{"url":"A","t":1},"url":"U","headers":{"x-h":"v"},"api_key":"k2"})"));
  ASSERT_TRUE(run(f.engine));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_TRUE(call.config);
    EXPECT_EQ(write_compact(*call.config), R"({"url":"U","t":1})");
    EXPECT_EQ(write_compact(*call.headers), R"({"x-h":"v"})");
    EXPECT_EQ(*call.api_key, "k2");
  }
}

TEST(TurnLoopTest, LlmStartPromptReplyReplacesTheInput) {
  Fixture f;
  // A string reply replaces the input: the llm_start event still shows the original prompt, while
  // the request and the stored turn use the reply.
  auto log = attach_middleware(*f.engine, reply_to("llm_start", R"("Summarise")"));
  ASSERT_TRUE(run(f.engine, Json("original")));
  EXPECT_EQ(log->of_type("llm_start").at(0)["prompt"], "original");
  EXPECT_EQ(message_lines(f.driver->calls().at(0)).back(), "user: Summarise");
  EXPECT_EQ(turns(*f.engine).at(0).input, "Summarise");
}

TEST(TurnLoopTest, LlmStartContext) {
  Fixture f;
  f.driver->push(FakeReply::text({"ok"}));
  auto log = attach_middleware(*f.engine);
  ASSERT_TRUE(run(f.engine));
  Json context = log->of_type("llm_start").at(0)["context"];
  EXPECT_EQ(context["model"], "m");
  EXPECT_EQ(context["provider"], "openai");
  // For the default provider the context leaves out url, config, headers and api_key.
  EXPECT_FALSE(context.contains("url"));
  EXPECT_FALSE(context.contains("config"));
  EXPECT_FALSE(context.contains("headers"));
  EXPECT_FALSE(context.contains("api_key"));

  // A custom provider is looked up by its id, so its driver is registered under "local"; its url
  // and literal config value appear in the context and in the call.
  auto custom = make_engine(agent_text(
      R"({"type":"custom","id":"local","url":"http://gw/v1","modelName":"m","config":{"type":"literal","value":{"t":1}}})"));
  auto driver = std::make_shared<FakeDriver>();
  custom->register_driver("local", driver);
  driver->push(FakeReply::text({"ok"}));
  auto clog = attach_middleware(*custom);
  ASSERT_TRUE(run(custom));
  Json cctx = clog->of_type("llm_start").at(0)["context"];
  EXPECT_EQ(cctx["provider"], "local");
  EXPECT_EQ(cctx["url"], "http://gw/v1");
  EXPECT_EQ(write_compact(cctx["config"]), R"({"t":1})");
  // headers and api_key stay out of the context for the custom provider too.
  EXPECT_FALSE(cctx.contains("headers"));
  EXPECT_FALSE(cctx.contains("api_key"));
  EXPECT_EQ(driver->call_count(), 1u);
  EXPECT_EQ(write_compact(*driver->calls()[0].config), R"({"t":1})");
}

}  // namespace turn_loop_test
}  // namespace orvalin
