/*
 * Tests get_embedding_config, which reads the default configuration's "embedding" member and
 * returns its model name, the registered driver and any evaluated options. IdleDriver fails every
 * method with "idle"; the tests only compare its address with the driver the configuration hands
 * back. engine_with builds the agent and error_of reduces a result to one string. Cases cover
 * missing-configuration errors, known and custom providers, the model name being checked before
 * the driver lookup, and options re-evaluated against the current context on every call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/prompt/embedding_config.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace embedding_config_test {

using engine_test::definition;
using engine_test::parse;

// A driver that is never called: the configuration only hands it out.
class IdleDriver final : public ModelDriver {
 public:
  // Each method co_returns an error at once, so any call would surface as an "idle" failure.
  asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> stream_generate(ChatRequest) const override {
    co_return std::unexpected(std::string("idle"));
  }
  asio::awaitable<std::expected<std::vector<float>, std::string>> embed(EmbedRequest) const override {
    co_return std::unexpected(std::string("idle"));
  }
  asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed_batch(
      EmbedBatchRequest) const override {
    co_return std::unexpected(std::string("idle"));
  }
};

// An agent whose default configuration has the given "embedding" member
// (JSON, "" for none).
std::shared_ptr<OrvalinEngine> engine_with(std::string_view embedding) {
  std::string text =
      R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"chat"},"prompt":null)";
  if (!embedding.empty()) text += R"(,"embedding":)" + std::string(embedding);
  return OrvalinEngine::create(definition(text + "}}]}"));
}

// Gives "<ok>" on success and the error text otherwise, so each case compares a single string.
std::string error_of(const OrvalinEngine& engine) {
  auto r = get_embedding_config(engine);
  return r ? "<ok>" : r.error().text();
}

TEST(EmbeddingConfigTest, MissingConfiguration) {
  // No "modelConfig" fails first; an entry without "defaultConfig" gives the next error.
  auto none = OrvalinEngine::create(definition(R"({"name":"a"})"));
  EXPECT_EQ(error_of(*none), "Missing configuration: No model config");
  auto no_default = OrvalinEngine::create(definition(R"({"name":"a","modelConfig":[{}]})"));
  EXPECT_EQ(error_of(*no_default), "Missing configuration: No default config");

  // Drivers are registered here so the error comes from the missing embedding member, not from a
  // missing driver.
  auto no_embedding = engine_with("");
  auto driver = std::make_shared<IdleDriver>();
  no_embedding->register_driver("openai", driver);
  no_embedding->register_driver("gemini", driver);
  EXPECT_EQ(error_of(*no_embedding), "Missing configuration: No embedding model configured");
}

TEST(EmbeddingConfigTest, KnownProvider) {
  auto engine = engine_with(R"({"type":"openai","modelName":"text-embedding-3-small"})");
  auto openai = std::make_shared<IdleDriver>();
  engine->register_driver("openai", openai);
  engine->register_driver("gemini", std::make_shared<IdleDriver>());
  auto config = get_embedding_config(*engine);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->model_name, "text-embedding-3-small");
  EXPECT_EQ(config->driver.get(), openai.get());
  // With no "config" member the options are std::nullopt, unlike the null-valued options below.
  EXPECT_EQ(config->config, std::nullopt);

  auto with_options =
      engine_with(R"({"type":"gemini","modelName":"e","config":{"type":"literal","value":{"dims":8}}})");
  auto gemini = std::make_shared<IdleDriver>();
  with_options->register_driver("gemini", gemini);
  auto options = get_embedding_config(*with_options);
  ASSERT_TRUE(options.has_value()) << options.error().text();
  EXPECT_EQ(options->driver.get(), gemini.get());
  // The literal expression is evaluated and its value, {"dims":8}, becomes the options.
  EXPECT_EQ(options->config, parse(R"({"dims":8})"));

  // Options that evaluate to null are kept as null.
  auto null_options = engine_with(R"({"type":"openai","modelName":"e","config":{"type":"literal","value":null}})");
  null_options->register_driver("openai", openai);
  auto null_config = get_embedding_config(*null_options);
  ASSERT_TRUE(null_config.has_value());
  // Json() is null, so options present but null stay a value instead of turning into std::nullopt.
  EXPECT_EQ(null_config->config, Json());
}

TEST(EmbeddingConfigTest, CustomProviderUsesItsId) {
  // A custom provider looks its driver up under its "id", here "local", not under "custom".
  auto engine = engine_with(R"({"type":"custom","id":"local","url":"http://127.0.0.1:9/v1","modelName":"e"})");
  auto custom = std::make_shared<IdleDriver>();
  auto local = std::make_shared<IdleDriver>();
  engine->register_driver("custom", custom);
  // A driver registered under "custom" is not used for a custom provider with an id.
  EXPECT_EQ(error_of(*engine), "No driver configured for engine");
  engine->register_driver("local", local);
  auto config = get_embedding_config(*engine);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->driver.get(), local.get());
}

TEST(EmbeddingConfigTest, ModelNameIsCheckedBeforeTheDriver) {
  // A model reference evaluates to {"ref": name}: no model name.
  auto reference = engine_with(R"({"type":"modelRef","name":"fast"})");
  // The same error appears with and without a driver registered, so the model name is checked
  // first.
  EXPECT_EQ(error_of(*reference), "Missing configuration: modelName is required for embedding");
  reference->register_driver("gemini", std::make_shared<IdleDriver>());
  EXPECT_EQ(error_of(*reference), "Missing configuration: modelName is required for embedding");

  auto groq = engine_with(R"({"type":"groq","modelName":"e"})");
  // An "openai" driver does not serve a "groq" provider.
  groq->register_driver("openai", std::make_shared<IdleDriver>());
  EXPECT_EQ(error_of(*groq), "No driver configured for engine");
  // A null driver under the provider's key still counts as no driver.
  groq->register_driver("groq", nullptr);
  EXPECT_EQ(error_of(*groq), "No driver configured for engine");
}

TEST(EmbeddingConfigTest, OptionsSeeTheLatestContext) {
  auto engine = engine_with(
      R"({"type":"openai","modelName":"e","config":{"type":"object","value":{"tier":)"
      R"({"type":"memberAccess","object":{"type":"varRef","value":"context"},"properties":["tier"]}}}})");
  engine->register_driver("openai", std::make_shared<IdleDriver>());
  // With no context set, "context" is unbound, so evaluating the options fails with this error.
  EXPECT_EQ(error_of(*engine), "Variable not found: context");
  engine->set_context(parse(R"({"tier":"free"})"));
  // Each call evaluates the options again, so the second set_context shows through at once.
  EXPECT_EQ(get_embedding_config(*engine)->config, parse(R"({"tier":"free"})"));
  engine->set_context(parse(R"({"tier":"pro"})"));
  EXPECT_EQ(get_embedding_config(*engine)->config, parse(R"({"tier":"pro"})"));
}

}  // namespace embedding_config_test
}  // namespace orvalin
