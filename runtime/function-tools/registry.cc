/*
 * Builds the native callable registry from an agent definition and answers lookups on it. `build`
 * feeds tools, workflows and helpers, in that order, through the schema builders into an
 * `EntryList`, which keeps first-seen order while letting a repeated native name replace the
 * earlier entry. The finished entries are then moved into the registry. `route` works only on the
 * name's text, while `find` and `native_tools` read the built entries.
 */
#include "function-tools/registry.h"

#include <unordered_map>

#include "function-tools/internal/schema.h"
#include "schema-text/declared_types.h"

namespace orvalin {
namespace {

// The native name of a callable: its kind's prefix and its own name.
constexpr const char* kToolPrefix = "tool_";
constexpr const char* kWorkflowPrefix = "workflow_";
constexpr const char* kHelperPrefix = "helper_";

// Entries in first-seen order; a repeated native name overwrites in place.
class EntryList {
 public:
  void put(NativeCallableEntry entry) {
    // `index_` maps each native name to its position in `entries_`. A repeated name keeps the
    // first position, so the order stays that of first appearance.
    auto [it, inserted] = index_.try_emplace(entry.native_name, entries_.size());
    if (inserted) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[it->second] = std::move(entry);
    }
  }
  // Moves the entries out. It is called once, as the last use of the list in `build`.
  std::vector<NativeCallableEntry> take() { return std::move(entries_); }

 private:
  std::vector<NativeCallableEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

NativeCallableRegistry NativeCallableRegistry::build(const AgentIR& agent, bool strict) {
  // May be null when the definition declares no types; the schema builders then treat every type
  // reference as a plain object.
  const DeclaredTypes* types = declared_types_of(agent.types);
  EntryList list;
  for (const ToolIR& tool : agent.tools) {
    list.put({kToolPrefix + tool.name, tool.name, tool.description,
              json_schema::build_schema_from_params(tool.params.value, types, strict), NativeCallableKind::Tool});
  }
  for (const WorkflowIR& workflow : agent.workflows) {
    list.put({kWorkflowPrefix + workflow.flow_name, workflow.flow_name, workflow.description,
              json_schema::build_schema_from_params(workflow.flow_params.value, types, strict),
              NativeCallableKind::Workflow});
  }
  for (const HelperIR& helper : agent.helpers) {
    // A helper with no input passes null, which gives the default single "input" string schema.
    const Json* input = helper.input ? &helper.input->value : nullptr;
    list.put({kHelperPrefix + helper.name, helper.name, helper.description,
              json_schema::build_helper_input_schema(input, types, strict), NativeCallableKind::Helper});
  }
  NativeCallableRegistry registry;
  registry.entries = list.take();
  // Without an output, `output_schema` stays none, and `output_format` then also returns none.
  if (agent.output) registry.output_schema = json_schema::build_output_schema(agent.output->value, types, strict);
  return registry;
}

std::optional<NativeRoute> NativeCallableRegistry::route(std::string_view native_name) {
  // Splits at the first underscore only, so "workflow_a_b" routes to (Workflow, "a_b").
  const std::size_t underscore = native_name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = native_name.substr(0, underscore);
  std::string own(native_name.substr(underscore + 1));
  if (prefix == "tool") return NativeRoute{NativeCallableKind::Tool, std::move(own)};
  if (prefix == "workflow") return NativeRoute{NativeCallableKind::Workflow, std::move(own)};
  if (prefix == "helper") return NativeRoute{NativeCallableKind::Helper, std::move(own)};
  return std::nullopt;
}

const NativeCallableEntry* NativeCallableRegistry::find(std::string_view native_name) const {
  // Linear scan; entries are unique by native name, so at most one can match.
  for (const NativeCallableEntry& entry : entries) {
    if (entry.native_name == native_name) return &entry;
  }
  return nullptr;
}

std::vector<NativeTool> NativeCallableRegistry::native_tools() const {
  std::vector<NativeTool> tools;
  tools.reserve(entries.size());
  for (const NativeCallableEntry& entry : entries) {
    tools.push_back({entry.native_name, entry.description.value_or(""), entry.parameters});
  }
  return tools;
}

std::optional<OutputFormat> NativeCallableRegistry::output_format() const {
  if (!output_schema) return std::nullopt;
  return OutputFormat{*output_schema};
}

}  // namespace orvalin
