/*
 * Tests host_native_options, which picks the orvalin_native_tools and orvalin_native_output_schema
 * members out of provider options and returns each as a pointer that is null when the member is
 * not taken.
 */
#include "core-types/native_tools.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace orvalin {
namespace {

// The host's native members found in provider options, as compact JSON
// ("-" for none).
TEST(HostNativeOptionsTest, Cases) {
  struct Case {
    const char* config;  // "" for no options
    const char* tools;
    const char* output_schema;
  };
  // Tools are taken only when the member is an array, an empty one included, while the output
  // schema is taken with any value, null too. Absent options, non-object options and other keys
  // such as tools or response_format give neither.
  const Case cases[] = {
      {"", "-", "-"},
      {"null", "-", "-"},
      {R"([{"orvalin_native_tools":[1]}])", "-", "-"},
      {R"({"tools":[1],"response_format":2})", "-", "-"},
      {R"({"orvalin_native_tools":[]})", "[]", "-"},
      {R"({"orvalin_native_tools":[{"t":1}],"x":0})", R"([{"t":1}])", "-"},
      {R"({"orvalin_native_tools":{"a":1}})", "-", "-"},
      {R"({"orvalin_native_tools":null})", "-", "-"},
      {R"({"orvalin_native_output_schema":null})", "-", "null"},
      {R"({"orvalin_native_output_schema":"x","orvalin_native_tools":"y"})", "-", R"("x")"},
      {R"({"orvalin_native_output_schema":{"s":1},"orvalin_native_tools":[2]})", "[2]", R"({"s":1})"},
  };
  auto text = [](const Json* value) { return value == nullptr ? std::string("-") : write_compact(*value); };
  for (const Case& c : cases) {
    std::optional<Json> config;
    // An empty config string leaves the optional unset, which covers the case with no options.
    if (*c.config != '\0') config = Json::parse(c.config);
    const HostNativeOptions host = host_native_options(config);
    EXPECT_EQ(text(host.tools), c.tools) << c.config;
    EXPECT_EQ(text(host.output_schema), c.output_schema) << c.config;
  }
}

}  // namespace
}  // namespace orvalin
