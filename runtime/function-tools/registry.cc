#include "function-tools/registry.h"

#include <unordered_map>

#include "function-tools/schema.h"
#include "schema-text/declared_types.h"

namespace orvalin {
namespace {

// Fixed texts of the provider forms.
constexpr const char* kToolPrefix = "tool_";
constexpr const char* kWorkflowPrefix = "workflow_";
constexpr const char* kHelperPrefix = "helper_";
constexpr const char* kOutputFormatName = "OrvalinOutput";
constexpr const char* kJsonMimeType = "application/json";

// Entries in first-seen order; a repeated native name overwrites in place.
class EntryList {
 public:
  void put(NativeCallableEntry entry) {
    auto [it, inserted] = index_.try_emplace(entry.native_name, entries_.size());
    if (inserted) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[it->second] = std::move(entry);
    }
  }
  std::vector<NativeCallableEntry> take() { return std::move(entries_); }

 private:
  std::vector<NativeCallableEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

NativeCallableRegistry NativeCallableRegistry::build(const AgentIR& agent, bool strict) {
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
    const Json* input = helper.input ? &helper.input->value : nullptr;
    list.put({kHelperPrefix + helper.name, helper.name, helper.description,
              json_schema::build_helper_input_schema(input, types, strict), NativeCallableKind::Helper});
  }
  NativeCallableRegistry registry;
  registry.entries = list.take();
  if (agent.output) registry.output_schema = json_schema::build_output_schema(agent.output->value, types, strict);
  return registry;
}

std::optional<NativeRoute> NativeCallableRegistry::route(std::string_view native_name) {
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
  for (const NativeCallableEntry& entry : entries) {
    if (entry.native_name == native_name) return &entry;
  }
  return nullptr;
}

std::vector<Json> NativeCallableRegistry::openai_tools() const {
  std::vector<Json> tools;
  tools.reserve(entries.size());
  for (const NativeCallableEntry& entry : entries) {
    Json function = Json::object();
    function["name"] = entry.native_name;
    function["description"] = entry.description.value_or("");
    function["parameters"] = entry.parameters;
    function["strict"] = true;
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::vector<Json> NativeCallableRegistry::gemini_tools() const {
  if (entries.empty()) return {};
  Json declarations = Json::array();
  for (const NativeCallableEntry& entry : entries) {
    Json declaration = Json::object();
    declaration["name"] = entry.native_name;
    declaration["description"] = entry.description.value_or("");
    declaration["parameters"] = entry.parameters;
    declarations.push_back(std::move(declaration));
  }
  Json tool = Json::object();
  tool["functionDeclarations"] = std::move(declarations);
  return {std::move(tool)};
}

std::optional<Json> NativeCallableRegistry::openai_output_format() const {
  if (!output_schema) return std::nullopt;
  Json inner = Json::object();
  inner["name"] = kOutputFormatName;
  inner["schema"] = *output_schema;
  inner["strict"] = true;
  Json format = Json::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(inner);
  return format;
}

std::optional<Json> NativeCallableRegistry::gemini_output_format() const {
  if (!output_schema) return std::nullopt;
  Json inner = Json::object();
  inner["mimeType"] = kJsonMimeType;
  inner["schema"] = *output_schema;
  Json format = Json::object();
  format["text"] = std::move(inner);
  return format;
}

}  // namespace orvalin
