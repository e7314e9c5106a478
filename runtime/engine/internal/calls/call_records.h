// The records of a call and the fixed texts of the intents it generates.
//
// Intent processing (intents/process_intents.h) queues a tool or workflow
// call as a `PendingAction`, the call services of this folder run it and
// give back a `CallOutcome` (a helper call too), and a queued action that
// succeeded comes back as a `CompletedAction`, which processing stores and
// announces under its `kind`:
//
//   PendingAction::Tool{{"type":"search","args":{"q":"x"}}}
//     -> CallOutcome{"search", {"q":"x"}, {"hits":3}}
//     -> CompletedAction{"search", "search", {"q":"x"}, {"hits":3}, "tool_result"}
//   PendingAction::Workflow{{"type":"sum"}}
//     -> CompletedAction{"sum", "workflow:sum", null, ..., "workflow_result"}
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core-types/tool_result.h"
#include "json/json.h"

namespace orvalin {

// Fixed texts of intent execution. The kinds of the queued intents are
// `IntentKind`s (block-intents/intent_kind.h).
namespace intent_texts {

// Generated intents.
inline constexpr std::string_view kToolSkipped = "tool_skipped";
inline constexpr std::string_view kToolResult = "tool_result";
inline constexpr std::string_view kWorkflowResult = "workflow_result";
inline constexpr std::string_view kHelperResult = "helper_result";
inline constexpr std::string_view kToolError = "tool_error";

// Prefixes of stored keys.
inline constexpr std::string_view kWorkflowKeyPrefix = "workflow:";
inline constexpr std::string_view kHelperKeyPrefix = "helper:";

// Tool failures. No handler: message "Tool not found: NAME", result text
// "Tool 'NAME' is not registered". A handler's error text is both.
inline constexpr std::string_view kToolNotFoundPrefix = "Tool not found: ";
inline constexpr std::string_view kNotRegisteredPrefix = "Tool '";
inline constexpr std::string_view kNotRegisteredSuffix = "' is not registered";

}  // namespace intent_texts

// A tool or workflow call kept for the concurrent phase, with its payload
// ("type", "args"; "_raw" already removed), owned by the action.
struct PendingAction {
  struct Tool {
    Json payload;
  };
  struct Workflow {
    Json payload;
  };
  using Variant = std::variant<Tool, Workflow>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PendingAction(V&& v) : value(std::forward<V>(v)) {}
};

// What a tool, workflow or helper call produced: the callee's name, the
// call's arguments (null when it had none) and the result.
struct CallOutcome {
  std::string name;
  Json args;
  ToolValue result;
  // A helper call whose result is {"__handoff_stop": true}: the helper
  // keeps the conversation and the caller is to stop. Set by
  // `execute_helper` as it makes that result; false for tools and
  // workflows, whose results are never read for it.
  bool handoff_stop = false;
  // A host tool's section of the results block, written as it returned
  // (execute_tool); empty otherwise.
  std::string section{};
};

// One successful action, as intent processing stores and announces it.
struct CompletedAction {
  std::string name;       // the callee's name ("name" of the generated intent)
  std::string key;        // the stored key: name, or "workflow:" + name
  Json args;
  ToolValue result;
  std::string_view kind;  // intent_texts::kToolResult or kWorkflowResult
  std::string section{};  // as CallOutcome's
};

}  // namespace orvalin
