// JSON text output. Every function here is total: it never fails and never
// throws, whatever the value holds.
//
//   write_compact(Json::parse("[1.0,-0.0,1e300]")) == "[1.0,-0.0,1e300]"
//   write_pretty({{"a", 1}, {"b", Json::array()}}) == "{\n  \"a\": 1,\n  \"b\": []\n}"
//
// Keys are written in stored order. Strings: `"` and `\` get a backslash;
// \b \t \n \f \r are written as such; other bytes below 0x20 as \u00xx
// (lowercase hex); `/`, DEL and bytes >= 0x80 are written raw. Integers in
// decimal; floats by `format_float`; non-finite floats, binary and discarded
// values as null.
#pragma once

#include <cstddef>
#include <string>

#include "json/json.h"

namespace orvalin {

// No whitespace at all.
std::string write_compact(const Json& j);
void write_compact(const Json& j, std::string& out);  // appends

// Indented by two spaces, "key": value, [] and {} for empty containers, no
// line break at the end.
std::string write_pretty(const Json& j);
void write_pretty(const Json& j, std::string& out);  // appends
// The same layout for a value nested `depth` levels deep in a document
// written by hand: its inner lines are indented by 2 * (depth + 1) spaces,
// its closing bracket by 2 * depth.
void write_pretty(const Json& j, std::size_t depth, std::string& out);  // appends

// The shortest text that reads back as `d`, always with a fraction or an
// exponent: 1.0, 100.0, 0.5, 0.00001, 1e-7, 1e16, 1e300,
// 1.8446744073709552e19, -0.0. Plain digits are used while the decimal
// exponent is below 16 and above -5 (1000000000000000.0, 0.0001); beyond
// that the exponent form "de[-]x" or "d.ddde[-]x". Non-finite values give
// "null".
std::string format_float(double d);
void format_float(double d, std::string& out);  // appends

// Appends `s` as a JSON string literal (quotes included), escaped as above.
void write_json_string(std::string_view s, std::string& out);
// The length of that literal, so that room for a long one is made once:
//   json_string_size("a\"\n\x01") == 13   // "a\"\n\u0001"
std::size_t json_string_size(std::string_view s);

}  // namespace orvalin
