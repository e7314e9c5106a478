// The native callable registry: entries, routing and the records a chat call
// carries, as exact compact JSON.
#include <gtest/gtest.h>

#include "function-tools/registry.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// A parse failure is reported with the parser's message, and a default AgentIR is returned so the
// test body still runs.
AgentIR agent_from(const char* text) {
  JsonResult<AgentIR> r = AgentIR::deserialize(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : AgentIR{};
}

// The parameters expected for a helper that declares no input: one required string named "input".
constexpr const char* kTextInput =
    R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})";
// Strict form of the search tool: the optional int "n" becomes number-or-null and is still
// required.
constexpr const char* kSearchParams =
    R"({"type":"object","properties":{"q":{"type":"string","description":"Query"},"n":{"type":["number","null"]}},)"
    R"("required":["q","n"],"additionalProperties":false})";

// Tool "x" and workflow "x" share a bare name but get different prefixes, so both are kept. The
// helper has no input, and "answer" refers to the declared type Answer.
const char* const kAgent = R"({
  "name": "main",
  "tools": [
    {"name": "search", "description": "Find pages", "returns": null,
     "params": {"q": {"type": "string", "description": "Query"}, "n": {"type": "int", "optional": true}}},
    {"name": "x", "params": null, "returns": null}
  ],
  "workflows": [{"flowName": "x", "returns": null, "description": "Flow"}],
  "helpers": [{"name": "writer", "description": "Writes"}],
  "output": {"answer": {"type": {"type": "typeRef", "name": "Answer"}}},
  "types": {"Answer": {"isOutput": true, "properties": {"text": {"type": "string", "optional": false}}}}
})";

// Answer is expanded inline under "answer"; "text" is required because it is not optional.
constexpr const char* kOutputSchema =
    R"({"type":"object","properties":{"answer":{"type":"object","properties":{"text":{"type":"string"}},)"
    R"("required":["text"],"additionalProperties":false}},"required":["answer"],"additionalProperties":false})";

TEST(NativeCallableRegistry, EntriesInDefinitionOrder) {
  const NativeCallableRegistry r = NativeCallableRegistry::build(agent_from(kAgent), true);
  ASSERT_EQ(r.entries.size(), 4u);
  const NativeCallableEntry& search = r.entries[0];
  EXPECT_EQ(search.native_name, "tool_search");
  EXPECT_EQ(search.name, "search");
  EXPECT_EQ(search.description, "Find pages");
  EXPECT_EQ(search.kind, NativeCallableKind::Tool);
  EXPECT_EQ(write_compact(search.parameters), kSearchParams);
  EXPECT_EQ(r.entries[1].native_name, "tool_x");
  EXPECT_EQ(r.entries[1].description, std::nullopt);
  // A tool with null params is expected to get no properties and no "required" member.
  EXPECT_EQ(write_compact(r.entries[1].parameters), R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(r.entries[2].native_name, "workflow_x");
  EXPECT_EQ(r.entries[2].name, "x");
  EXPECT_EQ(r.entries[2].kind, NativeCallableKind::Workflow);
  EXPECT_EQ(r.entries[3].native_name, "helper_writer");
  EXPECT_EQ(r.entries[3].kind, NativeCallableKind::Helper);
  EXPECT_EQ(write_compact(r.entries[3].parameters), kTextInput);
  ASSERT_TRUE(r.output_schema.has_value());
  EXPECT_EQ(write_compact(*r.output_schema), kOutputSchema);
  // Lookup goes by native name only; the bare name "x" finds nothing.
  EXPECT_EQ(r.find("workflow_x"), &r.entries[2]);
  EXPECT_EQ(r.find("x"), nullptr);
}

// A repeated name within one kind replaces the earlier entry but keeps its slot. The second "t"
// stays at index 0 ahead of "u", and the second "h", which has no description, leaves none.
TEST(NativeCallableRegistry, LaterSameNameReplacesInPlace) {
  const NativeCallableRegistry r = NativeCallableRegistry::build(agent_from(R"({"name":"a",
    "tools": [{"name":"t","description":"first","params":{},"returns":null},
              {"name":"u","params":{},"returns":null},
              {"name":"t","description":"second","params":{"k":{"type":"bool"}},"returns":null}],
    "helpers": [{"name":"h","description":"one"}, {"name":"h","input":{"kind":"direct","type":"number"}}]})"),
                                                                 false);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].native_name, "tool_t");
  EXPECT_EQ(r.entries[0].description, "second");
  EXPECT_EQ(write_compact(r.entries[0].parameters),
            R"({"type":"object","properties":{"k":{"type":"boolean"}},"required":["k"],"additionalProperties":false})");
  EXPECT_EQ(r.entries[1].native_name, "tool_u");
  EXPECT_EQ(r.entries[2].native_name, "helper_h");
  EXPECT_EQ(r.entries[2].description, std::nullopt);
  EXPECT_EQ(write_compact(r.entries[2].parameters),
            R"({"type":"object","properties":{"input":{"type":"number"}},"required":["input"],"additionalProperties":false})");
}

// The prefix must be exactly "tool_", "workflow_" or "helper_" in lowercase. Everything after it
// is kept as is, including further underscores or an empty rest.
TEST(NativeCallableRegistry, Route) {
  using K = NativeCallableKind;
  struct Case {
    const char* name;
    std::optional<NativeRoute> route;
  } cases[] = {
      {"tool_a_b", NativeRoute{K::Tool, "a_b"}},
      {"tool_search", NativeRoute{K::Tool, "search"}},
      {"workflow_", NativeRoute{K::Workflow, ""}},
      {"helper_writer", NativeRoute{K::Helper, "writer"}},
      {"helper__x", NativeRoute{K::Helper, "_x"}},
      {"tools_x", std::nullopt},
      {"Tool_x", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"_tool", std::nullopt},
      {"tool", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NativeCallableRegistry::route(c.name), c.route) << c.name;
}

// The records a chat call carries: one tool per entry in entry order, with
// "" for a missing description; the output schema as the output format.
TEST(NativeCallableRegistry, NeutralRecords) {
  const NativeCallableRegistry r = NativeCallableRegistry::build(agent_from(kAgent), true);
  const std::vector<NativeTool> tools = r.native_tools();
  ASSERT_EQ(tools.size(), 4u);
  const char* const names[] = {"tool_search", "tool_x", "workflow_x", "helper_writer"};
  const char* const descriptions[] = {"Find pages", "", "Flow", "Writes"};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, names[i]) << i;
    EXPECT_EQ(tools[i].description, descriptions[i]) << i;
    // Each record's parameters are expected to match its entry's exactly.
    EXPECT_EQ(write_compact(tools[i].parameters), write_compact(r.entries[i].parameters)) << i;
  }
  EXPECT_EQ(write_compact(tools[0].parameters), kSearchParams);
  EXPECT_EQ(write_compact(tools[3].parameters), kTextInput);
  ASSERT_TRUE(r.output_format().has_value());
  EXPECT_EQ(write_compact(r.output_format()->schema), kOutputSchema);
}

// Without strict, the optional "n" keeps a plain number type and drops out of "required".
TEST(NativeCallableRegistry, NonStrictBuildParameters) {
  const NativeCallableRegistry r = NativeCallableRegistry::build(agent_from(kAgent), false);
  EXPECT_EQ(write_compact(r.native_tools()[0].parameters),
            R"({"type":"object","properties":{"q":{"type":"string","description":"Query"},"n":{"type":"number"}},)"
            R"("required":["q"],"additionalProperties":false})");
}

// No tools, an output with only hidden keys, or a null output all leave the registry empty, with
// no output schema or output format.
TEST(NativeCallableRegistry, NothingToOffer) {
  for (const char* agent : {R"({"name":"a"})", R"({"name":"a","output":{"@doc":"x"}})", R"({"name":"a","output":null})"}) {
    const NativeCallableRegistry r = NativeCallableRegistry::build(agent_from(agent), true);
    EXPECT_TRUE(r.entries.empty()) << agent;
    EXPECT_TRUE(r.native_tools().empty()) << agent;
    EXPECT_EQ(r.output_schema, std::nullopt) << agent;
    EXPECT_FALSE(r.output_format().has_value()) << agent;
  }
}

TEST(NativeCallableRegistry, VariantOutputCarriedUnchanged) {
  const NativeCallableRegistry r = NativeCallableRegistry::build(
      agent_from(R"({"name":"a","output":{"__variants":{"A":{"x":{"type":"int"}},"B":{"y":{"type":"string"}}}}})"), true);
  ASSERT_TRUE(r.output_schema.has_value());
  const std::string schema = write_compact(*r.output_schema);
  // Only the start is checked; the point is that the output format carries the registry's variant
  // schema unchanged.
  EXPECT_TRUE(schema.starts_with(R"({"anyOf":[{"type":"object","properties":{"x":)")) << schema;
  ASSERT_TRUE(r.output_format().has_value());
  EXPECT_EQ(write_compact(r.output_format()->schema), schema);
}

// A self-referencing type used by a tool, a helper and the output builds
// finite schemas.
TEST(NativeCallableRegistry, CyclicTypesStayFinite) {
  const NativeCallableRegistry r = NativeCallableRegistry::build(agent_from(R"({"name":"a",
    "tools": [{"name":"t","params":{"n":{"type":{"type":"typeRef","name":"Node"}}},"returns":null}],
    "helpers": [{"name":"h","input":{"type":"typeRef","name":"Node"}}],
    "output": {"type": {"type":"typeRef","name":"Node"}},
    "types": {"Node": {"isOutput": false, "properties": {
      "next": {"type": {"type":"typeRef","name":"Node"}, "optional": true}}}}})"),
                                                                 true);
  // Node with its "next" reference cut to a plain object, made nullable and required under strict.
  const char* node =
      R"({"type":"object","properties":{"next":{"type":["object","null"]}},"required":["next"],"additionalProperties":false})";
  EXPECT_EQ(write_compact(r.entries[0].parameters),
            std::string(R"({"type":"object","properties":{"n":)") + node +
                R"(},"required":["n"],"additionalProperties":false})");
  // The helper's typeRef input becomes the whole parameter schema rather than a wrapped "input",
  // and the output uses the same expansion.
  EXPECT_EQ(write_compact(r.entries[1].parameters), node);
  EXPECT_EQ(write_compact(*r.output_schema), node);
}

}  // namespace
}  // namespace orvalin
