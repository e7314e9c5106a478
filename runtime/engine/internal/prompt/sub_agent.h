// The definition a helper runs under as a sub-agent.
//
// A helper call runs the helper as an agent of its own. `build_sub_agent_context`
// turns the calling agent's definition and the helper's record into that
// agent's `AgentIR`, picks the calling agent's tools the helper may use
// (the definition's "helperToolGrants") and how control comes back when the
// helper is done (its "helperHandoff").
//
// `helper_runner::build_sub_agent_context(parent, name)`:
//   1. Lookup: the first helper of `parent.helpers` whose name equals `name`
//      byte for byte. None: `OrvalinError::UnknownHelper{name}` ("Unknown
//      helper: x"), and nothing is built.
//   2. Grants, from parent.helper_tool_grants[name]:
//        array   its text items are the wanted names (other items skipped);
//                each of the parent's `tools`, in the parent's order, is
//                granted once when any wanted name equals its name;
//        "all"   every tool of the parent (only this lowercase text);
//        other   nothing (other texts such as "ALL", numbers, objects, null).
//      No map or no entry: nothing. Only the parent's own `tools` count.
//   3. Hand-off, from parent.helper_handoff[name]: "user" -> User,
//      "thenContinue" -> ThenContinue, anything else or none -> Return
//      (exact, case-sensitive).
//   4. The definition, every member a deep copy:
//        name, model_config, input, output, context, workflows,
//        custom_intents                      the helper's
//        tools                               the helper's own, then the
//                                            granted ones in grant order
//        components, types, lifecycle        the parent's
//        helpers, tests                      empty
//        helper_tool_grants, helper_handoff  none
//      The helper's description and examples are left out. A sub-agent
//      therefore declares no helpers: helpers nest one level deep.
// Never fails otherwise; `parent` is only read.
//
// Example: parent tools [a, b, c], helper "h" with tools [b],
// "helperToolGrants": {"h": ["c", "a", "a", 5, "zz"]}, "helperHandoff":
// {"h": "user"} gives granted_tools ["a", "c"], ir.tools [b, a, c],
// handoff User.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "core-types/error.h"

namespace orvalin {

// How control comes back from a helper when its run ends; what each does is
// decided by helper execution.
enum class HelperHandoffMode { Return, User, ThenContinue };

struct SubAgentContext {
  AgentIR ir;                              // the helper's own definition
  std::vector<std::string> granted_tools;  // granted parent tools, parent order
  HelperHandoffMode handoff = HelperHandoffMode::Return;
};

namespace helper_runner {

[[nodiscard]] Result<SubAgentContext> build_sub_agent_context(const AgentIR& parent,
                                                              std::string_view helper_name);

}  // namespace helper_runner
}  // namespace orvalin
