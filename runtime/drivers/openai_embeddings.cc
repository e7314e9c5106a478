/*
 * Turns a parsed embeddings answer into float vectors: each item of the answer's "data" array has
 * an "embedding" array that is converted element by element. Failures come back as texts, and only
 * the one-vector form appends the whole answer to its text.
 */
#include "drivers/internal/openai_embeddings.h"

#include "drivers/openai_texts.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin::openai {

namespace {

std::vector<float> to_vector(const Json& embedding) {
  std::vector<float> v;
  v.reserve(embedding.size());
  for (const Json& x : embedding) {
    // A non-numeric entry becomes 0.0f rather than failing, so the vector keeps the array's
    // length; numbers are narrowed from double to float.
    v.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
  }
  return v;
}

const Json* embedding_array(const Json& item) {
  const Json* e = json_member(item, "embedding");
  return e && e->is_array() ? e : nullptr;
}

}  // namespace

std::expected<std::vector<float>, std::string> first_embedding(const Json& answer) {
  const Json* data = json_member(answer, "data");
  if (data && data->is_array() && !data->empty()) {
    if (const Json* e = embedding_array(data->front())) return to_vector(*e);
  }
  return std::unexpected(std::string(openai_texts::kMissingFirstEmbedding) + write_compact(answer));
}

std::expected<std::vector<std::vector<float>>, std::string> all_embeddings(const Json& answer) {
  const Json* data = json_member(answer, "data");
  // An empty "data" array gives an empty list; an item without an embedding array fails the whole
  // batch.
  if (!data || !data->is_array()) {
    return std::unexpected(std::string(openai_texts::kMissingData) + write_compact(answer));
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(data->size());
  for (const Json& item : *data) {
    const Json* e = embedding_array(item);
    if (!e) return std::unexpected(std::string(openai_texts::kMissingItemEmbedding));
    vectors.push_back(to_vector(*e));
  }
  return vectors;
}

}  // namespace orvalin::openai
