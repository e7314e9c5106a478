/*
 * Turns an evaluated provider object into `ModelSettings`, layers per-call overrides onto them,
 * and caches the settings of a default model that reads nothing from the scope.
 * `model_settings_from_provider` chooses the provider key, driver key, model and options.
 * `apply_model_overrides` then replaces fields or deep-merges into the options. `fixed_model_of`
 * evaluates the first default config once with an empty scope and keeps the result in the engine's
 * `fixed_model` slot, so later callers share one `FixedModel`.
 */
#include "engine/internal/prompt/model_settings.h"

#include <utility>

#include "core-types/deep_merge.h"
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "evaluator/evaluator.h"
#include "json/value_helpers.h"

namespace orvalin {

namespace {

// A member that is not a string counts as absent, so, for example, a numeric "type" falls through
// to "provider".
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

OrvalinError missing(std::string_view what) { return OrvalinError::MissingConfiguration{std::string(what)}; }

// Options that are absent start as an empty object, so the overlay alone becomes the options.
void merge_into_options(std::optional<Json>& options, Json overlay) {
  Json base = options ? std::move(*options) : Json::object();
  options = json_util::deep_merge_json(std::move(base), std::move(overlay));
}

}  // namespace

Result<ModelSettings> model_settings_from_provider(const Json& provider) {
  namespace t = model_settings_texts;
  ModelSettings s;
  // Precedence: {"type":"a","provider":"b"} gives provider key "a". A "ref" of any type selects
  // the ref provider.
  if (auto type = string_member(provider, "type")) {
    s.provider_key = std::move(*type);
  } else if (auto name = string_member(provider, "provider")) {
    s.provider_key = std::move(*name);
  } else if (json_member(provider, "ref") != nullptr) {
    s.provider_key = std::string(t::kRefProvider);
  } else {
    return fail(missing(t::kNoProviderType));
  }

  // Example: {"provider":"custom","id":"local"} gives driver key "local" while the provider key
  // stays "custom".
  if (s.provider_key == t::kCustomProvider) {
    s.driver_key = string_member(provider, "id").value_or(std::string(t::kCustomProvider));
  } else {
    s.driver_key = s.provider_key;
  }

  // {"ref":"fast"} gives model "fast"; a "ref" that is not a string passes the provider step but
  // fails here.
  if (auto model = string_member(provider, "modelName")) {
    s.model = std::move(*model);
  } else if (auto ref = string_member(provider, "ref")) {
    s.model = std::move(*ref);
  } else {
    return fail(missing(t::kNoModelName));
  }

  if (const Json* config = json_member(provider, "config")) s.options = *config;
  return s;
}

void apply_model_overrides(ModelSettings& settings, ModelOverrides overrides) {
  // Config is merged before the url, so the url lands on top of the merged options; a provider
  // override changes the driver key only.
  if (overrides.config) merge_into_options(settings.options, std::move(*overrides.config));
  if (overrides.provider) settings.driver_key = std::move(*overrides.provider);
  if (overrides.model) settings.model = std::move(*overrides.model);
  if (overrides.url) merge_into_options(settings.options, Json{{"url", std::move(*overrides.url)}});
  if (overrides.headers) settings.headers = std::move(*overrides.headers);
  if (overrides.api_key) settings.api_key = std::move(*overrides.api_key);
}

std::shared_ptr<const FixedModel> fixed_model_of(const OrvalinEngine& engine) {
  auto& slot = engine_state(engine).caches.fixed_model;  // caches are mutable
  if (std::shared_ptr<const FixedModel> fixed = slot->get()) return fixed;
  const AgentIR& ir = engine.ir;
  if (ir.model_config.empty()) return nullptr;
  const std::optional<ModelConfigIR>& defaults = ir.model_config.front().default_config;
  // A default that reads the scope can differ per call, so it is never cached; this failure and
  // the ones below return null without storing anything, so the next call tries again.
  if (!defaults || Evaluator::model_reads_scope(*defaults)) return nullptr;
  Scope scope;
  Result<Json> provider_object = Evaluator(ir).evaluate_model(*defaults, scope);
  if (!provider_object) return nullptr;
  Result<ModelSettings> settings = model_settings_from_provider(*provider_object);
  if (!settings) return nullptr;
  auto built = std::make_shared<const FixedModel>(FixedModel{std::move(*provider_object), std::move(*settings)});
  // Two callers may build at once; the first one stored is kept, and both return that one.
  return slot->with([&](std::shared_ptr<const FixedModel>& kept) {
    if (!kept) kept = built;
    return kept;
  });
}

}  // namespace orvalin
