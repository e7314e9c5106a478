// Small read-only accessors on `Json` values shared by this library's
// sources. Private to the library. A member is read with `json_member`
// (json/value_helpers.h).
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace orvalin {

// Whether `value` is the JSON string `text`.
inline bool is_string_equal(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

inline bool is_string_equal(const Json* value, std::string_view text) {
  return value != nullptr && is_string_equal(*value, text);
}

}  // namespace orvalin
