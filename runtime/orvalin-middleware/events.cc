/*
 * Turns middleware events into JSON documents, each an object whose first member "type" names the
 * event and whose other members follow in a fixed order per payload kind.
 * `MiddlewareEvent::serialize` visits the payload variant and hands the active alternative to
 * `write_event`, which copies from an lvalue event and moves from an rvalue one. Every document
 * embeds an `EventContext` serialized by `EventContext::serialize`. Sub-engine start and complete
 * documents are built separately, from a helper name, a session and a context, not from a
 * `MiddlewareEvent`.
 */
#include "orvalin-middleware/events.h"

namespace orvalin {
namespace {

// Fixed texts of the documents.
constexpr std::string_view kRunStart = "run_start";
constexpr std::string_view kRunComplete = "run_complete";
constexpr std::string_view kLlmStart = "llm_start";
constexpr std::string_view kLlmEnd = "llm_end";
constexpr std::string_view kIntent = "intent";
constexpr std::string_view kError = "error";
constexpr std::string_view kSubEngineStart = "sub_engine_start";
constexpr std::string_view kSubEngineComplete = "sub_engine_complete";

// An absent text becomes JSON null, so the key is still written.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// An object with its first member "type"; the callers add the rest in
// document order.
Json typed(std::string_view type) {
  Json doc = Json::object();
  doc["type"] = type;
  return doc;
}

// The index of the active alternative picks the name, so the array's order must match the order of
// the variant's alternatives: index 0 gives "run_start", index 5 gives "error".
std::string_view type_of(const MiddlewareEvent::Variant& payload) {
  constexpr std::string_view kTypes[] = {kRunStart, kRunComplete, kLlmStart, kLlmEnd, kIntent, kError};
  return kTypes[payload.index()];
}

// The document of `payload`; an rvalue payload is moved from.
template <class Payload>
Json write_event(std::string_view type, Payload&& payload) {
  // `Payload` deduces to a plain type only for an rvalue argument, and only then are members moved
  // out; for an lvalue, `take` yields a const reference and the assignment copies.
  constexpr bool kMove = !std::is_lvalue_reference_v<Payload>;
  auto take = [](auto& value) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(value);
    } else {
      return static_cast<const std::remove_reference_t<decltype(value)>&>(value);
    }
  };
  using P = std::remove_cvref_t<Payload>;
  Json doc = typed(type);
  if constexpr (std::is_same_v<P, RunStartPayload> || std::is_same_v<P, RunCompletePayload>) {
    doc["session"] = take(payload.session);
    // The context is serialized in every branch, never moved.
    doc["context"] = payload.context.serialize();
  } else if constexpr (std::is_same_v<P, LlmStartPayload>) {
    doc["prompt"] = take(payload.prompt);
    doc["context"] = payload.context.serialize();
  } else if constexpr (std::is_same_v<P, LlmEndPayload>) {
    doc["response"] = take(payload.response);
    doc["context"] = payload.context.serialize();
  } else if constexpr (std::is_same_v<P, IntentPayload>) {
    doc["name"] = take(payload.name);
    doc["context"] = payload.context.serialize();
    doc["value"] = take(payload.value);
  } else {
    // Any payload type not handled above fails to compile here.
    static_assert(std::is_same_v<P, ErrorPayload>);
    // An absent session is written as null.
    doc["session"] = payload.session ? Json(take(*payload.session)) : Json();
    doc["context"] = payload.context.serialize();
    doc["error"] = take(payload.error);
  }
  return doc;
}

Json sub_engine_event(std::string_view type, std::string helper, Json session, const EventContext& context) {
  Json doc = typed(type);
  doc["helper"] = std::move(helper);
  doc["session"] = std::move(session);
  doc["context"] = context.serialize();
  return doc;
}

}  // namespace

Json EventContext::serialize() const {
  Json doc = Json::object();
  doc["activeAgent"] = active_agent;
  doc["stack"] = stack;
  doc["rootAgent"] = root_agent;
  doc["systemPrompt"] = optional_text(system_prompt);
  doc["rawBlock"] = optional_text(raw_block);
  // These keys appear only when set, while "systemPrompt" and "rawBlock" are always written, as
  // null when absent.
  if (model) doc["model"] = *model;
  if (provider) doc["provider"] = *provider;
  if (config) doc["config"] = *config;
  if (url) doc["url"] = *url;
  if (headers) doc["headers"] = *headers;
  if (api_key) doc["api_key"] = *api_key;
  return doc;
}

EventContext make_event_context(std::string active_agent, std::vector<std::string> stack,
                                std::string_view engine_agent, std::optional<std::string> raw_block,
                                std::optional<std::string> system_prompt) {
  EventContext context;
  // The root is read before `stack` is moved below: for the stack {"main", "helper"} it is "main",
  // and an empty stack falls back to `engine_agent`.
  context.root_agent = stack.empty() ? std::string(engine_agent) : stack.front();
  context.active_agent = std::move(active_agent);
  context.stack = std::move(stack);
  context.system_prompt = std::move(system_prompt);
  context.raw_block = std::move(raw_block);
  return context;
}

std::optional<std::string> intent_raw_block(const Json& payload) {
  // A non-object payload, a missing "_raw" or a non-string "_raw" all give no raw block.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("_raw");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view MiddlewareEvent::type() const { return type_of(payload); }

Json MiddlewareEvent::serialize() const& {
  return std::visit([this](const auto& p) { return write_event(type(), p); }, payload);
}

Json MiddlewareEvent::serialize() && {
  // The tag is taken once, before the visitor moves each member out of the payload.
  const std::string_view tag = type();
  return std::visit([tag](auto& p) { return write_event(tag, std::move(p)); }, payload);
}

// The sub-engine types are missing from the `type_of` table, so these two helpers are the only way
// such documents are written.
Json sub_engine_start_event(std::string helper, Json session, const EventContext& context) {
  return sub_engine_event(kSubEngineStart, std::move(helper), std::move(session), context);
}

Json sub_engine_complete_event(std::string helper, Json session, const EventContext& context) {
  return sub_engine_event(kSubEngineComplete, std::move(helper), std::move(session), context);
}

}  // namespace orvalin
