#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/sanitize.h"
#include "json/value_helpers.h"

namespace orvalin {

std::string OrvalinEngine::resolve_tool_protocol() const {
  if (!ir.model_config.empty()) {
    const auto& config = ir.model_config.front().default_config;
    if (config && config->tool_protocol) return *config->tool_protocol;
  }
  return std::string(engine_texts::kBlockProtocol);
}

NativeCallableRegistry OrvalinEngine::native_registry() const {
  // Built under the lock, so concurrent first calls build once.
  return state_->caches.native_registry_cache->with([this](std::optional<NativeCallableRegistry>& cache) {
    if (!cache) cache = NativeCallableRegistry::build(ir, /*strict=*/true);
    return *cache;
  });
}

std::string OrvalinEngine::sanitize_model_response_if_block(std::string_view text) const {
  if (resolve_tool_protocol() == engine_texts::kNativeProtocol) return std::string(text);
  return sanitize_model_response(text);
}

Json OrvalinEngine::native_response_schema_payload(Json value) {
  if (value.is_object()) {
    auto type = value.find("type");
    if (type != value.end() && type->is_string() && value.contains("response")) return value;
  }
  std::string variant(engine_texts::kOutputVariant);
  if (value.is_object()) {
    auto it = value.find("__variant");
    if (it != value.end()) {
      Json removed = std::move(*it);
      json_swap_remove(value, "__variant");
      if (removed.is_string()) variant = removed.get<std::string>();
    }
  }
  Json payload = Json::object();
  payload["type"] = std::move(variant);
  payload["response"] = std::move(value);
  return payload;
}

}  // namespace orvalin
