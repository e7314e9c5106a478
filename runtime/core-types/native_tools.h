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
//   NativeTool search{.name = "tool_search",
//                     .description = "Find pages",
//                     .parameters = Json{{"type", "object"}}};
//   OutputFormat output{.schema = registry.output_schema.value()};
#pragma once

#include <string>

#include "json/json.h"

namespace orvalin {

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

}  // namespace orvalin
