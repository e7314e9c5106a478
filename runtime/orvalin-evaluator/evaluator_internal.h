// What the evaluator's sources share (internal): the fixed texts, the
// readers of kept-unread JSON and the texts of values.
#pragma once

#include <string>
#include <string_view>

#include "agent-definition/condition.h"
#include "agent-definition/expression.h"
#include "core-types/error.h"
#include "json/json.h"
#include "json/json_value.h"

namespace orvalin::eval_text {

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

}  // namespace orvalin::eval_text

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

}  // namespace orvalin::eval_detail
