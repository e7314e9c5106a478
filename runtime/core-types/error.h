// The error of every engine-level operation.
//
// `OrvalinError` is a tagged union of 15 variants, each with a fixed message
// template. `text()` is the only way an error is ever shown: the payload texts
// are put in place of the template's "{}" markers, in payload order and
// unchanged (nothing quoted, escaped or trimmed; braces inside a payload are
// never read as markers).
//
//   OrvalinError{OrvalinError::ToolExecutionError{"search", "timeout"}}.text()
//       == "Tool execution error [search]: timeout"
//   OrvalinError{OrvalinError::SerializationError{JsonError{"EOF while parsing a value", 1, 0}}}
//       .text() == "Serialization error: EOF while parsing a value at line 1 column 0"
//
// Operations that can fail return `Result<T>`, a `std::expected<T, OrvalinError>`.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

#include "json/json_error.h"

namespace orvalin {

struct OrvalinError {
  struct IrParseError { std::string message; };
  struct MissingConfiguration { std::string what; };
  struct EvaluationError { std::string message; };
  struct VariableNotFound { std::string name; };
  // `on` is "context", "object" or "non-object value".
  struct PropertyNotFound { std::string property; std::string on; };
  struct UnsupportedOperator { std::string op; };
  struct UnknownFunctionOrTool { std::string name; };
  struct UnknownHelper { std::string name; };
  struct DriverError { std::string message; };
  struct LlmStreamError { std::string message; };
  struct ToolExecutionError { std::string tool; std::string message; };
  struct ToolNotRegistered { std::string tool; };
  struct MaxIterationsExceeded { std::size_t limit; };
  struct NoDriverConfigured {};
  struct SerializationError { JsonError error; };

  // Declared in this order; `value.index()` is the variant's number.
  using Variant = std::variant<IrParseError, MissingConfiguration, EvaluationError, VariableNotFound,
                               PropertyNotFound, UnsupportedOperator, UnknownFunctionOrTool,
                               UnknownHelper, DriverError, LlmStreamError, ToolExecutionError,
                               ToolNotRegistered, MaxIterationsExceeded, NoDriverConfigured,
                               SerializationError>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  OrvalinError(V&& v) : value(std::forward<V>(v)) {}

  // A reader's or writer's JSON error, held unchanged.
  static OrvalinError from_json_error(JsonError e) { return SerializationError{std::move(e)}; }

  // The variant's message with its payload in place.
  std::string text() const;

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
};

template <class T>
using Result = std::expected<T, OrvalinError>;

// A failed `Result<T>` holding `e`, for `return fail(...)` in any function.
inline std::unexpected<OrvalinError> fail(OrvalinError e) { return std::unexpected(std::move(e)); }

}  // namespace orvalin
