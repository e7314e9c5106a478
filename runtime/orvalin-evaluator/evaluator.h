// The expression evaluator: interprets the expression trees of an agent
// definition (agent-definition/expression.h) over a scope of named JSON
// values.
//
// `Evaluator::evaluate` is the interpreter proper: workflow statements, the
// operands of conditions and every parallel branch are evaluated by it.
// Beside it: conditions (`evaluate_condition`), prompt-part joining
// (`join_prompt_parts`) and parallel branches (`evaluate_parallel`).
//
// Every evaluation returns a JSON value or an `OrvalinError`
// (core-types/error.h). An error ends the node at once and is passed up
// unchanged, never wrapped; what happened before it stays (variables
// declared, tools called). Nothing is thrown by the evaluator itself.
//
// Worked example:
//
//   AgentIR agent = ...;                      // outlives the evaluator
//   ToolTable tools{{"add", make_tool([](std::vector<Json> a) -> ToolResult {
//     return Json(a.at(0).get<int>() + a.at(1).get<int>());
//   })}};
//   Evaluator ev(agent, tools);
//   Scope scope{{"x", 2}};
//   // {"type":"functionCall","value":"add","args":[x, 3]}
//   ev.evaluate(call, scope);                 // -> 5
//   // {"type":"binaryOp","left":"a  ","op":"+","right":"b"}
//   ev.evaluate(plus, scope);                 // -> "a\nb"
//   // {"type":"varRef","value":"y"}
//   ev.evaluate(ref_y, scope).error().text()  // "Variable not found: y"
//
// Threads: an `Evaluator` is used by one thread at a time. The definition it
// refers to is only read, so branch threads share it; tool functions must be
// safe to call from several threads at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "agent-definition/condition.h"
#include "agent-definition/expression.h"
#include "core-types/error.h"
#include "json/json.h"

namespace orvalin {

// ---- scope and native functions ----

// Variable name to value. Owned by the caller and passed by reference into
// every evaluation; only variable declarations write it, reading a variable
// copies its value out. The agent context is the variable "context" (the
// run's model configuration and the system prompt also hold it as "ctx").
using Scope = std::unordered_map<std::string, Json>;

// What a native function gives: a value, or an error text that the
// evaluator turns into "Tool execution error [name]: text".
using ToolResult = std::expected<Json, std::string>;

// A native function: the argument values (in call order, by value) to a
// result. Called synchronously on the evaluating thread; it may block. It
// must be safe to call from several threads at once (parallel branches call
// it from their own threads). Copies of a handle, and of a `ToolTable`,
// share the same callable.
using ToolFunction = std::shared_ptr<const std::function<ToolResult(std::vector<Json>)>>;

// Function name to native function: what "functionCall" nodes may call. A
// name bound to a null handle counts as absent.
using ToolTable = std::unordered_map<std::string, ToolFunction>;

// A `ToolFunction` around `f`.
inline ToolFunction make_tool(std::function<ToolResult(std::vector<Json>)> f) {
  return std::make_shared<const std::function<ToolResult(std::vector<Json>)>>(std::move(f));
}

// ---- marker shapes ----
//
// The two node kinds that need the engine give marker documents instead of
// acting; the workflow executor acts on them. Keys in this order:
//   transfer:     {"__requires_async_transfer": true, "target": text, "mode": text}
//   helper call:  {"__requires_async_helper_call": true, "helper_name": text, "args": [values]}

inline constexpr std::string_view kTransferMarkerKey = "__requires_async_transfer";
inline constexpr std::string_view kHelperCallMarkerKey = "__requires_async_helper_call";

Json transfer_marker(std::string target, std::string mode);
// `args` must be an array.
Json helper_call_marker(std::string helper_name, Json args);

// True when `value` is an object whose marker key holds the boolean true (a
// key holding the text "true" or anything else is an ordinary value).
bool is_transfer_marker(const Json& value);
bool is_helper_call_marker(const Json& value);

// ---- prompt parts ----

// One evaluated prompt part: the node it came from (only its kind is looked
// at; it must outlive the join) and its value.
struct PromptPart {
  const ExpressionIR* node;
  Json value;
};

// ---- the evaluator ----

class Evaluator {
 public:
  // No native functions: a "functionCall" fails with "Unknown function or
  // tool: name". Serves the model configuration and the system prompt.
  explicit Evaluator(const AgentIR& agent);
  // With the given tool table (workflow execution, parallel branches).
  Evaluator(const AgentIR& agent, ToolTable tools);

  const AgentIR& agent() const { return *agent_; }
  const ToolTable& tools() const { return tools_; }

  // Value mode: the value of `node` over `scope`, node kind by node kind:
  //   literal          a copy of the value
  //   varRef           the variable's value; "Variable not found: x"
  //   memberAccess     each property in turn on the object's value; on a
  //                    non-object "Property 'p' not found on non-object
  //                    value. ..."; a missing key "... not found on context.
  //                    ..." when the object is the variable ctx or context,
  //                    "... on object. ..." otherwise; no properties: the
  //                    object's value
  //   indexAccess      the variable first ("Variable not found"), then the
  //                    index; an integer 0 <= i < length into an array,
  //                    anything else "Evaluation error: Invalid index access"
  //   parts            the parts joined (join_prompt_parts), trimmed
  //   template         every element read first, then evaluated and joined,
  //                    not trimmed
  //   object, array    the member values (object keys in the node's order)
  //   inlinePrompt     elements read and evaluated one at a time; all strings:
  //                    their concatenation ("" for none); else an array
  //   promptRef        arguments against the caller's scope, bound in order
  //                    to the parameters (the shorter list decides) in a copy
  //                    of the scope; body elements against the copy; their
  //                    prompt texts concatenated and trimmed
  //   promptExamples   "\n\n# Example\n", per pair "User: u\nAssistant: a\n"
  //                    with "\n" between pairs, then "\n"
  //   schemaDirective  "input", "context": format_schema; "output":
  //                    format_output_schema_blocks; "{}" without that schema;
  //                    other paths "Evaluation error: Unknown schema path: p"
  //   inlineIf         the chosen branch joined and trimmed; empty: null
  //   if               the branch's nodes in the same scope; the last value;
  //                    empty: null
  //   return, expression  the inner value
  //   variableDeclaration  stores the value, gives null
  //   assign, promptCall   "Evaluation error: Unsupported expression evaluator
  //                    node: " and the node's debug text; nothing evaluated
  //   parallel         evaluate_parallel
  //   transfer         the transfer marker ("target" "" unless a string)
  //   functionCall     arguments first, then the table: "Unknown function or
  //                    tool: f"; a tool's error text "Tool execution error
  //                    [f]: text"
  //   helperCall       arguments first; "Unknown helper: h" unless the agent
  //                    has that helper; the helper-call marker
  //   contextRef       the member of the "context" variable; "Evaluation
  //                    error: Context object not found in scope" unless that
  //                    is an object; "Property 'p' not found on context. ..."
  //   binaryOp         both sides, then the operator: only "+" ("Unsupported
  //                    operator: -"); left text with trailing white space
  //                    removed, "\n" unless the right text begins with "\n"
  //                    or "\r\n", the right text (non-strings as compact
  //                    JSON, null as "null")
  // A kept-unread element (template, inline prompt, prompt reference) that
  // does not read as an expression gives "Evaluation error: Expression parse
  // error: " and the reader's message; an unreadable condition "Evaluation
  // error: Condition parse error: " and the reader's message.
  [[nodiscard]] Result<Json> evaluate(const ExpressionIR& node, Scope& scope) const;

  // Whether a condition holds. Operands are evaluated in value mode.
  //   comparison  left, then right, then the operator: "==" / "!=" by
  //               kind-aware JSON equality (1 != 1.0, member order ignored);
  //               "<" ">" "<=" ">=" on numbers (numeric strings count, NaN
  //               never holds), else on the texts byte by byte; any other
  //               "Evaluation error: Unknown comparison operator: op"
  //   boolean     truthiness: null, false, 0, "", "0", "false" do not hold;
  //               every other value does ("00", [], {} included)
  //   contextRef  the "context" variable is an object with that key (null
  //               values count); never fails
  //   logical     left first; "&&" and "||" short-circuit; any other
  //               operator "Evaluation error: Unknown logical operator: op"
  //               after the left side, without the right
  [[nodiscard]] Result<bool> evaluate_condition(const ConditionIR& condition, Scope& scope) const;

  // The "parallel" node: not available in this build; fails with
  // "Evaluation error: Parallel branches are not supported". `scope` is
  // never written.
  [[nodiscard]] Result<Json> evaluate_parallel(const ExpressionIR::List& body, const Scope& scope) const;

  // ---- prompt text ----

  // The parts joined into one text, not trimmed. For each part, its prompt
  // text T:
  //   - after a schemaDirective, inlineIf or if node the blanks and tabs
  //     ending the text so far are cut, then T is appended;
  //   - a literal node whose T holds a line feed is normalised: tabs become
  //     four blanks, CRLF ends a line like LF, the first line loses its
  //     leading white space, the later lines their common indentation (the
  //     fewest leading blanks among the non-blank ones; a line shorter than
  //     that, or one the cut would split inside a character, loses all its
  //     leading white space), and a final line feed is kept once;
  //   - anything else is appended as it is.
  //   "Intro:\n" -> "Intro:"   "\n    a\n    b\n" -> "\na\nb\n"
  //   "\n" -> ""               "\n\n" -> "\n"
  // Never fails; linear in the text.
  static std::string join_prompt_parts(std::span<const PromptPart> parts);

  // The prompt text of a value: null "", a string its text, anything else
  // its compact JSON text.
  static std::string value_to_prompt_string(const Json& value);

 private:
  const AgentIR* agent_;
  ToolTable tools_;
};

}  // namespace orvalin
