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
// result} (members in this order) as one YAML document, written by
// `write_yaml` (json/yaml_writer.h) from the result's parts (a result held
// as the text a host's tool gave is written from that text, the same
// YAML as its parsed value's, without building the value): mappings keep
// their member order, sequences their element order, null is written
// "null", empty arrays and objects in flow style ("args: []", "result:
// {}"), and every string and number so that a YAML 1.1 or 1.2 reader reads
// back the value the call gave: a string that YAML would read as something
// else ("3", "true", "null", "~", "", "1_000", "2024-01-05") in double
// quotes, a float with a point and a signed exponent ("1.0e+300"). The text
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

#include <string>
#include <vector>

#include "engine/engine.h"

namespace orvalin {

// The results block of `results` (rules above).
std::string render_results_block(const std::vector<TurnResult>& results);

// The results block of the engine's stored results; "" when none.
std::string build_results_payload(const OrvalinEngine& engine);

}  // namespace orvalin
