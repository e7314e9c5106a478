/*
 * Builds an agent's block-protocol instructions by appending sections, in a fixed order, to one
 * string. gates_of decides once, from the agent's lists and the bindings flag, which sections and
 * lines apply; every later step reads only that Gates value. sections_before_constraints writes
 * the rules, the block syntax and each listed section, and append_constraints adds the last
 * section. generate_block_protocol_prompts builds the flag-independent prefix once, copies it, and
 * appends the constraints twice, with bindings off and then on. Each section after the rules
 * writes its own leading line break.
 */
#include "block-prompt/block_protocol_prompt.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "block-prompt/internal/example_blocks.h"
#include "block-prompt/internal/signatures.h"
#include "schema-text/flatten.h"

namespace orvalin::block_prompt {
namespace {

// collect_tool_example_blocks returns up to five blocks, but only the first three are written into
// the prompt.
constexpr std::size_t kToolExamplesShown = 3;
// Room reserved up front: the rules and block syntax of a small agent take
// about 500 bytes, its lists and examples a few hundred more; the longest
// "Constraints:" section is below 800 bytes.
constexpr std::size_t kTypicalLength = 1024;
// Extra capacity reserved in with_bindings before the shared prefix is copied into it, leaving
// room for the constraints section.
constexpr std::size_t kConstraintsRoom = 800;

// Items appended straight to the text, separated by `separator`; `opening`
// goes before the first item only, so nothing is written without items.
class Joined {
 public:
  // Holds a reference to `out`, so the target string must outlive this object. The separator and
  // opening are views, which is why string literals are passed.
  Joined(std::string& out, std::string_view separator, std::string_view opening = {})
      : out_(out), separator_(separator), opening_(opening) {}
  void add(std::string_view item) {
    // Example: opening "\nBlocks:\n- " and separator "\n- " with items A and B give "\nBlocks:\n-
    // A\n- B". With no add call, nothing is written, not even the opening.
    out_ += first_ ? opening_ : separator_;
    first_ = false;
    out_ += item;
  }

 private:
  std::string& out_;
  std::string_view separator_;
  std::string_view opening_;
  bool first_ = true;
};

// "- name(params) // description\n"
void append_callable_line(std::string& out, std::string_view name, std::string_view params,
                          const std::optional<std::string>& description) {
  // No line is written without a description; when there is one, it goes on the same line after "
  // // ".
  out += "- ";
  out += format_callable_signature(name, params);
  if (description) {
    out += " // ";
    out += *description;
  }
  out += '\n';
}

// Computed once per prompt so that the block syntax, the sections and the constraints agree on
// what the agent has.
struct Gates {
  bool tools;
  bool workflows;
  bool helpers;
  bool components;
  bool actions;
  int action_kinds;
  bool custom_intents;
  bool schemas;
  bool bindings;
};

Gates gates_of(const AgentIR& agent, bool bindings_present) {
  Gates g{};
  g.tools = !agent.tools.empty();
  g.workflows = !agent.workflows.empty();
  g.helpers = !agent.helpers.empty();
  g.components = !agent.components.empty();
  // Components do not count as actions, so an agent with only components gets no "Wait for
  // [result]" rule and no action constraints.
  g.actions = g.tools || g.workflows || g.helpers;
  // Counts the callable kinds present, from 0 to 3. For example, tools plus helpers gives 2, which
  // adds the "One action type per response" constraint.
  g.action_kinds = int{g.tools} + int{g.workflows} + int{g.helpers};
  // custom_intents is optional, and an absent list and an empty list both turn the section off.
  g.custom_intents = agent.custom_intents && !agent.custom_intents->empty();
  // output must be present, a JSON object, and non-empty; an array, a scalar or {} gives no schema
  // section.
  g.schemas = agent.output && agent.output->value.is_object() && !agent.output->value.empty();
  g.bindings = bindings_present;
  return g;
}

void append_rules(std::string& out, const Gates& g) {
  // Rules have no opening and no trailing line feed: the first rule starts the text, and every
  // later section begins with "\n".
  Joined lines(out, "\n");
  lines.add("You are an execution engine. Respond only with valid protocol blocks.");
  lines.add("- Always use at least one protocol block.");
  lines.add("- If no action needed, use [response_text].");
  if (g.actions) {
    lines.add("- For actions: emit only action block(s) for that turn and stop. Wait for [result] before replying.");
  }
  if (g.components) lines.add("- For UI: emit [component] block(s) then [render_component].");
  lines.add("- Close every block. Never invent names or fields not listed.");
}

void append_block_syntax(std::string& out, const Gates& g) {
  // response_text and the Values line are always added, so the "Blocks:" header is always written.
  Joined entries(out, "\n- ", "\nBlocks:\n- ");
  entries.add("[response_text] plain text [/response_text]");
  if (g.tools) entries.add("[tool_call: name] key: value per line [/tool_call]");
  if (g.workflows) entries.add("[workflow_call: name] key: value per line [/workflow_call]");
  // The helper block closes with "[/helper]", which matches closing_name in the example formatter.
  if (g.helpers) entries.add("[helper_call: name] key: value per line [/helper]");
  if (g.components) {
    entries.add("[component: name, c_id:\"id\"] key: value per line [/component]");
    entries.add("[render_component] root: \"c_id\" [/render_component]");
  }
  if (g.custom_intents) entries.add("[custom: name] key: value per line [/custom]");
  if (g.schemas) entries.add("[schema: name] key: value per line [/schema]");
  entries.add("Values: string, number, boolean, null, [list of items], {object}");
}

void append_tools(std::string& out, const AgentIR& agent, const DeclaredTypes* types) {
  out += "\nTools:\n";
  for (const ToolIR& tool : agent.tools) {
    append_callable_line(out, tool.name, format_params_signature(tool.params.value, types), tool.description);
  }
  // When no tool has an example, the "Tool examples:" header is omitted as well.
  const std::vector<std::string> blocks = collect_tool_example_blocks(agent.tools, types);
  if (blocks.empty()) return;
  out += "\nTool examples:\n";
  for (std::size_t i = 0; i < blocks.size() && i < kToolExamplesShown; ++i) {
    out += blocks[i];
    out += '\n';
  }
}

void append_workflows(std::string& out, const AgentIR& agent, const DeclaredTypes* types) {
  out += "\nWorkflows:\n";
  for (const WorkflowIR& workflow : agent.workflows) {
    append_callable_line(out, workflow.flow_name, format_params_signature(workflow.flow_params.value, types),
                         workflow.description);
  }
  // Only the first workflow that has examples contributes, using its first example and its own
  // flattened parameter specs.
  auto with_example = std::find_if(agent.workflows.begin(), agent.workflows.end(),
                                   [](const WorkflowIR& w) { return !w.examples.empty(); });
  if (with_example == agent.workflows.end()) return;
  out += "\nWorkflow example:\n";
  out += format_named_block_example("workflow_call", with_example->flow_name, with_example->examples.front().value,
                                    flat::flatten_named_field_specs(with_example->flow_params.value, types));
  out += '\n';
}

void append_helpers(std::string& out, const AgentIR& agent, const DeclaredTypes* types) {
  out += "\nHelpers:\n";
  // The example comes from the first helper with examples and reuses the specs already flattened
  // for its signature line. It is written after the whole list.
  std::optional<std::string> example;
  for (const HelperIR& helper : agent.helpers) {
    const FlatFieldSpecs specs = flat::flatten_helper_input_specs(helper.input, types);
    append_callable_line(out, helper.name, format_flat_field_specs(specs), helper.description);
    if (!example && !helper.examples.empty()) {
      example = format_named_block_example("helper_call", helper.name, helper.examples.front().value, specs);
    }
  }
  if (!example) return;
  out += "\nHelper example:\n";
  out += *example;
  out += '\n';
}

void append_components(std::string& out, const AgentIR& agent, const DeclaredTypes* types) {
  out += "\nComponents:\n";
  for (const ComponentIR& component : agent.components) {
    out += "- ";
    out += format_component_signature(component, types);
    out += '\n';
  }
  // The single example block is built from the first component. The render_component block that
  // follows uses the placeholder "<c_id>", not the generated id.
  std::optional<std::string> block = collect_component_example_block(agent.components, types);
  if (!block) return;
  out += "\nComponent example:\n";
  out += *block;
  out += "\n[render_component]\nroot: \"<c_id>\"\n[/render_component]\n";
}

void append_custom_intents(std::string& out, const std::vector<CustomIntentIR>& intents, const DeclaredTypes* types) {
  out += "\nCustom intents:\n";
  for (const CustomIntentIR& intent : intents) {
    append_callable_line(out, intent.name, format_params_signature(intent.fields.value, types), intent.description);
    // Unlike the other sections, each intent's example is written right after its own signature
    // line, and only for intents that have examples.
    if (intent.examples.empty()) continue;
    out += "\nCustom example:\n[custom: ";
    out += intent.name;
    out += "]\n";
    out += format_custom_intent_example_inline(intent.examples.front().value, intent.fields.value, types);
    out += "\n[/custom]\n";
  }
}

void append_schemas(std::string& out, const Json& output, const DeclaredTypes* types) {
  // Groups are moved into a vector and sorted by name, so the text does not depend on the order in
  // which they are returned. stable_sort keeps equal names in their original order.
  OutputGroups by_name = flat::flatten_output_specs(output, types);
  std::vector<std::pair<std::string, FlatFieldSpecs>> groups(std::make_move_iterator(by_name.begin()),
                                                             std::make_move_iterator(by_name.end()));
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The header lists every group name joined by "|". For example, groups B and Output give
  // "[schema: B|Output]".
  out += "\nSchemas (final structured output only):\n[schema: ";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += '|';
    out += groups[i].first;
  }
  out += "]\n";
  for (const auto& [name, specs] : groups) {
    out += "- ";
    out += format_callable_signature(name, format_flat_field_specs(specs));
    out += '\n';
  }
  // Only the first element of the "@examples" array is shown. A missing, non-array or empty value
  // ends the section after the signatures.
  auto examples = output.find("@examples");
  if (examples == output.end() || !examples->is_array() || examples->empty()) return;
  const Json& example = examples->front();
  std::string name = "Output";
  // The example's "__schema_name" picks the group when it is a string. If no group has that name,
  // the "Output" group supplies the specs, but the block header still shows the chosen name. If
  // neither group exists, no example is written.
  if (auto schema_name = example.find("__schema_name"); example.is_object() && schema_name != example.end() &&
                                                         schema_name->is_string()) {
    name = schema_name->get<std::string>();
  }
  auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
  if (group == groups.end()) {
    group = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.first == "Output"; });
  }
  if (group == groups.end()) return;
  out += "\nSchema example:\n[schema: ";
  out += name;
  out += "]\n";
  out += format_flattened_fields(flat::flatten_example_object(example, group->second));
  out += "\n[/schema]\n";
}

void append_constraints(std::string& out, const Gates& g) {
  Joined lines(out, "\n", "\nConstraints:\n");
  // Added only when at least two callable kinds are present.
  if (g.action_kinds >= 2) {
    lines.add("- One action type per response. No mixing tool_call, workflow_call, helper_call.");
  }
  if (g.actions) lines.add("- No response_text in the same response as action blocks.");
  if (g.tools) lines.add("- Tool fields must match listed signatures.");
  if (g.workflows) lines.add("- Workflow fields must match listed signatures.");
  if (g.helpers) lines.add("- Helper fields must match listed signatures.");
  if (g.components) lines.add("- Components require c_id. UI must end with [render_component].");
  if (g.schemas) lines.add("- Schema output must match listed shape.");
  // This is the only gate that differs between the two prompts built by
  // generate_block_protocol_prompts.
  if (g.bindings) {
    lines.add("- For any @@symbol in the system prompt, resolve it from the latest [binding] block before using it.");
    lines.add(
        "- Never output @@symbols in tool, workflow, helper, custom, schema, or response fields; output the resolved "
        "value.");
  }
}

// Every section before "Constraints:", which alone depends on the bindings
// flag.
std::string sections_before_constraints(const AgentIR& agent, const Gates& g) {
  // The declared types are resolved once and passed to every section that expands type names.
  const DeclaredTypes* types = declared_types_of(agent.types);
  std::string out;
  out.reserve(kTypicalLength);
  append_rules(out, g);
  append_block_syntax(out, g);
  if (g.tools) append_tools(out, agent, types);
  if (g.workflows) append_workflows(out, agent, types);
  if (g.helpers) append_helpers(out, agent, types);
  if (g.components) append_components(out, agent, types);
  if (g.custom_intents) append_custom_intents(out, *agent.custom_intents, types);
  // agent.output is dereferenced only because g.schemas already checked that it is present.
  if (g.schemas) append_schemas(out, agent.output->value, types);
  return out;
}

}  // namespace

// Single-prompt path: the gates, then the shared sections, then the constraints for the given
// flag.
std::string generate_block_protocol_prompt_with_binding_rules(const AgentIR& agent, bool bindings_present) {
  const Gates g = gates_of(agent, bindings_present);
  std::string out = sections_before_constraints(agent, g);
  append_constraints(out, g);
  return out;
}

BlockProtocolPrompts generate_block_protocol_prompts(const AgentIR& agent) {
  Gates g = gates_of(agent, false);
  BlockProtocolPrompts prompts;
  prompts.without_bindings = sections_before_constraints(agent, g);
  // The prefix must be copied before any constraints are appended to without_bindings. g.bindings
  // is then flipped, so the second append adds the two binding lines.
  prompts.with_bindings.reserve(prompts.without_bindings.size() + kConstraintsRoom);
  prompts.with_bindings = prompts.without_bindings;
  append_constraints(prompts.without_bindings, g);
  g.bindings = true;
  append_constraints(prompts.with_bindings, g);
  return prompts;
}

}  // namespace orvalin::block_prompt
