/*
 * Checks the request bodies and response readers for Gemini embeddings. embed_body and
 * embed_batch_body build JSON from a model, input text and an optional config object, and the
 * tests compare that JSON in compact form. embedding_vector and embedding_vectors turn parsed
 * answers into float vectors or error strings. The parse helper fails the test on bad JSON but
 * returns an empty Json, so the remaining checks still run.
 */
#include "drivers/internal/gemini_embeddings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/source.h"
#include "json/writer.h"

namespace orvalin {
namespace gemini_embeddings_test {

Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// An empty string stands for no config at all, so that case passes std::nullopt instead of trying
// to parse empty text.
std::optional<Json> config(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return parse(text);
}

TEST(GeminiEmbeddingsTest, Bodies) {
  struct Case {
    const char* config;
    const char* body;
    const char* batch;
  };
  // Each row gives the expected single body for input "t" and the batch body for "a" and "b". A
  // bare model name gains the "models/" prefix. A config "model" keeps its first position, and its
  // value is used without the prefix. A config that is not an object, like [1], is dropped, and
  // its bodies match the no-config row.
  const Case cases[] = {
      {"", R"({"model":"models/m","content":{"parts":[{"text":"t"}]}})",
       R"({"requests":[{"model":"models/m","content":{"parts":[{"text":"a"}]}},)"
       R"({"model":"models/m","content":{"parts":[{"text":"b"}]}}]})"},
      // Every member is copied, "url" included; "model" replaces in place.
      {R"({"taskType":"X","url":"http://h/","model":"mine"})",
       R"({"model":"mine","content":{"parts":[{"text":"t"}]},"taskType":"X","url":"http://h/"})",
       R"({"requests":[{"model":"mine","content":{"parts":[{"text":"a"}]},"taskType":"X","url":"http://h/"},)"
       R"({"model":"mine","content":{"parts":[{"text":"b"}]},"taskType":"X","url":"http://h/"}]})"},
      {"[1]", R"({"model":"models/m","content":{"parts":[{"text":"t"}]}})",
       R"({"requests":[{"model":"models/m","content":{"parts":[{"text":"a"}]}},)"
       R"({"model":"models/m","content":{"parts":[{"text":"b"}]}}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(gemini::embed_body("m", "t", config(c.config))), c.body) << c.config;
    EXPECT_EQ(write_compact(gemini::embed_batch_body("m", {"a", "b"}, config(c.config))), c.batch) << c.config;
  }
  // With no inputs the body still has a "requests" member, as an empty array.
  EXPECT_EQ(write_compact(gemini::embed_batch_body("m", {}, std::nullopt)), R"({"requests":[]})");
}

TEST(GeminiEmbeddingsTest, OneVector) {
  // Non-numeric entries ("x" and null) read as 0. 1e40 is beyond float range and becomes infinity,
  // while -3.4028235e38 still fits, as -FLT_MAX.
  auto v = gemini::embedding_vector(parse(R"({"embedding":{"values":[3,0.5,-1,"x",null,1e40,-3.4028235e38]}})"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 7u);
  EXPECT_EQ((*v)[0], 3.0f);
  EXPECT_EQ((*v)[1], 0.5f);
  EXPECT_EQ((*v)[2], -1.0f);
  EXPECT_EQ((*v)[3], 0.0f);
  EXPECT_EQ((*v)[4], 0.0f);
  EXPECT_TRUE(std::isinf((*v)[5]));
  EXPECT_EQ((*v)[6], -FLT_MAX);
  // An empty values array is a valid empty vector, not an error.
  EXPECT_EQ(gemini::embedding_vector(parse(R"({"embedding":{"values":[]}})")).value().size(), 0u);

  struct Case {
    const char* answer;
    const char* error;
  };
  // A missing values member, a values member that is not an array, and a batch-shaped answer all
  // fail with a message that quotes the whole response in compact form.
  const Case cases[] = {
      {"{}", "Missing 'embedding.values' field in response: {}"},
      {R"({"embedding":{"values":{}}})", R"(Missing 'embedding.values' field in response: {"embedding":{"values":{}}})"},
      {R"({"embeddings":[{"values":[1]}]})",
       R"(Missing 'embedding.values' field in response: {"embeddings":[{"values":[1]}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini::embedding_vector(parse(c.answer)).error(), c.error) << c.answer;
  }
}

TEST(GeminiEmbeddingsTest, Batch) {
  // Each element's values array gives one vector, in order. An empty array gives an empty vector,
  // and a non-number reads as 0.
  auto three = gemini::embedding_vectors(parse(R"({"embeddings":[{"values":[1]},{"values":[]},{"values":[2.5,"x"]}]})"));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, (std::vector<std::vector<float>>{{1.0f}, {}, {2.5f, 0.0f}}));
  EXPECT_EQ(gemini::embedding_vectors(parse(R"({"embeddings":[]})")).value().size(), 0u);

  struct Case {
    const char* answer;
    const char* error;
  };
  // A missing or non-array "embeddings" member quotes the response. One bad element, with no
  // values key or with null values, fails the whole answer with a shorter message that quotes
  // nothing.
  const Case cases[] = {
      {"{}", "Missing 'embeddings' field in response: {}"},
      {R"({"embeddings":{"values":[1]}})", R"(Missing 'embeddings' field in response: {"embeddings":{"values":[1]}})"},
      {R"({"embeddings":[{"values":[1]},{"value":[1]}]})", "Missing 'values' in embedding"},
      {R"({"embeddings":[{"values":[1]},{"values":null}]})", "Missing 'values' in embedding"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini::embedding_vectors(parse(c.answer)).error(), c.error) << c.answer;
  }
}

}  // namespace gemini_embeddings_test
}  // namespace orvalin
