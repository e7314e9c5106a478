/*
 * Checks the complete system prompt that generate_block_protocol_prompt_with_binding_rules and
 * generate_block_protocol_prompts build from JSON agent definitions. Expected texts are assembled
 * from the shared constants in prompt order: rule lines, Blocks, one section per kind with its
 * examples, and Constraints. Some tests compare the whole string. Others search only for one
 * section, so changes elsewhere in the prompt do not affect them.
 */
#include "block-prompt/block_protocol_prompt.h"

#include <gtest/gtest.h>

#include <vector>

#include "block-prompt/tests/test_definitions.h"

namespace orvalin::block_prompt {
namespace {

using testing::agent_from;

// The rule lines used when the definition has no tools, workflows or helpers; kActionRules adds
// the line about waiting for [result].
constexpr const char* kRules =
    "You are an execution engine. Respond only with valid protocol blocks.\n"
    "- Always use at least one protocol block.\n"
    "- If no action needed, use [response_text].\n"
    "- Close every block. Never invent names or fields not listed.";
constexpr const char* kActionRules =
    "You are an execution engine. Respond only with valid protocol blocks.\n"
    "- Always use at least one protocol block.\n"
    "- If no action needed, use [response_text].\n"
    "- For actions: emit only action block(s) for that turn and stop. Wait for [result] before replying.\n"
    "- Close every block. Never invent names or fields not listed.";
// Starts with a newline because it follows the last Blocks line directly.
constexpr const char* kValues = "\n- Values: string, number, boolean, null, [list of items], {object}";
// Expected only when binding rules are requested. MinimalAgent shows that these rules alone bring
// in the "\nConstraints:" heading.
constexpr const char* kBindingConstraints =
    "\n- For any @@symbol in the system prompt, resolve it from the latest [binding] block before using it."
    "\n- Never output @@symbols in tool, workflow, helper, custom, schema, or response fields; output the resolved "
    "value.";

// Parses the JSON definition with agent_from and renders it; by default the binding constraints
// are left out.
std::string prompt(const char* definition, bool bindings = false) {
  return generate_block_protocol_prompt_with_binding_rules(agent_from(definition), bindings);
}

// A definition with only a name yields the rules, the response_text block line and the values
// line. A Constraints section appears only with bindings.
TEST(BlockProtocolPrompt, MinimalAgent) {
  const std::string base = std::string(kRules) + "\nBlocks:\n- [response_text] plain text [/response_text]" + kValues;
  EXPECT_EQ(prompt(R"({"name": "a"})"), base);
  EXPECT_EQ(prompt(R"({"name": "a"})", true), base + "\nConstraints:" + kBindingConstraints);
}

// A single tool without examples shows its parameter description inline and the tool description
// after "//". Only the two per-tool constraints appear; the one-action-type line needs more than
// one action kind.
TEST(BlockProtocolPrompt, OneToolWithoutExamples) {
  EXPECT_EQ(prompt(R"({"name": "a", "tools": [{"name": "search", "description": "Find documents",
                       "params": {"query": {"type": "string", "description": "Text"}}, "returns": null}]})"),
            std::string(kActionRules) +
                "\nBlocks:\n- [response_text] plain text [/response_text]"
                "\n- [tool_call: name] key: value per line [/tool_call]" +
                kValues +
                "\nTools:\n- search(query: string /* Text */) // Find documents\n"
                "\nConstraints:\n- No response_text in the same response as action blocks.\n"
                "- Tool fields must match listed signatures.");
}

// Params given as 5 produce a bare name, and an empty description still prints "// " with a
// trailing space. Workflows are named by flowName. With both tools and workflows present, the
// one-action-type constraint comes first.
TEST(BlockProtocolPrompt, ToolAndWorkflowMixConstraint) {
  EXPECT_EQ(prompt(R"({"name": "a",
                       "tools": [{"name": "ping", "params": 5, "returns": null, "description": ""}],
                       "workflows": [{"flowName": "plan", "flowParams": {}, "returns": null}]})"),
            std::string(kActionRules) +
                "\nBlocks:\n- [response_text] plain text [/response_text]"
                "\n- [tool_call: name] key: value per line [/tool_call]"
                "\n- [workflow_call: name] key: value per line [/workflow_call]" +
                kValues +
                "\nTools:\n- ping // \n"
                "\nWorkflows:\n- plan\n"
                "\nConstraints:\n- One action type per response. No mixing tool_call, workflow_call, helper_call.\n"
                "- No response_text in the same response as action blocks.\n"
                "- Tool fields must match listed signatures.\n"
                "- Workflow fields must match listed signatures.");
}

// All four tools have an example and all four are listed, but the examples section holds only the
// first three, in definition order, before Constraints.
TEST(BlockProtocolPrompt, ThreeOfFourToolExamples) {
  const std::string text = prompt(R"({"name": "a", "tools": [
      {"name": "t1", "params": {"q": "string"}, "returns": null, "examples": [{"q": "a"}]},
      {"name": "t2", "params": {"q": "string"}, "returns": null, "examples": [{"q": "b"}]},
      {"name": "t3", "params": {"q": "string"}, "returns": null, "examples": [{"q": "c"}]},
      {"name": "t4", "params": {"q": "string"}, "returns": null, "examples": [{"q": "d"}]}]})");
  EXPECT_NE(text.find("\nTools:\n- t1(q: string)\n- t2(q: string)\n- t3(q: string)\n- t4(q: string)\n"
                      "\nTool examples:\n[tool_call: t1]\nq: \"a\"\n[/tool_call]\n[tool_call: t2]\nq: \"b\"\n"
                      "[/tool_call]\n[tool_call: t3]\nq: \"c\"\n[/tool_call]\n\nConstraints:"),
            std::string::npos)
      << text;
}

// Every workflow is listed, but the single "Workflow example:" section comes from the first
// workflow that has examples, w1. A workflow without examples (w0) adds nothing there.
TEST(BlockProtocolPrompt, WorkflowsShowTheFirstExampleOnly) {
  const std::string text = prompt(R"({"name": "a", "workflows": [
      {"flowName": "w0", "returns": null, "description": "none"},
      {"flowName": "w1", "flowParams": {"goal": {"type": "string"}}, "returns": null, "examples": [{"goal": "x"}]},
      {"flowName": "w2", "flowParams": {"goal": {"type": "string"}}, "returns": null, "examples": [{"goal": "y"}]}]})");
  EXPECT_NE(text.find("\nWorkflows:\n- w0 // none\n- w1(goal: string)\n- w2(goal: string)\n"
                      "\nWorkflow example:\n[workflow_call: w1]\ngoal: \"x\"\n[/workflow_call]\n\nConstraints:\n"
                      "- No response_text in the same response as action blocks.\n"
                      "- Workflow fields must match listed signatures."),
            std::string::npos)
      << text;
}

// A helper without input is listed as taking input: string, while a direct int input shows as
// number. The helper block closes with [/helper], not [/helper_call].
TEST(BlockProtocolPrompt, HelperWithoutInput) {
  const std::string text =
      prompt(R"({"name": "a", "helpers": [{"name": "ask", "description": "Asks"},
                                          {"name": "calc", "input": {"kind": "direct", "type": "int"},
                                           "examples": [{"input": 4}]}]})");
  EXPECT_NE(text.find("\n- [helper_call: name] key: value per line [/helper]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nHelpers:\n- ask(input: string) // Asks\n- calc(input: number)\n"
                      "\nHelper example:\n[helper_call: calc]\ninput: 4\n[/helper]\n\nConstraints:\n"
                      "- No response_text in the same response as action blocks.\n"
                      "- Helper fields must match listed signatures."),
            std::string::npos)
      << text;
}

// An empty customIntents list, an empty output object and an output given as a string all leave
// the prompt identical to the minimal one.
TEST(BlockProtocolPrompt, EmptyCustomIntentsAndEmptyOutputAddNothing) {
  const std::string base = prompt(R"({"name": "a"})");
  EXPECT_EQ(prompt(R"({"name": "a", "customIntents": []})"), base);
  EXPECT_EQ(prompt(R"({"name": "a", "output": {}})"), base);
  EXPECT_EQ(prompt(R"({"name": "a", "output": "string"})"), base);
}

// Each output shape adds the schema block line, its own section and the single schema constraint
// to the otherwise minimal prompt.
TEST(BlockProtocolPrompt, OutputSchemas) {
  struct Case {
    const char* name;
    const char* output;
    const char* section;
  };
  // "@examples" alone gives "[schema: ]" with no names. Variants are listed sorted (A|B), and an
  // example picks its variant by "__schema_name". With variants, an unknown name drops the
  // example. Without variants, an unknown name is checked against Output's fields but keeps the
  // name C, and holding none of them it leaves an empty line in the block. A field named "type" is
  // kept as an ordinary field.
  const Case cases[] = {
      {"only examples", R"({"@examples": []})", "\nSchemas (final structured output only):\n[schema: ]\n"},
      {"single group with example", R"({"answer": {"type": "string"}, "@examples": [{"answer": "42"}]})",
       "\nSchemas (final structured output only):\n[schema: Output]\n- Output(answer: string)\n"
       "\nSchema example:\n[schema: Output]\nanswer: \"42\"\n[/schema]\n"},
      {"variants, named example",
       R"({"__variants": {"B": {"y": {"type": "number"}}, "A": {"x": {"type": "string"}}},
           "@examples": [{"__schema_name": "B", "y": 2}]})",
       "\nSchemas (final structured output only):\n[schema: A|B]\n- A(x: string)\n- B(y: number)\n"
       "\nSchema example:\n[schema: B]\ny: 2\n[/schema]\n"},
      {"variants, unknown example name",
       R"({"__variants": {"B": {"y": {"type": "number"}}, "A": {"x": {"type": "string"}}},
           "@examples": [{"__schema_name": "C", "y": 2}]})",
       "\nSchemas (final structured output only):\n[schema: A|B]\n- A(x: string)\n- B(y: number)\n"},
      {"unknown name falls back to Output, keeps its name",
       R"({"answer": "string", "@examples": [{"__schema_name": "C", "other": 1}]})",
       "\nSchemas (final structured output only):\n[schema: Output]\n- Output(answer: string)\n"
       "\nSchema example:\n[schema: C]\n\n[/schema]\n"},
      {"field named type keeps its neighbours", R"({"type": {"type": "string"}, "n": {"type": "int"}})",
       "\nSchemas (final structured output only):\n[schema: Output]\n- Output(n: number, type: string)\n"},
  };
  for (const Case& c : cases) {
    // Embeds each output fragment in a definition named "a".
    const std::string definition = std::string(R"({"name": "a", "output": )") + c.output + "}";
    EXPECT_EQ(prompt(definition.c_str()),
              std::string(kRules) + "\nBlocks:\n- [response_text] plain text [/response_text]"
                                    "\n- [schema: name] key: value per line [/schema]" +
                  kValues + c.section + "\nConstraints:\n- Schema output must match listed shape.")
        << c.name;
  }
}

// Every kind is present and bindings are on, and the whole text is compared, which fixes the order
// of rules, blocks, sections and constraints. The component has no examples but still gets an
// example, built from its first prop and first action. A render_component sample follows it, and
// the UI rule is added to the rules and constraints.
TEST(BlockProtocolPrompt, FullerDefinition) {
  const std::string text = prompt(R"({
      "name": "a",
      "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": null, "description": "Find",
                 "examples": [{"q": "cats"}]}],
      "helpers": [{"name": "writer", "description": "Writes text", "examples": [{"input": "hi"}]}],
      "components": [{"name": "Card", "props": {"title": {"type": "string"}}, "action": {"click": [{"name": "open"}]}}],
      "customIntents": [{"name": "note", "fields": {"text": {"type": "string"}}, "examples": [{"text": "x"}]}],
      "output": {"answer": {"type": "string"}}})",
                                  true);
  const std::string expected =
      "You are an execution engine. Respond only with valid protocol blocks.\n- Always use at least one protocol "
      "block.\n- If no action needed, use [response_text].\n- For actions: emit only action block(s) for that turn and "
      "stop. Wait for [result] before replying.\n- For UI: emit [component] block(s) then [render_component].\n- Close "
      "every block. Never invent names or fields not listed."
      "\nBlocks:\n- [response_text] plain text [/response_text]\n- [tool_call: name] key: value per line "
      "[/tool_call]\n- [helper_call: name] key: value per line [/helper]\n- [component: name, c_id:\"id\"] key: value "
      "per line [/component]\n- [render_component] root: \"c_id\" [/render_component]\n- [custom: name] key: value "
      "per line [/custom]\n- [schema: name] key: value per line [/schema]\n- Values: string, number, boolean, null, "
      "[list of items], {object}"
      "\nTools:\n- search(q: string) // Find\n\nTool examples:\n[tool_call: search]\nq: \"cats\"\n[/tool_call]\n"
      "\nHelpers:\n- writer(input: string) // Writes text\n\nHelper example:\n[helper_call: writer]\ninput: "
      "\"hi\"\n[/helper]\n"
      "\nComponents:\n- Card(title: string, action_click: open)\n\nComponent example:\n[component: Card, "
      "c_id:\"card_instance\"]\ntitle: \"value\"\naction_click: open\n[/component]\n[render_component]\nroot: "
      "\"<c_id>\"\n[/render_component]\n"
      "\nCustom intents:\n- note(text: string)\n\nCustom example:\n[custom: note]\ntext: \"x\"\n[/custom]\n"
      "\nSchemas (final structured output only):\n[schema: Output]\n- Output(answer: string)\n"
      "\nConstraints:\n- One action type per response. No mixing tool_call, workflow_call, helper_call.\n- No "
      "response_text in the same response as action blocks.\n- Tool fields must match listed signatures.\n- Helper "
      "fields must match listed signatures.\n- Components require c_id. UI must end with [render_component].\n- "
      "Schema output must match listed shape.\n- For any @@symbol in the system prompt, resolve it from the latest "
      "[binding] block before using it.\n- Never output @@symbols in tool, workflow, helper, custom, schema, or "
      "response fields; output the resolved value.";
  EXPECT_EQ(text, expected);
}

// Each custom intent that has examples gets its own example block right after its signature line,
// not one shared section. Null fields give a bare name. An example holding none of the fields
// leaves an empty line inside its block.
TEST(BlockProtocolPrompt, EveryCustomIntentWithExamplesGetsItsOwn) {
  const std::string text = prompt(R"({"name": "a", "customIntents": [
      {"name": "note", "description": "Notes", "fields": {"text": "string"}, "examples": [{"text": "x"}]},
      {"name": "flag", "fields": null},
      {"name": "tag", "fields": {"t": "string"}, "examples": [{"other": 1}]}]})");
  EXPECT_NE(text.find("\nCustom intents:\n- note(text: string) // Notes\n\nCustom example:\n[custom: note]\ntext: "
                      "\"x\"\n[/custom]\n- flag\n- tag(t: string)\n\nCustom example:\n[custom: tag]\n\n[/custom]\n"),
            std::string::npos)
      << text;
}

TEST(BlockProtocolPrompt, SelfReferencingTypeTerminates) {
  // Node refers to itself, Tree to Node and back: every expansion stops at
  // a type already on its path.
  const std::string text = prompt(R"({"name": "a",
      "types": {
        "Node": {"isOutput": false, "properties": {
          "value": {"type": "string", "optional": false},
          "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
        "Tree": {"isOutput": false, "properties": {
          "root": {"type": {"type": "typeRef", "name": "Node"}, "optional": false, "description": "Top"},
          "forest": {"type": {"type": "array", "items": {"type": "typeRef", "name": "Tree"}}, "optional": true}}}},
      "tools": [{"name": "walk", "params": {"start": {"type": "typeRef", "name": "Tree"}}, "returns": null,
                 "examples": [{"start": {"root": {"value": "v", "next": {"value": "w"}}}}]}],
      "output": {"node": {"type": "typeRef", "name": "Node"}}})");
  // Nested typeRef fields flatten to underscore-joined names, and optionality comes from the
  // field. Where expansion stops, the type's name (Node, Tree) stands in its place. The example
  // fills only start_root_*, so start_forest gets no example line.
  EXPECT_NE(text.find("\nTools:\n- walk(start_forest?: { forest: Tree[], root: { next: Node, value: string } }[], "
                      "start_root_next?: { next: Node, value: string }, start_root_value: string)\n"
                      "\nTool examples:\n[tool_call: walk]\nstart_root_next: { value: \"w\" }\n"
                      "start_root_value: \"v\"\n[/tool_call]\n"),
            std::string::npos)
      << text;
  // The output schema flattens the same Node type the same way, under the field name node.
  EXPECT_NE(text.find("- Output(node_next?: { next: Node, value: string }, node_value: string)\n"), std::string::npos)
      << text;
}

TEST(BlockProtocolPrompt, BothTextsInOnePass) {
  // Every gate of the constraints: none, actions of one and of several
  // kinds, components, custom intents, schemas.
  const std::vector<const char*> definitions = {
      R"({"name": "a"})",
      R"({"name": "a", "tools": [{"name": "t", "params": {"q": {"type": "string"}}, "returns": null}]})",
      R"({"name": "a", "workflows": [{"flowName": "w", "flowParams": {}, "returns": null, "examples": [{}]}],
          "helpers": [{"name": "h", "input": {"x": {"type": "number"}}, "examples": [{"x": 1}]}]})",
      R"({"name": "a", "components": [{"name": "Card", "props": {"t": {"type": "string"}}}]})",
      R"({"name": "a", "customIntents": [{"name": "note", "fields": {"r": {"type": "string"}}, "examples": [{"r": "x"}]}]})",
      R"({"name": "a", "output": {"n": {"type": "number"}, "@examples": [{"n": 1}]}})",
      R"({"name": "a", "output": {}})",
      R"({"name": "a", "types": {"P": {"isOutput": false, "properties": {"n": {"type": "string", "optional": false}}}},
          "tools": [{"name": "t", "params": {"p": {"type": "typeRef", "name": "P"}}, "returns": null,
                     "examples": [{"p": {"n": "x"}}]}],
          "output": {"p": {"type": "typeRef", "name": "P"}}})",
  };
  for (const char* definition : definitions) {
    const AgentIR agent = agent_from(definition);
    const BlockProtocolPrompts both = generate_block_protocol_prompts(agent);
    EXPECT_EQ(both.without_bindings, generate_block_protocol_prompt_with_binding_rules(agent, false)) << definition;
    EXPECT_EQ(both.with_bindings, generate_block_protocol_prompt_with_binding_rules(agent, true)) << definition;
    // The pair from one pass must match the two separate calls, and the binding rules must change
    // the text for every definition, including the minimal one.
    EXPECT_NE(both.with_bindings, both.without_bindings) << definition;
  }
}

}  // namespace
}  // namespace orvalin::block_prompt
