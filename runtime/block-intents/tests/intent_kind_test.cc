/*
 * Checks the mapping between intent kinds and their names in both directions, how any name that
 * matches no built-in kind is read as a custom intent id that keeps the name's exact bytes, and
 * which block kinds map to an intent kind. It also checks whether each mapped kind counts as a
 * call or a response. Each test runs a table of cases through the functions under test and labels
 * a failure with the case.
 */
#include "block-intents/intent_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvalin {
namespace {

// Each built-in kind and its name, both ways.
TEST(IntentKind, NamesOfTheBuiltInKinds) {
  // Each row pairs a built-in kind with the exact name that must be written for it and read back
  // to it.
  struct Case {
    IntentKind kind;
    const char* name;
  };
  const Case cases[] = {
      {IntentKind::ToolCall, "tool_call"},
      {IntentKind::WorkflowCall, "workflow_call"},
      {IntentKind::ResponseSchema, "response_schema"},
      {IntentKind::ResponseText, "response_text"},
      {IntentKind::HelperCall, "helper_call"},
      {IntentKind::Component, "component"},
      {IntentKind::RenderComponent, "render_component"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intent_kind_name(c.kind), c.name);
    EXPECT_EQ(read_intent_kind(c.name), c.kind) << c.name;
    // A built-in kind's id carries an empty name, so the kind alone tells it apart from a custom
    // id.
    EXPECT_EQ(read_intent_id(c.name), (IntentId{c.kind, ""})) << c.name;
  }
  // Custom has no fixed name of its own, since its name is kept in the IntentId, so it is written
  // as an empty string.
  EXPECT_EQ(intent_kind_name(IntentKind::Custom), "");
}

// Any other name is a custom intent's, kept as it is: exact bytes only.
TEST(IntentKind, OtherNamesReadAsCustom) {
  // The empty name, a case change, a trailing space, a prefix and a near miss of a built-in name
  // all read as Custom, because matching is exact.
  for (const char* name : {"alert", "", "Tool_call", "tool_call ", "response", "custom", "tool_result"}) {
    EXPECT_EQ(read_intent_kind(name), IntentKind::Custom) << name;
    const IntentId id = read_intent_id(name);
    EXPECT_EQ(id, (IntentId{IntentKind::Custom, name})) << name;
    EXPECT_EQ(id.name(), name);
  }
}

// The kind of each block kind, and which kinds are calls and responses.
TEST(IntentKind, KindsOfBlocksAndTheirGroups) {
  struct Case {
    BlockKind block;
    // nullopt marks a block kind that carries no intent at all.
    std::optional<IntentKind> kind;
    bool call;
    bool response;
  };
  const Case cases[] = {
      {BlockKind::ResponseText, IntentKind::ResponseText, false, true},
      {BlockKind::Schema, IntentKind::ResponseSchema, false, true},
      {BlockKind::ToolCall, IntentKind::ToolCall, true, false},
      {BlockKind::WorkflowCall, IntentKind::WorkflowCall, true, false},
      {BlockKind::HelperCall, IntentKind::HelperCall, true, false},
      {BlockKind::Component, IntentKind::Component, false, false},
      {BlockKind::RenderComponent, IntentKind::RenderComponent, false, false},
      {BlockKind::Custom, IntentKind::Custom, false, false},
      {BlockKind::Result, std::nullopt, false, false},
      {BlockKind::Error, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const std::string label(block_kind_name(c.block));
    EXPECT_EQ(intent_kind_of(c.block), c.kind) << label;
    // Result and Error map to no kind, so there is no call or response group to check for them.
    if (!c.kind) continue;
    EXPECT_EQ(is_call_kind(*c.kind), c.call) << label;
    EXPECT_EQ(is_response_kind(*c.kind), c.response) << label;
  }
}

}  // namespace
}  // namespace orvalin
