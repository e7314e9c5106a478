// The native tool-calling protocol's helpers: what native_helpers.cc
// defines. Which protocol a definition speaks, its callable registry, and
// the two conversions that depend on it.
//
//   if (resolve_tool_protocol(engine) == "native") {
//     NativeCallableRegistry registry = native_registry(engine);
//     ...
//   }
#pragma once

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "function-tools/registry.h"
#include "json/json.h"

namespace orvalin {

// The first model configuration block's default "toolProtocol", exactly as
// written, or "block". Only "native" selects the native protocol.
std::string resolve_tool_protocol(const OrvalinEngine& engine);
// The definition's native callable registry (strict schemas), built on the
// first call under the cache's lock and copied afterwards.
NativeCallableRegistry native_registry(const OrvalinEngine& engine);
// Under the native protocol the text unchanged, else
// `sanitize_model_response(text)` (sanitize.h).
std::string sanitize_model_response_if_block(const OrvalinEngine& engine, std::string_view text);
// A provider's structured output as a "response_schema" payload:
//   {"type":"T","response":R} (text "type" and a "response")  as it is
//   {"__variant":"V","a":1}  -> {"type":"V","response":{"a":1}}
//   {"__variant":3,"a":1}    -> {"type":"Output","response":{"a":1}}
//   [1]                      -> {"type":"Output","response":[1]}
Json native_response_schema_payload(Json value);

}  // namespace orvalin
