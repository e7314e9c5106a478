/*
 * Holds a tool's value as a Json tree or as shared JSON text. Text constructors check the text
 * through check_json unless it is taken unchecked, and check marks a text once it passes. json()
 * parses text only when asked, so a text result becomes a tree only for whoever asks for one.
 */
#include "core-types/tool_result.h"

#include "json/source.h"
#include "json/value_helpers.h"

namespace orvalin {

JsonResult<ToolValue> ToolValue::of_text(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The view points into the heap string the shared pointer owns, so moving the pointer next
  // leaves the view valid.
  const std::string_view bytes = *owned;
  return of_text(bytes, std::move(owned));
}

JsonResult<ToolValue> ToolValue::of_text(std::string_view text, std::shared_ptr<const void> owner) {
  ToolValue value = of_unchecked_text(text, std::move(owner));
  if (JsonResult<void> checked = value.check(); !checked) return std::unexpected(std::move(checked.error()));
  return value;
}

ToolValue ToolValue::of_unchecked_text(std::string_view text, std::shared_ptr<const void> owner) {
  ToolValue value;
  value.v_ = Text{text, std::move(owner), false};
  return value;
}

JsonResult<void> ToolValue::check() {
  Text* t = std::get_if<Text>(&v_);
  if (t == nullptr || t->checked) return {};
  if (JsonResult<void> checked = check_json(t->bytes); !checked) return checked;
  t->checked = true;
  return {};
}

Json ToolValue::json() const& {
  if (const Json* value = tree()) return *value;
  // A checked text parses; one left unchecked that does not reads as null.
  return parse_json(*text()).value_or(Json());
}

Json ToolValue::json() && {
  if (Json* value = std::get_if<Json>(&v_)) return std::move(*value);
  return parse_json(*text()).value_or(Json());
}

bool operator==(const ToolValue& a, const ToolValue& b) {
  // Equal texts compare equal without parsing; otherwise both sides are turned into trees and
  // compared.
  if (a.text() && b.text() && *a.text() == *b.text()) return true;
  return json_equal(a.json(), b.json());
}

}  // namespace orvalin
