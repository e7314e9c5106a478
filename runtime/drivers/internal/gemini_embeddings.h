// Gemini embedding bodies and the reading of their answers.
//
// Body of one embedding (members in insertion order; a config member that is
// already present replaces its value in place):
//   {"model":"models/<model>","content":{"parts":[{"text":<text>}]}, <config members...>}
// Every member of an object config is copied, "model", "content" and "url"
// included: the URL of an embedding call never comes from config.
// Batch body: {"requests":[<one body per text, each with every config member>]}.
//
// Answers: ":embedContent" gives {"embedding":{"values":[...]}},
// ":batchEmbedContents" gives {"embeddings":[{"values":[...]},...]}. A number
// of any kind becomes the nearest 32-bit float (through a double); any other
// element becomes 0.0.
//
//   gemini::embedding_vector(parse(R"({"embedding":{"values":[1,0.5,"x"]}})"))
//     == std::vector<float>{1.0f, 0.5f, 0.0f}
//   gemini::embedding_vector(parse("{}")).error()
//     == "Missing 'embedding.values' field in response: {}"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace orvalin::gemini {

// The body of one embedding (see above).
Json embed_body(const std::string& model, const std::string& text, const std::optional<Json>& config);

// The body of a batch: {"requests":[...]}, one request per text, in order.
Json embed_batch_body(const std::string& model, const std::vector<std::string>& texts,
                             const std::optional<Json>& config);

// The vector of an ":embedContent" answer: "embedding"."values" as an array;
// otherwise "Missing 'embedding.values' field in response: " and the whole
// answer as compact JSON.
[[nodiscard]] std::expected<std::vector<float>, std::string> embedding_vector(const Json& answer);

// The vectors of a ":batchEmbedContents" answer, in the answer's order
// (their number is not compared with the number of texts). "embeddings" not
// an array: "Missing 'embeddings' field in response: " and the whole answer
// as compact JSON; an element without a "values" array: "Missing 'values' in
// embedding", and nothing of the answer is returned.
[[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> embedding_vectors(
    const Json& answer);

}  // namespace orvalin::gemini
