// The model settings of one run: which provider serves it, which driver of
// the engine's driver map is called, the model name, the provider options,
// and the extra headers and key that only middleware replies set.
//
// The run derives the first four from the provider object that the model
// configuration evaluates to (`model_settings_from_provider`); the turn loop
// keeps them for every model call of the run, and a middleware reply
// ("llm_start", or "error" after a failed request) changes them for the rest
// of the run (`apply_model_overrides`). A call sends a copy: a reply never
// changes a request already made.
//
// Reading a provider object (members only of an object; anything else finds
// nothing):
//   provider key  "type" when a string, else "provider" when a string, else
//                 "gemini" when a "ref" member exists (any type);
//                 otherwise "model provider type not found in config"
//   driver key    provider key "custom": "id" when a string, else "custom";
//                 otherwise the provider key
//   model         "modelName" when a string, else "ref" when a string;
//                 otherwise "modelName not found in model config"
//   options       a copy of "config" when present (null included), else none
// Both failures are `OrvalinError::MissingConfiguration`.
//
//   {"ref":"x"}                                       -> gemini / gemini / "x" / none
//   {"provider":"custom","modelName":"m"}             -> custom / custom / "m" / none
//   {"type":1,"provider":"openai","modelName":"m","config":null}
//                                                     -> openai / openai / "m" / null
//   {"type":"openai"}   -> "Missing configuration: modelName not found in model config"
//
// Overrides, applied in this order, each only when present:
//   config    options := deep_merge_json(options or {}, config)
//   provider  replaces the driver key (not the provider key)
//   model     replaces the model name
//   url       options := deep_merge_json(options or {}, {"url": url})
//   headers   replaces the headers override
//   api_key   replaces the key override
//
//   ModelSettings s = *model_settings_from_provider(provider_object);
//   apply_model_overrides(s, llm_start_reply.overrides);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-types/error.h"
#include "json/json.h"
#include "middleware/parsing.h"

namespace orvalin {

// Texts of the run's configuration errors (carried by
// `OrvalinError::MissingConfiguration`).
namespace model_settings_texts {
inline constexpr std::string_view kNoModelConfig = "No model config";
inline constexpr std::string_view kNoDefaultConfig = "No default config";
inline constexpr std::string_view kNoProviderType = "model provider type not found in config";
inline constexpr std::string_view kNoModelName = "modelName not found in model config";
// The provider key whose driver key is its "id", and the only one whose
// "url" the llm_start context carries.
inline constexpr std::string_view kCustomProvider = "custom";
// The provider key of a bare model reference.
inline constexpr std::string_view kRefProvider = "gemini";
}  // namespace model_settings_texts

struct ModelSettings {
  std::string provider_key;            // kind of provider; never changed by a reply
  std::string driver_key;              // key in the engine's driver map
  std::string model;                   // model name handed to the driver
  std::optional<Json> options;         // the provider options (may hold null)
  std::optional<Json> headers;         // extra request headers, replies only
  std::optional<std::string> api_key;  // key replacing the driver's, replies only
};

// The settings of a run from its evaluated provider object.
[[nodiscard]] Result<ModelSettings> model_settings_from_provider(const Json& provider);

// What a middleware reply changes (`ModelOverrides`, middleware/events.h),
// in the order above.
void apply_model_overrides(ModelSettings& settings, ModelOverrides overrides);

// The provider object and settings of a definition whose default
// configuration's provider has no options: they are the definition's alone,
// the same for every run and scope, so they are read once per engine
// (`caches.fixed_model`), or taken from an engine of an equal definition
// (`DefinitionBuilds`), and each run starts from a copy.
struct FixedModel {
  Json provider_object;
  ModelSettings settings;
};

class OrvalinEngine;

// The engine's fixed model, read now when not read yet; null when its
// configuration reads the scope, or is missing, or does not read as
// settings (each run then reads it, and fails, as it would without this).
[[nodiscard]] std::shared_ptr<const FixedModel> fixed_model_of(const OrvalinEngine& engine);

}  // namespace orvalin
