// Test helpers: JSON literals and readable flat field specs.
#pragma once

#include <ostream>

#include "json/json.h"
#include "schema-text/flat_field_spec.h"

namespace orvalin {

namespace testing {
inline Json J(const char* text) { return Json::parse(text); }
}  // namespace testing

inline void PrintTo(const FlatFieldSpec& s, std::ostream* os) {
  *os << "{" << s.name << ", [";
  for (std::size_t i = 0; i < s.path.size(); ++i) *os << (i ? ", " : "") << s.path[i];
  *os << "], " << s.type_text << ", " << (s.description ? *s.description : "-") << ", "
      << (s.optional ? "optional" : "required") << "}";
}

}  // namespace orvalin
