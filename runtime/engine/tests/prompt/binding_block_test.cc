#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/prompt/binding_block.h"
#include "engine/internal/prompt/system_prompt.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace binding_block_test {

using engine_test::parse;

std::optional<std::string> block(std::string_view context, std::set<std::string> symbols = {}) {
  auto engine = engine_test::engine();
  engine->set_context(parse(context));
  engine_state(*engine).caches.prompt_context_symbols->set(std::move(symbols));
  return render_binding_block(*engine);
}

TEST(BindingBlockTest, NothingToSend) {
  auto engine = engine_test::engine();
  EXPECT_EQ(render_binding_block(*engine), std::nullopt);  // no context
  engine_state(*engine).run_state.context->set(Json(5));
  EXPECT_EQ(render_binding_block(*engine), std::nullopt);  // not an object
  EXPECT_EQ(block("{}"), std::nullopt);
  EXPECT_EQ(block(R"({"n":null,"s":"","a":[],"o":{}})", {"n", "s"}), std::nullopt);
}

TEST(BindingBlockTest, Blocks) {
  struct Case {
    std::string_view context;
    std::set<std::string> symbols;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {R"({"flag":false})", {}, "[injected_context]\nflag = false\n[/injected_context]"},
      {R"({"user":{"id":7},"count":0,"note":"","tags":[],"debug":true})",
       {"user"},
       "[binding]\n@@user is {\"id\":7}\n[/binding]\n\n[injected_context]\ncount = 0\ndebug = true\n[/injected_context]"},
      {R"({"a":1,"B":2})", {}, "[injected_context]\nB = 2\na = 1\n[/injected_context]"},
      // A symbol key gets a binding line, others an injected line.
      {R"({"a":1,"B":2})", {"a"}, "[binding]\n@@a is 1\n[/binding]\n\n[injected_context]\nB = 2\n[/injected_context]"},
      // Only symbol keys: no trailing empty line; an empty symbol value is
      // left out of both sections.
      {R"({"u":"x","e":""})", {"u", "e"}, "[binding]\n@@u is \"x\"\n[/binding]"},
      // Blanks are sent; strings keep their JSON quotes and escapes; nested
      // values are compact in their stored order.
      {R"({"s":"  ","q":"a\"b\n","n":{"z":[1, 2.5],"a":null}})",
       {},
       "[injected_context]\nn = {\"z\":[1,2.5],\"a\":null}\nq = \"a\\\"b\\n\"\ns = \"  \"\n[/injected_context]"},
      // The name is the prompt's own symbol: "-", "." and "_" stay, so these
      // three keys keep three names.
      {R"({"user-name":"Ann"})", {"user-name"}, "[binding]\n@@user-name is \"Ann\"\n[/binding]"},
      {R"({"a_b":3,"a.b":2,"a-b":1})",
       {"a-b", "a.b", "a_b"},
       "[binding]\n@@a-b is 1\n@@a.b is 2\n@@a_b is 3\n[/binding]"},
      // The set holds keys as written: a cleaned name does not match.
      {R"({"a b":1})", {"a_b"}, "[injected_context]\na_b = 1\n[/injected_context]"},
      {R"({"a b":1})", {"a b"}, "[binding]\n@@a_b is 1\n[/binding]"},
  };
  for (const Case& c : cases) EXPECT_EQ(block(c.context, c.symbols).value_or("<none>"), c.want) << c.context;
}

TEST(BindingBlockTest, SymbolNames) {
  struct Case {
    std::string_view key;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {"user-name", "user-name"}, {"first.last", "first.last"}, {"snake_case", "snake_case"},
      {"na\xC3\xAFve", "na_ve"},  {"a b", "a_b"},               {"", ""},
      {"\xF0\x9F\x99\x82!", "__"}, {"Z9", "Z9"},
  };
  for (const Case& c : cases) EXPECT_EQ(binding_symbol_name(c.key), c.name) << c.key;
}

TEST(BindingBlockTest, PromptSymbolAndBindingLineAgree) {
  // The prompt shows ctx["user-name"] as @@user-name; its binding line names
  // the same symbol.
  auto engine = OrvalinEngine::create(engine_test::definition(
      R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"toolProtocol":"native",)"
      R"("prompt":{"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["user-name"]}}}]})"));
  engine->set_context(parse(R"({"user-name":"Ann","empty key":""})"));
  auto prompt = generate_main_prompt(*engine);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().text();
  EXPECT_EQ(*prompt, "@@user-name");
  EXPECT_EQ(render_binding_block(*engine), "[binding]\n@@user-name is \"Ann\"\n[/binding]");
}

}  // namespace binding_block_test
}  // namespace orvalin
