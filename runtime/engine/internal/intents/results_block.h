// The results block: what the model sees of its tool, workflow and helper
// calls, sent as the next user turn.
//
// One section per stored `TurnResult`, in stored order, sections separated
// by one blank line, nothing before the first or after the last:
//
//   [result]
//   name: search
//   args:
//     q: x
//   result:
//     hits: 3
//   [/result]
//
// Each section holds the record {"name": key, "args": args, "result":
// result} (members in this order) as one YAML document: mappings keep their
// member order, sequences their element order, null is written "null",
// empty arrays and objects in flow style ("args: []", "result: {}"), numbers
// as the JSON writer writes them, and a string that YAML would read back as
// something else ("3", "true", "null", "~", "") in double quotes. The text
// is trimmed of white space, of any leading "---" markers, and of white
// space again. A record the writer cannot render (nesting deeper than
// `kYamlMaxDepth`) gives the empty section "[result]\n\n[/result]". No
// stored results give the empty text.
//
// `build_results_payload(engine)` renders the engine's
// `turn_state.turn_results` under that cell's lock, so a result cannot be stored in the
// middle of it; it changes nothing, and two calls in a row give the same
// text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "json/json.h"

namespace orvalin {

// Deepest nesting of arrays and objects that the YAML writer renders.
inline constexpr std::size_t kYamlMaxDepth = 256;

// `value` as one YAML document (rules above), or none when it cannot be
// written. Not cleaned: the caller trims.
//   json_to_yaml({"a":[1,"2"],"b":null}) == "a:\n  - 1\n  - \"2\"\nb: null"
std::optional<std::string> json_to_yaml(const Json& value);

// The same text, always written by yaml-cpp's emitter. `json_to_yaml`
// writes a value whose strings need neither escapes nor any YAML rule
// beyond plain-or-quoted itself, in the emitter's block layout, and hands
// every other value to this one.
std::optional<std::string> json_to_yaml_by_emitter(const Json& value);

// The results block of `results` (rules above).
std::string render_results_block(const std::vector<TurnResult>& results);

// The results block of the engine's stored results; "" when none.
std::string build_results_payload(const OrvalinEngine& engine);

}  // namespace orvalin
