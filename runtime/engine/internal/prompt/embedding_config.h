// Which driver, model and options the embedding calls (embed.h) use.
//
//   Result<EmbeddingConfig> c = get_embedding_config(*engine);
//   // c->driver->embed(c->model_name, ...)
#pragma once

#include <optional>
#include <string>

#include "core-types/error.h"
#include "drivers/model_driver.h"
#include "json/json.h"

namespace orvalin {

class OrvalinEngine;

// What `get_embedding_config` gives the embedding calls.
struct EmbeddingConfig {
  std::string model_name;      // the provider's "modelName"
  ModelDriverPtr driver;       // never null
  std::optional<Json> config;  // the provider's "config", absent when none
};

// The driver, model name and options for embeddings, from the default
// configuration's "embedding" provider evaluated over {"context": C} (no
// scope entry without a context). The driver key is the provider's
// "provider" ("gemini" for a model reference), a custom provider's "id".
// Errors, checked in this order:
//   "Missing configuration: No model config" / "... No default config"
//   "Missing configuration: No embedding model configured"
//   the evaluation's error
//   "Missing configuration: embedding provider type not found in config"
//   "Missing configuration: modelName is required for embedding"
//   "No driver configured for engine"
// Nothing is cached: a later context or driver applies to the next call.
[[nodiscard]] Result<EmbeddingConfig> get_embedding_config(const OrvalinEngine& engine);

}  // namespace orvalin
