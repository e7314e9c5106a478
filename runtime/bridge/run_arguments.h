// The two arguments of a run as the host gives them in text.
//
// `run_input_from_text`: the text read as one JSON value (blanks around it
// allowed) is the run's input; a text that is not one JSON value is taken
// as a JSON string holding the text unchanged.
//   "hello world" -> "hello world"     " 42 " -> 42      "\"hi\"" -> "hi"
//   "{\"a\":1}"   -> {"a":1}           "1 2"  -> "1 2"
//
// `initial_stack_from_text`: the text read as a JSON array of strings is the
// initial agent stack (possibly empty); anything else (not JSON, not an
// array, an item that is not a string) gives no stack, silently.
//   "[\"a\",\"b\"]" -> {"a","b"}   "[]" -> {}   "[1]", "a", "{}" -> none
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvalin {

Json run_input_from_text(std::string_view text);
std::optional<std::vector<std::string>> initial_stack_from_text(std::string_view text);

}  // namespace orvalin
