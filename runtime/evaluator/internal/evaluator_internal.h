// What the evaluator's sources share (internal): the fixed texts, the
// readers of kept-unread JSON and the texts of values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-definition/condition.h"
#include "agent-definition/expression.h"
#include "core-types/error.h"
#include "evaluator/evaluator.h"
#include "json/json.h"
#include "json/json_value.h"

namespace orvalin::eval_texts {

// Error texts (the EvaluationError payloads and the PropertyNotFound
// descriptions).
inline constexpr std::string_view kInvalidIndexAccess = "Invalid index access";
inline constexpr std::string_view kUnknownSchemaPath = "Unknown schema path: ";
inline constexpr std::string_view kConditionParseError = "Condition parse error: ";
inline constexpr std::string_view kExpressionParseError = "Expression parse error: ";
inline constexpr std::string_view kUnsupportedNode = "Unsupported expression evaluator node: ";
inline constexpr std::string_view kContextNotFound = "Context object not found in scope";
inline constexpr std::string_view kUnknownComparison = "Unknown comparison operator: ";
inline constexpr std::string_view kUnknownLogical = "Unknown logical operator: ";
inline constexpr std::string_view kBranchPanicked = "Parallel workflow branch panicked";
inline constexpr std::string_view kBranchNotStarted = "Parallel workflow branch could not be started: ";

// A value an evaluation would build deeper than the readers' nesting limit:
// kNestingLimit, the node's kind (or "provider object") and kNestingLimitEnd,
// which names the limit.
inline constexpr std::string_view kNestingLimit = "Nesting limit exceeded: the ";
inline constexpr std::string_view kNestingLimitEnd = " would build a value nested more than 127 levels deep";
inline constexpr std::string_view kProviderObject = "provider object";

inline constexpr std::string_view kOnContext = "context";
inline constexpr std::string_view kOnObject = "object";
inline constexpr std::string_view kOnNonObject = "non-object value";

// Prompt examples.
inline constexpr std::string_view kExampleHeading = "\n\n# Example\n";
inline constexpr std::string_view kExampleUser = "User: ";
inline constexpr std::string_view kExampleAssistant = "\nAssistant: ";

// The variables the evaluator knows by name.
inline constexpr std::string_view kContextVar = "context";
inline constexpr std::string_view kCtxVar = "ctx";

// Schema directive paths.
inline constexpr std::string_view kPathInput = "input";
inline constexpr std::string_view kPathOutput = "output";
inline constexpr std::string_view kPathContext = "context";

}  // namespace orvalin::eval_texts

namespace orvalin::eval_detail {

inline OrvalinError evaluation_error(std::string_view prefix, std::string_view rest = {}) {
  std::string m(prefix);
  m += rest;
  return OrvalinError::EvaluationError{std::move(m)};
}

// A kept-unread body element read as an expression; failure is an
// EvaluationError "Expression parse error: " + the reader's message.
Result<ExpressionIR> read_kept_expression(const JsonValue& element);

// A node's raw condition; failure "Condition parse error: " + message.
Result<ConditionIR> read_kept_condition(const JsonValue& condition);

// The operand text of a value: a string's own text, anything else its
// compact JSON text (null gives "null").
std::string operand_text(const Json& value);

// True for a "varRef" node named exactly "ctx" or "context".
bool is_context_var(const ExpressionIR& node);

// The text with Unicode white space removed at both ends, as a string.
std::string trimmed(std::string_view s);

// ---- "if" and "inlineIf", in both modes ----
//
// Value mode and prompt mode handle the two alike and differ only in how a
// node of the chosen branch is evaluated: `eval(node)` gives its
// `Result<Json>` (`Evaluator::evaluate` or
// `evaluate_prompt_with_context_symbols` over the same scope). The
// condition is decided in value mode in both: it tests real values.

// `then` when the kept condition `raw` holds, else `otherwise`.
inline Result<const ExpressionIR::List*> choose_branch(const Evaluator& ev, Scope& scope, const JsonValue& raw,
                                                       const ExpressionIR::List& then,
                                                       const ExpressionIR::List& otherwise) {
  auto condition = read_kept_condition(raw);
  if (!condition) return fail(std::move(condition.error()));
  auto holds = ev.evaluate_condition(*condition, scope);
  if (!holds) return fail(std::move(holds.error()));
  return *holds ? &then : &otherwise;
}

// The nodes evaluated in order and their (node, value) pairs joined
// (`Evaluator::join_prompt_parts`).
template <class Eval>
Result<std::string> join_evaluated(const ExpressionIR::List& nodes, Eval&& eval) {
  std::vector<PromptPart> parts;
  parts.reserve(nodes.size());
  for (const ExpressionIR& node : nodes) {
    auto value = eval(node);
    if (!value) return fail(std::move(value.error()));
    parts.push_back({&node, std::move(*value)});
  }
  return Evaluator::join_prompt_parts(parts);
}

// "inlineIf": the chosen branch joined and trimmed; an empty one gives null.
template <class Eval>
Result<Json> evaluate_inline_if(const Evaluator& ev, Scope& scope, const ExpressionIR::InlineIf& n, Eval&& eval) {
  auto branch = choose_branch(ev, scope, n.condition, n.then, n.else_block);
  if (!branch) return fail(std::move(branch.error()));
  if ((*branch)->empty()) return Json();
  auto joined = join_evaluated(**branch, eval);
  if (!joined) return fail(std::move(joined.error()));
  return trimmed(*joined);
}

// "if": every statement of the chosen branch runs (a "return" inside does
// not end the branch); the last one's value, null for none.
template <class Eval>
Result<Json> evaluate_if(const Evaluator& ev, Scope& scope, const ExpressionIR::If& n, Eval&& eval) {
  auto branch = choose_branch(ev, scope, n.condition, n.then, n.else_block);
  if (!branch) return fail(std::move(branch.error()));
  Json last;
  for (const ExpressionIR& statement : **branch) {
    auto value = eval(statement);
    if (!value) return value;
    last = std::move(*value);
  }
  return last;
}

// ---- the nesting bound of built values ----
//
// No value that evaluation builds opens more arrays and objects at once than
// the readers accept in a text (kMaxNesting, 127). Values that come in (the
// definition's literals, the context, tool results) are read under that
// limit, and only the nodes that put values inside a new array or object
// could go deeper, one level per evaluation: a statement x = [x] repeated
// would grow x without end, and the equality, the copy, the compact writing
// and the destruction of such a value all descend once per level. So each
// such node checks every value it puts inside, before the new container
// exists.

// Fails with "Evaluation error: Nesting limit exceeded: the <what> would
// build a value nested more than 127 levels deep" when `part`, placed
// `added` levels below the top of a new value, would make that value open
// more than kMaxNesting arrays and objects at once. `what` names what would
// build it ("provider object"). Linear in the containers of `part`, never
// recursive.
Result<void> check_nesting_below(const Json& part, std::size_t added, std::string_view what);

// The same for a value that a node of kind `tag` puts inside: the message
// names "the \"tag\" node".
Result<void> check_node_nesting(const Json& part, std::size_t added, std::string_view tag);

// The array of `values` in order, each checked as above (one level below
// the array); the first value too deep gives the error of `node`.
Result<Json> array_of(std::vector<Json> values, const ExpressionIR& node);

// "inlinePrompt" (the node `node`) in either mode: each part read and
// evaluated by `eval` in turn, reading and evaluating alternating; the
// texts joined when every value is a string, else the values as an array
// (`array_of`).
template <class Eval>
Result<Json> evaluate_inline_prompt(const ExpressionIR::InlinePrompt& n, const ExpressionIR& node, Eval&& eval) {
  std::vector<Json> values;
  values.reserve(n.parts.size());
  bool all_strings = true;
  for (const JsonValue& element : n.parts) {
    auto part = read_kept_expression(element);
    if (!part) return fail(std::move(part.error()));
    auto value = eval(*part);
    if (!value) return value;
    all_strings = all_strings && value->is_string();
    values.push_back(std::move(*value));
  }
  if (!all_strings) return array_of(std::move(values), node);
  std::string text;
  for (const Json& v : values) text += v.get_ref<const std::string&>();
  return text;
}

// An "object" or "array" node of either mode: its members or elements
// evaluated in order by `eval` (as for "if" above), each checked as above
// one level below the node of kind `tag`.
template <class Eval>
Result<Json> build_object(const ExpressionIR::Object& n, std::string_view tag, Eval&& eval) {
  Json out = Json::object();
  for (const auto& [key, member] : n.value) {
    auto value = eval(member);
    if (!value) return value;
    if (auto ok = check_node_nesting(*value, 1, tag); !ok) return fail(std::move(ok.error()));
    out[key] = std::move(*value);
  }
  return out;
}

template <class Eval>
Result<Json> build_array(const ExpressionIR::Array& n, std::string_view tag, Eval&& eval) {
  Json out = Json::array();
  for (const ExpressionIR& element : n.value) {
    auto value = eval(element);
    if (!value) return value;
    if (auto ok = check_node_nesting(*value, 1, tag); !ok) return fail(std::move(ok.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// ---- reading values in place ----

// The value of a node for a reader that only looks at it: borrowed from the
// scope or the definition when the node names a value that exists there (a
// variable, a literal, a member or an element of one), made by the
// evaluation otherwise. A borrowed value stays valid until the scope is next
// written, so the reader looks at it before anything else is evaluated that
// could declare a variable (see `may_write_scope`).
class ReadValue {
 public:
  static ReadValue borrowed(const Json& value) {
    ReadValue r;
    r.borrowed_ = &value;
    return r;
  }
  static ReadValue made(Json value) {
    ReadValue r;
    r.made_ = std::move(value);
    return r;
  }

  const Json& get() const { return borrowed_ != nullptr ? *borrowed_ : made_; }

  // The value as an owned one: copied when borrowed, moved out when made.
  Json take() && { return borrowed_ != nullptr ? *borrowed_ : std::move(made_); }

  // `part`, which lies inside get(), as a value read in the same way: still
  // borrowed when this one is; otherwise moved out of the made value (the
  // rest of it is dropped).
  ReadValue part(const Json& inner) && {
    if (borrowed_ != nullptr) return borrowed(inner);
    // `inner` lies inside made_, which this object owns and may change.
    return made(std::move(const_cast<Json&>(inner)));
  }

 private:
  ReadValue() = default;
  const Json* borrowed_ = nullptr;
  Json made_;
};

// The value of `node` in value mode, read in place where it can be. Gives
// the same value and the same errors as `Evaluator::evaluate`, with the same
// effects in the same order; only the copies differ:
//   literal, varRef, contextRef   borrowed, nothing copied
//   memberAccess                  the object read in place, then each
//                                 property: the member, borrowed or moved
//                                 out, never a copy of the whole object
//   indexAccess                   the element in place when the index cannot
//                                 write the scope; otherwise a copy of the
//                                 variable first, as the index may replace it
//   return, expression            the inner node read in place
//   every other kind              made by `Evaluator::evaluate`
Result<ReadValue> read_value(const Evaluator& ev, const ExpressionIR& node, Scope& scope);

// Each property of a member access in turn, from `object` (each looked up
// by `ev.find_member`): on a non-object
// "Property 'p' not found on non-object value. ...", on a missing key "...
// not found on <label>. ...". No properties: `object` itself.
Result<ReadValue> read_members(const Evaluator& ev, ReadValue object, const std::vector<std::string>& properties,
                               std::string_view label);

// False only when evaluating `node` (in value mode or prompt mode) surely
// declares no variable in the caller's scope: no variable declaration in
// it, no condition or kept-unread element that could hold one (those are
// read only when evaluated). Conservative: true when in doubt.
bool may_write_scope(const ExpressionIR& node);

}  // namespace orvalin::eval_detail
