/*
 * Maps intent kinds to and from their names through the one table kKindNames, which is searched
 * linearly in both directions, and sorts kinds into call and response groups. A name that is not
 * in the table reads as Custom. Custom has no entry of its own, so its name comes from
 * IntentId::custom_name, and read_intent_id keeps the text only for Custom; for every other kind
 * the table supplies the name, so name() always gives back the text that was read.
 */
#include "block-intents/intent_kind.h"

#include <utility>

namespace orvalin {

namespace {

// The built-in kinds and their names: the one table of them.
constexpr std::array<std::pair<IntentKind, std::string_view>, 7> kKindNames = {{
    {IntentKind::ToolCall, "tool_call"},
    {IntentKind::WorkflowCall, "workflow_call"},
    {IntentKind::ResponseSchema, "response_schema"},
    {IntentKind::ResponseText, "response_text"},
    {IntentKind::HelperCall, "helper_call"},
    {IntentKind::Component, "component"},
    {IntentKind::RenderComponent, "render_component"},
}};

}  // namespace

std::string_view intent_kind_name(IntentKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // Reached only for Custom, the one kind the table leaves out.
  return {};
}

IntentKind read_intent_kind(std::string_view name) {
  for (const auto& [kind, text] : kKindNames) {
    if (text == name) return kind;
  }
  return IntentKind::Custom;
}

bool is_call_kind(IntentKind kind) {
  return kind == IntentKind::ToolCall || kind == IntentKind::WorkflowCall || kind == IntentKind::HelperCall;
}

bool is_response_kind(IntentKind kind) {
  return kind == IntentKind::ResponseText || kind == IntentKind::ResponseSchema;
}

// The switch maps the block kinds one by one; result and error blocks, and any block kind not
// listed, fall through to nullopt.
std::optional<IntentKind> intent_kind_of(BlockKind kind) {
  switch (kind) {
    case BlockKind::ResponseText:
      return IntentKind::ResponseText;
    case BlockKind::ToolCall:
      return IntentKind::ToolCall;
    case BlockKind::WorkflowCall:
      return IntentKind::WorkflowCall;
    case BlockKind::HelperCall:
      return IntentKind::HelperCall;
    case BlockKind::Component:
      return IntentKind::Component;
    case BlockKind::RenderComponent:
      return IntentKind::RenderComponent;
    case BlockKind::Schema:
      return IntentKind::ResponseSchema;
    case BlockKind::Custom:
      return IntentKind::Custom;
    case BlockKind::Result:
    case BlockKind::Error:
      break;
  }
  return std::nullopt;
}

// For a built-in kind, custom_name is ignored, so an IntentId built by hand with both fields set
// still goes under the built-in kind's name.
std::string_view IntentId::name() const {
  return kind == IntentKind::Custom ? std::string_view(custom_name) : intent_kind_name(kind);
}

IntentId read_intent_id(std::string_view name) {
  const IntentKind kind = read_intent_kind(name);
  // A built-in name drops its text, since the table supplies it: a custom intent called
  // "tool_call" becomes {ToolCall, ""}.
  if (kind != IntentKind::Custom) return IntentId{kind, {}};
  return IntentId{IntentKind::Custom, std::string(name)};
}

}  // namespace orvalin
