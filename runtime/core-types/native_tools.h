// What a chat call offers the model besides its messages, in no provider's
// form: the callables it may call through the provider's own function
// calling, and the structured output it is asked for.
//
// The function-tools registry makes them from the agent definition
// (`NativeCallableRegistry::native_tools`, `output_format`); a chat call
// carries them in `ChatRequest` (drivers/model_driver.h); each driver writes
// them as its provider's members (the OpenAI-compatible "tools" and
// "response_format", Gemini's "tools" and "generationConfig"."responseFormat").
//
// The host may also write them itself, already in its provider's form, in
// the provider options (a definition's "config", an llm_start reply's
// "config"), under the two reserved members of `native_option_texts`. Those
// never reach a provider under their own names: each driver turns them into
// the same provider members, and where the call carries a record of the
// same meaning, the record wins.
//
//   {"orvalin_native_tools":[...],"temperature":0}   -> OpenAI-compatible
//     body ...,"temperature":0,"tools":[...]
//
//   NativeTool search{.name = "tool_search",
//                     .description = "Find pages",
//                     .parameters = Json{{"type", "object"}}};
//   OutputFormat output{.schema = registry.output_schema.value()};
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/value_helpers.h"

namespace orvalin {

namespace native_option_texts {
// The provider options' member holding a tool list in the provider's form.
inline constexpr std::string_view kTools = "orvalin_native_tools";
// The provider options' member holding an output format in the provider's
// form.
inline constexpr std::string_view kOutputSchema = "orvalin_native_output_schema";
}  // namespace native_option_texts

// One callable as the model sees it.
struct NativeTool {
  // The name the model calls it by ("tool_search"), routed back by
  // `NativeCallableRegistry::route`.
  std::string name{};
  // The definition's description; empty when it has none.
  std::string description{};
  // The JSON Schema object of its arguments.
  Json parameters{};
};

// The structured output asked of the model: one JSON value matching `schema`.
struct OutputFormat {
  Json schema{};
};

// The host's own native members in the provider options `config`, each null
// when it has none: the tool list only when it is an array (an empty one
// too), the output format whatever its value (null too). Options that are
// not an object have neither. Pointers into `config`.
//   host_native_options(Json::parse(R"({"orvalin_native_tools":{"a":1}})")).tools == nullptr
//   host_native_options(Json::parse(R"({"orvalin_native_output_schema":null})")).output_schema points at null
struct HostNativeOptions {
  const Json* tools = nullptr;
  const Json* output_schema = nullptr;
};

inline HostNativeOptions host_native_options(const std::optional<Json>& config) {
  if (!config) return {};
  const Json* tools = json_member(*config, native_option_texts::kTools);
  return {tools != nullptr && tools->is_array() ? tools : nullptr,
          json_member(*config, native_option_texts::kOutputSchema)};
}

}  // namespace orvalin
