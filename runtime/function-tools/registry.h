// The native callable registry: an agent's tools, workflows and helpers as
// native function tools for providers that call functions themselves, its
// output type as a structured-output format, and the way back from the name
// a provider calls to the callable it means.
//
// A registry is a plain value, built once from the definition and then only
// read; copies are independent. Nothing here fails.
//
//   NativeCallableRegistry r = NativeCallableRegistry::build(agent, /*strict=*/true);
//   r.openai_tools();
//     -> [{"type":"function","function":{"name":"tool_search",
//          "description":"Find pages","parameters":{...},"strict":true}}]
//   r.gemini_tools();
//     -> [{"functionDeclarations":[{"name":"tool_search",
//          "description":"Find pages","parameters":{...}}]}]
//   NativeCallableRegistry::route("tool_web_search")
//     -> {NativeCallableKind::Tool, "web_search"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-definition/agent_ir.h"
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

  // The OpenAI-compatible tool list, one element per entry:
  //   {"type":"function","function":{"name","description","parameters","strict":true}}
  // "description" is "" when the callable has none; "strict" is true even
  // for a registry built without strict. No entries: [].
  std::vector<Json> openai_tools() const;

  // The Gemini tool list: [] without entries, else one element
  //   {"functionDeclarations":[{"name","description","parameters"}, ...]}.
  std::vector<Json> gemini_tools() const;

  // {"type":"json_schema","json_schema":{"name":"OrvalinOutput","schema":S,"strict":true}},
  // none without an output schema.
  std::optional<Json> openai_output_format() const;

  // {"text":{"mimeType":"application/json","schema":S}}, none without an
  // output schema.
  std::optional<Json> gemini_output_format() const;
};

}  // namespace orvalin
