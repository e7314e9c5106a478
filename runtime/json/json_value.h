// `JsonValue`: a record around exactly one plain JSON value, read and written
// as that value (no wrapper object, no extra key). It holds every free-form
// member of the agent definition and the JSON pieces of expressions.
//
// Reading (`json_read`) takes any JSON value and keeps it as read: number
// kinds, member order, a repeated key in its first place with its last value.
// From text it fails only on malformed JSON (arrays and objects spend nesting
// budget); from content it never fails. Default: JSON null. An optional
// `std::optional<JsonValue>` member given null reads as none.
#pragma once

#include <utility>

#include "json/json.h"
#include "json/source.h"
#include "json/value_helpers.h"

namespace orvalin {

struct JsonValue {
  Json value;  // null by default

  // A new plain value equal to the wrapped one (a deep copy).
  Json serialize() const { return value; }

  // Kind-aware equality (json_equal): 1 != 1.0, member order ignored.
  friend bool operator==(const JsonValue& a, const JsonValue& b) { return json_equal(a.value, b.value); }
};

inline JsonResult<void> json_read(Source& s, JsonValue& out) {
  auto r = s.read_json();
  if (!r) return std::unexpected(std::move(r.error()));
  out.value = std::move(*r);
  return {};
}

}  // namespace orvalin
