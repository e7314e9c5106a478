// Schema text: field maps, flat field specs and output schemas rendered as
// prompt text.
//
//   format_schema({"q": {"type": "string", "optional": true,
//                        "description": "Search text"}, "n": {"type": "int"}})
//     == "schema: { q?:string // Search text, n:number }"
//
// All functions are pure and never fail; `types` is null when the definition
// declares no types.
#pragma once

#include <string>

#include "json/json.h"
#include "schema-text/declared_types.h"
#include "schema-text/flat_field_spec.h"

namespace orvalin::format {

// One line "schema: { e1, e2 }" over the members of a field map in their own
// order; each entry is the key, "?" when the member's "optional" is true,
// ":" and the member's type text without a blank, then " // " and the
// "description" when that is a string. {} gives "schema: {  }"; a value
// that is not an object gives "{}".
std::string format_schema(const Json& fields, const DeclaredTypes* types);

// One line per spec, "name: type" or "name?: type" when optional, then
// " // description" when it has one; joined with "\n", no final line break.
std::string format_flat_schema_fields(const FlatFieldSpecs& specs);

// One block "[schema: Group]\n<field lines>\n[/schema]" per output group
// (flat::flatten_output_specs), groups sorted by name, blocks joined with
// "\n\n"; "{}" when the output has no group.
std::string format_output_schema_blocks(const Json& output, const DeclaredTypes* types);

}  // namespace orvalin::format
