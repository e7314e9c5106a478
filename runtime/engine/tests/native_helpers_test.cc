/*
 * Tests the engine's native tool helpers: resolving the tool protocol from an agent definition,
 * trimming model responses unless that protocol is exactly "native", wrapping values into a
 * type/response schema payload, and caching the native callable registry. Parameterized suites
 * pair input definitions or payloads with expected results. The registry test reads the engine's
 * internal cache before and after the first call to show when it is filled.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/native_helpers.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace native_helpers_test {

using engine_test::parse;
using engine_test::same_json;

// Splices the given member right after "prompt" in the first model config's defaultConfig. It must
// start with a comma or be empty for the result to stay valid JSON; for example, with_protocol("")
// gives a config with no toolProtocol.
std::string with_protocol(const char* protocol_member) {
  return std::string(R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"prompt":"hi")") +
         protocol_member + "}}]}";
}

struct ProtocolCase {
  std::string definition;
  std::string protocol;
};

class ToolProtocolTest : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ToolProtocolTest, ResolvesAsWritten) {
  auto engine = OrvalinEngine::create(engine_test::definition(GetParam().definition));
  EXPECT_EQ(resolve_tool_protocol(*engine), GetParam().protocol);
}

// No model config, a null defaultConfig, or a missing toolProtocol all resolve to "block"; any
// string that is present comes back exactly as written, with no case folding or trimming.
INSTANTIATE_TEST_SUITE_P(
    Definitions, ToolProtocolTest,
    ::testing::Values(ProtocolCase{R"({"name":"a"})", "block"},
                      ProtocolCase{R"({"name":"a","modelConfig":[{"defaultConfig":null}]})", "block"},
                      ProtocolCase{with_protocol(""), "block"},
                      ProtocolCase{with_protocol(R"(,"toolProtocol":"native")"), "native"},
                      ProtocolCase{with_protocol(R"(,"toolProtocol":"Native")"), "Native"},
                      ProtocolCase{with_protocol(R"(,"toolProtocol":" native")"), " native"}));

// One tool_call block with chat text and padding whitespace on both sides.
constexpr const char* kChatty = "  Sure.\n[tool_call: search]\nq: x\n[/tool_call]\nbye  ";

TEST(NativeHelpersTest, OnlyTheExactNativeProtocolKeepsTheTextVerbatim) {
  auto native = OrvalinEngine::create(engine_test::definition(with_protocol(R"(,"toolProtocol":"native")")));
  EXPECT_EQ(sanitize_model_response_if_block(*native, kChatty), kChatty);
  auto capital = OrvalinEngine::create(engine_test::definition(with_protocol(R"(,"toolProtocol":"Native")")));
  // "Native" is not an exact match, so the text is trimmed to the tool_call block, dropping
  // "Sure.", "bye" and the spaces.
  EXPECT_EQ(sanitize_model_response_if_block(*capital, kChatty), "[tool_call: search]\nq: x\n[/tool_call]");
}

struct PayloadCase {
  const char* value;
  const char* expected;
};

class SchemaPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(SchemaPayloadTest, WrapsAsResponseSchema) {
  EXPECT_TRUE(same_json(native_response_schema_payload(parse(GetParam().value)), GetParam().expected));
}

// A string __variant becomes "type" and is removed from the response; a non-string __variant, a
// non-object value, or an object with only "type" is wrapped under "Output". An object that
// already has both "type" and "response" passes through unchanged, even when response is null.
INSTANTIATE_TEST_SUITE_P(
    Values, SchemaPayloadTest,
    ::testing::Values(PayloadCase{R"({"__variant":"V","a":1})", R"({"type":"V","response":{"a":1}})"},
                      PayloadCase{R"({"__variant":3,"a":1})", R"({"type":"Output","response":{"a":1}})"},
                      PayloadCase{R"({"a":1,"__variant":"V","b":2})", R"({"type":"V","response":{"a":1,"b":2}})"},
                      PayloadCase{"[1]", R"({"type":"Output","response":[1]})"},
                      PayloadCase{R"("text")", R"({"type":"Output","response":"text"})"},
                      PayloadCase{R"({"type":"T"})", R"({"type":"Output","response":{"type":"T"}})"},
                      PayloadCase{R"({"response":[1],"type":"T","x":2})", R"({"response":[1],"type":"T","x":2})"},
                      PayloadCase{R"({"type":"T","response":null})", R"({"type":"T","response":null})"}));

constexpr const char* kToolAgent = R"({"name":"a",
  "tools":[{"name":"search","description":"Find","params":{"q":{"type":"string"}},"returns":null}]})";

// The first call builds the registry and fills the cache; later calls are served from the cache.
TEST(NativeHelpersTest, TheRegistryIsBuiltOnceAndCopied) {
  auto engine = OrvalinEngine::create(engine_test::definition(kToolAgent));
  EXPECT_FALSE(engine_state(*engine).caches.native_registry_cache->get().has_value());
  const NativeCallableRegistry first = native_registry(*engine);
  ASSERT_EQ(first.entries.size(), 1u);
  // The tool named "search" gets the native name "tool_search".
  EXPECT_EQ(first.entries[0].native_name, "tool_search");
  ASSERT_TRUE(engine_state(*engine).caches.native_registry_cache->get().has_value());

  // Plant a different registry in the cache: a second call returns it, so
  // it did not build again.
  engine_state(*engine).caches.native_registry_cache->with([](std::optional<NativeCallableRegistry>& cache) {
    // Edits the cached optional in place, which the assertion above shows holds a value.
    cache->entries[0].description = "planted";
  });
  const NativeCallableRegistry second = native_registry(*engine);
  EXPECT_EQ(second.entries[0].description, "planted");
  // The registry taken before the edit keeps the old description, so the test expects each call to
  // return its own copy.
  EXPECT_EQ(first.entries[0].description, "Find");
}

}  // namespace native_helpers_test
}  // namespace orvalin
