// Which driver, model and options the embedding calls use.

#include "engine/internal/prompt/embedding_config.h"

#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "evaluator/evaluator.h"

namespace orvalin {
namespace {

constexpr std::string_view kNoEmbeddingModelConfig = "No model config";
constexpr std::string_view kNoEmbeddingDefaultConfig = "No default config";
constexpr std::string_view kNoEmbedding = "No embedding model configured";
constexpr std::string_view kNoProviderType = "embedding provider type not found in config";
constexpr std::string_view kNoModelName = "modelName is required for embedding";
// A model reference names a configuration, not a driver; its embeddings go
// to the Gemini driver.
constexpr std::string_view kModelRefDriver = "gemini";
constexpr std::string_view kCustomProvider = "custom";

OrvalinError missing_setting(std::string_view what) { return OrvalinError::MissingConfiguration{std::string(what)}; }

// The member `key` of `object` when it is a text.
const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Evaluates the first model config's default embedding setting against the current context and
// turns the resulting object into a driver key, a model name and options.
Result<EmbeddingConfig> get_embedding_config(const OrvalinEngine& engine) {
  // Only the first `model_config` entry is consulted; each missing level fails with its own
  // `MissingConfiguration` text.
  if (engine.ir.model_config.empty()) return fail(missing_setting(kNoEmbeddingModelConfig));
  const auto& defaults = engine.ir.model_config.front().default_config;
  if (!defaults) return fail(missing_setting(kNoEmbeddingDefaultConfig));
  if (!defaults->embedding) return fail(missing_setting(kNoEmbedding));

  Evaluator evaluator(engine.ir);
  Scope scope;
  // With no stored context, the scope has no "context" binding at all.
  if (std::optional<Json> ctx = engine_state(engine).run_state.context->get()) {
    scope.emplace("context", std::move(*ctx));
  }
  auto provider = evaluator.evaluate_provider(*defaults->embedding, scope);
  if (!provider) return fail(std::move(provider.error()));
  // A result that is not an object fails with the same message as an object with no provider.
  if (!provider->is_object()) return fail(missing_setting(kNoProviderType));
  const Json& object = *provider;

  std::string key;
  // A string "provider" wins over "ref"; a "ref" member of any type selects the Gemini driver.
  if (const std::string* type = text_member(object, "provider")) {
    key = *type;
  } else if (object.contains("ref")) {
    key = kModelRefDriver;
  } else {
    return fail(missing_setting(kNoProviderType));
  }
  // Example: {"provider":"custom","id":"local"} gives key "local"; with no string "id", the key
  // stays "custom".
  if (key == kCustomProvider) {
    if (const std::string* id = text_member(object, "id")) key = *id;
  }

  const std::string* model_name = text_member(object, "modelName");
  if (!model_name) return fail(missing_setting(kNoModelName));

  std::optional<Json> options;
  // "config" is copied whatever its type; when it is absent, the options stay empty.
  if (auto it = object.find("config"); it != object.end()) options = *it;

  // The lookup runs inside the drivers map's own access, and the handle is copied out so it
  // outlives that access.
  ModelDriverPtr driver = engine_state(engine).handlers.drivers->with([&](const auto& map) -> ModelDriverPtr {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  });
  // A slot holding a null handle counts as empty: the caller calls the
  // driver without checking it.
  if (!driver) return fail(OrvalinError::NoDriverConfigured{});
  return EmbeddingConfig{*model_name, std::move(driver), std::move(options)};
}

}  // namespace orvalin
