// The recorded Gemini answers served by the loopback server and read by the
// driver over real HTTP: streams whole and cut, error bodies with their
// status, and a batch embedding answer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>

#include "json/writer.h"
#include "drivers/gemini_driver.h"
#include "drivers/tests/provider_fixtures.h"
#include "drivers/tests/stream_notation.h"
#include "support/loopback_server.h"
#include "support/run_coroutine.h"

namespace orvalin {
namespace {

using testing::LoopbackServer;
using testing::run_coroutine;
using testing::RecordedRequest;
using testing::Reply;
using testing_notation::notation;


// The items of one streamed chat call, read in the coroutine that made it.
asio::awaitable<std::expected<std::vector<ModelStreamItem>, std::string>> chat_items(const GeminiDriver& driver,
                                                                                     std::vector<Message> messages) {
  ChatRequest request{.model = "gemini-x", .messages = std::move(messages)};
  auto stream = co_await driver.stream_generate(std::move(request));
  if (!stream) co_return std::unexpected(stream.error());
  // next() returning nullopt marks the end of the stream. Every item before it is kept, in order,
  // and a failed start returns only the error string.
  std::vector<ModelStreamItem> items;
  while (std::optional<ModelStreamItem> item = co_await (*stream)->next()) items.push_back(std::move(*item));
  co_return items;
}

std::vector<Message> one_user() {
  Message m;
  m.role = Role::User;
  m.content = MessageContent::Text{"u"};
  return {m};
}

// Splits body at the offsets in cuts, each of which must be at least the previous one and at most
// body.size(). For an 8-byte body with cuts {3, 5}, the pieces are [0,3), [3,5) and [5,8). With no
// cuts, the body comes back whole.
std::vector<std::string> cut(const std::string& body, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at : cuts) {
    pieces.push_back(body.substr(start, at - start));
    start = at;
  }
  pieces.push_back(body.substr(start));
  return pieces;
}

TEST(GeminiFixtureHttpTest, StreamsWholeAndCut) {
  ORVALIN_FIXTURES(dir);
  std::vector<std::string> pieces;
  // The reply lambda captures pieces by reference, so assigning pieces before each call changes
  // what the server sends for that call.
  LoopbackServer server([&](const RecordedRequest&) { return Reply::sse(pieces); });
  GeminiDriver driver("K", server.url(""));
  // A fixed seed keeps the random cut positions the same on every run.
  std::mt19937 random(23);
  for (const std::string& name : testing_fixtures::names(dir, "gemini-", ".sse")) {
    std::string body = testing_fixtures::read_bytes(dir / name);
    std::string expected = write_compact(testing_fixtures::sidecar(dir, name)["expected"]["events"]);
    // The splits are the whole body, two halves, and one byte split off at each end. The last
    // split needs a body of at least two bytes.
    std::vector<std::vector<std::size_t>> splits = {{}, {body.size() / 2}, {1, body.size() - 1}};
    std::vector<std::size_t> small;
    // Each step adds 1 to 64 bytes, so every piece is non-empty, and no cut is placed at or past
    // the end of the body.
    for (std::size_t at = 0;;) {
      at += 1 + random() % 64;
      if (at >= body.size()) break;
      small.push_back(at);
    }
    splits.push_back(small);
    for (const auto& split : splits) {
      pieces = cut(body, split);
      auto items = run_coroutine(chat_items(driver, one_user()));
      ASSERT_TRUE(items.has_value()) << name << ": " << items.error();
      EXPECT_EQ(write_compact(notation(*items)), expected)
          << name << " in " << pieces.size() << " pieces";
    }
  }
}

TEST(GeminiFixtureHttpTest, ErrorBodies) {
  ORVALIN_FIXTURES(dir);
  // status and body are captured by reference and set for each fixture before any call is made.
  int status = 0;
  std::string body;
  LoopbackServer server([&](const RecordedRequest&) { return Reply::text(status, body, "application/json"); });
  GeminiDriver driver("K", server.url(""));
  std::vector<std::string> names = testing_fixtures::names(dir, "gemini-error-", ".json");
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    body = testing_fixtures::read_bytes(dir / name);
    Json expected = testing_fixtures::sidecar(dir, name)["expected"];
    status = expected["http_status"].get<int>();
    // The sidecar gives the HTTP status and an error text per operation name. Names starting with
    // stream_generate give the chat text and names starting with embed give the embedding text,
    // with a later match overwriting an earlier one.
    const Json& texts = expected["error_text_by_operation"];
    std::string chat_text, embed_text;
    for (const auto& [operation, text] : texts.items()) {
      if (operation.starts_with("stream_generate")) chat_text = text.get<std::string>();
      if (operation.starts_with("embed")) embed_text = text.get<std::string>();
    }
    // Both texts must be found, or there would be nothing to compare the errors against.
    ASSERT_FALSE(chat_text.empty()) << name;
    ASSERT_FALSE(embed_text.empty()) << name;

    ChatRequest streamed{.model = "gemini-x", .messages = one_user()};
    auto stream = run_coroutine(driver.stream_generate(std::move(streamed)));
    ASSERT_FALSE(stream.has_value()) << name;
    EXPECT_EQ(stream.error(), chat_text) << name;
    // A second model name must fail with the same text as the first.
    ChatRequest unary{.model = "gemini-x-image", .messages = one_user()};
    auto single = run_coroutine(driver.stream_generate(std::move(unary)));
    ASSERT_FALSE(single.has_value()) << name;
    EXPECT_EQ(single.error(), chat_text) << name;
    // Single and batch embedding must both turn the same error body into the same text.
    EmbedRequest request{.model = "m", .input = "t"};
    auto one = run_coroutine(driver.embed(std::move(request)));
    ASSERT_FALSE(one.has_value()) << name;
    EXPECT_EQ(one.error(), embed_text) << name;
    EmbedBatchRequest batch_request{.model = "m", .input = {"t"}};
    auto batch = run_coroutine(driver.embed_batch(std::move(batch_request)));
    ASSERT_FALSE(batch.has_value()) << name;
    EXPECT_EQ(batch.error(), embed_text) << name;
  }
}

TEST(GeminiFixtureHttpTest, BatchEmbedding) {
  ORVALIN_FIXTURES(dir);
  // One recorded answer serves every request, whatever was sent.
  std::string body = testing_fixtures::read_bytes(dir / "gemini-batch-embedding-3072.json");
  LoopbackServer server([&](const RecordedRequest&) { return Reply::text(200, body, "application/json"); });
  GeminiDriver driver("K", server.url(""));
  Json expected = testing_fixtures::sidecar(dir, "gemini-batch-embedding-3072.json")["expected"];

  EmbedBatchRequest request{.model = "gemini-embedding-001", .input = {"This is an embedding test."}};
  auto vectors = run_coroutine(driver.embed_batch(std::move(request)));
  ASSERT_TRUE(vectors.has_value()) << vectors.error();
  const Json& wanted = expected["embed_batch"]["vectors"];
  ASSERT_EQ(vectors->size(), wanted.size());
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const std::vector<float>& v = (*vectors)[i];
    ASSERT_EQ(v.size(), wanted[i]["dimensions"].get<std::size_t>());
    // Only the first and last eight values are compared, so each vector needs at least eight
    // dimensions.
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(v[k], wanted[i]["first_8_float32"][k].get<float>()) << k;
      EXPECT_EQ(v[v.size() - 8 + k], wanted[i]["last_8_float32"][k].get<float>()) << k;
    }
  }
  // The same batch-shaped body answering a single embed call must fail, with a message that starts
  // with the sidecar's prefix.
  EmbedRequest one_request{.model = "gemini-embedding-001", .input = "t"};
  auto one = run_coroutine(driver.embed(std::move(one_request)));
  ASSERT_FALSE(one.has_value());
  std::string prefix = expected["embed_if_this_body_answered_embedContent"]["error_prefix"];
  // Only the first 80 characters of the error are printed on failure.
  EXPECT_TRUE(one.error().starts_with(prefix)) << one.error().substr(0, 80);
}

}  // namespace
}  // namespace orvalin
