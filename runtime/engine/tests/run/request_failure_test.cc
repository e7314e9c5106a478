// The turn loop's failed model calls: the "error" intent and event, the
// reply's settings, swallowing, forced restarts and their count, stream
// errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/engine_state.h"
#include "engine/tests/run/run_test_util.h"

namespace orvalin {
namespace request_failure_test {

using namespace run_test;

// Answers the loop's "error" event (the driver's own text) with `reply`,
// leaving the run's own one ("Driver error: ...") unanswered.
std::function<std::optional<std::string>(const Json&)> reply_to_driver_error(std::string reply) {
  // The returned handler answers only the loop's own "error" event with `reply`. Any other event
  // type gets std::nullopt, and so does an error whose message starts with "Driver error: ", which
  // is the run's own error. So a forceStart or swallow reply acts on the failed call, never on the
  // error the run ends with.
  return [reply = std::move(reply)](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") != "error") return std::nullopt;
    if (e["error"]["message"].get<std::string>().starts_with("Driver error: ")) return std::nullopt;
    return reply;
  };
}

// Keeps the messages of all logged "error" events in log order. For a request failure "s" that is
// first the loop's event ("s"), then the run's own ("Driver error: s").
std::vector<std::string> error_messages(MiddlewareLog& log) {
  std::vector<std::string> out;
  for (const Json& e : log.of_type("error")) out.push_back(e["error"]["message"].get<std::string>());
  return out;
}

// Each case is a reply to the loop's error event, with the expected run result, last turn response
// and logged event types. Only the first case's swallow ends the run well. The string "true", an
// upper-case stage, the stage "turn_start" and a bare JSON string are all left unapplied, so those
// runs fail with a second "error" event.
TEST(RequestFailureTest, RepliesThatEndTheLoopOrNot) {
  struct Case {
    const char* reply;
    bool ok;
    const char* response;  // the last turn's model response after the run
    // Event types the middleware log must hold, in order.
    std::vector<std::string> events;
  };
  // What is logged when the reply changes nothing: the loop's error event, then the run's own.
  const std::vector<std::string> twice = {"run_start", "llm_start", "error", "error"};
  const std::vector<Case> cases = {
      // Swallowed before the restart is looked at: nothing applied, nothing
      // written, the count unchanged.
      {R"({"swallow":true,"forceStart":"llm_start"})", true, "", {"run_start", "llm_start", "error", "run_complete"}},
      {R"({"swallow":"true"})", false, "(request error: s)", twice},
      {R"({"forceStart":"LLM_START"})", false, "(request error: s)", twice},
      {R"({"forceStart":"turn_start"})", false, "(request error: s)", twice},
      {R"("llm_start")", false, "(request error: s)", twice},
  };
  // A fresh fixture per case, so the driver's call count and the engine's restart count both start
  // from nothing.
  for (const Case& c : cases) {
    Fixture f;
    // Only one reply is queued, so a granted restart would have no reply to take. A call count of
    // 1 in every case thus also shows that no restart happened.
    f.driver->push(FakeReply::request_failure("s"));
    auto log = attach_middleware(*f.engine, reply_to_driver_error(c.reply));
    Result<void> r = run(f.engine);
    EXPECT_EQ(r.has_value(), c.ok) << c.reply;
    if (!r) {
      EXPECT_EQ(r.error().text(), "Driver error: s") << c.reply;
    }
    EXPECT_EQ(f.driver->call_count(), 1u) << c.reply;
    // Stays 0 in the swallow case too, even though its reply names forceStart, because swallowing
    // is decided first.
    EXPECT_EQ(engine_state(*f.engine).run_state.force_start_retry_count->get(), 0u) << c.reply;
    // The swallow case leaves the response empty; every failing case writes "(request error: s)"
    // into it.
    EXPECT_EQ(turns(*f.engine).at(0).model_response, c.response) << c.reply;
    EXPECT_EQ(log->types(), c.events) << c.reply;
    // No call returned a stream, so no turn metadata is recorded.
    EXPECT_TRUE(engine_state(*f.engine).run_state.run_metadata->get().turns.empty());
  }
}

TEST(RequestFailureTest, UnresolvedFailureReachesTheMiddlewareTwice) {
  Fixture f;
  f.driver->push(FakeReply::request_failure("s"));
  auto log = attach_middleware(*f.engine);
  auto intents = attach_intents(*f.engine);
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "Driver error: s");
  // The loop's event carries the driver's raw message; the run's own carries the prefixed text.
  EXPECT_EQ(error_messages(*log), (std::vector<std::string>{"s", "Driver error: s"}));
  // The loop's event: the exported session, a context without model
  // settings.
  Json first = log->of_type("error")[0];
  EXPECT_EQ(first["session"]["turns"][0]["input"], "hello");
  EXPECT_EQ(first["session"]["turns"][0]["model_response"], "");
  // Searching the compact text for the quoted key "model" finds it at any depth, so no model
  // setting appears anywhere in the context.
  EXPECT_EQ(write_compact(first["context"]).find("\"model\""), std::string::npos);
  EXPECT_TRUE(first["context"]["systemPrompt"].is_null());
  // One intent only: the run's own error, which follows it, adds no second intent.
  ASSERT_EQ(intents->all().size(), 1u);
  EXPECT_EQ(std::get<0>(intents->all()[0]), "error");
  EXPECT_EQ(write_compact(std::get<1>(intents->all()[0])), R"({"message":"s"})");
  EXPECT_EQ(std::get<2>(intents->all()[0]), "a");
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "(request error: s)");
}

// Same intent and turn text as above with no middleware attached, so the intent does not depend on
// middleware.
TEST(RequestFailureTest, WithoutMiddlewareTheIntentHandlerStillHearsIt) {
  Fixture f;
  f.driver->push(FakeReply::request_failure("s"));
  auto intents = attach_intents(*f.engine);
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "Driver error: s");
  ASSERT_EQ(intents->all().size(), 1u);
  EXPECT_EQ(std::get<0>(intents->all()[0]), "error");
  EXPECT_EQ(write_compact(std::get<1>(intents->all()[0])), R"({"message":"s"})");
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "(request error: s)");
}

// Every one of the six failures is answered with a restart at llm_start. Calls 1 to 5 raise the
// count to 1 to 5, and each restart is granted. Call 6 raises it to 6, which is above the limit of
// 5, so the restart is refused and the run ends: 6 calls, count 6.
TEST(RequestFailureTest, RestartCountIsBoundedPerEngine) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.driver->push(FakeReply::request_failure("s"));
  auto log = attach_middleware(*f.engine, reply_to_driver_error(R"({"forceStart":"llm_start"})"));
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "Driver error: forceStart 'llm_start' exceeded max retries (5)");
  EXPECT_EQ(f.driver->call_count(), 6u);
  EXPECT_EQ(engine_state(*f.engine).run_state.force_start_retry_count->get(), 6u);
  // The same turn every time; llm_start only once.
  for (const auto& call : f.driver->calls()) EXPECT_EQ(message_lines(call).back(), "user: hello");
  EXPECT_EQ(log->of_type("llm_start").size(), 1u);
  // A refused restart writes nothing into the turn; the run's own text goes
  // into the empty response.
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].model_response, "(error: Driver error: forceStart 'llm_start' exceeded max retries (5))");

  // No call got its stream: the next run's first restart is refused at once.
  f.driver->push(FakeReply::request_failure("s"));
  r = run(f.engine);
  EXPECT_EQ(error_text(r), "Driver error: forceStart 'llm_start' exceeded max retries (5)");
  EXPECT_EQ(f.driver->call_count(), 7u);
  EXPECT_EQ(engine_state(*f.engine).run_state.force_start_retry_count->get(), 7u);

  // A call that gets its stream puts the count back to 0; restarts are
  // granted again.
  f.driver->push(FakeReply::text({"fine"}));
  ASSERT_TRUE(run(f.engine));
  EXPECT_EQ(engine_state(*f.engine).run_state.force_start_retry_count->get(), 0u);
  f.driver->push(FakeReply::request_failure("s"));
  f.driver->push(FakeReply::text({"fine"}));
  ASSERT_TRUE(run(f.engine));
  EXPECT_EQ(f.driver->call_count(), 10u);
}

// The restart reply moves the rest of the run to driver "other" with model "m2" and config
// {"t":1}. Both later calls, the search block and "done", use those settings, and the default
// driver sees only the failed call.
TEST(RequestFailureTest, RestartWithAnotherDriverAndModel) {
  Fixture f;
  auto other = std::make_shared<FakeDriver>();
  f.engine->register_driver("other", other);
  register_search(*f.engine);
  f.driver->push(FakeReply::request_failure("s"));
  other->push(FakeReply::text({std::string(kSearchBlock)}));
  other->push(FakeReply::text({"done"}));
  attach_middleware(*f.engine, reply_to_driver_error(
                                   R"({"forceStart":"llm_start","provider":"other","model":"m2","config":{"t":1}})"));
  ASSERT_TRUE(run(f.engine));
  EXPECT_EQ(f.driver->call_count(), 1u);
  auto calls = other->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.model, "m2");
    ASSERT_TRUE(call.config);
    EXPECT_EQ(write_compact(*call.config), R"({"t":1})");
  }
  EXPECT_EQ(message_lines(calls[0]).back(), "user: hello");
  EXPECT_EQ(engine_state(*f.engine).run_state.force_start_retry_count->get(), 0u);
  RunMetadata metadata = engine_state(*f.engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 2u);
  // The first recorded metadata entry has turn index 1; the failed call left no entry of its own.
  EXPECT_EQ(metadata.turns[0].turn_index, 1u);
  EXPECT_EQ(metadata.turns[0].model, "m2");
  EXPECT_EQ(turns(*f.engine).back().model_response, "done");
}

// The llm_start reply sets the first call's config. The restart reply's config is merged deeply
// into it: "a" gains "y", and "c" is added. Its other top-level key "url" lands in the config as
// well.
TEST(RequestFailureTest, ConfigIsMergedIntoTheRunsOptions) {
  Fixture f;
  register_search(*f.engine);
  f.driver->push(FakeReply::request_failure("s"));
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  f.driver->push(FakeReply::text({"done"}));
  auto restart = reply_to_driver_error(R"({"forceStart":"llm_start","config":{"a":{"y":2},"c":3},"url":"U"})");
  attach_middleware(*f.engine, [restart](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") == "llm_start") return R"({"config":{"a":{"x":1},"b":2}})";
    return restart(e);
  });
  ASSERT_TRUE(run(f.engine));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(write_compact(*calls[0].config), R"({"a":{"x":1},"b":2})");
  // Both calls after the restart, the search block and "done", get the merged config, so it lasts
  // for the rest of the run.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(write_compact(*calls[i].config), R"({"a":{"x":1,"y":2},"b":2,"c":3,"url":"U"})");
  }
}

// Provider "none" is not registered, so the run ends with "No driver configured for engine" after
// one call. The restart was still counted (1).
TEST(RequestFailureTest, RestartOntoAnUnregisteredDriver) {
  Fixture f;
  f.driver->push(FakeReply::request_failure("s"));
  auto log = attach_middleware(*f.engine, reply_to_driver_error(R"({"forceStart":"llm_start","provider":"none"})"));
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "No driver configured for engine");
  EXPECT_EQ(f.driver->call_count(), 1u);
  EXPECT_EQ(error_messages(*log), (std::vector<std::string>{"s", "No driver configured for engine"}));
  EXPECT_EQ(engine_state(*f.engine).run_state.force_start_retry_count->get(), 1u);
}

// A restart at run_start empties the turns and the stack but keeps the system prompt. The second
// call therefore sends the system message alone, without "hello", and llm_start is still logged
// only once.
TEST(RequestFailureTest, RunStartRestartClearsTheConversation) {
  Fixture f;
  f.driver->push(FakeReply::request_failure("s"));
  f.driver->push(FakeReply::text({"fresh"}));
  auto log = attach_middleware(*f.engine, reply_to_driver_error(R"({"forceStart":"run_start"})"));
  ASSERT_TRUE(run(f.engine));
  auto calls = f.driver->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The system prompt alone: no turns are left.
  ASSERT_EQ(calls[1].messages.size(), 1u);
  EXPECT_EQ(calls[1].messages[0].role, Role::System);
  EXPECT_EQ(calls[1].messages[0].content.text(), calls[0].messages[0].content.text());
  engine_state(*f.engine).run_state.session->with([](const SessionState& s) {
    EXPECT_TRUE(s.turns.empty());
    EXPECT_TRUE(s.stack.empty());
    EXPECT_TRUE(s.system_prompt.has_value());
  });
  EXPECT_EQ(log->of_type("llm_start").size(), 1u);
  EXPECT_EQ(engine_state(*f.engine).run_state.run_metadata->get().turns.at(0).turn_index, 1u);
}

// The session is seeded with an answered turn, and the run gets no input. After the restart at
// llm_start only one turn is left, and it is still "earlier".
TEST(RequestFailureTest, LlmStartRestartRemovesAnEmptyLastTurnOnly) {
  Fixture f;
  engine_state(*f.engine).run_state.session->with([](SessionState& s) {
    s.start_turn("earlier");
    s.set_model_response("answer");
  });
  f.driver->push(FakeReply::request_failure("s"));
  f.driver->push(FakeReply::text({"ok"}));
  attach_middleware(*f.engine, reply_to_driver_error(R"({"forceStart":"llm_start"})"));
  ASSERT_TRUE(run(f.engine, std::nullopt));  // no input: the last turn is the answered one
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].input, "earlier");
}

// The reply began streaming before the error. The forceStart reply is still given (the message
// lacks the "Driver error: " prefix), but it is not acted on: one call, and the run ends with "LLM
// stream error: s".
TEST(RequestFailureTest, StreamErrorReplacesThePartialText) {
  Fixture f;
  FakeReply reply = FakeReply::text({"partial "});
  reply.then_error("s");
  f.driver->push(std::move(reply));
  auto log = attach_middleware(*f.engine, reply_to_driver_error(R"({"forceStart":"llm_start"})"));
  auto intents = attach_intents(*f.engine);
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "LLM stream error: s");
  EXPECT_EQ(f.driver->call_count(), 1u);
  // The streamed "partial " is dropped in favour of the error text.
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "(error: s)");
  // Only the run's own error event; the intent handler heard the text.
  EXPECT_EQ(error_messages(*log), (std::vector<std::string>{"LLM stream error: s"}));
  // No llm_end event and, below, no metadata: a stream that fails records neither.
  EXPECT_TRUE(log->of_type("llm_end").empty());
  ASSERT_EQ(intents->all().size(), 1u);
  EXPECT_EQ(write_compact(std::get<1>(intents->all()[0])), R"({"message":"s"})");
  EXPECT_TRUE(engine_state(*f.engine).run_state.run_metadata->get().turns.empty());
}

}  // namespace request_failure_test
}  // namespace orvalin
