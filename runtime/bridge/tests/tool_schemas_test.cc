/*
 * Checks EngineBridge's tool name and schema accessors. Only the definition's top-level "tools"
 * are listed, in definition order with duplicate names kept, and tools nested in workflows or
 * helpers are ignored. Each schema entry holds exactly name, description (null when absent),
 * params and returns; other members such as "examples" are dropped. The names are also shown to
 * come from the bridge's own IR copy, not the engine's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "engine/engine.h"

namespace orvalin {
namespace {

// A creation error is reported through the test here, so each case can name a definition as a
// plain string.
EngineBridge bridge_of(const char* definition) {
  auto bridge = EngineBridge::create(definition);
  EXPECT_TRUE(bridge.has_value()) << bridge.error();
  return *bridge;
}

struct SchemaCase {
  const char* definition;
  std::vector<std::string> names;
  // The compact JSON text expected from get_tool_schemas, compared byte for byte.
  const char* schemas;
};

class ToolSchemasTest : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(ToolSchemasTest, DescribesTheTopLevelToolsInOrder) {
  const EngineBridge bridge = bridge_of(GetParam().definition);
  EXPECT_EQ(bridge.get_tool_names(), GetParam().names);
  EXPECT_EQ(bridge.get_tool_schemas(), GetParam().schemas);
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, ToolSchemasTest,
    ::testing::Values(
        SchemaCase{R"({"name":"a"})", {}, "[]"},
        SchemaCase{R"({"name":"a","tools":[
                      {"name":"search","params":{"z":{"type":"string"},"a":{"type":"number"}},"returns":null,
                       "examples":[{"q":1}]},
                      {"name":"fetch","description":"","params":null,"returns":{"type":"string"}},
                      {"name":"search","description":"Søk – “quoted” \\ \n",
                       "params":[1.5,-2,3e300],"returns":true}]})",
                   {"search", "fetch", "search"},
                   R"([{"name":"search","description":null,)"
                   R"("params":{"z":{"type":"string"},"a":{"type":"number"}},"returns":null},)"
                   R"({"name":"fetch","description":"","params":null,"returns":{"type":"string"}},)"
                   R"({"name":"search","description":"Søk – “quoted” \\ \n",)"
                   R"("params":[1.5,-2,3e300],"returns":true}])"},
        SchemaCase{R"({"name":"a","description":null,
                      "workflows":[{"flowName":"f","flowParams":{},"returns":null,
                                    "tools":[{"name":"inner","params":{},"returns":null}]}],
                      "helpers":[{"name":"h","tools":[{"name":"inner2","params":{},"returns":null}]}]})",
                   {}, "[]"}));

TEST(ToolSchemasTest, AreReadFromTheBridgesOwnDefinition) {
  const EngineBridge bridge = bridge_of(R"({"name":"a","tools":[{"name":"t","params":{},"returns":null}]})");
  // The bridge's IR is a different object from the engine's, so the name read next must come from
  // the bridge's own copy.
  ASSERT_NE(&bridge.ir(), &bridge.engine()->ir);
  EXPECT_EQ(bridge.get_tool_names(), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace orvalin
