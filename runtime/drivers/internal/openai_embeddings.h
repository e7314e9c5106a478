// Reading an OpenAI-compatible embeddings answer (already parsed as JSON).
//
// A vector is one float per element of an "embedding" array, in order: a
// JSON number of any kind goes through a 64-bit float to the nearest 32-bit
// one; any other element (a string, null) gives 0.0.
//
// `first_embedding` (for `embed`): the first element of a non-empty "data"
// array must have an "embedding" array, else
//   "Missing 'data[0].embedding' field in response: <answer as compact JSON>".
// `all_embeddings` (for `embed_batch`): "data" must be an array, else
//   "Missing 'data' field in response: <answer as compact JSON>";
// one vector per element in the answer's order ("index" is not read, the
// count is not compared with the texts); an element without an "embedding"
// array fails the whole call with "Missing 'embedding' in data item".
//
//   first_embedding({"data":[{"embedding":[1,0.5,"x"]}]}) -> {1.0f, 0.5f, 0.0f}
//   all_embeddings({"data":[]})                           -> {}
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/json.h"

namespace orvalin::openai {

std::expected<std::vector<float>, std::string> first_embedding(const Json& answer);
std::expected<std::vector<std::vector<float>>, std::string> all_embeddings(const Json& answer);

}  // namespace orvalin::openai
