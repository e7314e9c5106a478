// Value mode, node kind by node kind.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

// Checks value mode, meaning Evaluator::evaluate, one node kind per test: member and index access,
// inline prompts and templates, the "+" join, prompt references, async markers, tool calls, schema
// directives, context refs, declarations and branches. Each test builds an Evaluator over a small
// AgentIR, sometimes with a ToolTable, and compares either the compact JSON of the result or the
// error text. CountingTool counters show which subexpressions ran before a failure. Nodes holding
// raw JSON elements read them into expressions during evaluation, so read failures come back as
// evaluation errors.
TEST(EvaluateValue, MemberAccess) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    const char* name;
    Scope scope;
    E expr;
    const char* want;  // compact JSON of the value, or the error text
    std::string error;
  };
  const Json ctx = Json::parse(R"({"user":"bob","deep":{"x":{"y":7}}})");
  // The label in the message comes from the variable's name alone. "ctx" and "context" give
  // "context", any other name gives "object", and stepping into a string gives "non-object value".
  // An empty property list returns the whole value.
  Case cases[] = {
      {"through a string", {{"ctx", ctx}}, member(var("ctx"), {"user", "name"}), nullptr,
       on("name", "non-object value")},
      {"missing on context", {{"ctx", Json::object()}}, member(var("ctx"), {"user", "name"}), nullptr,
       on("user", "context")},
      {"missing on context var", {{"context", Json::object()}}, member(var("context"), {"user"}), nullptr,
       on("user", "context")},
      {"missing on object", {{"obj", Json::object()}}, member(var("obj"), {"user"}), nullptr,
       on("user", "object")},
      {"label from the name only", {{"obj", ctx}}, member(var("obj"), {"deep", "z"}), nullptr,
       on("z", "object")},
      {"nested", {{"ctx", ctx}}, member(var("ctx"), {"deep", "x", "y"}), "7", ""},
      {"no properties", {{"obj", ctx}}, member(var("obj"), {}), R"({"user":"bob","deep":{"x":{"y":7}}})", ""},
      {"missing variable", {}, member(var("ctx"), {"user"}), nullptr, "Variable not found: ctx"},
  };
  for (Case& c : cases) {
    auto r = ev.evaluate(c.expr, c.scope);
    // A null want marks an error case, whose expected text is in c.error.
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << error_text(r);
      EXPECT_EQ(write_compact(*r), c.want) << c.name;
    } else {
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }
  }
}

TEST(EvaluateValue, IndexAccess) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  struct Case {
    const char* index;
    const char* want;
  };
  // Only a non-negative integer number inside the array's bounds indexes. The float 1.0, -1, the
  // end index 3, a numeric string and a 64-bit maximum all give the same error.
  const Case cases[] = {
      {"0", "\"a\""},
      {"2", "\"c\""},
      {"1.0", "Evaluation error: Invalid index access"},
      {"-1", "Evaluation error: Invalid index access"},
      {"3", "Evaluation error: Invalid index access"},
      {"\"1\"", "Evaluation error: Invalid index access"},
      {"18446744073709551615", "Evaluation error: Invalid index access"},
  };
  for (const Case& c : cases) {
    Scope scope{{"xs", Json::parse(R"(["a","b","c"])")}};
    auto r = ev.evaluate(E::IndexAccess{"xs", lit(Json::parse(c.index))}, scope);
    EXPECT_EQ(r ? write_compact(*r) : r.error().text(), c.want) << c.index;
  }
  // A string is not indexable, even with index 0.
  Scope scope{{"s", "abc"}};
  EXPECT_EQ(error_text(ev.evaluate(E::IndexAccess{"s", lit(0)}, scope)), "Evaluation error: Invalid index access");
  // The variable is looked up before the index is evaluated.
  EXPECT_EQ(error_text(ev.evaluate(E::IndexAccess{"xs", call("count")}, scope)), "Variable not found: xs");
  // The count stays 0 because the variable lookup failed before the index call ran.
  EXPECT_EQ(counter.count(), 0);
}

TEST(EvaluateValue, InlinePromptAndTemplate) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    std::vector<JsonValue> elements;
    const char* want;
  };
  // If every element yields a string, the elements join into one string. Any non-string element
  // makes the result an array of the element values instead, and no elements give "".
  const Case cases[] = {
      {raws({R"({"type":"literal","value":"a"})", R"({"type":"literal","value":"b"})"}), R"("ab")"},
      {raws({R"({"type":"literal","value":"a"})", R"({"type":"literal","value":1})"}), R"(["a",1])"},
      {raws({R"({"type":"literal","value":null})"}), "[null]"},
      {{}, R"("")"},
  };
  for (const Case& c : cases) {
    Scope scope;
    auto r = ev.evaluate(E::InlinePrompt{c.elements}, scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(write_compact(*r), c.want);
  }
  Scope scope{{"name", "Ann"}};
  auto t = ev.evaluate(E::Template{raws({R"({"type":"literal","value":"Hi "})",
                                          R"({"type":"varRef","value":"name"})",
                                          R"({"type":"literal","value":"  "})"})},
                       scope);
  ASSERT_TRUE(t) << error_text(t);
  // Here the varRef value is spliced into the text, and trailing blanks survive.
  EXPECT_EQ(*t, "Hi Ann  ");  // a template is not trimmed
}

TEST(EvaluateValue, UnreadableBodyElements) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  const auto elements = raws({R"({"type":"functionCall","value":"count","args":[]})",
                              R"({"type":"literal","value":"x"})", R"({})"});
  const std::string want = "Evaluation error: Expression parse error: missing field `type`";
  Scope scope;
  // A template reads every element before it evaluates any.
  EXPECT_EQ(error_text(ev.evaluate(E::Template{elements}, scope)), want);
  EXPECT_EQ(counter.count(), 0);
  // An inline prompt reads and evaluates one element at a time.
  EXPECT_EQ(error_text(ev.evaluate(E::InlinePrompt{elements}, scope)), want);
  EXPECT_EQ(counter.count(), 1);
  // A prompt reference body, likewise.
  EXPECT_EQ(error_text(ev.evaluate(E::PromptRef{"p", {}, {}, elements}, scope)), want);
  EXPECT_EQ(counter.count(), 2);
  // Nesting too deep for the reader is an error too, not a crash.
  std::string deep = R"({"type":"literal","value":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(error_text(ev.evaluate(E::InlinePrompt{{raw(deep)}}, scope)),
            "Evaluation error: Expression parse error: recursion limit exceeded");
}

TEST(EvaluateValue, PromptExamples) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope;
  // The header "\n\n# Example\n" comes first. Each pair then adds "User: …\nAssistant: …\n"
  // followed by a blank line, so an empty list gives only the header plus "\n".
  EXPECT_EQ(*ev.evaluate(E::PromptExamples{}, scope), "\n\n# Example\n\n");
  EXPECT_EQ(*ev.evaluate(E::PromptExamples{{{"u", "a"}}}, scope), "\n\n# Example\nUser: u\nAssistant: a\n\n");
  EXPECT_EQ(*ev.evaluate(E::PromptExamples{{{"u", "a"}, {"v", "b"}}}, scope),
            "\n\n# Example\nUser: u\nAssistant: a\n\nUser: v\nAssistant: b\n\n");
}

TEST(EvaluateValue, Plus) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    Json left;
    Json right;
    const char* want;
  };
  // Each result joins the two sides with one newline after trailing whitespace is trimmed from the
  // left side; tab and no-break space are trimmed too. No newline is added when the right side
  // already starts with "\n" or "\r\n", and the right side's leading blanks stay. Non-strings join
  // as their compact JSON text, so null becomes "null" and 1.5 becomes "1.5".
  const Case cases[] = {
      {"a  ", "b", "a\nb"},
      {"a", "\nb", "a\nb"},
      {"a", "\r\nb", "a\r\nb"},
      {"a ", "", "a\n"},
      {nullptr, "b", "null\nb"},
      {"a\u00a0\t", 1.5, "a\n1.5"},
      {Json::parse(R"({"k":[1]})"), "  b", "{\"k\":[1]}\n  b"},
  };
  for (const Case& c : cases) {
    Scope scope;
    auto r = ev.evaluate(plus(lit(c.left), lit(c.right)), scope);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.want) << write_compact(c.left) << " + " << write_compact(c.right);
  }
  // A long chain nests to the left; each level trims what came before.
  Scope scope;
  E chain = lit("x ");
  // Trace: "x " + "y " gives "x\ny ". The next level trims that to "x\ny" and gives "x\ny\ny ".
  // The third level gives "x\ny\ny\ny ", where only the last "y " keeps its blank.
  for (int i = 0; i < 3; ++i) chain = plus(std::move(chain), lit("y "));
  EXPECT_EQ(*ev.evaluate(chain, scope), "x\ny\ny\ny ");
}

TEST(EvaluateValue, OtherOperatorsAfterBothSides) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  // The "-" operator is rejected only after both calls have run, so the count is 2.
  EXPECT_EQ(error_text(ev.evaluate(plus(call("count"), call("count"), "-"), scope)), "Unsupported operator: -");
  EXPECT_EQ(counter.count(), 2);
  // In a chain the inner operator fails before the outer right side runs.
  E chain = plus(plus(call("count"), call("count"), "*"), call("count"));
  // The inner "*" runs both of its calls, raising the count to 4, and then fails, so the outer
  // right call never runs.
  EXPECT_EQ(error_text(ev.evaluate(chain, scope)), "Unsupported operator: *");
  EXPECT_EQ(counter.count(), 4);
}

TEST(EvaluateValue, PromptRefBindsInOrderOnACopy) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope{{"q", "outer"}};
  E ref = E::PromptRef{"p",
                       {"x", "q"},
                       {lit("one")},
                       raws({R"({"type":"varRef","value":"x"})", R"({"type":"literal","value":"/"})",
                             R"({"type":"varRef","value":"q"})",
                             R"({"type":"variableDeclaration","name":"inner","value":{"type":"literal","value":1}})",
                             R"({"type":"literal","value":[2]})", R"({"type":"literal","value":"  "})"})};
  // Parameters bind to arguments by position, so x gets "one". q has no argument and keeps the
  // outer "outer". The declaration adds nothing to the text, [2] appears as its JSON, and the
  // trailing blank element is trimmed away. The body runs on a copy of the scope, so neither x nor
  // inner reaches the caller's scope.
  auto r = ev.evaluate(ref, scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "one/outer[2]");
  EXPECT_FALSE(scope.contains("inner"));
  EXPECT_FALSE(scope.contains("x"));
}

TEST(EvaluateValue, Markers) {
  AgentIR a = agent(R"({"name":"a","helpers":[{"name":"h"}]})");
  Evaluator ev(a);
  Scope scope;
  auto t = ev.evaluate(E::Transfer{lit(3), "m"}, scope);
  // A non-string transfer target becomes the empty string in the marker.
  EXPECT_EQ(write_compact(*t), R"({"__requires_async_transfer":true,"target":"","mode":"m"})");
  EXPECT_TRUE(is_transfer_marker(*t));
  t = ev.evaluate(E::Transfer{lit("agent_b"), "handoff"}, scope);
  EXPECT_EQ(write_compact(*t), R"({"__requires_async_transfer":true,"target":"agent_b","mode":"handoff"})");

  auto h = ev.evaluate(E::HelperCall{"h", {lit(1)}}, scope);
  EXPECT_EQ(write_compact(*h), R"({"__requires_async_helper_call":true,"helper_name":"h","args":[1]})");
  EXPECT_TRUE(is_helper_call_marker(*h));
  EXPECT_FALSE(is_transfer_marker(*h));
  // The flag must be JSON true; the string "true" is not a marker.
  EXPECT_FALSE(is_helper_call_marker(Json::parse(R"({"__requires_async_helper_call":"true"})")));
  // Helper names are checked against the definition's helpers list, which here holds only "h".
  EXPECT_EQ(error_text(ev.evaluate(E::HelperCall{"x", {}}, scope)), "Unknown helper: x");
}

// What a marker asks for, read from the value: one request per marker,
// none for anything else.
TEST(EvaluateValue, MarkersReadIntoRequests) {
  struct Case {
    const char* value;
    std::optional<HelperCallRequest> call;
    std::optional<TransferRequest> transfer;
  };
  // A wrong-typed helper_name or target reads as "". Args are taken as they are, whatever their
  // type, and are null when absent. An object carrying both flags yields both requests. Only a
  // top-level object is read, so a marker inside an array yields nothing.
  const Case cases[] = {
      {R"({"__requires_async_helper_call":true,"helper_name":"h","args":[1]})",
       HelperCallRequest{"h", Json::parse("[1]")}, std::nullopt},
      {R"({"__requires_async_helper_call":true})", HelperCallRequest{"", Json()}, std::nullopt},
      {R"({"__requires_async_helper_call":true,"helper_name":5,"args":{"x":1}})",
       HelperCallRequest{"", Json::parse(R"({"x":1})")}, std::nullopt},
      {R"({"__requires_async_helper_call":"true","helper_name":"h"})", std::nullopt, std::nullopt},
      {R"({"__requires_async_transfer":true,"target":"b","mode":"m"})", std::nullopt, TransferRequest{"b"}},
      {R"({"__requires_async_transfer":true,"target":5})", std::nullopt, TransferRequest{""}},
      {R"({"__requires_async_transfer":false,"target":"b"})", std::nullopt, std::nullopt},
      {R"({"__requires_async_helper_call":true,"__requires_async_transfer":true,"helper_name":"h","target":"b"})",
       HelperCallRequest{"h", Json()}, TransferRequest{"b"}},
      {R"([{"__requires_async_helper_call":true}])", std::nullopt, std::nullopt},
      {R"("__requires_async_transfer")", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.value);
    EXPECT_EQ(read_helper_call_marker(value), c.call) << c.value;
    EXPECT_EQ(read_transfer_marker(value), c.transfer) << c.value;
  }
}

TEST(EvaluateValue, UnsupportedNodesEvaluateNothing) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  // Neither node evaluates its children, which the zero count below confirms, and the error text
  // shows the node in a debug form.
  EXPECT_EQ(error_text(ev.evaluate(E::Assign{"x", call("count")}, scope)),
            "Evaluation error: Unsupported expression evaluator node: Assign { variable: \"x\", value: "
            "FunctionCall { value: \"count\", args: [] } }");
  EXPECT_EQ(error_text(ev.evaluate(E::PromptCall{"p", {call("count")}}, scope)),
            "Evaluation error: Unsupported expression evaluator node: PromptCall { value: \"p\", args: "
            "[FunctionCall { value: \"count\", args: [] }] }");
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(scope.contains("x"));
}

TEST(EvaluateValue, FunctionCalls) {
  AgentIR a = agent();
  CountingTool counter;
  Json seen;
  ToolTable tools{{"count", counter.fn()},
                  {"t", make_tool([](std::vector<Json>) -> ToolResult { return std::unexpected("bad"); })},
                  {"echo", make_tool([&seen](std::vector<Json> args) -> ToolResult {
                     seen = Json(args);
                     return Json("done");
                   })},
                  {"null_handle", nullptr}};
  Evaluator ev(a, tools);
  Scope scope{{"x", 2}};
  // The argument call runs before the unknown name is reported, so the count is already 1.
  EXPECT_EQ(error_text(ev.evaluate(call("missing", {call("count")}), scope)), "Unknown function or tool: missing");
  EXPECT_EQ(counter.count(), 1);
  EXPECT_EQ(error_text(ev.evaluate(call("t"), scope)), "Tool execution error [t]: bad");
  // A table entry holding a null handle counts as unknown.
  EXPECT_EQ(error_text(ev.evaluate(call("null_handle"), scope)), "Unknown function or tool: null_handle");
  EXPECT_EQ(*ev.evaluate(call("echo", {var("x"), lit("s"), call("count")}), scope), "done");
  // Arguments reach the tool in order, as evaluated values, and count returns 2 because the
  // earlier call made it 1.
  EXPECT_EQ(write_compact(seen), R"([2,"s",2])");
  // Without a tool table nothing can be called.
  Evaluator plain(a);
  EXPECT_EQ(error_text(plain.evaluate(call("count"), scope)), "Unknown function or tool: count");
}

TEST(EvaluateValue, SchemaDirectives) {
  AgentIR bare = agent();
  AgentIR full = agent(R"({"name":"a","input":{"q":{"type":"string"}},"context":{"user":{"type":"string","optional":true}}})");
  Scope scope;
  struct Case {
    const AgentIR* agent;
    const char* path;
    const char* want;
  };
  // Only "output", "input" and "context" are accepted, matched case-sensitively. An empty schema
  // gives "{}", and an optional field is marked with "?".
  const Case cases[] = {
      {&bare, "output", "{}"},
      {&bare, "input", "{}"},
      {&bare, "context", "{}"},
      {&full, "input", "schema: { q:string }"},
      {&full, "context", "schema: { user?:string }"},
      {&bare, "foo", "Evaluation error: Unknown schema path: foo"},
      {&bare, "Input", "Evaluation error: Unknown schema path: Input"},
  };
  for (const Case& c : cases) {
    // A new Evaluator is built per case over the case's own definition.
    auto r = Evaluator(*c.agent).evaluate(schema(c.path), scope);
    EXPECT_EQ(r ? r->get<std::string>() : r.error().text(), c.want) << c.path;
  }
}

TEST(EvaluateValue, ContextRef) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    const char* name;
    Scope scope;
    const char* want;
  };
  const Json ctx = Json::parse(R"({"plan":"pro","none":null})");
  Case cases[] = {
      {"present", {{"context", ctx}}, R"("pro")"},
      {"null member", {{"context", ctx}}, nullptr},
      {"only ctx", {{"ctx", ctx}}, "Evaluation error: Context object not found in scope"},
      {"not an object", {{"context", "pro"}}, "Evaluation error: Context object not found in scope"},
  };
  // Unlike the condition form, a missing or non-object context is an error here. A null member
  // comes back as null, and an absent property gives the hint text.
  EXPECT_EQ(write_compact(*ev.evaluate(context_ref("plan"), cases[0].scope)), cases[0].want);
  EXPECT_EQ(write_compact(*ev.evaluate(context_ref("none"), cases[1].scope)), "null");
  EXPECT_EQ(error_text(ev.evaluate(context_ref("plan"), cases[2].scope)), cases[2].want);
  EXPECT_EQ(error_text(ev.evaluate(context_ref("plan"), cases[3].scope)), cases[3].want);
  EXPECT_EQ(error_text(ev.evaluate(context_ref("tier"), cases[0].scope)), on("tier", "context"));
}

TEST(EvaluateValue, StatementsAndStructures) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope;
  // A declaration yields null and adds its name to the scope.
  EXPECT_TRUE(ev.evaluate(declare("v", lit(5)), scope)->is_null());
  EXPECT_EQ(*ev.evaluate(var("v"), scope), 5);
  EXPECT_EQ(*ev.evaluate(E::Return{var("v")}, scope), 5);
  EXPECT_EQ(*ev.evaluate(E::Expression{var("v")}, scope), 5);
  EXPECT_EQ(error_text(ev.evaluate(var("w"), scope)), "Variable not found: w");
  // A failing declaration leaves the scope as it was.
  EXPECT_EQ(error_text(ev.evaluate(declare("v", var("w")), scope)), "Variable not found: w");
  EXPECT_EQ(scope.at("v"), 5);

  E::Object obj;
  obj.value = {{"k", var("v")}, {"l", E::Array{{lit(1), lit("x")}}}};
  EXPECT_EQ(write_compact(*ev.evaluate(obj, scope)), R"({"k":5,"l":[1,"x"]})");

  const JsonValue yes = raw(R"({"type":"boolean","value":{"type":"literal","value":true}})");
  const JsonValue no = raw(R"({"type":"boolean","value":{"type":"literal","value":false}})");
  // "if": the branch's last value; declarations stay visible; every
  // statement runs, a return included.
  EXPECT_EQ(*ev.evaluate(E::If{yes, {declare("d", lit("D")), E::Return{lit(1)}, var("d")}, {}}, scope), "D");
  EXPECT_EQ(scope.at("d"), "D");
  EXPECT_TRUE(ev.evaluate(E::If{no, {lit(1)}, {}}, scope)->is_null());
  EXPECT_EQ(*ev.evaluate(E::If{no, {lit(1)}, {lit(2)}}, scope), 2);
  // "inlineIf": the branch joined and trimmed; an empty branch is null.
  EXPECT_EQ(*ev.evaluate(E::InlineIf{yes, {lit(" a "), lit(1)}, {}}, scope), "a 1");
  EXPECT_TRUE(ev.evaluate(E::InlineIf{no, {lit("a")}, {}}, scope)->is_null());
  EXPECT_EQ(*ev.evaluate(E::InlineIf{yes, {lit("  ")}, {}}, scope), "");
  EXPECT_EQ(error_text(ev.evaluate(E::If{raw(R"({"type":"nope"})"), {}, {}}, scope)),
            "Evaluation error: Condition parse error: unknown variant `nope`, expected one of "
            "`comparison`, `boolean`, `contextRef`, `logical`");
  // "parts": joined and trimmed.
  EXPECT_EQ(*ev.evaluate(parts({lit("  Hi "), var("v"), lit(nullptr), lit(" ")}), scope), "Hi 5");
}

}  // namespace
}  // namespace orvalin
