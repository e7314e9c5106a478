// What a tool gives back: its JSON result, or its failure message.
//
// One type for both places that call tools: the functions a workflow body
// calls through the evaluator (`ToolFunction`, evaluator/evaluator.h), whose
// failure message the evaluator turns into "Tool execution error [name]:
// <message>", and the host's tool handlers (`ToolHandler`,
// engine/handlers.h), whose failure message the model sees as the result
// {"error": <message>}.
//
//   ToolResult found = Json{{"hits", 3}};
//   ToolResult failed = std::unexpected("no such city");
#pragma once

#include <expected>
#include <string>

#include "json/json.h"

namespace orvalin {

using ToolResult = std::expected<Json, std::string>;

}  // namespace orvalin
