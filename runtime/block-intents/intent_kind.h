// Intent kinds: what an intent is, from the block that yields it to the
// engine that dispatches it.
//
// An intent travels under a kind name: the built-in kinds' own texts
// ("tool_call", "workflow_call", "response_schema", "response_text",
// "helper_call", "component", "render_component") or a custom intent's
// name. `IntentKind` is that name read once; `IntentId` keeps a custom
// intent's name beside it. The texts are the table in intent_kind.cc and
// nowhere else.
//
// Reading is by the text alone: a custom intent declared under a built-in
// kind's name ("tool_call") reads as that built-in kind, as the name it is
// delivered under says.
//
//   read_intent_kind("tool_call") == IntentKind::ToolCall
//   read_intent_kind("alert") == IntentKind::Custom
//   IntentId id = read_intent_id("alert");   // {Custom, "alert"}
//   id.name() == "alert"; read_intent_id("helper_call").name() == "helper_call"
//   intent_kind_of(BlockKind::Schema) == IntentKind::ResponseSchema
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "block-parser/block_scanner.h"

namespace orvalin {

enum class IntentKind : std::uint8_t {
  ToolCall,
  WorkflowCall,
  ResponseSchema,
  ResponseText,
  HelperCall,
  Component,
  RenderComponent,
  Custom,  // any other name: a custom intent's (`IntentId::custom_name`)
};

// The kinds every engine registers, in registration order.
inline constexpr std::array<IntentKind, 5> kBaseIntentKinds = {
    IntentKind::ToolCall, IntentKind::WorkflowCall, IntentKind::ResponseSchema, IntentKind::ResponseText,
    IntentKind::HelperCall};
// Registered as well when the definition has components.
inline constexpr std::array<IntentKind, 2> kComponentIntentKinds = {IntentKind::Component,
                                                                    IntentKind::RenderComponent};

// The kind's name: "tool_call", "workflow_call", "response_schema",
// "response_text", "helper_call", "component", "render_component"; "" for
// `Custom`, whose name is the intent's own.
[[nodiscard]] std::string_view intent_kind_name(IntentKind kind);

// The built-in kind named exactly `name` (bytes compared), else `Custom`.
[[nodiscard]] IntentKind read_intent_kind(std::string_view name);

// Tool, workflow and helper calls.
[[nodiscard]] bool is_call_kind(IntentKind kind);
// "response_text" and "response_schema".
[[nodiscard]] bool is_response_kind(IntentKind kind);

// The kind a block is delivered under: text blocks "response_text", schema
// blocks "response_schema", call, component and render blocks theirs,
// custom blocks `Custom`; none for result and error blocks, which yield no
// intent.
[[nodiscard]] std::optional<IntentKind> intent_kind_of(BlockKind kind);

// An intent's kind and, for a custom intent, its name.
struct IntentId {
  IntentKind kind = IntentKind::Custom;
  // The custom intent's name; empty for every other kind.
  std::string custom_name;

  // The name the intent goes under: the kind's name, or the custom name.
  [[nodiscard]] std::string_view name() const;

  friend bool operator==(const IntentId&, const IntentId&) = default;
};

// The id of the intent named `name`: {kind, ""} for a built-in kind's name,
// else {Custom, name}. `read_intent_id(n).name() == n` for every `n`.
[[nodiscard]] IntentId read_intent_id(std::string_view name);

}  // namespace orvalin
