/*
 * Tests a helper call, which runs as a sub-engine, covering its result and the agent stack for
 * each hand-off mode, the sub-engine start and completion events and handlers, its place among a
 * turn's actions, fast-forward from a stored stack, and how failures leave the stack. Each test
 * builds a Fixture from an agent JSON that has separate fake models for main and helper, and
 * queues replies on them. It then drives either `run_helper` with a call payload or `run_agent`,
 * and checks the CallOutcome, the recorded events and the stack read through `stack_of`.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/calls/execute_helper.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/calls/workflow_test_util.h"

namespace orvalin {
namespace execute_helper_test {

using engine_test::same_json;
using namespace flow_test;

using Stack = std::vector<std::string>;

// An agent "main" with the helper "planner" in hand-off `mode` ("" for
// none) and the tools "ta" and "tb".
std::string planner_agent(std::string_view mode = "", std::string_view more = "") {
  // Both tools take empty params and return null, and the helpers array holds only "planner". With
  // mode "user" a helperHandoff member {"planner":"user"} is added, and `more` is appended
  // verbatim as one further member.
  std::vector<std::string> members = {
      R"("tools":[{"name":"ta","params":{},"returns":null},{"name":"tb","params":{},"returns":null}])",
      R"("helpers":[)" + helper("planner") + "]"};
  if (!mode.empty()) members.push_back(R"("helperHandoff":{"planner":")" + std::string(mode) + R"("})");
  if (!more.empty()) members.emplace_back(more);
  return agent(members);
}

// kFinal is a response_text block and so counts as a final response, while kOutputOnly is a custom
// block that produces output but no final response.
constexpr std::string_view kFinal = "[response_text]ok[/response_text]";
constexpr std::string_view kOutputOnly = "[custom: note]\ntitle: T\n[/custom]";
// Plain text is the final response; an empty answer produces neither
// output nor a final response.
constexpr std::string_view kNothing = "";

// ---- the hand-off table ----

TEST(HelperHandoff, ResultAndStackByModeAndFlags) {
  // One row gives the hand-off mode, the helper model's answer, the expected call result JSON and
  // the stack after the call.
  struct Case {
    std::string mode;
    std::string_view answer;
    std::string result;
    Stack stack_after;
  };
  // The note is dumped as a JSON string literal so that it can be spliced into the expected result
  // text.
  const std::string note = Json(then_continue_note("planner")).dump();
  // Reading the rows: "return" hands back the final response or plain text as the result. "user"
  // always stops with __handoff_stop. "thenContinue" reports completion with the note. In each
  // mode, an answer without a final response (kOutputOnly or kNothing) leaves planner on the
  // stack.
  const std::vector<Case> cases = {
      {"return", kFinal, R"({"result":"[response_text]ok[/response_text]"})", {"main"}},
      {"return", kOutputOnly, R"({"__handoff_stop":true})", {"main", "planner"}},
      {"return", kNothing, R"j({"result":"(no response: stream completed without content)"})j", {"main"}},
      {"return", "just text", R"({"result":"just text"})", {"main"}},
      {"user", kFinal, R"({"__handoff_stop":true})", {"main"}},
      {"user", kNothing, R"({"__handoff_stop":true})", {"main", "planner"}},
      {"thenContinue", kFinal, R"({"status":"complete","note":)" + note + "}", {"main"}},
      {"thenContinue", kOutputOnly, R"({"__handoff_stop":true})", {"main", "planner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " / " + std::string(c.answer));
    Fixture f(planner_agent(c.mode));
    // Starting from [main] makes any push of planner that the call leaves behind visible in
    // `stack_after`.
    engine_state(*f.engine).run_state.session->with([](SessionState& s) { s.stack = {"main"}; });
    // An empty answer is sent as FakeReply::empty rather than as a text reply with an empty
    // string.
    f.helper_model->push(c.answer.empty() ? FakeReply::empty() : FakeReply::text({std::string(c.answer)}));
    Result<CallOutcome> r = run_helper(f.engine, R"({"type":"planner","args":{"goal":"g"}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->name, "planner");
    EXPECT_TRUE(same_json(r->args, R"({"goal":"g"})"));
    EXPECT_TRUE(same_json(r->result.json(), c.result));
    EXPECT_EQ(stack_of(*f.engine), c.stack_after);
  }
}

TEST(HelperHandoff, ThenContinueNote) {
  const std::string note = then_continue_note("planner");
  // The 70-character prefix is the first line including its newline. The 29-character tail is a
  // newline followed by the 28 spaces of indentation that the note carries on each continuation
  // line.
  EXPECT_EQ(note.size(), 291u);
  EXPECT_EQ(note.substr(0, 70), "planner has responded to the user directly. No further action needed.\n");
  EXPECT_EQ(note.substr(note.size() - 29), "\n" + std::string(28, ' '));
  EXPECT_EQ(note,
            "planner has responded to the user directly. No further action needed.\n"
            "                            unless you have distinct task that is differ from what we have completed "
            "entirely.\n"
            "                            you can end by providing a useful comment to the user\n"
            "                            ");
}

// ---- events and handlers ----

TEST(HelperEvents, CompletionWithoutStartHandler) {
  Fixture f(planner_agent());
  auto events = attach_events(*f.engine);
  f.helper_model->push(FakeReply::text({"fine"}));
  f.main_model->push(FakeReply::text({"[helper_call: planner]\ninput: hi\n[/helper]"}));
  f.main_model->push(FakeReply::text({"bye"}));
  ASSERT_TRUE(run_agent(f.engine));

  // With no start handler no start event is recorded, but the completion event still arrives.
  EXPECT_TRUE(events->of_type("sub_engine_start").empty());
  std::vector<Json> done = events->of_type("sub_engine_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["helper"], Json("planner"));
  // The context is the main engine's view while the helper ran, with planner pushed onto its
  // stack.
  EXPECT_TRUE(same_json(done[0]["context"], R"({"activeAgent":"planner","stack":["main","planner"],)"
                                            R"("rootAgent":"main","systemPrompt":null,"rawBlock":null})"));
  // The helper's own session: its turn, its stack.
  EXPECT_EQ(done[0]["session"]["stack"], Json::parse(R"(["planner"])"));
  EXPECT_EQ(done[0]["session"]["turns"].back()["model_response"], Json("fine"));
  // Once the agent finishes, planner has been popped off the main stack again.
  EXPECT_EQ(stack_of(*f.engine), (Stack{"main"}));
}

TEST(HelperEvents, StartHandlerSessionReplacesTheFreshOne) {
  Fixture f(planner_agent());
  auto events = attach_events(*f.engine);
  auto seen = std::make_shared<std::vector<std::string>>();
  // The handler receives the fresh session, adds one earlier turn to it, and returns it as the
  // session the sub-run continues from.
  f.engine->on_sub_engine_start(make_sub_engine_start_handler(
      [seen](std::string helper, std::string session) -> asio::awaitable<std::optional<std::string>> {
        seen->push_back(helper);
        Json stored = Json::parse(session);
        stored["turns"] = Json::parse(R"([{"input":"earlier","model_response":"before"}])");
        co_return stored.dump();
      }));
  auto completed = std::make_shared<std::vector<std::string>>();
  f.engine->on_sub_engine_complete(make_sub_engine_complete_handler(
      [completed](std::string helper, std::string session) -> asio::awaitable<void> {
        completed->push_back(helper);
        completed->push_back(session);
        co_return;
      }));
  f.helper_model->push(FakeReply::text({"fine"}));
  Result<CallOutcome> r = run_helper(f.engine, R"({"type":"planner","args":"now"})");
  ASSERT_TRUE(r) << r.error().text();

  EXPECT_EQ(*seen, (std::vector<std::string>{"planner"}));
  std::vector<Json> start = events->of_type("sub_engine_start");
  ASSERT_EQ(start.size(), 1u);
  // The start event carries the fresh session with no turns, not the one the handler returned.
  EXPECT_EQ(start[0]["session"]["turns"], Json::array());
  const std::string prompt = start[0]["session"]["systemPrompt"].get<std::string>();
  EXPECT_EQ(prompt.rfind("Plan.", 0), 0u) << prompt;
  // The start event comes before the completion event.
  EXPECT_EQ(events->types(), (std::vector<std::string>{"sub_engine_start", "sub_engine_complete"}));

  // The sub-run went on from the stored session.
  std::vector<testing::FakeCall> calls = f.helper_model->calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> texts;
  for (const Message& m : calls[0].messages) texts.push_back(m.content.text());
  // The stored turn's input reaches the helper model, and the call's args string "now" is the last
  // message sent.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "earlier"), texts.end());
  EXPECT_EQ(texts.back(), "now");
  ASSERT_EQ(completed->size(), 2u);
  // Two turns make up the session at completion: the stored turn and the one just run.
  EXPECT_EQ(Json::parse((*completed)[1])["turns"].size(), 2u);
}

TEST(HelperEvents, StartHandlerTextThatIsNoSessionIsIgnored) {
  Fixture f(planner_agent());
  f.engine->on_sub_engine_start(make_sub_engine_start_handler(
      [](std::string, std::string) -> asio::awaitable<std::optional<std::string>> {
        // A reply that does not parse as a session is ignored, so the sub-run proceeds on the
        // fresh session.
        co_return std::string("not a session");
      }));
  f.helper_model->push(FakeReply::text({"fine"}));
  Result<CallOutcome> r = run_helper(f.engine, R"({"type":"planner"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(same_json(r->result.json(), R"({"result":"fine"})"));
  // Without "args": null arguments, and null is the sub-run's input.
  EXPECT_EQ(r->args, Json());
  std::vector<testing::FakeCall> calls = f.helper_model->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Null arguments reach the model as the text "null".
  EXPECT_EQ(calls[0].messages.back().content.text(), "null");
}

TEST(HelperEvents, FailingHandlersCountAsNoAnswer) {
  Fixture f(planner_agent());
  f.engine->on_sub_engine_start(make_sub_engine_start_handler(
      [](std::string, std::string) -> asio::awaitable<std::optional<std::string>> {
        throw std::runtime_error("start failed");
        // The co_return after the throw makes the lambda a coroutine, so the exception is raised
        // when the handler is awaited rather than when it is created.
        co_return std::nullopt;
      }));
  f.engine->on_sub_engine_complete(
      make_sub_engine_complete_handler([](std::string, std::string) -> asio::awaitable<void> {
        throw std::runtime_error("complete failed");
        co_return;
      }));
  f.helper_model->push(FakeReply::text({"fine"}));
  Result<CallOutcome> r = run_helper(f.engine, R"({"type":"planner","args":"x"})");
  ASSERT_TRUE(r) << r.error().text();
  // Both handlers throwing still leaves the call successful with the helper's answer.
  EXPECT_TRUE(same_json(r->result.json(), R"({"result":"fine"})"));
}

TEST(HelperEvents, HostIntentCallbackSeesHelperIntentsOnlyOutsideReturnMode) {
  struct Case {
    std::string mode;
    std::vector<std::string> helper_kinds;
  };
  // Only outside "return" mode does the host callback see the helper's intents, and no mode
  // attributes any intents to "main".
  const std::vector<Case> cases = {
      {"return", {}},
      {"user", {"response_text"}},
      {"thenContinue", {"response_text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Fixture f(planner_agent(c.mode));
    auto intents = attach_intents(*f.engine);
    f.helper_model->push(FakeReply::text({std::string(kFinal)}));
    Result<CallOutcome> r = run_helper(f.engine, R"({"type":"planner","args":"x"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(intents->kinds_for("planner"), c.helper_kinds);
    EXPECT_TRUE(intents->kinds_for("main").empty());
  }
}

// ---- helpers inside a turn ----

// Records the order in which tools and the helper's model ran.
struct Order {
  // Both add and all lock the mutex, and all returns a copy taken under the lock.
  std::mutex mutex;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lock(mutex);
    names.push_back(std::move(n));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return names;
  }
};

TEST(HelperInTurn, RunsDuringTheDecisionLoopBeforeTheActions) {
  for (const std::string mode : {"return", "user"}) {
    SCOPED_TRACE(mode);
    Fixture f(planner_agent(mode));
    auto order = std::make_shared<Order>();
    for (const std::string tool : {"ta", "tb"}) {
      f.engine->register_tool(tool, make_tool_handler([order, tool](Json) -> asio::awaitable<ToolResult> {
                                order->add(tool);
                                co_return Json(tool);
                              }));
    }
    f.helper_model->on_call([order](const testing::FakeCall&) {
      order->add("planner");
      return FakeReply::text({"just text"});
    });
    // The three intents are queued straight into engine state in the order tool, helper, tool,
    // with no model reply involved.
    engine_state(*f.engine).streaming.pending_intents->with([](std::vector<PendingIntent>& q) {
      q.push_back(PendingIntent{read_intent_id("tool_call"), Json::parse(R"({"type":"ta","args":{}})")});
      q.push_back(
          PendingIntent{read_intent_id("helper_call"), Json::parse(R"({"type":"planner","args":{"input":"x"}})")});
      q.push_back(PendingIntent{read_intent_id("tool_call"), Json::parse(R"({"type":"tb","args":{}})")});
    });
    Result<TurnOutcome> outcome = await_task(intents_of(f.engine));
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The helper runs first even though it was queued second, and the two tools then keep their
    // queued order.
    EXPECT_EQ(order->all(), (std::vector<std::string>{"planner", "ta", "tb"}));
    std::vector<std::string> keys;
    for (const TurnResult& t : engine_state(*f.engine).turn_state.turn_results->get()) keys.push_back(t.key);
    // A helper's turn result is keyed "helper:" followed by its name, while tools keep their bare
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"helper:planner", "ta", "tb"}));
    const bool stop = mode == "user";
    // Only "user" mode makes the turn terminal and a hard stop, and both modes count as having
    // acted.
    EXPECT_EQ(*outcome, (TurnOutcome{.terminal = stop, .actions = true, .hard_stop = stop}));
  }
}

// ---- fast-forward ----

TEST(HelperFastForward, EntersTheHelperOnTheStoredPath) {
  Fixture f(planner_agent());
  auto events = attach_events(*f.engine);
  f.helper_model->push(FakeReply::text({std::string(kFinal)}));
  f.main_model->push(FakeReply::text({"back"}));
  // Passing the stored stack [main, planner] makes the run enter planner directly instead of
  // waiting for a helper call.
  Result<void> ran = run_agent(f.engine, Json("go"), Stack{"main", "planner"});
  ASSERT_TRUE(ran) << ran.error().text();

  // The helper ran with the stack [planner] and the run's own input.
  std::vector<Json> done = events->of_type("sub_engine_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["session"]["stack"], Json::parse(R"(["planner"])"));
  EXPECT_EQ(done[0]["session"]["turns"][0]["input"], Json("go"));
  // Nothing was pushed: the run had already put the helper on the stack.
  EXPECT_EQ(done[0]["context"]["stack"], Json::parse(R"(["main","planner"])"));
  // Both the fast-forward path and the run input are cleared once they have been used.
  EXPECT_FALSE(engine_state(*f.engine).run_state.fast_forward->get().has_value());
  EXPECT_FALSE(engine_state(*f.engine).run_state.run_input->get().has_value());
  EXPECT_EQ(stack_of(*f.engine), (Stack{"main"}));
}

TEST(HelperFastForward, PathDeeperThanOneHelperFails) {
  Fixture f(planner_agent());
  // Only one helper level is resolved, so the extra name fails as an unknown helper before any
  // model call.
  Result<void> ran = run_agent(f.engine, Json("go"), Stack{"main", "planner", "other"});
  EXPECT_EQ(error_text(ran), "Unknown helper: other");
  EXPECT_EQ(f.helper_model->call_count(), 0u);
}

TEST(HelperFastForward, HelperCallInsideAHelperFails) {
  Fixture f(planner_agent());
  f.helper_model->push(FakeReply::text({"[helper_call: planner]\ninput: again\n[/helper]"}));
  // The helper has no helpers of its own, so a call made inside it fails. The fixture's stack,
  // which starts empty, is left empty.
  EXPECT_EQ(error_text(run_helper(f.engine, R"({"type":"planner","args":"x"})")), "Unknown helper: planner");
  EXPECT_TRUE(stack_of(*f.engine).empty());
}

// ---- failed calls leave the stack as it was ----

TEST(HelperStack, UnknownHelperPushesNothing) {
  // This agent declares no helpers, so any helper name is unknown.
  Fixture f(agent({}));
  f.main_model->push(FakeReply::text({"[helper_call: nope]\ninput: hi\n[/helper]"}));
  EXPECT_EQ(error_text(run_agent(f.engine)), "Unknown helper: nope");
  Result<std::string> exported = f.engine->export_session();
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(Json::parse(*exported)["stack"], Json::parse(R"(["main"])"));

  // A payload without a text "type" pushes no empty name either.
  EXPECT_EQ(error_text(run_helper(f.engine, R"({"type":1})")), "Unknown helper: ");
  EXPECT_EQ(stack_of(*f.engine), (Stack{"main"}));
}

TEST(HelperStack, FailingSubRunUndoesItsPush) {
  Fixture f(planner_agent());
  // Pre-setting [main, planner] checks that a failed sub-run removes only its own push and leaves
  // the planner entry that was already there, and that no completion event is emitted.
  engine_state(*f.engine).run_state.session->with([](SessionState& s) { s.stack = {"main", "planner"}; });
  f.helper_model->push(FakeReply::request_failure("model down"));
  auto events = attach_events(*f.engine);
  Result<CallOutcome> r = run_helper(f.engine, R"({"type":"planner","args":"x"})");
  EXPECT_EQ(error_text(r), "Driver error: model down");
  EXPECT_EQ(stack_of(*f.engine), (Stack{"main", "planner"}));
  EXPECT_TRUE(events->of_type("sub_engine_complete").empty());
}

}  // namespace execute_helper_test
}  // namespace orvalin
