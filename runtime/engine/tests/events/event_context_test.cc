// The engine's middleware side: event contexts from the session, firing with
// the handler copied out of its cell, the intent middleware, and the intent
// callbacks (`fire_intent`, `fire_generated_intent`).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/when_all.h"
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/events/intent_callbacks.h"
#include "engine/tests/engine_test_util.h"
#include "engine/tests/intents/intent_test_util.h"
#include "json/writer.h"
#include "middleware/events.h"

namespace orvalin {
namespace event_context_test {

using engine_test::parse;
using engine_test::same_json;
using intent_test::IntentLog;
using intent_test::MiddlewareLog;
using intent_test::run;

// A definition with only a name. With an empty stack, this makes both the active agent and the
// root agent "main".
constexpr std::string_view kMain = R"({"name":"main"})";
// A fresh engine's context in compact form. Members are written in this fixed order, and an absent
// system prompt or raw block is written as null rather than left out.
constexpr std::string_view kFreshContext =
    R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";

std::shared_ptr<OrvalinEngine> main_engine() { return engine_test::engine(kMain); }

TEST(EventContextTest, FreshEngine) {
  auto engine = main_engine();
  EXPECT_EQ(write_compact(build_event_context(*engine, "main", std::nullopt, std::nullopt).serialize()),
            kFreshContext);
}

TEST(EventContextTest, StackAndRootComeFromTheSession) {
  auto engine = main_engine();
  engine_state(*engine).run_state.session->with([](SessionState& s) { s.stack = {"main", "helperA"}; });
  // The third argument becomes rawBlock and the fourth becomes systemPrompt, as the expected text
  // shows.
  EventContext c = build_event_context(*engine, "helperA", std::string("[tool_call]"), std::string("sys"));
  EXPECT_EQ(write_compact(c.serialize()),
            R"({"activeAgent":"helperA","stack":["main","helperA"],"rootAgent":"main",)"
            R"("systemPrompt":"sys","rawBlock":"[tool_call]"})");
  // The stack's first name wins over the engine's own.
  engine_state(*engine).run_state.session->with([](SessionState& s) { s.stack = {"root", "main"}; });
  // With the stack {"root","main"}, root_agent is "root" even though the engine's own name is
  // "main".
  EXPECT_EQ(build_event_context(*engine, "main", std::nullopt, std::nullopt).root_agent, "root");
}

TEST(EventContextTest, SettingsFollowRawBlockInOrder) {
  auto engine = main_engine();
  EventContext c = build_event_context(*engine, "main", std::nullopt, std::nullopt);
  // The settings are assigned in one order but serialized after rawBlock in a fixed order: model,
  // provider, config, url, headers, api_key.
  c.model_call.api_key = "k";
  c.model_call.headers = parse(R"({"x":"1"})");
  c.model_call.url = "http://h";
  c.model_call.config = Json(nullptr);
  c.model_call.provider = "openai";
  c.model_call.model = "m";
  EXPECT_EQ(write_compact(c.serialize()),
            R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null,)"
            R"("model":"m","provider":"openai","config":null,"url":"http://h","headers":{"x":"1"},"api_key":"k"})");
  // A config set to null is written as null, while a config that is not set at all is left out
  // entirely.
  c.model_call.config.reset();
  EXPECT_FALSE(c.serialize().contains("config"));
}

TEST(FireMiddlewareTest, WithoutAHandlerThereIsNoReply) {
  auto engine = main_engine();
  // Without a handler, both calls give nullopt.
  EXPECT_EQ(run(fire_middleware_event(*engine, parse(R"({"type":"x"})"))), std::nullopt);
  EXPECT_EQ(run(apply_intent_middleware(*engine, "tool_call", "main", parse(R"({"type":"a"})"))), std::nullopt);
}

TEST(FireMiddlewareTest, RepliesAreReadStrictly) {
  struct Case {
    std::optional<std::string> reply;
    std::optional<std::string> expected;  // compact JSON of the reply, none for no reply
  };
  // A reply is parsed as a whole JSON document. Surrounding whitespace is allowed (" {} " gives
  // {}), but trailing text such as "{} x", an empty reply, or no reply at all gives nullopt.
  const std::vector<Case> cases = {
      {"null", "null"}, {"\"x\"", "\"x\""}, {" {} ", "{}"}, {"{} x", std::nullopt},
      {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto engine = main_engine();
    auto log = std::make_shared<MiddlewareLog>();
    // Captures `c` by reference; this is fine because the handler runs only within this iteration.
    log->reply = [&](const Json&) { return c.reply; };
    engine->on_middleware_event(intent_test::middleware_handler_for(log));
    std::optional<Json> got = run(fire_middleware_event(*engine, parse(R"({"type":"x","n":1})")));
    // The handler receives the event exactly once, as its compact JSON text.
    ASSERT_EQ(log->texts.size(), 1u);
    EXPECT_EQ(log->texts[0], R"({"type":"x","n":1})");
    if (c.expected) {
      ASSERT_TRUE(got) << *c.reply;
      EXPECT_EQ(write_compact(*got), *c.expected);
    } else {
      EXPECT_FALSE(got) << (c.reply ? *c.reply : "<none>");
    }
  }
}

// A handler cleared while its event is pending answers that event; the next
// event finds no handler.
asio::awaitable<std::optional<std::string>> clear_then_answer(std::shared_ptr<OrvalinEngine> engine,
                                                              std::shared_ptr<int> calls) {
  // Counts the call, then clears the engine's handler while this event is still being answered,
  // and answers anyway.
  ++*calls;
  engine->clear_middleware_handler();
  co_return R"({"result":7})";
}

asio::awaitable<std::pair<std::optional<IntentControl>, std::optional<Json>>> fire_twice(
    std::shared_ptr<OrvalinEngine> engine) {
  // The first reply {"result":7} still becomes Override 7 although the handler was cleared before
  // answering. The second event finds no handler and yields nullopt.
  auto first = co_await apply_intent_middleware(*engine, "tool_call", "main", parse(R"({"type":"a"})"));
  auto second = co_await fire_middleware_event(*engine, parse("{}"));
  co_return std::pair{std::move(first), std::move(second)};
}

TEST(FireMiddlewareTest, HandlerClearedWhilePending) {
  auto engine = main_engine();
  auto calls = std::make_shared<int>(0);
  // The handler is stored in the engine, so it holds a weak pointer; capturing the shared pointer
  // would form a cycle.
  std::weak_ptr<OrvalinEngine> weak = engine;
  engine->on_middleware_event(make_middleware_handler(
      [weak, calls](std::string) { return clear_then_answer(weak.lock(), calls); }));
  auto [decision, second] = run(fire_twice(engine));
  // A count of one shows that the second event reached no handler.
  EXPECT_EQ(*calls, 1);
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, IntentControl(IntentControl::Override{Json(7)}));
  EXPECT_FALSE(second);
}

TEST(IntentMiddlewareTest, TheEventCarriesTheRawBlockAndTheWholePayload) {
  auto engine = main_engine();
  auto log = std::make_shared<MiddlewareLog>();
  log->reply = [](const Json&) { return std::optional<std::string>(R"({"skip":true,"result":1})"); };
  engine->on_middleware_event(intent_test::middleware_handler_for(log));

  // The "_raw" string becomes the context's rawBlock and also stays in the event's value. The
  // agent "helperA" becomes activeAgent, while rootAgent remains "main".
  auto d = run(apply_intent_middleware(*engine, "tool_call", "helperA",
                                               parse(R"({"type":"a","_raw":"[tool_call: a]","args":null})")));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is<IntentControl::Skip>());
  // Not an object: "value" as it is, no raw block.
  (void)run(apply_intent_middleware(*engine, "component", "main", parse("[1,2]")));
  // A "_raw" that is not a string gives no raw block.
  (void)run(apply_intent_middleware(*engine, "component", "main", parse(R"({"_raw":3})")));

  // Each call sends one event, made of the intent name, the context and the payload under "value".
  ASSERT_EQ(log->texts.size(), 3u);
  EXPECT_EQ(log->texts[0],
            R"({"type":"intent","name":"tool_call","context":{"activeAgent":"helperA","stack":[],"rootAgent":"main",)"
            R"("systemPrompt":null,"rawBlock":"[tool_call: a]"},"value":{"type":"a","_raw":"[tool_call: a]","args":null}})");
  EXPECT_EQ(log->texts[1], std::string(R"({"type":"intent","name":"component","context":)") +
                               std::string(kFreshContext) + R"(,"value":[1,2]})");
  EXPECT_EQ(log->texts[2], std::string(R"({"type":"intent","name":"component","context":)") +
                               std::string(kFreshContext) + R"(,"value":{"_raw":3}})");
}

TEST(IntentMiddlewareTest, RepliesGiveDecisions) {
  struct Case {
    const char* reply;
    std::optional<IntentControl> expected;
  };
  // skip true gives Skip even when a result is present. A result with skip false or absent gives
  // an Override of that result, including null and {}. Replies with no result and no skip of true,
  // or replies that are not objects, give no decision.
  const std::vector<Case> cases = {
      {R"({"skip":true,"result":1})", IntentControl::Skip{}},
      {R"({"skip":false,"result":1})", IntentControl::Override{Json(1)}},
      {R"({"result":1})", IntentControl::Override{Json(1)}},
      {R"({"result":null})", IntentControl::Override{Json(nullptr)}},
      {R"({"result":{}})", IntentControl::Override{Json::object()}},
      {R"({"skip":1})", std::nullopt},
      {"{}", std::nullopt},
      {R"("skip")", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto engine = main_engine();
    auto log = std::make_shared<MiddlewareLog>();
    log->reply = [&](const Json&) { return std::optional<std::string>(c.reply); };
    engine->on_middleware_event(intent_test::middleware_handler_for(log));
    EXPECT_EQ(run(apply_intent_middleware(*engine, "tool_call", "main", parse("{}"))), c.expected) << c.reply;
  }
}

TEST(FireIntentTest, WithoutAHandlerNothingIsDecided) {
  auto engine = main_engine();
  EXPECT_EQ(run(fire_intent(*engine, "tool_call", parse("{}"))), std::nullopt);
}

TEST(FireIntentTest, TheHandlerGetsKindPayloadAndAgentAndItsAnswerIsReturned) {
  auto engine = main_engine();
  auto log = std::make_shared<IntentLog>();
  // The answer ignores the kind and payload it is given.
  log->answer = [](const std::string&, const Json&) {
    return std::optional<IntentControl>(IntentControl::Override{parse(R"({"a":[1]})")});
  };
  engine->on_intent(intent_test::intent_handler_for(log));
  auto d = run(fire_intent(*engine, "alert", parse(R"({"level":"hi","_raw":"x"})")));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, IntentControl(IntentControl::Override{parse(R"({"a":[1]})")}));
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0].kind, "alert");
  // `fire_intent` hands the payload over as given.
  EXPECT_TRUE(same_json(log->calls[0].payload, R"({"level":"hi","_raw":"x"})"));
  // `fire_intent` is given no agent, yet the handler is told "main", the name from `kMain`.
  EXPECT_EQ(log->calls[0].agent, "main");
}

// The first handler replaces itself while its call waits; that call still
// gets the first handler's answer, the next call the second's.
asio::awaitable<std::optional<IntentControl>> old_handler(std::shared_ptr<OrvalinEngine> engine,
                                                          std::shared_ptr<intent_test::Gate> gate) {
  // Installs the replacement handler before waiting, so the replacement is already in place while
  // this call is still pending.
  engine->on_intent(make_intent_handler([](std::string, Json, std::string) -> asio::awaitable<std::optional<IntentControl>> {
    co_return IntentControl::Override{Json("new")};
  }));
  // Suspends until `open_later` opens the gate.
  co_await intent_test::wait_at(gate);
  co_return IntentControl::Override{Json("old")};
}

// Releases the waiting old handler. Its own nullopt becomes answers[1], which the test does not
// check.
asio::awaitable<std::optional<IntentControl>> open_later(std::shared_ptr<intent_test::Gate> gate) {
  intent_test::open(*gate);
  co_return std::nullopt;
}

asio::awaitable<std::vector<std::optional<IntentControl>>> replace_while_waiting(std::shared_ptr<OrvalinEngine> engine,
                                                                                 std::shared_ptr<intent_test::Gate> gate) {
  std::vector<asio::awaitable<std::optional<IntentControl>>> both;
  // Both awaitables run together under `when_all_in_order`, and their answers are read back in
  // push order.
  both.push_back(fire_intent(*engine, "a", Json()));
  both.push_back(open_later(gate));
  std::vector<std::optional<IntentControl>> out = co_await when_all_in_order(std::move(both));
  // This call starts after the first has finished, so it reaches the replacement handler and gets
  // "new".
  out.push_back(co_await fire_intent(*engine, "b", Json()));
  co_return out;
}

TEST(FireIntentTest, ReplacingTheHandlerWhileACallWaits) {
  auto engine = main_engine();
  auto gate = std::make_shared<intent_test::Gate>();
  std::weak_ptr<OrvalinEngine> weak = engine;
  engine->on_intent(make_intent_handler(
      [weak, gate](std::string, Json, std::string) { return old_handler(weak.lock(), gate); }));
  auto answers = run(replace_while_waiting(engine, gate));
  ASSERT_EQ(answers.size(), 3u);
  // Although the handler was replaced mid-call, the pending call keeps the answer of the handler
  // it started with.
  EXPECT_EQ(answers[0], IntentControl(IntentControl::Override{Json("old")}));
  EXPECT_EQ(answers[2], IntentControl(IntentControl::Override{Json("new")}));
}

TEST(GeneratedIntentTest, WithoutMiddlewareTheHandlerIsToldAndNothingIsDecided) {
  auto engine = main_engine();
  auto log = std::make_shared<IntentLog>();
  log->answer = [](const std::string&, const Json&) { return std::optional<IntentControl>(IntentControl::Skip{}); };
  engine->on_intent(intent_test::intent_handler_for(log));
  // Without middleware the handler is still called, but its Skip answer is not returned, so
  // `fire_generated_intent` gives nullopt.
  auto d = run(fire_generated_intent(*engine, "tool_result", parse(R"({"name":"a","_raw":"r","args":1,"result":2})")));
  EXPECT_FALSE(d);
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0].kind, "tool_result");
  // "_raw" swap-removed: the last member took its place.
  EXPECT_TRUE(same_json(log->calls[0].payload, R"({"name":"a","result":2,"args":1})"));
}

TEST(GeneratedIntentTest, AMiddlewareSkipMeansTheHandlerIsNotCalled) {
  auto engine = main_engine();
  auto mw = std::make_shared<MiddlewareLog>();
  // A skip without any result is enough to skip.
  mw->reply = [](const Json&) { return std::optional<std::string>(R"({"skip":true})"); };
  engine->on_middleware_event(intent_test::middleware_handler_for(mw));
  auto log = std::make_shared<IntentLog>();
  engine->on_intent(intent_test::intent_handler_for(log));
  auto d = run(fire_generated_intent(*engine, "tool_result", parse(R"({"name":"a","args":null,"result":2})")));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is<IntentControl::Skip>());
  // After a middleware skip, the intent handler is never reached.
  EXPECT_TRUE(log->calls.empty());
  ASSERT_EQ(mw->texts.size(), 1u);
  // This payload has no "_raw", so the context's rawBlock stays null.
  EXPECT_EQ(mw->texts[0], std::string(R"({"type":"intent","name":"tool_result","context":)") +
                              std::string(kFreshContext) + R"(,"value":{"name":"a","args":null,"result":2}})");
}

TEST(GeneratedIntentTest, AMiddlewareOverrideReplacesTheResultTheHandlerSees) {
  auto engine = main_engine();
  auto mw = std::make_shared<MiddlewareLog>();
  mw->reply = [](const Json&) { return std::optional<std::string>(R"({"result":5})"); };
  engine->on_middleware_event(intent_test::middleware_handler_for(mw));
  auto log = std::make_shared<IntentLog>();
  log->answer = [](const std::string&, const Json&) {
    return std::optional<IntentControl>(IntentControl::Override{Json("ignored")});
  };
  engine->on_intent(intent_test::intent_handler_for(log));

  auto d = run(fire_generated_intent(*engine, "helper_result", parse(R"({"name":"h","args":{},"result":1})")));
  // The middleware's result 5 becomes the decision, and the handler's "ignored" answer does not
  // change it.
  EXPECT_EQ(d, std::optional<IntentControl>(IntentControl::Override{Json(5)}));
  // A payload without "result" gets it at the end.
  (void)run(fire_generated_intent(*engine, "tool_error", parse(R"({"tool":"x","message":"m"})")));
  // A payload that is not an object reaches the handler unchanged.
  (void)run(fire_generated_intent(*engine, "tool_error", parse("[1]")));

  ASSERT_EQ(log->calls.size(), 3u);
  // The handler sees the payload with its "result" replaced by the middleware's value.
  EXPECT_TRUE(same_json(log->calls[0].payload, R"({"name":"h","args":{},"result":5})"));
  // A payload with no "result" gets the overriding value appended as its last member.
  EXPECT_TRUE(same_json(log->calls[1].payload, R"({"tool":"x","message":"m","result":5})"));
  EXPECT_TRUE(same_json(log->calls[2].payload, "[1]"));
}

}  // namespace event_context_test
}  // namespace orvalin
