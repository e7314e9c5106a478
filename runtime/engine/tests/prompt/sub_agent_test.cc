/*
 * Tests for helper_runner::build_sub_agent_context, which takes a parent AgentIR and a helper name
 * and returns a context holding a derived definition (ir), the names of the parent tools granted
 * to it, and a handoff mode. Each test parses a parent from parent_with, calls the builder and
 * checks the result. The tests expect granted tools to follow the parent's tool order and to come
 * after the helper's own tools. Grant and handoff values must match exactly. Duplicate helper
 * names resolve to the first entry, unknown names fail, and the parent stays as it was.
 */
#include "engine/internal/prompt/sub_agent.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvalin {
namespace sub_agent_test {

// Deserializes a definition. On failure it records a non-fatal test failure with the error text
// and returns an empty AgentIR, so the test keeps running.
AgentIR parse(std::string_view text) {
  auto ir = AgentIR::deserialize(text);
  // error() is only reached when deserialization failed, so it is never read from a successful
  // result.
  EXPECT_TRUE(ir.has_value()) << (ir ? "" : ir.error().text());
  return ir ? std::move(*ir) : AgentIR{};
}

// Lists tool names in their stored order, so tests can compare ordering as well as membership.
std::vector<std::string> tool_names(const AgentIR& ir) {
  std::vector<std::string> out;
  for (const ToolIR& t : ir.tools) out.push_back(t.name);
  return out;
}

// A parent with tools a, b, c; helper "h" with its own tool b (described
// differently from the parent's) and "helperToolGrants"/"helperHandoff"
// filled in by the caller.
std::string parent_with(std::string_view grant, std::string_view handoff) {
  // grant and handoff are raw JSON placed as the value for key "h"; an empty one leaves that whole
  // map out. For example, grant "all" (with quotes) adds ,"helperToolGrants":{"h":"all"}. The
  // second helper "h" has no tools, and "other" has only a name.
  return std::string(R"({"name":"parent",
    "tools":[{"name":"a","params":{},"returns":null},
             {"name":"b","description":"parent b","params":{},"returns":null},
             {"name":"c","params":{"x":1},"returns":null}],
    "helpers":[{"name":"h","description":"the helper","examples":[1],
                "modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"prompt":"hi"}}],
                "input":{"q":"string"},"output":{"r":"string"},"context":{"c":1},
                "tools":[{"name":"b","description":"own b","params":{},"returns":null}],
                "workflows":[{"flowName":"w","returns":null}],
                "customIntents":[{"name":"ci","fields":{}}]},
               {"name":"h","tools":[]},
               {"name":"other"}],
    "components":[{"name":"Card","props":{}}],
    "types":{"T":{"isOutput":false,"properties":{}}},
    "tests":[1,2],
    "lifecycle":{"onStart":true})") +
         (grant.empty() ? "" : R"(,"helperToolGrants":{"h":)" + std::string(grant) + "}") +
         (handoff.empty() ? "" : R"(,"helperHandoff":{"h":)" + std::string(handoff) + "}") + "}";
}

TEST(SubAgentTest, GrantsFollowParentToolOrderAfterHelperTools) {
  // The grant list holds a duplicate "a", the non-string 5 and the unknown "zz". Only a and c
  // survive, ordered as in the parent (a, c) rather than as granted (c, a). With no handoff map
  // the mode is Return.
  AgentIR parent = parse(parent_with(R"(["c","a","a",5,"zz"])", ""));
  auto ctx = helper_runner::build_sub_agent_context(parent, "h");
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->granted_tools, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(tool_names(ctx->ir), (std::vector<std::string>{"b", "a", "c"}));
  // The helper's own b comes first; the granted c is the parent's record.
  EXPECT_EQ(ctx->ir.tools[0].description, "own b");
  // Index 2 is the granted c, so it carries the parent's params {"x":1}.
  EXPECT_EQ(ctx->ir.tools[2].params.value, Json::parse(R"({"x":1})"));
  EXPECT_EQ(ctx->handoff, HelperHandoffMode::Return);
}

// Only the exact lowercase string "all" grants every parent tool. A list grants each listed name
// once. Objects, numbers, null, booleans and a missing map grant nothing.
TEST(SubAgentTest, GrantValues) {
  struct Case {
    std::string_view grant;
    std::vector<std::string> granted;
  };
  const std::vector<Case> cases = {
      {R"("all")", {"a", "b", "c"}},
      {R"("ALL")", {}},
      {R"("All")", {}},
      {R"(["b","b"])", {"b"}},
      {R"({"a":true})", {}},
      {"7", {}},
      {"null", {}},
      {"true", {}},
      {"", {}},  // no map at all
  };
  for (const Case& c : cases) {
    AgentIR parent = parse(parent_with(c.grant, ""));
    auto ctx = helper_runner::build_sub_agent_context(parent, "h");
    ASSERT_TRUE(ctx.has_value()) << c.grant;
    EXPECT_EQ(ctx->granted_tools, c.granted) << c.grant;
    // The expected list is the helper's own b followed by the granted names. For "all" this is b,
    // a, b, c, so the helper's b and the parent's b both appear.
    std::vector<std::string> tools{"b"};
    tools.insert(tools.end(), c.granted.begin(), c.granted.end());
    EXPECT_EQ(tool_names(ctx->ir), tools) << c.grant;
  }
}

// Handoff strings are matched case-sensitively. Anything unrecognised, and a missing map, gives
// Return.
TEST(SubAgentTest, HandoffModes) {
  struct Case {
    std::string_view handoff;
    HelperHandoffMode mode;
  };
  const std::vector<Case> cases = {
      {R"("user")", HelperHandoffMode::User},
      {R"("User")", HelperHandoffMode::Return},
      {R"("thenContinue")", HelperHandoffMode::ThenContinue},
      {R"("thencontinue")", HelperHandoffMode::Return},
      {R"("return")", HelperHandoffMode::Return},
      {"", HelperHandoffMode::Return},
  };
  for (const Case& c : cases) {
    AgentIR parent = parse(parent_with("", c.handoff));
    auto ctx = helper_runner::build_sub_agent_context(parent, "h");
    ASSERT_TRUE(ctx.has_value()) << c.handoff;
    EXPECT_EQ(ctx->handoff, c.mode) << c.handoff;
  }
}

// The grant and handoff maps are keyed by "h", so they do not apply to "other". Because "other"
// has no tools of its own, its tool list is empty.
TEST(SubAgentTest, AnEntryForAnotherHelperGrantsNothing) {
  AgentIR parent = parse(parent_with(R"("all")", R"("user")"));
  auto ctx = helper_runner::build_sub_agent_context(parent, "other");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(ctx->granted_tools.empty());
  EXPECT_TRUE(ctx->ir.tools.empty());
  EXPECT_EQ(ctx->handoff, HelperHandoffMode::Return);
}

// The derived ir takes its config, input, output, context, workflows and intents from the helper.
// It drops helpers, tests and both helper maps, and inherits the parent's components, types and
// lifecycle.
TEST(SubAgentTest, BuiltDefinitionMembers) {
  AgentIR parent = parse(parent_with(R"("all")", ""));
  auto ctx = helper_runner::build_sub_agent_context(parent, "h");
  ASSERT_TRUE(ctx.has_value());
  const AgentIR& ir = ctx->ir;
  const HelperIR& h = parent.helpers[0];  // the first of the two named "h"
  EXPECT_EQ(ir.name, "h");
  ASSERT_EQ(ir.model_config.size(), 1u);
  EXPECT_EQ(ir.model_config[0].default_config->prompt.value, Json("hi"));
  EXPECT_EQ(ir.input, h.input);
  EXPECT_EQ(ir.output, h.output);
  EXPECT_EQ(ir.context, h.context);
  ASSERT_EQ(ir.workflows.size(), 1u);
  EXPECT_EQ(ir.workflows[0].flow_name, "w");
  ASSERT_TRUE(ir.custom_intents.has_value());
  EXPECT_EQ(ir.custom_intents->at(0).name, "ci");
  // Helpers nest one level deep; tests stay with the parent.
  EXPECT_TRUE(ir.helpers.empty());
  EXPECT_TRUE(ir.tests.empty());
  EXPECT_FALSE(ir.helper_tool_grants.has_value());
  EXPECT_FALSE(ir.helper_handoff.has_value());
  // The caller's components, types and lifecycle.
  ASSERT_EQ(ir.components.size(), 1u);
  EXPECT_EQ(ir.components[0].name, "Card");
  ASSERT_TRUE(ir.types.has_value());
  EXPECT_TRUE(ir.types->contains("T"));
  EXPECT_EQ(ir.lifecycle, parent.lifecycle);

  // The derived ir has no helpers, so asking it for "h" fails; a sub-agent cannot start a further
  // sub-agent.
  auto nested = helper_runner::build_sub_agent_context(ir, "h");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().text(), "Unknown helper: h");
}

TEST(SubAgentTest, AbsentOptionalMembersStayAbsent) {
  // A minimal parent: no types, intents or lifecycle, and a helper with no input.
  AgentIR parent = parse(R"({"name":"p","helpers":[{"name":"h"}]})");
  auto ctx = helper_runner::build_sub_agent_context(parent, "h");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_FALSE(ctx->ir.types.has_value());
  EXPECT_FALSE(ctx->ir.custom_intents.has_value());
  EXPECT_FALSE(ctx->ir.lifecycle.has_value());
  EXPECT_FALSE(ctx->ir.input.has_value());
}

// Without a grant, only the first "h"'s own tool b appears. The second "h" would have given an
// empty list.
TEST(SubAgentTest, TwoHelpersOfOneNameUseTheFirst) {
  AgentIR parent = parse(parent_with("", ""));
  auto ctx = helper_runner::build_sub_agent_context(parent, "h");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(tool_names(ctx->ir), (std::vector<std::string>{"b"}));
}

TEST(SubAgentTest, UnknownHelper) {
  AgentIR parent = parse(parent_with(R"("all")", ""));
  // Lookup is exact and case-sensitive, so "H" fails. The error text appends the name, so an empty
  // name gives "Unknown helper: " with a trailing space.
  for (std::string_view name : {"x", "H", ""}) {
    auto ctx = helper_runner::build_sub_agent_context(parent, name);
    ASSERT_FALSE(ctx.has_value()) << name;
    EXPECT_TRUE(ctx.error().is<OrvalinError::UnknownHelper>());
    EXPECT_EQ(ctx.error().text(), "Unknown helper: " + std::string(name));
  }
}

// The builder must leave the parent's tools, helpers, tests and grant map in place, even though
// the derived ir drops several of them.
TEST(SubAgentTest, ParentIsNotChanged) {
  AgentIR parent = parse(parent_with(R"("all")", R"("user")"));
  const AgentIR before = parent.clone();
  auto ctx = helper_runner::build_sub_agent_context(parent, "h");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(parent.tools.size(), before.tools.size());
  EXPECT_EQ(parent.helpers.size(), before.helpers.size());
  EXPECT_EQ(parent.tests.size(), 2u);
  EXPECT_TRUE(parent.helper_tool_grants.has_value());
}

}  // namespace sub_agent_test
}  // namespace orvalin
