/*
 * Tests the example-block builders against hand-written field specs and against tools and
 * components built from JSON by the test_definitions helpers. Each case checks the exact text.
 */
#include "block-prompt/internal/example_blocks.h"

#include <gtest/gtest.h>

#include "block-prompt/tests/test_definitions.h"

namespace orvalin::block_prompt {
namespace {

using testing::component_from;
using testing::J;
using testing::tool_from;

// Pairs print in the given order with no trailing line break; no pairs give an empty string.
TEST(FormatFlattenedFields, Lines) {
  EXPECT_EQ(format_flattened_fields({{"a", J(R"("x")")}, {"b_c", J("[1, 2]")}}), "a: \"x\"\nb_c: [1, 2]");
  EXPECT_EQ(format_flattened_fields({}), "");
}

// One spec for the field goal. The cases cover each closing name, a field not in the specs being
// ignored, and examples holding none of the specs, including a non-object one, which reduce to the
// header and closing lines.
TEST(FormatNamedBlockExample, Kinds) {
  const FlatFieldSpecs goal{{"goal", {"goal"}, "string", std::nullopt, false}};
  struct Case {
    const char* kind;
    const char* example;
    const char* out;
  };
  const Case cases[] = {
      {"workflow_call", R"({"goal": "x"})", "[workflow_call: plan]\ngoal: \"x\"\n[/workflow_call]"},
      {"tool_call", R"({"goal": 1, "other": 2})", "[tool_call: plan]\ngoal: 1\n[/tool_call]"},
      {"helper_call", R"({"goal": true})", "[helper_call: plan]\ngoal: true\n[/helper]"},
      {"custom", R"({"goal": null})", "[custom: plan]\ngoal: null\n[/block]"},
      {"tool_call", R"({"other": 1})", "[tool_call: plan]\n[/tool_call]"},
      {"tool_call", R"("not an object")", "[tool_call: plan]\n[/tool_call]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_named_block_example(c.kind, "plan", J(c.example), goal), c.out) << c.kind;
}

// Seven tools, where the second has no examples. The five blocks are t0, t2, t3, t4 and t5, so t6
// falls past the cap. Each block uses only a tool's first example, never "second".
TEST(CollectToolExampleBlocks, AtMostFiveInOrder) {
  std::vector<ToolIR> tools;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "t" + std::to_string(i);
    if (i == 1) {
      tools.push_back(tool_from(R"({"name": "none", "params": {"q": "string"}, "returns": null})"));
      continue;
    }
    tools.push_back(tool_from((R"({"name": ")" + name +
                               R"(", "params": {"q": "string"}, "returns": null, "examples": [{"q": ")" + name +
                               R"("}, {"q": "second"}]})")
                                  .c_str()));
  }
  const std::vector<std::string> blocks = collect_tool_example_blocks(tools, nullptr);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0], "[tool_call: t0]\nq: \"t0\"\n[/tool_call]");
  EXPECT_EQ(blocks[1], "[tool_call: t2]\nq: \"t2\"\n[/tool_call]");
  EXPECT_EQ(blocks[4], "[tool_call: t5]\nq: \"t5\"\n[/tool_call]");
}

TEST(CollectComponentExampleBlock, Cases) {
  EXPECT_EQ(collect_component_example_block({}, nullptr), std::nullopt);
  struct Case {
    const char* name;
    const char* component;
    const char* out;
  };
  // ÄBox lower-cases to äbox. Prop b sorts before z and shows "value" even though it is an object,
  // and hover sorts before tap. Array props give no prop line, and a first action without targets
  // gives no action line even when a later one has targets. Object params flatten to p_j and p_k,
  // sorted. Empty params print "t()".
  const Case cases[] = {
      {"props and action with params",
       R"({"name": "Card", "props": {"title": {"type": "string"}},
           "action": {"click": [{"name": "open", "params": {"id": {"type": "string"}}}, {"name": "close"}]},
           "children": {"kind": "all"}})",
       "[component: Card, c_id:\"card_instance\"]\ntitle: \"value\"\naction_click: open(id: \"value\")\n[/component]"},
      {"first prop key in sorted order, first action sorted, target without params",
       R"({"name": "ÄBox", "props": {"z": 1, "b": {"type": "object", "properties": {"x": "int"}}},
           "action": {"tap": [{"name": "go"}], "hover": [{"name": "peek"}, {"name": "go"}]}})",
       "[component: ÄBox, c_id:\"äbox_instance\"]\nb: \"value\"\naction_hover: peek\n[/component]"},
      {"params without specs, first action without targets",
       R"({"name": "X", "props": [], "action": {"a": [], "b": [{"name": "t", "params": {}}]}})",
       "[component: X, c_id:\"x_instance\"]\n[/component]"},
      {"params flattened", R"({"name": "X", "props": {},
           "action": {"a": [{"name": "t", "params": {"p": {"type": "object", "properties": {"k": "int", "j": "int"}}, "n": 1}}]}})",
       "[component: X, c_id:\"x_instance\"]\naction_a: t(n: \"value\", p_j: \"value\", p_k: \"value\")\n[/component]"},
      {"empty params", R"({"name": "X", "props": {}, "action": {"a": [{"name": "t", "params": {}}]}})",
       "[component: X, c_id:\"x_instance\"]\naction_a: t()\n[/component]"},
  };
  for (const Case& c : cases) {
    // Other is placed after each case, so its name never appearing shows that only the first
    // component is read.
    const std::vector<ComponentIR> components{component_from(c.component), component_from(R"({"name": "Other", "props": {"a": 1}})")};
    EXPECT_EQ(collect_component_example_block(components, nullptr), c.out) << c.name;
  }
}

// The nested object field flattens to n_a, and lines come in sorted field order. An example with
// none of the fields yields an empty string.
TEST(FormatCustomIntentExampleInline, Lines) {
  EXPECT_EQ(format_custom_intent_example_inline(J(R"({"text": "x", "n": {"a": 2}})"),
                                                J(R"({"text": "string", "n": {"type": "object", "properties": {"a": "int"}}})"),
                                                nullptr),
            "n_a: 2\ntext: \"x\"");
  EXPECT_EQ(format_custom_intent_example_inline(J(R"({"zzz": 1})"), J(R"({"text": "string"})"), nullptr), "");
}

}  // namespace
}  // namespace orvalin::block_prompt
