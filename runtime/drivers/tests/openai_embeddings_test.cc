/*
 * Table-driven checks of how first_embedding and all_embeddings read vectors out of a parsed
 * embeddings answer, comparing either the exact vectors or the exact error text.
 */
#include "drivers/internal/openai_embeddings.h"

#include <gtest/gtest.h>

namespace orvalin::openai {
namespace {

TEST(OpenAIEmbeddingsTest, FirstEmbedding) {
  struct Case {
    const char* answer;
    std::expected<std::vector<float>, std::string> result;
  };
  // first_embedding reads only data[0]: the later [9] is ignored, non-number elements such as "x"
  // and null become 0, and an empty embedding is a valid empty vector. An empty data array, a
  // non-array embedding or a non-object answer each give an error that quotes the whole answer
  // compactly.
  const Case cases[] = {
      {R"({"data":[{"embedding":[1,-2,0.5,"x",null,1e40]},{"embedding":[9]}]})",
       std::vector<float>{1.0f, -2.0f, 0.5f, 0.0f, 0.0f, static_cast<float>(1e40)}},
      {R"({"data":[{"embedding":[]}]})", std::vector<float>{}},
      {R"({"data":[]})", std::unexpected(std::string(R"(Missing 'data[0].embedding' field in response: {"data":[]})"))},
      {R"({"data":[{"embedding":"AAA="}]})",
       std::unexpected(std::string(R"(Missing 'data[0].embedding' field in response: {"data":[{"embedding":"AAA="}]})"))},
      {R"([1])", std::unexpected(std::string("Missing 'data[0].embedding' field in response: [1]"))},
  };
  for (const Case& c : cases) EXPECT_EQ(first_embedding(Json::parse(c.answer)), c.result) << c.answer;
}

TEST(OpenAIEmbeddingsTest, AllEmbeddings) {
  using Vectors = std::vector<std::vector<float>>;
  struct Case {
    const char* answer;
    std::expected<Vectors, std::string> result;
  };
  // all_embeddings keeps the listed order whatever "index" says, so index 1 then 0 gives {1},{0}.
  // An item without an embedding fails without quoting the answer, and a non-array data fails like
  // an absent one.
  const Case cases[] = {
      {R"({"data":[]})", Vectors{}},
      {R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[0]}]})", Vectors{{1.0f}, {0.0f}}},
      {R"({"data":[{"embedding":[1]},{"embedding":[2]},{"embedding":[3]}]})", Vectors{{1.0f}, {2.0f}, {3.0f}}},
      {R"({"data":[{"embedding":[1]},{"index":1}]})", std::unexpected(std::string("Missing 'embedding' in data item"))},
      {R"({"data":{"embedding":[1]}})",
       std::unexpected(std::string(R"(Missing 'data' field in response: {"data":{"embedding":[1]}})"))},
      {R"({"object":"list"})", std::unexpected(std::string(R"(Missing 'data' field in response: {"object":"list"})"))},
  };
  for (const Case& c : cases) EXPECT_EQ(all_embeddings(Json::parse(c.answer)), c.result) << c.answer;
}

}  // namespace
}  // namespace orvalin::openai
