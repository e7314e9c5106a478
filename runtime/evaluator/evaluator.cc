// The evaluator's construction, the marker documents and the helpers its
// evaluation sources share.
#include <string>
#include <utility>

#include "agent-definition/condition_reader.h"
#include "agent-definition/expression_reader.h"
#include "agent-definition/nesting_limit.h"
#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"
#include "json/utf8.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {

// Both constructors keep only the address of agent, so the AgentIR must outlive the evaluator.
// Threads are started with start_thread by default.
Evaluator::Evaluator(const AgentIR& agent) : agent_(&agent), thread_starter_(start_thread) {}

Evaluator::Evaluator(const AgentIR& agent, ToolTable tools)
    : agent_(&agent), tools_(std::move(tools)), thread_starter_(start_thread) {}

// The marker object is flagged by kTransferMarkerKey set to true. read_transfer_marker later
// recovers only target, not mode.
Json transfer_marker(std::string target, std::string mode) {
  Json marker = Json::object();
  marker[std::string(kTransferMarkerKey)] = true;
  marker["target"] = std::move(target);
  marker["mode"] = std::move(mode);
  return marker;
}

// The arguments sit inside the marker's "args" array, two levels down. That is why HelperCall
// evaluation checks each argument's nesting with 2 levels added.
Json helper_call_marker(std::string helper_name, Json args) {
  Json marker = Json::object();
  marker[std::string(kHelperCallMarkerKey)] = true;
  marker["helper_name"] = std::move(helper_name);
  marker["args"] = std::move(args);
  return marker;
}

namespace {

// Only a boolean true counts: a string "true", the number 1 or a non-object value all give false.
bool has_true_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// A member's value when it is a string, else "".
std::string text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_transfer_marker(const Json& value) { return has_true_member(value, kTransferMarkerKey); }
bool is_helper_call_marker(const Json& value) { return has_true_member(value, kHelperCallMarkerKey); }

// Gives nullopt without the flag. A missing helper_name becomes "" and a missing "args" becomes a
// null Json.
std::optional<HelperCallRequest> read_helper_call_marker(const Json& value) {
  if (!is_helper_call_marker(value)) return std::nullopt;
  auto args = value.find("args");
  return HelperCallRequest{text_member(value, "helper_name"), args == value.end() ? Json() : *args};
}

std::optional<TransferRequest> read_transfer_marker(const Json& value) {
  if (!is_transfer_marker(value)) return std::nullopt;
  return TransferRequest{text_member(value, "target")};
}

namespace eval_detail {

// A parse failure becomes an evaluation error that carries the reader's own error text.
Result<ExpressionIR> read_kept_expression(const JsonValue& element) {
  auto node = read_expression_value(element.value);
  if (!node) return fail(evaluation_error(eval_texts::kExpressionParseError, node.error().text()));
  return std::move(*node);
}

Result<ConditionIR> read_kept_condition(const JsonValue& condition) {
  auto read = read_condition_value(condition.value);
  if (!read) return fail(evaluation_error(eval_texts::kConditionParseError, read.error().text()));
  return std::move(*read);
}

// Strings are used raw, without quotes. Anything else is written as compact JSON, so 5 gives "5"
// and the string "a" gives a.
std::string operand_text(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return write_compact(value);
}

// True only for a bare variable reference named either kCtxVar or kContextVar.
bool is_context_var(const ExpressionIR& node) {
  const auto* ref = node.get_if<ExpressionIR::VarRef>();
  return ref != nullptr && (ref->value == eval_texts::kCtxVar || ref->value == eval_texts::kContextVar);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The limit is spelled out in the message text, so this assert ties the two together.
static_assert(kMaxNesting == 127, "the nesting message names the limit");

// added is the number of levels the enclosing structure puts above part. Testing added <= limit
// first keeps limit - added from wrapping around. For example, added = 2 lets part nest at most
// 125 levels.
Result<void> check_nesting_below(const Json& part, std::size_t added, std::string_view what) {
  const auto limit = static_cast<std::size_t>(kMaxNesting);
  if (added <= limit && nesting_within(part, limit - added)) return {};
  std::string m(eval_texts::kNestingLimit);
  m += what;
  m += eval_texts::kNestingLimitEnd;
  return fail(OrvalinError::EvaluationError{std::move(m)});
}

// Repeats check_nesting_below's test so that the quoted node name is built only when the check
// fails. On failure, check_nesting_below runs the test again and builds the message.
Result<void> check_node_nesting(const Json& part, std::size_t added, std::string_view tag) {
  // The subject is named only when it is needed: most checks pass.
  if (added <= static_cast<std::size_t>(kMaxNesting) &&
      nesting_within(part, static_cast<std::size_t>(kMaxNesting) - added)) {
    return {};
  }
  // For a tag "x" the subject reads "x" node, quotes included.
  std::string name = "\"";
  name += tag;
  name += "\" node";
  return check_nesting_below(part, added, name);
}

// Each element is checked with 1 level added, because it will sit one level inside the new array.
Result<Json> array_of(std::vector<Json> values, const ExpressionIR& node) {
  for (const Json& value : values) {
    if (auto ok = check_node_nesting(value, 1, node.tag()); !ok) return fail(std::move(ok.error()));
  }
  return Json(std::move(values));
}

}  // namespace eval_detail
}  // namespace orvalin
