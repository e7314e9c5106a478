/*
 * Builds the definition a helper runs under: it finds the helper in the parent by name, works out
 * which of the parent's tools the parent grants it, and picks its handoff mode. The result has the
 * helper's own model config, input, output, tools and workflows, and the parent's components,
 * types and lifecycle. Granted tools are cloned after the helper's own tools, and their names are
 * listed in the same order.
 */
#include "engine/internal/prompt/sub_agent.h"

#include <algorithm>
#include <utility>

namespace orvalin::helper_runner {
namespace {

constexpr std::string_view kGrantAll = "all";
constexpr std::string_view kHandoffUser = "user";
constexpr std::string_view kHandoffThenContinue = "thenContinue";

// Indexes into `tools` of the tools the grant value gives, in `tools` order.
std::vector<std::size_t> granted_indexes(const std::vector<ToolIR>& tools, const Json& grant) {
  std::vector<std::size_t> out;
  if (grant.is_string()) {
    // Any string other than "all" grants nothing.
    if (grant.get_ref<const std::string&>() != kGrantAll) return out;
    for (std::size_t i = 0; i < tools.size(); ++i) out.push_back(i);
    return out;
  }
  // A grant that is neither a string nor an array grants nothing, and non-string items in an array
  // are skipped.
  if (!grant.is_array()) return out;
  std::vector<std::string_view> wanted;
  for (const Json& item : grant) {
    if (item.is_string()) wanted.push_back(item.get_ref<const std::string&>());
  }
  // Walking the tools (not the wanted names) keeps the parent's order and
  // grants each tool once however often it is named.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Example: with tools [a, b, c] and a grant of ["c", "a", "c"], the result is [0, 2].
    if (std::ranges::find(wanted, std::string_view(tools[i].name)) != wanted.end()) out.push_back(i);
  }
  return out;
}

HelperHandoffMode handoff_mode(const AgentIR& parent, const std::string& name) {
  // A missing map, a missing entry or an unrecognised value all give Return.
  if (!parent.helper_handoff) return HelperHandoffMode::Return;
  auto it = parent.helper_handoff->find(name);
  if (it == parent.helper_handoff->end()) return HelperHandoffMode::Return;
  if (it->second == kHandoffThenContinue) return HelperHandoffMode::ThenContinue;
  if (it->second == kHandoffUser) return HelperHandoffMode::User;
  return HelperHandoffMode::Return;
}

}  // namespace

Result<SubAgentContext> build_sub_agent_context(const AgentIR& parent, std::string_view helper_name) {
  auto found = std::ranges::find_if(parent.helpers,
                                    [&](const HelperIR& h) { return h.name == helper_name; });
  // An unknown helper fails before anything is built.
  if (found == parent.helpers.end()) {
    return fail(OrvalinError::UnknownHelper{std::string(helper_name)});
  }
  const HelperIR& helper = *found;

  std::vector<std::size_t> grants;
  // With no grant map or no entry for this helper, `grants` stays empty and the helper keeps only
  // its own tools.
  if (parent.helper_tool_grants) {
    auto it = parent.helper_tool_grants->find(helper.name);
    if (it != parent.helper_tool_grants->end()) grants = granted_indexes(parent.tools, it->second.value);
  }

  SubAgentContext out;
  out.handoff = handoff_mode(parent, helper.name);

  AgentIR& ir = out.ir;
  ir.name = helper.name;
  ir.model_config = helper.model_config;
  ir.input = helper.input;
  ir.output = helper.output;
  ir.context = helper.context;
  ir.tools = helper.tools;
  ir.tools.reserve(helper.tools.size() + grants.size());
  out.granted_tools.reserve(grants.size());
  for (std::size_t i : grants) {
    ir.tools.push_back(parent.tools[i].clone());
    out.granted_tools.push_back(parent.tools[i].name);
  }
  ir.workflows = helper.workflows;
  ir.components = parent.components;
  ir.types = parent.types;
  ir.lifecycle = parent.lifecycle;
  ir.custom_intents = helper.custom_intents;
  return out;
}

}  // namespace orvalin::helper_runner
