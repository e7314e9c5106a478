/*
 * Chooses the tool protocol and the response handling that follows from it. The protocol comes
 * from the first model config's default config, or is the block protocol when that is unset. The
 * native callable registry is built once per engine under its cache's lock. Model text is cleaned
 * only under the block protocol, and a value is wrapped as a response-schema payload.
 */
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/native_helpers.h"
#include "engine/internal/sanitize.h"
#include "json/value_helpers.h"

namespace orvalin {

// Only the first model config entry is consulted; later entries never change the protocol.
std::string resolve_tool_protocol(const OrvalinEngine& engine) {
  if (!engine.ir.model_config.empty()) {
    const auto& config = engine.ir.model_config.front().default_config;
    if (config && config->tool_protocol) return *config->tool_protocol;
  }
  return std::string(engine_texts::kBlockProtocol);
}

NativeCallableRegistry native_registry(const OrvalinEngine& engine) {
  // Built under the lock, so concurrent first calls build once.
  return engine_state(engine).caches.native_registry_cache->with([&](std::optional<NativeCallableRegistry>& cache) {
    if (!cache) cache = NativeCallableRegistry::build(engine.ir, /*strict=*/true);
    return *cache;
  });
}

std::string sanitize_model_response_if_block(const OrvalinEngine& engine, std::string_view text) {
  // Under the native protocol the text passes through unchanged, untrimmed.
  if (resolve_tool_protocol(engine) == engine_texts::kNativeProtocol) return std::string(text);
  return sanitize_model_response(text);
}

Json native_response_schema_payload(Json value) {
  if (value.is_object()) {
    auto type = value.find("type");
    // A payload already in wrapped form, with a string "type" and a "response" member, is returned
    // as is.
    if (type != value.end() && type->is_string() && value.contains("response")) return value;
  }
  std::string variant(engine_texts::kOutputVariant);
  if (value.is_object()) {
    // A "__variant" key is removed and names the type only when it is a string, so
    // {"__variant":"x","a":1} becomes {"type":"x","response":{"a":1}}.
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
