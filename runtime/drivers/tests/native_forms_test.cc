// The native tools and output format of a chat call as each driver writes
// them, as exact compact JSON; the records are an agent's as the
// function-tools registry makes them.
#include <gtest/gtest.h>

#include "drivers/internal/gemini_contents.h"
#include "drivers/internal/openai_request.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// Builds each schema from text so the expected strings below can splice in the very same constants
// and compare byte for byte.
Json parse(const std::string& text) { return Json::parse(text); }

// One required string member named "input", the parameters shape of the helper tool.
constexpr const char* kTextInput =
    R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})";
// "n" may be null yet is still listed in "required"; the tests expect this shape written through
// unchanged.
constexpr const char* kSearchParams =
    R"({"type":"object","properties":{"q":{"type":"string","description":"Query"},"n":{"type":["number","null"]}},)"
    R"("required":["q","n"],"additionalProperties":false})";
// No "required" member at all; the drivers are expected to copy it as is rather than add one.
constexpr const char* kEmptyParams = R"({"type":"object","properties":{},"additionalProperties":false})";
// A nested object inside the top-level object, used as the call's output schema.
constexpr const char* kOutputSchema =
    R"({"type":"object","properties":{"answer":{"type":"object","properties":{"text":{"type":"string"}},)"
    R"("required":["text"],"additionalProperties":false}},"required":["answer"],"additionalProperties":false})";

// A search tool, a tool and a workflow without description, a helper.
std::vector<NativeTool> agent_tools() {
  // The order matters: tests index the OpenAI list at 0, 1 and 3 and expect Gemini declarations in
  // this same order; "tool_x" has an empty description, which must still be written.
  return {{"tool_search", "Find pages", parse(kSearchParams)},
          {"tool_x", "", parse(kEmptyParams)},
          {"workflow_x", "Flow", parse(kEmptyParams)},
          {"helper_writer", "Writes", parse(kTextInput)}};
}

TEST(NativeForms, ProviderForms) {
  // OpenAI gets one list entry per tool, so four entries for four tools.
  const Json openai = openai::tool_list(agent_tools());
  ASSERT_EQ(openai.size(), 4u);
  // Parameters are carried verbatim, and "strict":true follows them inside "function".
  EXPECT_EQ(write_compact(openai[0]), std::string(R"({"type":"function","function":{"name":"tool_search",)") +
                                          R"("description":"Find pages","parameters":)" + kSearchParams +
                                          R"(,"strict":true}})");
  // An empty description is written as "description":"" rather than left out.
  EXPECT_EQ(write_compact(openai[1]),
            R"({"type":"function","function":{"name":"tool_x","description":"","parameters":)"
            R"({"type":"object","properties":{},"additionalProperties":false},"strict":true}})");
  EXPECT_EQ(write_compact(openai[3]), std::string(R"({"type":"function","function":{"name":"helper_writer",)") +
                                          R"("description":"Writes","parameters":)" + kTextInput +
                                          R"(,"strict":true}})");

  // Gemini puts every tool into one element holding a single "functionDeclarations" array, so the
  // list has one element whatever the tool count.
  const Json gemini = gemini::tool_list(agent_tools());
  ASSERT_EQ(gemini.size(), 1u);
  // The Gemini form has no "strict" member, and the declarations keep the agent's order.
  EXPECT_EQ(write_compact(gemini),
            std::string(R"([{"functionDeclarations":[{"name":"tool_search","description":"Find pages","parameters":)") +
                kSearchParams +
                R"(},{"name":"tool_x","description":"","parameters":{"type":"object","properties":{},"additionalProperties":false}},)"
                R"({"name":"workflow_x","description":"Flow","parameters":{"type":"object","properties":{},"additionalProperties":false}},)"
                R"({"name":"helper_writer","description":"Writes","parameters":)" +
                kTextInput + "}]}]");

  // The OpenAI output format always carries the name "OrvalinOutput" and "strict":true around the
  // unchanged schema.
  EXPECT_EQ(write_compact(openai::output_format(OutputFormat{parse(kOutputSchema)})),
            std::string(R"({"type":"json_schema","json_schema":{"name":"OrvalinOutput","schema":)") + kOutputSchema +
                R"(,"strict":true}})");
  // Gemini wraps the schema under "text" with the JSON mime type and adds nothing else.
  EXPECT_EQ(write_compact(gemini::output_format(OutputFormat{parse(kOutputSchema)})),
            std::string(R"({"text":{"mimeType":"application/json","schema":)") + kOutputSchema + "}}");
}

// "strict" is true whatever the parameters, those of a registry built
// without strict too.
TEST(NativeForms, StrictFormEvenWithoutStrictBuild) {
  // Here "n" is optional and not nullable; tool_list still sets strict and leaves the parameters
  // as given.
  std::vector<NativeTool> tools = {
      {"tool_search", "Find pages",
       parse(R"({"type":"object","properties":{"q":{"type":"string","description":"Query"},"n":{"type":"number"}},)"
             R"("required":["q"],"additionalProperties":false})")}};
  EXPECT_EQ(write_compact(openai::tool_list(std::move(tools))[0]),
            R"({"type":"function","function":{"name":"tool_search","description":"Find pages","parameters":)"
            R"({"type":"object","properties":{"q":{"type":"string","description":"Query"},"n":{"type":"number"}},)"
            R"("required":["q"],"additionalProperties":false},"strict":true}})");
}

TEST(NativeForms, NothingToOffer) {
  // No tools gives an empty array, not null or an absent value.
  EXPECT_EQ(write_compact(openai::tool_list({})), "[]");
  EXPECT_EQ(write_compact(gemini::tool_list({})), "[]");
  // With neither tools nor an output format, both optional members stay empty, so the body gains
  // neither member.
  const openai::NativeMembers o = openai::native_members({}, std::nullopt);
  EXPECT_FALSE(o.tools.has_value());
  EXPECT_FALSE(o.response_format.has_value());
  const gemini::NativeMembers g = gemini::native_members({}, std::nullopt);
  EXPECT_FALSE(g.tools.has_value());
  EXPECT_FALSE(g.response_format.has_value());
}

// A top-level "anyOf" schema is not wrapped or rewritten by either driver.
TEST(NativeForms, VariantOutputCarriedUnchanged) {
  const std::string schema =
      R"({"anyOf":[{"type":"object","properties":{"x":{"type":"integer"}},"required":["x"],"additionalProperties":false},)"
      R"({"type":"object","properties":{"y":{"type":"string"}},"required":["y"],"additionalProperties":false}]})";
  EXPECT_EQ(write_compact(gemini::output_format(OutputFormat{parse(schema)})),
            R"({"text":{"mimeType":"application/json","schema":)" + schema + "}}");
  EXPECT_EQ(write_compact(openai::output_format(OutputFormat{parse(schema)})),
            R"({"type":"json_schema","json_schema":{"name":"OrvalinOutput","schema":)" + schema + R"(,"strict":true}})");
}

// The OpenAI-compatible body takes the tools or, without tools, the output
// format; Gemini takes each that the call has.
TEST(NativeForms, WhichMembersEachDriverSends) {
  const OutputFormat output{parse(R"({"type":"string"})")};
  // The first two fields are the call's inputs, and the other four are whether each driver is
  // expected to send each member.
  struct Case {
    bool tools;
    bool output;
    bool openai_tools, openai_format, gemini_tools, gemini_format;
  };
  // Row one shows the difference: with both inputs, OpenAI keeps only the tools while Gemini sends
  // both.
  const Case cases[] = {
      {true, true, true, false, true, true},
      {true, false, true, false, true, false},
      {false, true, false, true, false, true},
      {false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<NativeTool> tools = c.tools ? agent_tools() : std::vector<NativeTool>{};
    std::optional<OutputFormat> format = c.output ? std::optional(output) : std::nullopt;
    const openai::NativeMembers o = openai::native_members(tools, format);
    const gemini::NativeMembers g = gemini::native_members(tools, format);
    // Streaming the two inputs into the failure message names the failing row.
    EXPECT_EQ(o.tools.has_value(), c.openai_tools) << c.tools << c.output;
    EXPECT_EQ(o.response_format.has_value(), c.openai_format) << c.tools << c.output;
    EXPECT_EQ(g.tools.has_value(), c.gemini_tools) << c.tools << c.output;
    EXPECT_EQ(g.response_format.has_value(), c.gemini_format) << c.tools << c.output;
    // Whatever member is present must equal the standalone builder's output, so native_members
    // selects but never reshapes.
    if (o.tools) {
      EXPECT_EQ(write_compact(*o.tools), write_compact(openai::tool_list(tools)));
    }
    if (g.tools) {
      EXPECT_EQ(write_compact(*g.tools), write_compact(gemini::tool_list(tools)));
    }
    if (o.response_format) {
      EXPECT_EQ(write_compact(*o.response_format), write_compact(openai::output_format(output)));
    }
    if (g.response_format) {
      EXPECT_EQ(write_compact(*g.response_format), write_compact(gemini::output_format(output)));
    }
  }
}

}  // namespace
}  // namespace orvalin
