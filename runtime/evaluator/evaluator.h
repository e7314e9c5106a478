// The expression evaluator: interprets the expression trees of an agent
// definition (agent-definition/expression.h) over a scope of named JSON
// values.
//
// Two ways of evaluating one node:
//   - value mode, `Evaluator::evaluate`: the interpreter proper. Workflow
//     statements, the operands of conditions, every parallel branch and the
//     provider options are evaluated here.
//   - prompt mode, `Evaluator::evaluate_prompt_with_context_symbols`: the
//     system prompt. A reference to the agent context gives an "@@" symbol
//     instead of the context's value, and the top-level property behind it is
//     recorded in the evaluator's symbol set.
// Beside them: conditions (`evaluate_condition`), prompt-part joining
// (`join_prompt_parts`), parallel branches (`evaluate_parallel`) and the
// model configuration (`evaluate_model`, `evaluate_provider`).
//
// Every evaluation returns a JSON value or an `OrvalinError`
// (core-types/error.h). An error ends the node at once and is passed up
// unchanged, never wrapped; what happened before it stays (variables
// declared, tools called). Nothing is thrown by the evaluator itself.
//
// Worked example (value mode):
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
// Prompt mode:
//
//   Evaluator ev(agent);
//   Scope scope{{"context", ctx}, {"ctx", ctx}};
//   ev.clear_context_usage();
//   // parts: "Hello " and ctx.user.name
//   ev.evaluate_prompt_with_context_symbols(prompt, scope);  // -> "Hello @@user_name"
//   ev.symbol_context_usage();                               // -> {"user"}
//
// Threads: an `Evaluator` is used by one thread at a time. The definition it
// refers to is only read, so branch threads share it; tool functions must be
// safe to call from several threads at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "agent-definition/condition.h"
#include "agent-definition/expression.h"
#include "agent-definition/model_config_ir.h"
#include "agent-definition/model_provider_ir.h"
#include "core-types/error.h"
#include "core-types/thread_start.h"
#include "core-types/tool_result.h"
#include "json/json.h"
#include "json/member_lookup.h"

namespace orvalin {

// ---- scope and native functions ----

// Variable name to value. Owned by the caller and passed by reference into
// every evaluation; only variable declarations write it. A variable's value
// is copied out only where it becomes a result; a member access, an index
// access, a condition's operand or a "+" operand reads it in place and
// copies at most the member or element it gives. The agent context is the
// variable "context" (the run's model configuration and the system prompt
// also hold it as "ctx").
using Scope = std::unordered_map<std::string, Json>;

// A native function: the argument values (in call order, by value) to a
// result, a `ToolResult` (core-types/tool_result.h) whose error text the
// evaluator turns into "Tool execution error [name]: text". Called
// synchronously on the evaluating thread; it may block. It must be safe to
// call from several threads at once (parallel branches call it from their
// own threads). Copies of a handle, and of a `ToolTable`, share the same
// callable.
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

// What a marker asks for, read once where the value leaves the evaluator.
// A helper call: "helper_name" when it is a text, else ""; "args" as it
// is, null when absent.
struct HelperCallRequest {
  std::string helper_name;
  Json args;

  friend bool operator==(const HelperCallRequest&, const HelperCallRequest&) = default;
};
// A transfer: "target" when it is a text, else "" ("mode" is not read).
struct TransferRequest {
  std::string target;

  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// The request of a marker (`is_*_marker` true), none for any other value.
//   read_helper_call_marker({"__requires_async_helper_call":true,"helper_name":"h","args":[1]})
//     == HelperCallRequest{"h", [1]}
//   read_helper_call_marker({"__requires_async_helper_call":true}) == HelperCallRequest{"", null}
//   read_transfer_marker({"__requires_async_transfer":true,"target":5}) == TransferRequest{""}
std::optional<HelperCallRequest> read_helper_call_marker(const Json& value);
std::optional<TransferRequest> read_transfer_marker(const Json& value);

// ---- prompt parts, symbols, threads ----

// One evaluated prompt part: the node it came from (only its kind is looked
// at; it must outlive the join) and its value.
struct PromptPart {
  const ExpressionIR* node;
  Json value;
};

// The top-level context properties that prompt mode turned into symbols,
// exactly as written in the expression (not cleaned).
using SymbolSet = std::set<std::string>;

// The context symbol of a property path: "@@" followed by the non-empty
// names joined by "_", each name cleaned character by character: ASCII
// letters and digits, "-", "." and "_" stay, every other character (however
// many bytes it takes) becomes one "_". Never fails.
//   {"user", "name"} -> "@@user_name"    {"first name"} -> "@@first_name"
//   {"a", "b-c"}     -> "@@a_b-c"        {"naïve"}      -> "@@na_ve"
//   {}, {""}         -> "@@"
std::string context_symbol(std::span<const std::string> names);

// Branch threads are started by a `ThreadStarter` (core-types/
// thread_start.h), `start_thread` by default; tests replace it to see a
// refusal.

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
  // No value evaluation builds opens more than 127 arrays and objects at
  // once, as no text the readers accept does: an array, object, inline
  // prompt, parallel or helper-call node that would put a value inside a new
  // one beyond that fails, before building it, with "Evaluation error:
  // Nesting limit exceeded: the \"array\" node would build a value nested
  // more than 127 levels deep" (its own tag in place of array). So a
  // statement x = [x] repeated stops at the limit instead of growing a value
  // that every later walk (equality, copy, writing) would descend.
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

  // Every body node on a thread of its own, each with a copy of the node,
  // of the tool table and of `scope` as it is now, and a fresh evaluator;
  // all started before any is joined, joined in body order. The array of
  // the values in body order ([] for an empty body, no thread started). The
  // first failing branch in body order decides the error, returned only
  // after every branch has ended; a branch that throws gives "Evaluation
  // error: Parallel workflow branch panicked". When a thread cannot be
  // started, the started ones are joined and the result is "Evaluation
  // error: Parallel workflow branch could not be started: " and the
  // system's text. `scope` is never written.
  [[nodiscard]] Result<Json> evaluate_parallel(const ExpressionIR::List& body, const Scope& scope) const;

  // Replaces how branch threads are started (default `start_thread`);
  // evaluators of the branches inherit it.
  void set_thread_starter(ThreadStarter starter) { thread_starter_ = std::move(starter); }

  // The member `key` of `object` (an object), or null: what
  // `object.find(key)` finds. Every member read and context reference of
  // the evaluator's nodes goes through here: a wide object read more than
  // once is read through an index of its keys (json/member_lookup.h), kept
  // as long as the evaluator, so a prompt that reads many members of a wide
  // context costs each read a constant time instead of the context's width.
  const Json* find_member(const Json& object, std::string_view key) const { return members_.find(object, key); }

  // ---- prompt mode ----

  // Prompt mode: as value mode except
  //   memberAccess on the variable ctx or context: the context symbol of
  //     the properties (the scope is not read); the first property, if any,
  //     goes into the symbol set
  //   memberAccess on anything else: the object in prompt mode, then each
  //     property ("... on non-object value." / "... on object.")
  //   contextRef: the symbol of the property, which goes into the set
  //   "+": left and right in prompt mode; prompt texts (null is ""); left
  //     without trailing white space, "\n" unless the right text begins
  //     with "\n" or "\r\n", right without leading white space
  //   variableDeclaration: stores the value and gives it (not null)
  //   transfer: the target's value; return, expression: the inner value
  //   parts, template, inlinePrompt, object, array, inlineIf, if: as in
  //     value mode with their members in prompt mode; conditions are still
  //     decided in value mode and record nothing
  //   promptRef: only as many arguments as parameters are evaluated (in
  //     prompt mode, caller's scope); every body element is read before any
  //     is evaluated; only string values make the text, then trimmed
  //   every other kind, and "binaryOp" with another operator: value mode
  // Symbols recorded before an error stay in the set.
  [[nodiscard]] Result<Json> evaluate_prompt_with_context_symbols(const ExpressionIR& node, Scope& scope) const;

  // The symbol set: empty when the evaluator is made; only
  // `clear_context_usage` empties it.
  void clear_context_usage() const { symbols_.clear(); }
  SymbolSet symbol_context_usage() const { return symbols_; }
  void record_context_symbol_property(std::string_view property) const { symbols_.emplace(property); }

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

  // ---- model configuration ----

  // The provider object of a configuration's model (its embedding provider
  // is not looked at): evaluate_provider(config.model, scope).
  [[nodiscard]] Result<Json> evaluate_model(const ModelConfigIR& config, Scope& scope) const;

  // Whether `evaluate_model(config, scope)` reads the scope: true when its
  // provider record has options, the one part evaluated in it. When false,
  // the provider object is the configuration's alone, the same for every
  // scope, and may be kept. The one test of it: what comes to read the
  // scope in `evaluate_model` is added to it.
  static bool model_reads_scope(const ModelConfigIR& config);

  // A provider record as a JSON object, members in this order:
  //   gemini  {"provider":"gemini","url":endpoints::kGeminiBase,"modelName":m}
  //   openai  {"provider":"openai","url":endpoints::kOpenAIBase,"modelName":m}
  //   groq    {"provider":"groq","url":endpoints::kGroqBase,"modelName":m}
  //   custom  {"provider":"custom","id":..,"url":..,"modelName":m}
  //   ref     {"ref": name}
  // plus "config" last when the record has options (absent otherwise, not
  // null). The options are an expression evaluated in value mode; when that
  // fails with "Variable not found", they are evaluated again by
  // `evaluate_json_like_expr` and that outcome counts; any other error is
  // returned as it is. Options that do not read as an expression give
  // "Evaluation error: Expression parse error: " and the reader's message;
  // options whose value opens 127 arrays and objects "Evaluation error:
  // Nesting limit exceeded: the provider object would build a value nested
  // more than 127 levels deep".
  [[nodiscard]] Result<Json> evaluate_provider(const ModelProviderIR& provider, Scope& scope) const;

  // Lenient evaluation of option structures: a varRef gives its own name
  // (the scope is not read); object members and array elements are
  // evaluated leniently; every other node in value mode, so identifiers
  // inside a "+" or a template are still variables.
  [[nodiscard]] Result<Json> evaluate_json_like_expr(const ExpressionIR& node, Scope& scope) const;

 private:
  const AgentIR* agent_;
  ToolTable tools_;
  ThreadStarter thread_starter_;
  // Filled by prompt mode through const evaluations; an evaluator is never
  // shared between threads, so no lock.
  mutable SymbolSet symbols_;
  // The same for the indexes of the objects its nodes read.
  mutable MemberLookup members_;
};

}  // namespace orvalin
