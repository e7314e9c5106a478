// What a tool gives back: its value, or its failure message.
//
// One type for both places that call tools: the functions a workflow body
// calls through the evaluator (`ToolFunction`, evaluator/evaluator.h), whose
// failure message the evaluator turns into "Tool execution error [name]:
// <message>", and the host's tool handlers (`ToolHandler`,
// engine/handlers.h), whose failure message the model sees as the result
// {"error": <message>}.
//
// The value (`ToolValue`) is a `Json`, or the JSON text a host's tool gave
// back, checked as `parse_json` reads it and kept as text: a result that
// only goes on to the model, written into the results block straight from
// the text (`write_yaml_member_of_text`), is never built as a value. Whoever
// needs the value asks for it (`json()`): the text is parsed then, and it
// parses, since it was checked.
//
//   ToolResult found = Json{{"hits", 3}};
//   ToolResult failed = std::unexpected("no such city");
//   JsonResult<ToolValue> given = ToolValue::of_text(R"({"hits": 3})");
//   given->json() == Json{{"hits", 3}};  given->text() != nullptr
//   ToolValue::of_text("{oops")  // error "key must be a string at line 1 column 2"
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "json/json.h"
#include "json/json_error.h"

namespace orvalin {

class ToolValue {
 public:
  ToolValue() = default;  // null
  ToolValue(Json value) : v_(std::move(value)) {}  // NOLINT: a value stands where a tool's value goes

  // The value of `text`, kept as text; `parse_json`'s error when the text
  // is not one JSON value.
  [[nodiscard]] static JsonResult<ToolValue> of_text(std::string text);

  // The text, when the value is held as text; null otherwise.
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The value held, when it is held as a value; null otherwise.
  const Json* tree() const { return std::get_if<Json>(&v_); }

  // The value: a copy, or the text parsed.
  Json json() const&;
  Json json() &&;

  // Equal when the values are (`json_equal`, json/value_helpers.h).
  friend bool operator==(const ToolValue& a, const ToolValue& b);

 private:
  std::variant<Json, std::string> v_;
};

using ToolResult = std::expected<ToolValue, std::string>;

}  // namespace orvalin
