// Reader of the root record of the agent definition (see agent_ir.h).

#include "agent-definition/agent_ir.h"

#include <utility>

namespace orvalin {

// The key table's order is also the array form's element order, so moving an entry changes which
// array slot fills which member. `or_default` members become empty lists when the key is absent
// but refuse null. `array_end_ok` members are `std::optional` and come out as none when absent or
// null.
JsonResult<void> json_read(Source& s, AgentIR& out) {
  // Only "name" is required; in the array form every later member may be
  // left off the end.
  return s.read_record("struct AgentIR", {
                                             field("name", out.name),
                                             field("modelConfig", out.model_config).or_default(),
                                             field("input", out.input).array_end_ok(),
                                             field("output", out.output).array_end_ok(),
                                             field("context", out.context).array_end_ok(),
                                             field("tools", out.tools).or_default(),
                                             field("workflows", out.workflows).or_default(),
                                             field("helpers", out.helpers).or_default(),
                                             field("components", out.components).or_default(),
                                             field("types", out.types).array_end_ok(),
                                             field("helperToolGrants", out.helper_tool_grants).array_end_ok(),
                                             field("helperHandoff", out.helper_handoff).array_end_ok(),
                                             field("tests", out.tests).or_default(),
                                             field("lifecycle", out.lifecycle).array_end_ok(),
                                             field("customIntents", out.custom_intents).array_end_ok(),
                                         });
}

// Delegates to `read_text`, which drives `json_read` above over the whole text. Its errors already
// carry the " at line L column C" suffix, so nothing here adds a position or a prefix.
JsonResult<AgentIR> AgentIR::deserialize(std::string_view text) { return read_text<AgentIR>(text); }

}  // namespace orvalin
