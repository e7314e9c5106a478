/*
 * Tests the engine's embedding entry points, embed for one text and embed_batch for many, against
 * a FakeDriver that records every call it receives. engine_with builds an agent whose default
 * config has a chat model and, when given, an "embedding" member, and registers one driver under
 * both "openai" and "gemini". The cases cover a missing embedding model, a driver failure wrapped
 * as a driver error, and the vectors and call log on success.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/block_on.h"
#include "engine/internal/prompt/embed.h"
#include "engine/tests/engine_test_util.h"
#include "support/fake_driver.h"

namespace orvalin {
namespace embed_test {

using engine_test::definition;
using testing::FakeDriver;

std::shared_ptr<OrvalinEngine> engine_with(std::string_view embedding, std::shared_ptr<FakeDriver> driver) {
  std::string text =
      R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"chat"},"prompt":null)";
  // An empty argument leaves the "embedding" member out, so the configuration has no embedding
  // model at all.
  if (!embedding.empty()) text += R"(,"embedding":)" + std::string(embedding);
  auto engine = OrvalinEngine::create(definition(text + "}}]}"));
  // One fake serves both provider keys, so whichever of them the config names, every call lands in
  // the same log.
  engine->register_driver("openai", driver);
  engine->register_driver("gemini", driver);
  return engine;
}

TEST(EmbedTest, NoEmbeddingModelSendsNothing) {
  auto driver = std::make_shared<FakeDriver>();
  auto engine = engine_with("", driver);
  auto one = block_on_private(embed(engine, "x"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text(), "Missing configuration: No embedding model configured");
  auto many = block_on_private(embed_batch(engine, {"x"}));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().text(), "Missing configuration: No embedding model configured");
  // Both calls fail on the configuration before reaching a driver, so the log stays empty.
  EXPECT_TRUE(driver->embed_calls().empty());
}

TEST(EmbedTest, DriverFailureBecomesDriverError) {
  auto driver = std::make_shared<FakeDriver>();
  driver->set_embedding_error("T");
  auto engine = engine_with(R"({"type":"openai","modelName":"e"})", driver);
  auto one = block_on_private(embed(engine, "x"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text(), "Driver error: T");
  auto many = block_on_private(embed_batch(engine, {"x", "y"}));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().text(), "Driver error: T");
}

TEST(EmbedTest, VectorsInTheDriversOrder) {
  auto driver = std::make_shared<FakeDriver>();
  driver->set_embedding({0.5F, 0.1F});
  auto engine = engine_with(R"({"type":"openai","modelName":"e"})", driver);
  auto one = block_on_private(embed(engine, "x"));
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(*one, (std::vector<float>{0.5F, 0.1F}));
  auto many = block_on_private(embed_batch(engine, {"a", "b"}));
  ASSERT_TRUE(many.has_value()) << many.error().text();
  ASSERT_EQ(many->size(), 2U);
  // The single call and the batch call are logged in order; the batch flag tells which entry point
  // the driver saw.
  auto calls = driver->embed_calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].model, "e");
  EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(calls[0].batch);
  EXPECT_EQ(calls[1].texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(calls[1].batch);
}

}  // namespace embed_test
}  // namespace orvalin
