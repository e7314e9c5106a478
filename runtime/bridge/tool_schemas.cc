// The definition's top-level tools as Python sees them. Both read the
// bridge's own copy of the definition, never the engine, so a run changes
// nothing here; each call builds its answer afresh.

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "json/writer.h"

namespace orvalin {

std::vector<std::string> EngineBridge::get_tool_names() const {
  std::vector<std::string> names;
  names.reserve(ir_->tools.size());
  for (const ToolIR& tool : ir_->tools) names.push_back(tool.name);
  return names;
}

std::string EngineBridge::get_tool_schemas() const {
  Json tools = Json::array();
  for (const ToolIR& tool : ir_->tools) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    entry["params"] = tool.params.serialize();
    entry["returns"] = tool.returns.serialize();
    tools.push_back(std::move(entry));
  }
  return write_compact(tools);
}

}  // namespace orvalin
