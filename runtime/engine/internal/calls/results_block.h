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
// A host tool's section may be written when the tool returns
// (`render_result_section`, by execute_tool), which reads its text whole
// and so checks it: the parser's error for a text that is not JSON. A
// result stored with its section (`TurnResult::section`) is not written
// again; a lone one is the block `build_results_payload` gives, moved out
// of the result, whose next rendering writes it anew from its text (the
// same text). A text left unchecked that is not JSON gives the empty
// section.
//
// `build_results_payload(engine)` renders the engine's
// `turn_state.turn_results` under that cell's lock, so a result cannot be
// stored in the middle of it; two calls in a row give the same text.
//
//   auto section = render_result_section("search", args, value);  // "[result]\n...\n[/result]"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core-types/tool_result.h"
#include "engine/engine.h"
#include "json/json.h"
#include "json/json_error.h"

namespace orvalin {

// The section of one result, as the block holds it (rules above); the
// parser's error when `result` is a text not checked yet that is not JSON.
[[nodiscard]] JsonResult<std::string> render_result_section(std::string_view key, const Json& args,
                                                            const ToolValue& result);

// The results block of `results` (rules above).
std::string render_results_block(const std::vector<TurnResult>& results);

// The results block of the engine's stored results; "" when none.
std::string build_results_payload(OrvalinEngine& engine);

}  // namespace orvalin
