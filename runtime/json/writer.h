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
#include <span>
#include <string>
#include <vector>

#include "json/json.h"

namespace orvalin {

// No whitespace at all.
std::string write_compact(const Json& j);
void write_compact(const Json& j, std::string& out);  // appends

// Where a string left out of a compact text would go: at byte `at` of the
// text, and which of the strings left out it is (an index into them).
struct JsonHole {
  std::size_t at = 0;
  std::size_t which = 0;
};

// `write_compact(j, out)` with the string values of `j` at the addresses
// `left_out` names (strings inside `j`) left out: each leaves a hole, which
// is appended to `holes` in text order. Writing into each hole the JSON
// string literal of some text (`write_json_string`) gives the compact text
// of `j` with that string holding that text: a caller that holds a long
// text apart so writes it once, however many holes it fills, and the rest
// of the value is written here as everywhere else. A string named twice is
// the first name's; a value without them leaves no hole.
//   Json j = {{"a", ""}, {"n", 1}, {"b", ""}};
//   const std::string* apart[] = {&j["a"].get_ref<const std::string&>(), &j["b"].get_ref<const std::string&>()};
//   write_compact(j, out, apart, holes);  // out {"a":,"n":1,"b":}   holes {5, 0}, {16, 1}
void write_compact(const Json& j, std::string& out, std::span<const std::string* const> left_out,
                   std::vector<JsonHole>& holes);  // appends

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
