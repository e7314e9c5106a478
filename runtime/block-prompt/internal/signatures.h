// One-line texts of the block-protocol instructions: example values,
// parameter lists and callable signatures.
//
//   format_value_inline({"type": "literal", "value": "hi"})  == "\"hi\""
//   format_params_signature({"query": {"type": "string"},
//                            "limit": {"type": "number", "optional": true,
//                                      "description": "Max hits"}})
//       == "limit?: number /* Max hits */, query: string"
//   format_callable_signature("search", "query: string") == "search(query: string)"
//   format_component_signature(<Card>)
//       == "Card(title: string, action_click: open(id: string) | close, children: all)"
//
// All functions are pure, never fail and return new text; `types` is null
// when the definition declares no types.
#pragma once

#include <string>
#include <string_view>

#include "agent-definition/component_ir.h"
#include "json/json.h"
#include "schema-text/declared_types.h"
#include "schema-text/flat_field_spec.h"

namespace orvalin::block_prompt {

// One-line rendering of an example value. An object whose "type" is
// "array", "object" or "literal" and that has a "value" stands for that
// value (unwrapped once per level). Then: null, booleans and numbers as JSON
// writes them; strings between double quotes with each inner double quote
// preceded by a backslash (nothing else escaped); arrays "[a, b]"; objects
// "{ k: v, ... }" with keys sorted byte-wise, keys beginning with "__" left
// out, and "{  }" when nothing is left.
std::string format_value_inline(const Json& value);

// "name: type" ("name?: type" when optional) per spec, followed by
// " /* description */" when it has one, joined with ", ".
std::string format_flat_field_specs(const FlatFieldSpecs& specs);

// The parameter list of a field map: its flat field specs
// (flat::flatten_named_field_specs) through format_flat_field_specs.
std::string format_params_signature(const Json& fields, const DeclaredTypes* types);

// "name(params)", or the bare name when `params` is blank (Unicode white
// space only).
std::string format_callable_signature(std::string_view name, std::string_view params);

// "Name(parts)" with the parts joined by ", ": the parameter list of the
// props (when not empty); "action_<name>: <targets>" per action in sorted
// order, targets joined with " | ", each its name, or "name(params)" when it
// has params with a non-empty parameter list; then "children: all" or
// "children: A | B" (list order) when the component has a children rule.
// "Name()" without parts.
std::string format_component_signature(const ComponentIR& component, const DeclaredTypes* types);

}  // namespace orvalin::block_prompt
