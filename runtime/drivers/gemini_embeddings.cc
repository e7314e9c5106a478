/*
 * Turns embedding inputs into Gemini request bodies and embedding answers into float vectors. The
 * batch body calls embed_body once per text, so every request repeats the model and the whole
 * config. Each reader finds its array and passes it to to_vector, which maps every element through
 * to_float. A missing or non-array member gives an error text rather than a partial result.
 */
#include "drivers/internal/gemini_embeddings.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "drivers/internal/gemini_texts.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin::gemini {
namespace {

// The nearest float to the number's double, as IEEE rounding gives it: a
// magnitude past the largest float by half a unit or more is an infinity (a
// plain cast of such a double is undefined behaviour).
float to_float(const Json& value) {
  // Strings, booleans, null, objects and arrays all become 0.0f, so a vector keeps exactly one
  // element per answer element.
  if (!value.is_number()) return 0.0f;
  double d = value.get<double>();
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // the largest float and half a unit
  float sign = d < 0 ? -1.0f : 1.0f;
  if (std::fabs(d) >= kRoundsToInfinity) return sign * std::numeric_limits<float>::infinity();
  // Values just above FLT_MAX but below the threshold still round to the largest finite float and
  // keep their sign.
  if (std::fabs(d) > FLT_MAX) return sign * FLT_MAX;
  return static_cast<float>(d);
}

std::vector<float> to_vector(const Json& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const Json& v : values) out.push_back(to_float(v));
  return out;
}

}  // namespace

Json embed_body(const std::string& model, const std::string& text, const std::optional<Json>& config) {
  Json body = Json::object();
  body["model"] = "models/" + model;
  body["content"] = Json{{"parts", Json::array({Json{{"text", text}}})}};
  if (config && config->is_object()) {
    // Config members go in after "model" and "content", so a config "model" or "content" replaces
    // the value built above. A config that is absent or not an object adds nothing.
    for (const auto& [key, value] : config->items()) body[key] = value;
  }
  return body;
}

Json embed_batch_body(const std::string& model, const std::vector<std::string>& texts,
                             const std::optional<Json>& config) {
  Json requests = Json::array();
  // An empty text list gives {"requests":[]}.
  for (const std::string& text : texts) requests.push_back(embed_body(model, text, config));
  Json body = Json::object();
  body["requests"] = std::move(requests);
  return body;
}

std::expected<std::vector<float>, std::string> embedding_vector(const Json& answer) {
  const Json* embedding = json_member(answer, "embedding");
  const Json* values = embedding != nullptr ? json_member(*embedding, "values") : nullptr;
  if (values == nullptr || !values->is_array()) {
    return std::unexpected(std::string(gemini_texts::kMissingEmbeddingValues) + write_compact(answer));
  }
  return to_vector(*values);
}

std::expected<std::vector<std::vector<float>>, std::string> embedding_vectors(const Json& answer) {
  const Json* embeddings = json_member(answer, "embeddings");
  if (embeddings == nullptr || !embeddings->is_array()) {
    return std::unexpected(std::string(gemini_texts::kMissingEmbeddings) + write_compact(answer));
  }
  std::vector<std::vector<float>> out;
  out.reserve(embeddings->size());
  for (const Json& embedding : *embeddings) {
    const Json* values = json_member(embedding, "values");
    if (values == nullptr || !values->is_array()) {
      // This text carries none of the answer, and one bad element discards every vector already
      // read.
      return std::unexpected(std::string(gemini_texts::kMissingValues));
    }
    out.push_back(to_vector(*values));
  }
  return out;
}

}  // namespace orvalin::gemini
