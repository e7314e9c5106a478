/*
 * Tests workflow execution through run_workflow on a Fixture whose agent JSON holds workflows
 * built from statements (lit, var, call, helper_call, transfer). Cases cover lookup and argument
 * binding, and how positional tool arguments are shaped from declared parameter names. They also
 * cover the texts reported when a tool fails, how a refused tool thread ends a run, and what the
 * helper-call and transfer markers do. Each workflow's result is the value of its last statement
 * reached; a failing statement ends the call with an error whose text the tests compare exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/internal/calls/execute_workflow.h"
#include "engine/tests/calls/workflow_test_util.h"
#include "json/source.h"

namespace orvalin {
namespace execute_workflow_test {

using engine_test::same_json;
using namespace flow_test;

// ---- lookup, scope, results ----

TEST(WorkflowExecute, LookupScopeAndResult) {
  // Two workflows share the name "w"; lookup takes the first, so "w" yields 1, not 2.
  const std::string text = agent({R"("workflows":[)" + workflow("w", {lit("1")}) + "," + workflow("w", {lit("2")}) +
                                  "," + workflow("empty", {}) + "," + workflow("echo", {var("q")}) + "," +
                                  workflow("ctx", {var("context")}) + "," + workflow("ok", {lit("\"ok\"")}) + "]"});
  struct Case {
    std::string name;
    std::string payload;
    std::string outcome;  // [name, args, result]
  };
  // An unknown name or a non-text type is a result, not an error. The name becomes "" when "type"
  // is not text, and args stay as given or null when absent. Only object args are bound into
  // scope; arrays, text and null pass through unchanged. An empty body yields null.
  const std::vector<Case> cases = {
      {"unknown name", R"({"type":"x","args":[1]})", R"(["x",[1],{"error":"Workflow not found: x"}])"},
      {"no text type", R"({"type":3})", R"(["",null,{"error":"Workflow not found: "}])"},
      {"first of two alike", R"({"type":"w","args":{}})", R"(["w",{},1])"},
      {"empty body", R"({"type":"empty"})", R"(["empty",null,null])"},
      {"object arguments bound", R"({"type":"echo","args":{"q":5}})", R"(["echo",{"q":5},5])"},
      {"array arguments unchanged", R"({"type":"ok","args":["q"]})", R"(["ok",["q"],"ok"])"},
      {"text arguments unchanged", R"({"type":"ok","args":"q"})", R"(["ok","q","ok"])"},
      {"null arguments unchanged", R"({"type":"ok","args":null})", R"(["ok",null,"ok"])"},
      {"context argument kept without a context", R"({"type":"ctx","args":{"context":1}})",
       R"(["ctx",{"context":1},1])"},
  };
  Fixture f(text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CallOutcome> r = run_workflow(f.engine, c.payload);
    ASSERT_TRUE(r) << r.error().text();
    // Packing name, args and result into one array lets a single JSON comparison cover each case.
    EXPECT_TRUE(same_json(Json::array({r->name, r->args, r->result.json()}), c.outcome));
  }

  // Non-object arguments add nothing to the scope.
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"echo","args":["q"]})")), "Variable not found: q");

  // With a context set, it replaces an argument named "context".
  f.engine->set_context(Json::parse(R"({"user":"ada"})"));
  // With a context set, the variable "context" reads the context, not the argument of that name,
  // while the reported args stay as the caller sent them.
  Result<CallOutcome> r = run_workflow(f.engine, R"({"type":"ctx","args":{"context":1}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(same_json(r->result.json(), R"({"user":"ada"})"));
  EXPECT_TRUE(same_json(r->args, R"({"context":1})"));
}

// A declaration in one statement is visible to the next: the scope lasts the whole body, and the
// last statement's value, 7, is the result.
TEST(WorkflowExecute, VariablesLiveAcrossStatements) {
  const std::string decl = R"({"type":"variableDeclaration","name":"v","value":)" + lit("7") + "}";
  Fixture f(agent({R"("workflows":[)" + workflow("w", {decl, var("v")}) + "]"}));
  Result<CallOutcome> r = run_workflow(f.engine, R"({"type":"w"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->result, Json(7));
}

// ---- argument shaping ----

TEST(WorkflowToolArguments, ShapingTable) {
  using Names = std::vector<std::string>;
  using Args = std::vector<Json>;
  struct Case {
    Names names;
    Args args;
    std::string expected;
  };
  // With no names, a single argument passes as itself; otherwise the arguments form an array, so
  // none gives []. With names, arguments pair with names in order: extras are dropped and
  // unmatched names are left out. For example, names alpha, beta with 1, 2, 3 give
  // {"alpha":1,"beta":2}, and with no arguments give {}.
  const std::vector<Case> cases = {
      {{}, {Json::parse(R"({"a":1})")}, R"({"a":1})"},
      {{}, {Json("x")}, R"("x")"},
      {{}, {Json::array()}, "[]"},
      {{}, {}, "[]"},
      {{}, {Json(1), Json(2)}, "[1,2]"},
      {{"alpha", "beta"}, {Json("a1"), Json("a2")}, R"({"alpha":"a1","beta":"a2"})"},
      {{"alpha", "beta"}, {Json(1), Json(2), Json(3)}, R"({"alpha":1,"beta":2})"},
      {{"alpha", "beta"}, {Json(1)}, R"({"alpha":1})"},
      {{"alpha", "beta"}, {}, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_json(shape_tool_arguments(c.names, c.args), c.expected)) << c.expected;
  }
}

// Names come from the first tool "t" only, sorted by bytes: "Zed" precedes "al" because uppercase
// sorts first, and "al" precedes "alpha" as its prefix. Array params and unknown tools give no
// names.
TEST(WorkflowToolArguments, ParameterNamesSortedByBytes) {
  AgentIR ir = engine_test::definition(
      R"({"name":"a","tools":[{"name":"t","params":{"beta":1,"alpha":2,"Zed":3,"al":4},"returns":null},)"
      R"({"name":"t","params":{"other":1},"returns":null},{"name":"u","params":[1],"returns":null}]})");
  EXPECT_EQ(workflow_tool_param_names(ir, "t"), (std::vector<std::string>{"Zed", "al", "alpha", "beta"}));
  EXPECT_TRUE(workflow_tool_param_names(ir, "u").empty());
  EXPECT_TRUE(workflow_tool_param_names(ir, "none").empty());
}

// "pair" declares beta then alpha and receives objects keyed alpha, beta. "bare" declares no
// params and "loose" is not declared, so both get the nameless shaping. The workflow's result is
// what its last call, loose with 1 and 2, returned.
TEST(WorkflowToolArguments, ToolsReceiveShapedValues) {
  const std::string tools =
      R"("tools":[{"name":"pair","params":{"beta":{"type":"string"},"alpha":{"type":"string"}},"returns":null},)"
      R"({"name":"bare","params":{},"returns":null}])";
  const std::string flows = R"("workflows":[)" +
                            workflow("w", {call("pair", {lit("\"a1\""), lit("\"a2\"")}),
                                           call("pair", {lit("1"), lit("2"), lit("3")}), call("pair", {lit("1")}),
                                           call("pair", {}), call("bare", {lit("[1]")}), call("bare", {}),
                                           call("loose", {lit("{\"k\":1}")}), call("loose", {lit("1"), lit("2")})}) +
                            "]";
  Fixture f(agent({tools, flows}));
  auto pair = register_echo(*f.engine, "pair");
  auto bare = register_echo(*f.engine, "bare");
  auto loose = register_echo(*f.engine, "loose");
  Result<CallOutcome> r = run_workflow(f.engine, R"({"type":"w"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(same_json(r->result.json(), R"({"got":[1,2]})"));

  // Dumping each value to text lets the recorded arguments be compared with readable expected
  // strings.
  auto dump = [](const std::vector<Json>& values) {
    std::vector<std::string> out;
    for (const Json& v : values) out.push_back(v.dump());
    return out;
  };
  EXPECT_EQ(dump(pair->all()), (std::vector<std::string>{R"({"alpha":"a1","beta":"a2"})", R"({"alpha":1,"beta":2})",
                                                         R"({"alpha":1})", "{}"}));
  EXPECT_EQ(dump(bare->all()), (std::vector<std::string>{"[1]", "[]"}));
  EXPECT_EQ(dump(loose->all()), (std::vector<std::string>{R"({"k":1})", "[1,2]"}));
}

// ---- tool failures and threads ----

TEST(WorkflowTools, ErrorsPanicsAndSnapshot) {
  const std::string flows = R"("workflows":[)" + workflow("fails", {call("bad", {})}) + "," +
                            workflow("throws", {call("boom", {})}) + "," + workflow("later", {call("late", {})}) +
                            "]";
  Fixture f(agent({flows}));
  f.engine->register_tool("bad", make_tool_handler([](Json) -> asio::awaitable<ToolResult> {
                            co_return std::unexpected(std::string("no luck"));
                          }));
  f.engine->register_tool("boom", make_tool_handler([](Json) -> asio::awaitable<ToolResult> {
                            throw std::runtime_error("kaput");
                            co_return Json();
                          }));
  // A handler error is wrapped as "Tool execution error [name]: message". A thrown exception is
  // reported as panicked, without its own message. A name with no handler is "Unknown function or
  // tool".
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"fails"})")), "Tool execution error [bad]: no luck");
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"throws"})")), "Tool execution error [boom]: Tool 'boom' panicked");
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"later"})")), "Unknown function or tool: late");
}

// A host's text comes unchecked: the workflow checks it before its body
// reads it, and one that is not JSON fails the call as the parser fails.
TEST(WorkflowTools, AHostsTextIsCheckedBeforeTheBodyReadsIt) {
  const std::string flows =
      R"("workflows":[)" + workflow("good", {call("host", {})}) + "," + workflow("bad", {call("junk", {})}) + "]";
  Fixture f(agent({flows}));
  auto text_tool = [](std::string text) {
    return make_tool_handler([text = std::make_shared<const std::string>(std::move(text))](Json)
                                 -> asio::awaitable<ToolResult> { co_return ToolValue::of_unchecked_text(*text, text); });
  };
  f.engine->register_tool("host", text_tool(R"( {"hits": [1, 2]} )"));
  f.engine->register_tool("junk", text_tool("{oops"));
  Result<CallOutcome> good = run_workflow(f.engine, R"({"type":"good"})");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_TRUE(same_json(good->result.json(), R"({"hits":[1,2]})"));
  // The parser's own error text for "{oops" follows the same "Tool execution error [junk]: "
  // prefix as any handler error.
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"bad"})")),
            "Tool execution error [junk]: " + parse_json("{oops").error().text());
}

// A tool registered while a workflow runs is not in its table.
TEST(WorkflowTools, TableIsASnapshot) {
  const std::string flows = R"("workflows":[)" + workflow("w", {call("first", {}), call("late", {})}) + "]";
  Fixture f(agent({flows}));
  // A weak_ptr avoids the handler, which the engine stores, owning the engine. Registering "late"
  // during the run does not make the second statement find it, because the tool table was taken
  // when the run began.
  std::weak_ptr<OrvalinEngine> weak = f.engine;
  f.engine->register_tool("first", make_tool_handler([weak](Json) -> asio::awaitable<ToolResult> {
                            if (auto e = weak.lock()) register_echo(*e, "late");
                            co_return Json(1);
                          }));
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"w"})")), "Unknown function or tool: late");
}

TEST(WorkflowTools, HandlersSeeTheTaskLocals) {
  Fixture f(agent({R"("workflows":[)" + workflow("w", {call("where", {})}) + "]"}));
  std::atomic<bool> has_locals{false};
  // Capturing has_locals by reference works because run_workflow completes before the test reads
  // it.
  f.engine->register_tool("where", make_tool_handler([&](Json) -> asio::awaitable<ToolResult> {
                            has_locals = (co_await this_task_locals()) != nullptr;
                            co_return Json(1);
                          }));
  Result<CallOutcome> r = run_workflow(f.engine, R"({"type":"w"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(has_locals);
}

// Restores the default starter when the test ends.
struct StarterOverride {
  // Keeps the starter that set_workflow_tool_thread_starter returns, the one it replaced, and
  // reinstates it on destruction, even after the throwing starter installed later in the test or
  // after a failed assertion.
  explicit StarterOverride(ThreadStarter s) : previous(set_workflow_tool_thread_starter(std::move(s))) {}
  ~StarterOverride() { (void)set_workflow_tool_thread_starter(previous); }
  ThreadStarter previous;
};

TEST(WorkflowTools, RefusedThreadEndsTheRun) {
  const std::string flows = R"("workflows":[)" + workflow("w", {call("t", {}), lit("2")}) + "]";
  Fixture f(agent({flows}));
  auto calls = register_echo(*f.engine, "t");
  StarterOverride refuse([](std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  });

  // The refusal ends the run as an evaluation error: tool "t" is never called and the later
  // lit("2") is never reached.
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"w"})")),
            "Evaluation error: failed to spawn thread: Resource temporarily unavailable");
  EXPECT_TRUE(calls->all().empty());

  // Through a whole run: the model calls the workflow, the run fails.
  f.main_model->push(FakeReply::text({"[workflow_call: w]\n[/workflow_call]"}));
  // The same refusal through a full agent run: the model's workflow_call makes the whole run fail,
  // not just the call's result.
  Result<void> ran = run_agent(f.engine);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().text().find("failed to spawn thread"), std::string::npos) << ran.error().text();

  // A starter that throws is a refusal too.
  (void)set_workflow_tool_thread_starter([](std::function<void()>) -> std::expected<std::thread, std::string> {
    throw std::runtime_error("no threads today");
  });
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"w"})")),
            "Evaluation error: failed to spawn thread: no threads today");
}

// ---- helper-call and transfer markers ----

// An agent with a workflow per case and the helpers "planner" (hand-off
// "user": always a hand-off stop) and "writer" (hand-off "return"), whose
// model answers "done" and counts its calls.
struct MarkerFixture : Fixture {
  // Workflows are joined into one array; "planner" is given hand-off "user" and "writer" none, and
  // the helper model answers "done" to every call.
  explicit MarkerFixture(std::vector<std::string> flows)
      : Fixture(agent({R"("workflows":[)" + join(flows) + "]", R"("helpers":[)" + helper("planner") + "," +
                                                                       helper("writer") + "]",
                       R"("helperHandoff":{"planner":"user"})"})) {
    helper_model->on_call([](const testing::FakeCall&) { return FakeReply::text({"done"}); });
  }
  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
  }
  // The user text of each helper model call.
  std::vector<std::string> helper_inputs() const {
    std::vector<std::string> out;
    // The last message of each recorded helper call is the input that call was given.
    for (const testing::FakeCall& c : helper_model->calls()) out.push_back(c.messages.back().content.text());
    return out;
  }
};

TEST(WorkflowMarkers, ObjectStatementsCarryingMarkers) {
  MarkerFixture f({
      workflow("call", {lit(R"({"__requires_async_helper_call":true,"helper_name":"writer","args":{"x":1}})")}),
      workflow("text", {lit(R"({"__requires_async_helper_call":"true","helper_name":"writer"})")}),
      workflow("both", {lit(R"({"__requires_async_helper_call":true,"__requires_async_transfer":true,)"
                            R"("helper_name":"writer","target":"nobody","args":[2]})")}),
  });
  // A true marker with helper_name makes the statement a helper call whose result is
  // {"result":"done"}.
  Result<CallOutcome> r = run_workflow(f.engine, R"({"type":"call"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(same_json(r->result.json(), R"({"result":"done"})"));

  // The marker as the text "true" does not count, so the object is returned as a plain value.
  r = run_workflow(f.engine, R"({"type":"text"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(same_json(r->result.json(), R"({"__requires_async_helper_call":"true","helper_name":"writer"})"));

  // With both markers set, the statement acts as a helper call to writer with args [2]; the target
  // "nobody" causes no error.
  r = run_workflow(f.engine, R"({"type":"both"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(same_json(r->result.json(), R"({"result":"done"})"));

  // The helper's arguments are its run input.
  EXPECT_EQ(f.helper_inputs(), (std::vector<std::string>{R"({"x":1})", "[2]"}));
  // Helper calls from workflows leave no agent on the stack afterwards.
  EXPECT_TRUE(stack_of(*f.engine).empty());
}

TEST(WorkflowMarkers, HandoffStopOnlyEndsATransfer) {
  MarkerFixture f({
      workflow("call_then", {helper_call("planner"), lit("5")}),
      workflow("call_last", {lit("5"), helper_call("planner")}),
      workflow("transfer_then", {transfer("planner", "other"), lit("5")}),
      workflow("transfer_on", {transfer("writer"), lit("5")}),
  });
  struct Case {
    std::string flow;
    std::string result;
    std::size_t helper_calls;  // in total so far
  };
  // Counts are cumulative, one helper call per workflow. planner's "user" hand-off ends a workflow
  // only through a transfer: as a helper call its stop value is just a statement's value, kept
  // when last and replaced by 5 otherwise. A transfer to writer continues to 5.
  const std::vector<Case> cases = {
      {"call_then", "5", 1},
      {"call_last", R"({"__handoff_stop":true})", 2},
      {"transfer_then", R"({"__handoff_stop":true})", 3},
      {"transfer_on", "5", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    Result<CallOutcome> r = run_workflow(f.engine, R"({"type":")" + c.flow + R"("})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(same_json(r->result.json(), c.result));
    EXPECT_EQ(f.helper_model->call_count(), c.helper_calls);
  }
  // A transfer passes {} whatever its mode; a helper call its arguments
  // (here none: an empty list of input parts, whose text is "").
  EXPECT_EQ(f.helper_inputs(), (std::vector<std::string>{"", "", "{}", "{}"}));
}

TEST(WorkflowMarkers, ErrorMidwayKeepsEarlierHelperCalls) {
  MarkerFixture f({workflow("w", {helper_call("writer"), helper_call("writer"), var("nope"),
                                  helper_call("writer"), helper_call("writer")}),
                   workflow("unknown", {transfer("nobody")})});
  // The two writer calls before the failing var are made and kept; the two after it never run.
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"w"})")), "Variable not found: nope");
  EXPECT_EQ(f.helper_model->call_count(), 2u);
  // A transfer to a name no helper has fails with "Unknown helper".
  EXPECT_EQ(error_text(run_workflow(f.engine, R"({"type":"unknown"})")), "Unknown helper: nobody");
}

}  // namespace execute_workflow_test
}  // namespace orvalin
