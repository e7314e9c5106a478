// Input parts of a run input and their plain-text view.
//
// An input part is a JSON object whose "type" is exactly one of "text",
// "image", "audio", "video", "file" (case-sensitive, untrimmed). A run input
// that is an array of input parts is kept as a part list beside its text.
//
// Text view of a part list: each part gives at most one line, lines joined by
// a single "\n":
//   - not an object, or no string "type": skipped;
//   - "text": its "text" when that is a non-empty string, unchanged; else skipped;
//   - "image"/"audio"/"video"/"file": "[" type ": " label "]", the label being
//     the first non-empty string of "name", "path", "url", "ref", "mimeType",
//     else "inline data" when the key "data" exists (any value), else "attached";
//   - any other type: skipped.
//
// All functions are pure and cannot fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace orvalin::state {

// Whether `value` is an input part.
bool is_input_part(const Json& value);

// A copy of the run input's parts when it is an array whose every element is
// an input part (an empty array gives an empty list); otherwise none.
std::optional<std::vector<Json>> input_parts_value(const Json& input);

// The text view of a part list (empty when no part gives a line).
std::string display_input_parts(const std::vector<Json>& parts);

// The text a turn stores for a run input: a string unchanged; an array of
// input parts (empty included) as its text view; anything else as compact
// JSON text.
std::string display_input_value(const Json& input);

}  // namespace orvalin::state
