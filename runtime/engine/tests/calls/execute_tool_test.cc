/*
 * Tests execute_tool and execute_action. Each case builds a fresh Host around an engine named
 * "main" and registers tool "x" with a fixed answer. It runs the call to completion with `run`,
 * then checks the returned name, args and result against what the middleware and intent logs
 * recorded. Successful calls must leave both logs empty. A failure, whether an unknown tool, a
 * handler error or host text that is not JSON, becomes a result of the form {"error": message} and
 * is announced through the logs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/calls/execute_tool.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/calls/results_block.h"
#include "json/source.h"
#include "json/writer.h"
#include "engine/tests/engine_test_util.h"
#include "engine/tests/intents/intent_test_util.h"

namespace orvalin {
namespace execute_tool_test {

using engine_test::parse;
using engine_test::same_json;
using intent_test::IntentLog;
using intent_test::MiddlewareLog;
using intent_test::run;

// The context every event carries here: agent "main" at the root with an empty stack. error_event
// and tool_error_event embed it, so their compact text can be compared byte for byte with what
// MiddlewareLog recorded.
constexpr std::string_view kContext =
    R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";

// An engine named "main" whose host records everything, answering the
// middleware and the intent handler as loudly as it can; none of it may
// change a tool's result.
struct Host {
  std::shared_ptr<OrvalinEngine> engine = engine_test::engine(R"({"name":"main"})");
  std::shared_ptr<MiddlewareLog> middleware = std::make_shared<MiddlewareLog>();
  std::shared_ptr<IntentLog> intents = std::make_shared<IntentLog>();
  // Shared so the handler lambda, which the engine keeps, and the test read and write the same
  // vector.
  std::shared_ptr<std::vector<Json>> tool_args = std::make_shared<std::vector<Json>>();

  // Both loggers are hooked before any tool is registered, so every event from the first call on
  // is captured.
  Host() {
    engine->on_middleware_event(intent_test::middleware_handler_for(middleware));
    engine->on_intent(intent_test::intent_handler_for(intents));
  }

  // Registers "x" answering `answer` and recording its arguments.
  void tool(ToolResult answer) {
    // The lambda is not mutable, so passing `answer` to reply copies it; each invocation returns
    // the same value, and every argument the handler receives is appended to tool_args.
    engine->register_tool("x", make_tool_handler([args = tool_args, answer](Json a) -> asio::awaitable<ToolResult> {
                            return reply(args, std::move(a), answer);
                          }));
  }

  // Taking every parameter by value stores them in the coroutine frame, so nothing the coroutine
  // reads depends on the lambda object that started it still being alive.
  static asio::awaitable<ToolResult> reply(std::shared_ptr<std::vector<Json>> log, Json args, ToolResult answer) {
    log->push_back(std::move(args));
    co_return answer;
  }

  // Expected "error" middleware event: null session, the fixed context, and an error of kind
  // "tool_error" naming the tool and message.
  std::string error_event(std::string_view tool, std::string_view message) const {
    Json e = Json::object();
    e["type"] = "error";
    e["session"] = nullptr;
    e["context"] = parse(kContext);
    e["error"] = Json::object({{"kind", "tool_error"}, {"tool", std::string(tool)}, {"message", std::string(message)}});
    return write_compact(e);
  }
  // Expected "intent" event named "tool_error" whose value is {tool, message}; in the failure
  // tests it is recorded before the "error" event.
  std::string tool_error_event(std::string_view tool, std::string_view message) const {
    Json e = Json::object();
    e["type"] = "intent";
    e["name"] = "tool_error";
    e["context"] = parse(kContext);
    e["value"] = Json::object({{"tool", std::string(tool)}, {"message", std::string(message)}});
    return write_compact(e);
  }
};

// An object, null, and an object holding an "error" key all come back unchanged as the result. So
// a successful value is never read as a failure, even if it looks like one; the handler also sees
// the args exactly once.
TEST(ExecuteToolTest, AValueIsTheResultWhateverItHolds) {
  for (const char* value : {R"({"hits":3})", "null", R"({"error":"x"})"}) {
    Host host;
    host.tool(parse(value));
    auto call = run(execute_tool(*host.engine, parse(R"({"type":"x","args":{"q":"a"}})")));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "x");
    EXPECT_TRUE(same_json(call->args, R"({"q":"a"})"));
    EXPECT_TRUE(same_json(call->result.json(), value));
    ASSERT_EQ(host.tool_args->size(), 1u);
    EXPECT_TRUE(same_json(host.tool_args->at(0), R"({"q":"a"})"));
    // A success announces nothing.
    EXPECT_TRUE(host.middleware->texts.empty()) << value;
    EXPECT_TRUE(host.intents->calls.empty()) << value;
  }
}

// A host's text comes unchecked and is read whole here: under the block
// protocol as its section of the results block is written (the same
// section the block would hold), under the native protocol as it is
// checked. A text that is not JSON fails as the parser fails, announced as
// any handler error is.
TEST(ExecuteToolTest, AHostsTextIsCheckedAsItIsFirstReadWhole) {
  // The first agent uses the default block protocol; the second sets toolProtocol "native".
  // `native` is decided by finding that word in the agent text.
  const std::string agents[] = {
      R"({"name":"main"})",
      R"({"name":"main","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"prompt":"hi",)"
      R"("toolProtocol":"native"}}]})"};
  for (const std::string& agent : agents) {
    const bool native = agent.find("native") != std::string::npos;
    SCOPED_TRACE(agent);
    // One valid text padded with spaces inside and out, and one ("{oops") the parser rejects.
    for (const std::string& text : {std::string(R"( {"hits": [1, "a b"], "q": null} )"), std::string("{oops")}) {
      Host host;
      // Replacing the engine leaves the constructor's hooks on the discarded one, so the
      // middleware logger is attached again; no intent handler is attached, so intents go
      // unchecked here.
      host.engine = engine_test::engine(agent);
      host.engine->on_middleware_event(intent_test::middleware_handler_for(host.middleware));
      // The text is held by a shared_ptr and passed to of_unchecked_text as owner together with a
      // view of it.
      auto owned = std::make_shared<const std::string>(text);
      host.tool(ToolValue::of_unchecked_text(*owned, owned));
      auto call = run(execute_tool(*host.engine, parse(R"({"type":"x","args":{"q":"a"}})")));
      ASSERT_TRUE(call);
      // The expected outcome comes from the same parser: on "{oops" its error text is exactly the
      // message the engine must put in the result and the event.
      const JsonResult<Json> parsed = parse_json(text);
      if (!parsed) {
        const std::string message = parsed.error().text();
        EXPECT_TRUE(same_json(call->result.json(), write_compact(Json{{"error", message}})));
        EXPECT_TRUE(call->section.empty());
        // Two events are recorded; only the second, the "error" event, is compared here.
        ASSERT_EQ(host.middleware->texts.size(), 2u);
        EXPECT_EQ(host.middleware->texts[1], host.error_event("x", message));
        continue;
      }
      // Once checked, the value is no longer unchecked and keeps the host's text exactly, outer
      // spaces included, rather than a rewritten form.
      EXPECT_FALSE(call->result.unchecked());
      ASSERT_TRUE(call->result.text());
      EXPECT_EQ(*call->result.text(), text);
      EXPECT_TRUE(host.middleware->texts.empty());
      // Native protocol writes no results-block section; block protocol's section equals
      // render_results_block over one TurnResult of name, args and parsed value.
      if (native) {
        EXPECT_TRUE(call->section.empty());
      } else {
        EXPECT_EQ(call->section, render_results_block({TurnResult{"x", call->args, *parsed}}));
      }
    }
  }
}

// The middleware answers swallow, forceStart and a result of 9, and the intent handler overrides
// with 9; none of this may change the failure result.
TEST(ExecuteToolTest, AHandlerErrorIsAnnouncedTwiceAndBecomesTheResult) {
  Host host;
  host.middleware->reply = [](const Json&) {
    return std::optional<std::string>(R"({"swallow":true,"forceStart":"llm_start","result":9})");
  };
  host.intents->answer = [](const std::string&, const Json&) {
    return std::optional<IntentControl>(IntentControl::Override{Json(9)});
  };
  host.tool(std::unexpected(std::string("boom")));
  auto call = run(execute_tool(*host.engine, parse(R"({"type":"x","args":[1]})")));
  ASSERT_TRUE(call);
  EXPECT_TRUE(same_json(call->result.json(), R"({"error":"boom"})"));
  EXPECT_TRUE(same_json(call->args, "[1]"));
  // The intent middleware first, then the intent handler (shown the
  // middleware's override), then the "error" event.
  ASSERT_EQ(host.middleware->texts.size(), 2u);
  EXPECT_EQ(host.middleware->texts[0], host.tool_error_event("x", "boom"));
  EXPECT_EQ(host.middleware->texts[1], host.error_event("x", "boom"));
  ASSERT_EQ(host.intents->calls.size(), 1u);
  EXPECT_EQ(host.intents->calls[0].kind, "tool_error");
  // The intent handler's payload carries the middleware's "result":9 added to {tool, message}, yet
  // the call's result stays {"error":"boom"}.
  EXPECT_TRUE(same_json(host.intents->calls[0].payload, R"({"tool":"x","message":"boom","result":9})"));
}

// Two texts are checked per case: events say "Tool not found: <name>", while the result says "Tool
// '<name>' is not registered". A missing or non-text "type" gives the name "", and missing "args"
// gives null. A registered handler failing with "" yields {"error":""}.
TEST(ExecuteToolTest, FailureTexts) {
  struct Case {
    const char* payload;
    std::optional<std::string> handler_error;  // none: no handler registered
    const char* args;
    const char* name;
    const char* message;
    const char* result;
  };
  const std::vector<Case> cases = {
      {R"({"type":"y","args":{"q":1}})", std::nullopt, R"({"q":1})", "y", "Tool not found: y",
       R"({"error":"Tool 'y' is not registered"})"},
      {R"({"args":[]})", std::nullopt, "[]", "", "Tool not found: ", R"({"error":"Tool '' is not registered"})"},
      {R"({"type":3})", std::nullopt, "null", "", "Tool not found: ", R"({"error":"Tool '' is not registered"})"},
      {R"({"type":"x"})", std::string(""), "null", "x", "", R"({"error":""})"},
  };
  for (const Case& c : cases) {
    Host host;
    // Only the case with a handler_error registers "x"; the others call a tool nothing answers.
    if (c.handler_error) host.tool(std::unexpected(*c.handler_error));
    auto call = run(execute_tool(*host.engine, parse(c.payload)));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, c.name);
    EXPECT_TRUE(same_json(call->result.json(), c.result)) << c.payload;
    EXPECT_TRUE(same_json(call->args, c.args));
    ASSERT_EQ(host.middleware->texts.size(), 2u) << c.payload;
    EXPECT_EQ(host.middleware->texts[0], host.tool_error_event(c.name, c.message));
    EXPECT_EQ(host.middleware->texts[1], host.error_event(c.name, c.message));
    ASSERT_EQ(host.intents->calls.size(), 1u);
    EXPECT_TRUE(same_json(host.intents->calls[0].payload,
                          write_compact(Json::object({{"tool", c.name}, {"message", c.message}}))));
  }
}

// An absent "args" reaches the handler as null and is reported as null in the call.
TEST(ExecuteToolTest, MissingArgsReachTheHandlerAsNull) {
  Host host;
  host.tool(Json(1));
  auto call = run(execute_tool(*host.engine, parse(R"({"type":"x"})")));
  ASSERT_TRUE(call);
  ASSERT_EQ(host.tool_args->size(), 1u);
  EXPECT_TRUE(host.tool_args->at(0).is_null());
  EXPECT_TRUE(call->args.is_null());
}

// Skipping the tool_error intent keeps it from the intent handler, but the "error" event still
// follows and the result is unchanged.
TEST(ExecuteToolTest, AMiddlewareSkipOfTheToolErrorStillSendsTheErrorEvent) {
  Host host;
  host.middleware->reply = [](const Json& e) {
    return e["type"] == "intent" ? std::optional<std::string>(R"({"skip":true})") : std::nullopt;
  };
  auto call = run(execute_tool(*host.engine, parse(R"({"type":"x"})")));
  ASSERT_TRUE(call);
  EXPECT_TRUE(same_json(call->result.json(), R"({"error":"Tool 'x' is not registered"})"));
  EXPECT_TRUE(host.intents->calls.empty());
  EXPECT_EQ(host.middleware->summary(), (std::vector<std::string>{"intent tool_error", "error"}));
}

// A tool action's key is its bare name with kind "tool_result"; a workflow action's key is
// "workflow:" plus its name with kind "workflow_result".
TEST(ExecuteActionTest, ToolAndWorkflowActions) {
  Host host;
  host.tool(parse(R"({"hits":3})"));
  auto tool = run(execute_action(*host.engine, PendingAction::Tool{parse(R"({"type":"x","args":{"q":"a"}})")}));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name, "x");
  EXPECT_EQ(tool->key, "x");
  EXPECT_EQ(tool->kind, "tool_result");
  EXPECT_TRUE(same_json(tool->result.json(), R"({"hits":3})"));

  // A workflow the definition does not hold is a result, not a failure.
  auto workflow = run(execute_action(*host.engine, PendingAction::Workflow{parse(R"({"type":"flow","args":{}})")}));
  ASSERT_TRUE(workflow);
  EXPECT_EQ(workflow->name, "flow");
  EXPECT_EQ(workflow->key, "workflow:flow");
  EXPECT_EQ(workflow->kind, "workflow_result");
  EXPECT_TRUE(same_json(workflow->result.json(), R"({"error":"Workflow not found: flow"})")) << write_compact(workflow->result.json());
}

}  // namespace execute_tool_test
}  // namespace orvalin
