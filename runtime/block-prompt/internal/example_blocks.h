// Example blocks of the block-protocol instructions, built from the
// definition's own examples:
//
//   [tool_call: search]
//   q: "cats"
//   [/tool_call]
//
// One "key: value" line per flat field found in the example, the value in
// its one-line rendering (format_value_inline). All functions are pure,
// never fail and return new text; `types` is null when the definition
// declares no types.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/component_ir.h"
#include "agent-definition/tool_ir.h"
#include "json/json.h"
#include "schema-text/declared_types.h"
#include "schema-text/flat_field_spec.h"

namespace orvalin::block_prompt {

// "name: value" per pair, joined with "\n" (no final line break).
std::string format_flattened_fields(const ExamplePairs& pairs);

// "[kind: name]\n<field lines>\n[/close]" from the values of `example` at
// the specs' paths (flat::flatten_example_object), or "[kind: name]\n[/close]"
// when the example holds none of them. The closing name is "tool_call",
// "workflow_call" or "helper" for the kinds "tool_call", "workflow_call" and
// "helper_call", and "block" for any other kind.
std::string format_named_block_example(std::string_view kind, std::string_view name, const Json& example,
                                       const FlatFieldSpecs& specs);

// The "tool_call" example blocks of the tools that have examples, each from
// the tool's first example against its flattened "params", in definition
// order; at most five.
std::vector<std::string> collect_tool_example_blocks(std::span<const ToolIR> tools, const DeclaredTypes* types);

// The example of the first component, none when there is no component:
//   [component: Card, c_id:"card_instance"]     (name lower-cased, full Unicode)
//   title: "value"                              (first prop key in sorted order)
//   action_click: open(id: "value")             (first action in sorted order,
//                                                its first target)
//   [/component]
// The prop line is left out when "props" is not an object with members; the
// action line when there is no action or its first action has no target; a
// target without params shows its bare name, one with params its flat field
// names, each as name: "value", between parentheses.
std::optional<std::string> collect_component_example_block(std::span<const ComponentIR> components,
                                                           const DeclaredTypes* types);

// The field lines of a custom intent's example against its flattened
// "fields"; empty when the example holds none of them.
std::string format_custom_intent_example_inline(const Json& example, const Json& fields, const DeclaredTypes* types);

}  // namespace orvalin::block_prompt
