// Small read-only accessors on `Json` values shared by this library's
// sources. Private to the library.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace orvalin {

// The member `key` of `value`, or null when `value` is not an object or has
// no such member.
inline const Json* member(const Json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline const Json* member(const Json& value, const char* key) { return member(value, std::string(key)); }

// Whether `value` is the JSON string `text`.
inline bool is_string_equal(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

inline bool is_string_equal(const Json* value, std::string_view text) {
  return value != nullptr && is_string_equal(*value, text);
}

}  // namespace orvalin
