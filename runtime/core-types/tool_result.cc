#include "core-types/tool_result.h"

#include "json/source.h"
#include "json/value_helpers.h"

namespace orvalin {

JsonResult<ToolValue> ToolValue::of_text(std::string text) {
  if (JsonResult<void> checked = check_json(text); !checked) return std::unexpected(std::move(checked.error()));
  ToolValue value;
  value.v_ = std::move(text);
  return value;
}

Json ToolValue::json() const& {
  if (const Json* value = tree()) return *value;
  // Checked when it was made: the text parses.
  return parse_json(*text()).value();
}

Json ToolValue::json() && {
  if (Json* value = std::get_if<Json>(&v_)) return std::move(*value);
  return parse_json(*text()).value();
}

bool operator==(const ToolValue& a, const ToolValue& b) {
  if (a.text() && b.text() && *a.text() == *b.text()) return true;
  return json_equal(a.json(), b.json());
}

}  // namespace orvalin
