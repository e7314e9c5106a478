// The native callable registry: an agent's tools, workflows and helpers as
// native function tools for providers that call functions themselves, its
// output type as a structured-output format, and the way back from the name
// a provider calls to the callable it means.
//
// The tools and the output format come out as the neutral records of
// core-types/native_tools.h; each driver writes them in its provider's form.
// A registry is a plain value, built once from the definition and then only
// read; copies are independent. Nothing here fails.
//
//   NativeCallableRegistry r = NativeCallableRegistry::build(agent, /*strict=*/true);
//   r.native_tools();
//     -> {{"tool_search", "Find pages", {"type":"object",...}}, ...}
//   r.output_format();
//     -> {.schema = r.output_schema} when the agent has an output schema
//   NativeCallableRegistry::route("tool_web_search")
//     -> {NativeCallableKind::Tool, "web_search"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "core-types/native_tools.h"
#include "json/json.h"

namespace orvalin {

enum class NativeCallableKind { Tool, Workflow, Helper };

// One native callable.
struct NativeCallableEntry {
  std::string native_name;                 // "tool_", "workflow_" or "helper_" + name
  std::string name;                        // the callable's own name in the definition
  std::optional<std::string> description;  // the definition's description
  Json parameters;                         // JSON Schema object of its arguments
  NativeCallableKind kind = NativeCallableKind::Tool;
};

// The native kind and own name that a native name routes to.
using NativeRoute = std::pair<NativeCallableKind, std::string>;

struct NativeCallableRegistry {
  // One entry per native name, in the definition's order: tools, then
  // workflows, then helpers. A later callable with a native name already
  // present replaces that entry's content in its place (of two tools "t",
  // the later one's description and parameters are kept).
  std::vector<NativeCallableEntry> entries;
  // The JSON Schema of the agent's structured output; none when the agent
  // has no output or its output has no fields.
  std::optional<Json> output_schema;

  // The registry of `agent`. Tools and workflows take their parameter maps
  // through `json_schema::build_schema_from_params`, helpers their input
  // through `json_schema::build_helper_input_schema` and the output through
  // `json_schema::build_output_schema`, all with the definition's declared
  // types and `strict`.
  static NativeCallableRegistry build(const AgentIR& agent, bool strict);

  // The kind and own name of a native name: the text before the first "_"
  // must be exactly "tool", "workflow" or "helper"; the own name is all
  // after it (further underscores kept, possibly empty). Any other text
  // gives none. Reads no registry contents.
  //   "tool_a_b" -> (Tool, "a_b")   "workflow_" -> (Workflow, "")
  //   "tools_x", "Tool_x", "x" -> none
  static std::optional<NativeRoute> route(std::string_view native_name);

  // The entry with this native name, or null.
  const NativeCallableEntry* find(std::string_view native_name) const;

  // One tool per entry, in entry order: the native name, the description
  // ("" when the callable has none) and a copy of the parameter schema.
  std::vector<NativeTool> native_tools() const;

  // The output schema as the call's output format; none without one.
  std::optional<OutputFormat> output_format() const;
};

}  // namespace orvalin
