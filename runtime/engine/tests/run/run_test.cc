// The agent run: timing marks, configuration errors, run_start replies,
// inputs, agent stacks and the run's error handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/internal/engine_state.h"
#include "engine/internal/events/event_context.h"
#include "engine/tests/run/run_test_util.h"

namespace orvalin {
namespace run_test {

using namespace run_test;

// The steps of the "native.engine.run" lines in `err`, "start" first.
std::vector<std::string> timing_steps(const std::string& err) {
  // Only lines that begin with this exact prefix count. The step is whatever follows the first "ms
  // " after it, so "... native.engine.run +12ms built initial scope" gives "built initial scope".
  // Other stderr output is skipped, and a last line without a trailing newline is still read.
  const std::string prefix = "[orvalin][timing][native] native.engine.run +";
  std::vector<std::string> steps;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    pos = end + 1;
    // rfind with position 0 is a starts-with test: it can only match at the line's beginning.
    if (line.rfind(prefix, 0) != 0) continue;
    std::size_t ms = line.find("ms ", prefix.size());
    if (ms == std::string::npos) continue;
    steps.push_back(line.substr(ms + 3));
  }
  return steps;
}

// The switch is set before the run because the probe reads it when it is made during the run; it
// is cleared again so later tests run without timing output.
std::vector<std::string> timed_run(Fixture& f) {
  ::setenv("ORVALIN_DEBUG_TIMING", "1", 1);
  ::testing::internal::CaptureStderr();
  Result<void> r = run(f.engine);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ORVALIN_DEBUG_TIMING");
  EXPECT_TRUE(r) << error_text(r);
  // The start line must read exactly +0ms and end with a newline, which timing_steps cannot check
  // once it strips the prefix.
  EXPECT_NE(err.find("[orvalin][timing][native] native.engine.run +0ms start\n"), std::string::npos) << err;
  return timing_steps(err);
}

// With no middleware handler, the run makes no "regenerated prompt" steps, and the steps below
// must appear in exactly this order.
TEST(RunTest, TimingMarksWithoutHandler) {
  Fixture f;
  f.driver->push(FakeReply::text({"hi"}));
  EXPECT_EQ(timed_run(f), (std::vector<std::string>{
                              "start", "initialized session stack", "built initial scope", "evaluated model config",
                              "generated system prompt", "run_start middleware complete", "started structured stream",
                              "llm_start middleware complete", "built provider messages",
                              "provider stream_generate returned stream", "provider stream drained",
                              "llm_end middleware complete", "run_complete middleware complete"}));
}

TEST(RunTest, TimingMarksWithHandler) {
  Fixture f;
  f.driver->push(FakeReply::text({"hi"}));
  auto log = attach_middleware(*f.engine);
  // Attaching a handler adds two steps, each right after the run_start and llm_start middleware
  // steps, because the prompt is built again after a handler has seen those events.
  EXPECT_EQ(timed_run(f),
            (std::vector<std::string>{
                "start", "initialized session stack", "built initial scope", "evaluated model config",
                "generated system prompt", "run_start middleware complete",
                "regenerated prompt after run_start middleware", "started structured stream",
                "llm_start middleware complete", "regenerated prompt after llm_start middleware",
                "built provider messages", "provider stream_generate returned stream", "provider stream drained",
                "llm_end middleware complete", "run_complete middleware complete"}));
  EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start", "llm_start", "intent", "llm_end", "run_complete"}));
}

TEST(RunTest, ConfigurationErrorsEndTheRunQuietly) {
  // An agent with no modelConfig at all. The run stops before any structured event, middleware
  // event or driver call, and returns only the error.
  auto engine = make_engine(R"({"name":"a"})");
  auto driver = std::make_shared<FakeDriver>();
  engine->register_driver("openai", driver);
  auto log = attach_middleware(*engine);
  Result<void> r = run(engine);
  EXPECT_EQ(error_text(r), "Missing configuration: No model config");
  EXPECT_TRUE(structured_types(*engine).empty());
  EXPECT_TRUE(log->types().empty());
  EXPECT_EQ(driver->call_count(), 0u);

  // A modelConfig entry whose defaultConfig is null is reported with its own message, different
  // from having no modelConfig.
  auto no_default = make_engine(R"({"name":"a","modelConfig":[{"defaultConfig":null}]})");
  EXPECT_EQ(error_text(run(no_default)), "Missing configuration: No default config");
}

TEST(RunTest, RunStartReplyWithNullSessionFails) {
  Fixture f;
  // A run_start reply whose session is null fails with a SerializationError. The run stops after
  // run_start: no stream is opened and the driver is never called.
  auto log = attach_middleware(*f.engine, reply_to("run_start", R"({"session":null})"));
  Result<void> r = run(f.engine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<OrvalinError::SerializationError>()) << r.error().text();
  EXPECT_TRUE(structured_types(*f.engine).empty());
  EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start"}));
  EXPECT_EQ(f.driver->call_count(), 0u);
}

TEST(RunTest, RunStartReplyImportsTheSession) {
  Fixture f;
  f.driver->push(FakeReply::text({"ok"}));
  // The reply holds a whole session with one earlier turn and stack ["a"]; the engine takes it in
  // place of its own before the run's own turn starts.
  auto log = attach_middleware(
      *f.engine, reply_to("run_start", R"({"session":{"systemPrompt":null,"turns":[{"input":"earlier",)"
                                       R"("model_response":"yes"}],"stack":["a"],"initialInput":null}})"));
  ASSERT_TRUE(run(f.engine, Json("now")));
  // The run_start event shows the session before this run's turn.
  const Json start = log->of_type("run_start").at(0);
  EXPECT_TRUE(start["session"]["turns"].empty());
  EXPECT_TRUE(start["session"]["systemPrompt"].is_string());
  // The imported turn comes first, then this run's turn with input "now" and the driver's answer
  // "ok".
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].input, "earlier");
  EXPECT_EQ(t[1].input, "now");
  EXPECT_EQ(t[1].model_response, "ok");
}

// The run's events carry the exported session as the value read back from
// the export, written compact.
TEST(RunTest, RunCompleteCarriesTheExportedSession) {
  Fixture f;
  // The answer holds quotes, a backslash, a two-byte UTF-8 letter and a newline, so the event text
  // only matches if escaping is the same in both writes.
  f.driver->push(FakeReply::text({"an \"answer\" with \\ and caf\xC3\xA9\n"}));
  auto texts = std::make_shared<std::vector<std::string>>();
  // The texts are kept exactly as the handler receives them, without parsing, so the comparison
  // below is on exact text.
  f.engine->on_middleware_event(make_middleware_handler(
      [texts](std::string text) -> asio::awaitable<std::optional<std::string>> {
        texts->push_back(std::move(text));
        co_return std::nullopt;
      }));
  // The input is in parts and holds a quoted string and a small negative exponent number; both
  // must come back the same in the exported session.
  ASSERT_TRUE(run(f.engine, Json::parse(R"([{"type":"text","text":"q \"1\""},{"type":"image","n":[0.5,-1e-7]}])")));
  ASSERT_FALSE(texts->empty());
  Result<std::string> exported = f.engine->export_session();
  ASSERT_TRUE(exported);
  // The expected last event is rebuilt from a fresh export: parsed, written compact, and wrapped
  // with the root agent's context and no extra values.
  EventContext context = build_event_context(*f.engine, agent_name(*f.engine), std::nullopt, std::nullopt);
  EXPECT_EQ(texts->back(), write_run_complete_event(write_compact(parse_json(*exported).value()), context));
  // Parsing the first text and writing it compact again must give back the same text, so run_start
  // is already sent in compact form.
  const Json start = Json::parse(texts->front());
  EXPECT_EQ(start["type"], "run_start");
  EXPECT_EQ(texts->front(), write_compact(start));
}

// The run's session text (`run_and_export`) is the session as an export
// made right after the run gives it. Without a handler the run's own
// closing export is handed on; a handler runs after that export and may
// change what an export reads (here the context the prompt shows), so with
// one the text is made again.
TEST(RunTest, RunAndExportGivesTheSessionAsAnExportRightAfter) {
  // The prompt reads ctx.note, so the context's note shows up in the exported session through the
  // prompt.
  const std::string text =
      R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
      R"("prompt":{"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["note"]}}}]})";
  for (const bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "with a handler" : "without a handler");
    auto engine = make_engine(text);
    auto driver = std::make_shared<FakeDriver>();
    engine->register_driver("openai", driver);
    engine->set_context(Json::parse(R"({"note":"first note"})"));
    driver->push(FakeReply::text({"ok"}));
    if (handler) {
      OrvalinEngine* changed = engine.get();  // outlives its handler
      engine->on_middleware_event(
          make_middleware_handler([changed](std::string event) -> asio::awaitable<std::optional<std::string>> {
            // The change happens on run_complete, after the run's own closing export, so only an
            // export made after the handler can show "new note".
            if (Json::parse(event)["type"] == "run_complete") changed->set_context(Json::parse(R"({"note":"new note"})"));
            co_return std::nullopt;
          }));
    }
    // The engine is taken by value so the coroutine holds its own reference for as long as it
    // runs.
    auto run_exporting = [](std::shared_ptr<OrvalinEngine> e) -> asio::awaitable<Result<std::string>> {
      co_return co_await e->run_and_export(Json("q"), std::nullopt);
    };
    Result<std::string> session = await_task(run_exporting(engine));
    ASSERT_TRUE(session) << session.error().text();
    Result<std::string> after = engine->export_session();
    ASSERT_TRUE(after);
    // In both cases the returned text must equal an export made right after the run.
    EXPECT_EQ(*session, *after);
    EXPECT_NE(session->find(handler ? "new note" : "first note"), std::string::npos) << *session;
    EXPECT_EQ(Json::parse(*session)["turns"].at(0)["model_response"], "ok");
  }
}

TEST(RunTest, ModelReferenceUsesTheGeminiDriver) {
  // A modelRef model is served by the driver registered as "gemini": one call with the model name
  // "x" and no config.
  auto engine = make_engine(agent_text(R"({"type":"modelRef","name":"x"})"));
  auto driver = std::make_shared<FakeDriver>();
  engine->register_driver("gemini", driver);
  driver->push(FakeReply::text({"ok"}));
  ASSERT_TRUE(run(engine));
  ASSERT_EQ(driver->call_count(), 1u);
  EXPECT_EQ(driver->calls()[0].model, "x");
  EXPECT_FALSE(driver->calls()[0].config);
}

TEST(RunTest, InputsStartTurns) {
  struct Case {
    const char* input;  // JSON
    const char* text;
    bool parts;
  };
  // A plain string, a parts array, an object and a number. Only the parts array records
  // input_parts. Other values give their compact JSON text, in the input's own key order, b before
  // a.
  const std::vector<Case> cases = {
      {R"("plain text")", "plain text", false},
      {R"([{"type":"text","text":"from parts"}])", "from parts", true},
      {R"({"b":1,"a":[2]})", R"({"b":1,"a":[2]})", false},
      {"12", "12", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(run(f.engine, Json::parse(c.input)));
    auto t = turns(*f.engine);
    ASSERT_EQ(t.size(), 1u) << c.input;
    EXPECT_EQ(t[0].input, c.text) << c.input;
    EXPECT_EQ(t[0].input_parts.has_value(), c.parts) << c.input;
    if (c.parts) {
      // The parts written back compact must match the input text exactly.
      EXPECT_EQ(write_compact(Json(*t[0].input_parts)), c.input);
    }
    // run_input keeps the input value itself, not the turn's text.
    EXPECT_EQ(write_compact(*engine_state(*f.engine).run_state.run_input->get()), write_compact(Json::parse(c.input)));
  }
}

TEST(RunTest, NoInputStartsNoTurnAndKeepsTheRunInput) {
  Fixture f;
  ASSERT_TRUE(run(f.engine, Json("first")));
  // A second run with no input adds no turn and leaves the first run's run_input in place.
  ASSERT_TRUE(run(f.engine, std::nullopt));
  EXPECT_EQ(turns(*f.engine).size(), 1u);
  EXPECT_EQ(*engine_state(*f.engine).run_state.run_input->get(), Json("first"));
  // The second run's call sent the conversation as it was (each run asks
  // twice more for its empty answer).
  ASSERT_EQ(f.driver->call_count(), 6u);
  // Calls 0 to 2 belong to the first run, so call 3 is the second run's first request. Its last
  // message is still the first run's placeholder answer, so no new user message was added.
  EXPECT_EQ(message_lines(f.driver->calls()[3]).back(), "assistant: (no response: stream completed without content)");
}

TEST(RunTest, ExplicitStackEntersTheHelperPath) {
  Fixture f;
  auto log = attach_middleware(*f.engine);
  std::optional<std::vector<std::string>> path_seen;
  OrvalinEngine* engine = f.engine.get();
  // Every intent is skipped. While the helper_call intent is handled, the fast_forward path is
  // read so the test can see the path that remains.
  auto intents = attach_intents(*f.engine, [&](const std::string& kind, const Json&) -> std::optional<IntentControl> {
    if (kind == "helper_call") path_seen = engine_state(*engine).run_state.fast_forward->get();
    return IntentControl::Skip{};
  });
  // With the stack a, h, k the root agent "a" goes straight into helper "h" without asking the
  // model.
  ASSERT_TRUE(run(f.engine, Json("hi"), std::vector<std::string>{"a", "h", "k"}));

  auto calls = intents->all();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<0>(calls[0]), "helper_call");
  // The helper's args carry the run's input text as user_text.
  EXPECT_EQ(write_compact(std::get<1>(calls[0])), R"({"type":"h","args":{"user_text":"hi"}})");
  // The third recorded value is the calling agent, which is the root "a".
  EXPECT_EQ(std::get<2>(calls[0]), "a");
  // The path left to walk skips the root agent: h then k.
  EXPECT_EQ(path_seen, (std::vector<std::string>{"h", "k"}));
  EXPECT_EQ(*engine_state(*f.engine).run_state.run_input->get(), Json("hi"));
  EXPECT_TRUE(turns(*f.engine).empty());
  EXPECT_TRUE(log->of_type("llm_start").empty());
  EXPECT_EQ(f.driver->call_count(), 0u);
  // The session keeps the full stack as given, even though the skipped helper made no turn.
  EXPECT_EQ(engine_state(*f.engine).run_state.session->with([](const SessionState& s) { return s.stack; }),
            (std::vector<std::string>{"a", "h", "k"}));
}

TEST(RunTest, ExplicitEmptyStackAndObjectInput) {
  Fixture f;
  auto log = attach_middleware(*f.engine);
  // With an empty stack, every event's context shows an empty stack, and rootAgent still names
  // "a".
  ASSERT_TRUE(run(f.engine, Json("hi"), std::vector<std::string>{}));
  for (const Json& event : log->events) {
    EXPECT_EQ(write_compact(event["context"]["stack"]), "[]") << event.dump();
    EXPECT_EQ(event["context"]["rootAgent"], "a") << event.dump();
  }
  EXPECT_EQ(log->types().front(), "run_start");

  Fixture g;
  auto intents = attach_intents(*g.engine, [](const std::string&, const Json&) { return IntentControl::Skip{}; });
  // An object input gives the helper an empty user_text, unlike a string input, whose text is
  // passed on.
  ASSERT_TRUE(run(g.engine, Json::parse(R"({"q":1})"), std::vector<std::string>{"a", "h"}));
  ASSERT_FALSE(intents->all().empty());
  EXPECT_EQ(write_compact(std::get<1>(intents->all()[0])), R"({"type":"h","args":{"user_text":""}})");
}

TEST(RunTest, MissingDriverFailsTheRun) {
  // No driver is registered. The run still records a turn, with an "(error: ...)" answer, opens
  // and errors the stream, and sends an error event, but adds nothing to run_metadata.
  auto engine = make_engine();
  auto log = attach_middleware(*engine);
  Result<void> r = run(engine);
  EXPECT_EQ(error_text(r), "No driver configured for engine");
  EXPECT_TRUE(engine_state(*engine).run_state.run_metadata->get().turns.empty());
  auto t = turns(*engine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].model_response, "(error: No driver configured for engine)");
  EXPECT_EQ(structured_types(*engine), (std::vector<std::string>{"stream_start", "stream_error"}));
  EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start", "llm_start", "error"}));
  EXPECT_EQ(write_compact(log->of_type("error")[0]["error"]), R"({"message":"No driver configured for engine"})");
}

TEST(RunTest, FailingHelperKeepsTheSanitizedAnswer) {
  Fixture f;
  // The helper block is split across two stream chunks and names an unknown helper, so processing
  // it fails the run.
  f.driver->push(FakeReply::text({"Checking.\n[helper_call: nope]\n", "input: x\n[/helper]"}));
  Result<void> r = run(f.engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unknown helper: nope");
  auto t = turns(*f.engine);
  ASSERT_EQ(t.size(), 1u);
  // The text before the block, "Checking.\n", is dropped; the recorded answer is only the helper
  // block.
  EXPECT_EQ(t[0].model_response, "[helper_call: nope]\ninput: x\n[/helper]");
  EXPECT_TRUE(engine_state(*f.engine).run_state.run_metadata->get().turns.empty());
}

TEST(RunTest, ErrorReplySwallowsOnlyOnTrue) {
  struct Case {
    const char* reply;
    bool swallowed;
  };
  // Only a JSON object whose swallow field is boolean true swallows the error. A string "true",
  // the number 1 or a bare true do not.
  for (const Case& c : {Case{R"({"swallow":true})", true}, Case{R"({"swallow":"true"})", false},
                        Case{R"({"swallow":1})", false}, Case{"true", false}}) {
    Fixture f;
    f.driver->push(FakeReply::request_failure("boom"));
    auto log = attach_middleware(*f.engine, reply_to("error", c.reply));
    Result<void> r = run(f.engine);
    EXPECT_EQ(r.has_value(), c.swallowed) << c.reply;
    if (c.swallowed) {
      // Swallowed by the loop's own event: the run completes.
      EXPECT_EQ(structured_types(*f.engine), (std::vector<std::string>{"stream_start", "stream_finish"}));
      EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start", "llm_start", "error", "run_complete"}));
      // A swallowed request failure leaves an empty answer, and the stream finishes normally.
      EXPECT_EQ(turns(*f.engine).at(0).model_response, "");
      continue;
    }
    EXPECT_EQ(r.error().text(), "Driver error: boom");
    EXPECT_EQ(structured_types(*f.engine), (std::vector<std::string>{"stream_start", "stream_error"})) << c.reply;
    // When not swallowed, the handler gets two error events and returns the same reply to each;
    // the run then fails and the turn records "(request error: ...)".
    EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start", "llm_start", "error", "error"})) << c.reply;
    EXPECT_EQ(turns(*f.engine).at(0).model_response, "(request error: boom)");
  }
}

TEST(RunTest, StreamErrorItemEndsTheLoop) {
  Fixture f;
  FakeReply reply = FakeReply::text({"partial "});
  // The stream gives some text and then an error item.
  reply.then_error("cut short");
  f.driver->push(std::move(reply));
  auto log = attach_middleware(*f.engine);
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "LLM stream error: cut short");
  // Nothing recorded for the call; the stream error replaces the partial text.
  EXPECT_TRUE(log->of_type("llm_end").empty());
  EXPECT_TRUE(engine_state(*f.engine).run_state.run_metadata->get().turns.empty());
  // The partial text is not kept: the answer is the error placeholder, and no llm_end is sent.
  EXPECT_EQ(turns(*f.engine).at(0).model_response, "(error: cut short)");
}

TEST(RunTest, ErrorAfterAnAnswerKeepsIt) {
  Fixture f;
  // The first reply calls the search tool, so the loop asks the driver again with the tool's
  // result, and that second request fails.
  f.driver->push(FakeReply::text({std::string(kSearchBlock)}));
  f.driver->push(FakeReply::request_failure("down"));
  register_search(*f.engine);
  Result<void> r = run(f.engine);
  EXPECT_EQ(error_text(r), "Driver error: down");
  auto t = turns(*f.engine);
  // The tool-call answer stays as the first turn, and the failed follow-up request records a
  // second turn.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].model_response, kSearchBlock);
  EXPECT_EQ(t[1].model_response, "(request error: down)");
}

// A session that does not read back once exported (an answer that is not
// UTF-8) fails the run where writing its "run_complete" event does, after
// "stream_finish", and the next run where writing its "run_start" event
// does, before any structured event: with a middleware handler or without
// one, the same error at the same step.
TEST(RunTest, AnUnreadableSessionFailsTheRunWithOrWithoutAHandler) {
  for (const bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "with a handler" : "without a handler");
    Fixture f;
    // The 0xFF byte is not valid UTF-8, so a session holding this answer cannot be read back once
    // exported.
    f.driver->push(FakeReply::text({"bad \xFF byte"}));
    // Kept as texts: the events that carry the answer do not read back
    // either.
    auto texts = std::make_shared<std::vector<std::string>>();
    if (handler) {
      f.engine->on_middleware_event(
          make_middleware_handler([texts](std::string text) -> asio::awaitable<std::optional<std::string>> {
            texts->push_back(std::move(text));
            co_return std::nullopt;
          }));
    }
    Result<void> first = run(f.engine, Json("q"));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is<OrvalinError::SerializationError>()) << first.error().text();
    // The lines themselves hold the answer's byte, which a reader refuses.
    const auto lines = [&] {
      return engine_state(*f.engine).streaming.structured_events->with(
          [](const JsonlEventBuffer& b) { return b.lines(); });
    };
    const auto events = lines();
    ASSERT_FALSE(events.empty());
    // The first run fails only after the stream has finished, so stream_finish is the last
    // structured line.
    EXPECT_NE(events.back().find(R"("event":"stream_finish")"), std::string::npos) << events.back();
    // The next run fails with the same error before writing any structured line or calling the
    // driver again.
    Result<void> second = run(f.engine, Json("q"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), first.error().text());
    EXPECT_EQ(lines().size(), events.size());
    EXPECT_EQ(f.driver->call_count(), 1u);
    if (handler) {
      // The handler saw every event up to llm_end; run_complete never reached it, because writing
      // it failed.
      ASSERT_EQ(texts->size(), 4u);
      const std::string_view types[] = {"run_start", "llm_start", "intent", "llm_end"};
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE((*texts)[i].find("\"type\":\"" + std::string(types[i]) + "\""), std::string::npos) << (*texts)[i];
      }
    } else {
      EXPECT_TRUE(texts->empty());
    }
  }
}

}  // namespace run_test
}  // namespace orvalin
