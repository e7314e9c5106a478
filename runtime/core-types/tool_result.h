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
// A host's text may also be taken unchecked (`of_unchecked_text`), when the
// first reader reads it whole anyway: whoever takes the value from the
// host checks it before anything else reads it (`check`), or reads it as
// a check of its own and then says so (`vouch`). A text left unchecked
// that does not parse reads as null.
//
// A text is shared, never copied, by the copies of a value. It is a
// `std::string` of its own, or bytes that something else holds (a host's
// string object) kept alive by an owner, which goes with the last copy of
// the value, on whichever thread that is: a binding hands over such an
// owner only when dropping it there is safe.
//
//   ToolResult found = Json{{"hits", 3}};
//   ToolResult failed = std::unexpected("no such city");
//   JsonResult<ToolValue> given = ToolValue::of_text(R"({"hits": 3})");
//   given->json() == Json{{"hits", 3}};  *given->text() == R"({"hits": 3})"
//   ToolValue::of_text("{oops")  // error "key must be a string at line 1 column 2"
//   ToolValue::of_text(view, owner)  // `view`'s bytes, alive while `owner` is
//   ToolValue host = ToolValue::of_unchecked_text(view, owner);
//   if (auto checked = host.check(); !checked) ...  // the parser's error
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // The same for bytes that `owner` keeps alive and unchanged: they are not
  // copied, and `owner` is let go with the last copy of the value (at
  // once, on failure).
  [[nodiscard]] static JsonResult<ToolValue> of_text(std::string_view text, std::shared_ptr<const void> owner);

  // The same, not checked yet (rules above).
  [[nodiscard]] static ToolValue of_unchecked_text(std::string_view text, std::shared_ptr<const void> owner);
  // Whether the value is a text not checked yet.
  bool unchecked() const {
    const Text* t = std::get_if<Text>(&v_);
    return t != nullptr && !t->checked;
  }
  // Checks a text not checked yet (once): `parse_json`'s error when it is
  // not one JSON value.
  [[nodiscard]] JsonResult<void> check();
  // Marks the text checked: the caller read it whole as one JSON value.
  void vouch() {
    if (Text* t = std::get_if<Text>(&v_)) t->checked = true;
  }

  // The text, when the value is held as text; none otherwise.
  std::optional<std::string_view> text() const {
    if (const Text* t = std::get_if<Text>(&v_)) return t->bytes;
    return std::nullopt;
  }
  // The value held, when it is held as a value; null otherwise.
  const Json* tree() const { return std::get_if<Json>(&v_); }

  // The value: a copy, or the text parsed.
  Json json() const&;
  Json json() &&;

  // Equal when the values are (`json_equal`, json/value_helpers.h).
  friend bool operator==(const ToolValue& a, const ToolValue& b);

 private:
  struct Text {
    std::string_view bytes;
    std::shared_ptr<const void> owner;  // keeps `bytes` alive
    bool checked = true;
  };
  std::variant<Json, Text> v_;
};

using ToolResult = std::expected<ToolValue, std::string>;

}  // namespace orvalin
