// The block-protocol instructions appended to an agent's system prompt: the
// rules, the block syntax, the agent's tools, workflows, helpers, components,
// custom intents and output schemas with their signatures and examples, and
// the constraints that bind the answer.
#pragma once

#include <string>

#include "agent-definition/agent_ir.h"

namespace orvalin::block_prompt {

// The instructions for `agent`, never empty. `bindings_present` tells that
// the evaluated system prompt shows at least one context value as an "@@"
// symbol; it adds the two constraint lines on resolving those symbols.
//
// The text is the concatenation of these sections, each after the first
// beginning with a line break: rules; "Blocks:"; "Tools:", "Workflows:",
// "Helpers:", "Components:", "Custom intents:" when the agent has any; the
// output schemas when "output" is an object with at least one member; and
// "Constraints:" when a constraint applies. Definition lists keep their
// order; action names, prop keys, example object keys, output groups and
// flat fields come sorted, and declared types expand with their members
// sorted, so the same definition and flag always give the same text.
// Pure; never fails.
std::string generate_block_protocol_prompt_with_binding_rules(const AgentIR& agent, bool bindings_present);

// Both texts of one definition, built in one pass: the sections before
// "Constraints:" do not depend on the flag, so they are built once.
//   without_bindings == generate_block_protocol_prompt_with_binding_rules(agent, false)
//   with_bindings    == generate_block_protocol_prompt_with_binding_rules(agent, true)
struct BlockProtocolPrompts {
  std::string without_bindings;
  std::string with_bindings;
};
BlockProtocolPrompts generate_block_protocol_prompts(const AgentIR& agent);

}  // namespace orvalin::block_prompt
