// Middleware event documents: the texts the engine sends to the host's
// middleware handler, one JSON document per event, and the context every
// event carries. Member order in the documents is part of the contract.
//
// Event document: "type" first, then the event's members in this order:
//   "run_start"    {"type","session","context"}
//   "run_complete" {"type","session","context"}
//   "llm_start"    {"type","prompt","context"}
//   "llm_end"      {"type","response","context"}
//   "intent"       {"type","name","context","value"}
//   "error"        {"type","session","context","error"}  ("session" null when absent)
//   "sub_engine_start"    {"type","helper","session","context"}
//   "sub_engine_complete" {"type","helper","session","context"}
//
// Context document: always "activeAgent", "stack", "rootAgent",
// "systemPrompt" and "rawBlock" (the last two null when absent); then, each
// only when present and in this order, "model", "provider", "config", "url",
// "headers", "api_key". A present config or headers that holds null is
// written as null; an absent one is left out.
//
// Each event is written by one function, `write_<type>_event`, from its
// parts: the compact text of its document (as `write_compact` writes it),
// written directly without building the document first.
//
//   EventContext c = make_event_context("main", {}, "main", std::nullopt, std::nullopt);
//   write_llm_start_event("Hi", c)
//     == R"({"type":"llm_start","prompt":"Hi","context":{"activeAgent":"main",)"
//        R"("stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null}})"
//
// Writing never fails. Nothing here touches an engine: the engine reads its
// cells and hands the plain values in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvalin {

// The settings of a model call that middleware sees and may change, each
// absent unless given: the "llm_start" context carries those of the call
// about to be made, and a reply to "llm_start" or "error" those to use
// instead (middleware/parsing.h), which the run applies in its own order.
struct ModelOverrides {
  std::optional<std::string> model;     // "model"
  std::optional<std::string> provider;  // "provider": the driver key
  std::optional<Json> config;           // "config": provider options, null included
  std::optional<std::string> url;       // "url"
  std::optional<Json> headers;          // "headers", null included
  std::optional<std::string> api_key;   // "api_key"

  friend bool operator==(const ModelOverrides&, const ModelOverrides&) = default;
};

// Where the engine stands when it sends an event.
struct EventContext {
  std::string active_agent;            // "activeAgent": the agent the event is sent for
  std::vector<std::string> stack;      // "stack": a copy of the session's agent stack
  std::string root_agent;              // "rootAgent": the stack's first name, else the engine's agent
  std::optional<std::string> system_prompt;  // "systemPrompt"
  std::optional<std::string> raw_block;      // "rawBlock": the raw protocol text of an intent
  // Settings of the model call about to be made; only "llm_start" sets them.
  ModelOverrides model_call;

  // The context document (see above).
  Json serialize() const;
  // Appends `write_compact(serialize())`, written directly.
  void write(std::string& out) const;
};

// The context of an event from plain values: `stack` is the session's agent
// stack as copied by the caller; "rootAgent" is its first name, or
// `engine_agent` (the definition's name) when it is empty. The six model
// settings are left absent; the sender of "llm_start" fills them in.
//   make_event_context("main", {"main", "helperA"}, "main", ...) -> rootAgent "main"
//   make_event_context("helperA", {}, "main", ...)               -> rootAgent "main"
EventContext make_event_context(std::string active_agent, std::vector<std::string> stack,
                                std::string_view engine_agent, std::optional<std::string> raw_block,
                                std::optional<std::string> system_prompt);

// The raw block of an intent payload: a copy of its "_raw" member when the
// payload is an object and that member is a string; otherwise none.
std::optional<std::string> intent_raw_block(const Json& payload);

// "run_start" and "run_complete" with the session given as compact JSON
// text, written in its place as it stands.
//   write_run_start_event(R"({"turns":[]})", c)
//     == R"({"type":"run_start","session":{"turns":[]},"context":...})"
std::string write_run_start_event(std::string_view session_text, const EventContext& context);
std::string write_run_complete_event(std::string_view session_text, const EventContext& context);

// "llm_start" with the prompt about to be sent.
std::string write_llm_start_event(std::string_view prompt, const EventContext& context);

// "llm_end" whose response is `output` with `metadata` beside it:
//   - an object `output` with its "metadata" member set to `metadata` (an
//     existing one keeps its place, a new one goes last);
//   - {"text": output, "metadata": metadata} for a string `output`;
//   - {"value": output, "metadata": metadata} for anything else;
// written without copying the output into a response first.
//   write_llm_end_event("hi", {"turn_index":0}, c)
//     == R"({"type":"llm_end","response":{"text":"hi","metadata":{"turn_index":0}},"context":...})"
std::string write_llm_end_event(const Json& output, const Json& metadata, const EventContext& context);

// "intent" of the kind `name` with the payload as passed, "_raw" included.
std::string write_intent_event(std::string_view name, const EventContext& context, const Json& value);

// "error" with the exported session (null when absent) and the error value
// written unchanged.
std::string write_error_event(const std::optional<Json>& session, const EventContext& context, const Json& error);

// "sub_engine_start" and "sub_engine_complete" of a helper's sub-engine:
// {"type", "helper", "session", "context"}, in this order, the session
// written compact.
//   write_sub_engine_start_event("writer", {"turns":[]}, c)
//     == R"({"type":"sub_engine_start","helper":"writer","session":{"turns":[]},"context":...})"
std::string write_sub_engine_start_event(std::string_view helper, const Json& session, const EventContext& context);
std::string write_sub_engine_complete_event(std::string_view helper, const Json& session,
                                            const EventContext& context);
// The same documents built as values.
Json sub_engine_start_event(std::string helper, Json session, const EventContext& context);
Json sub_engine_complete_event(std::string helper, Json session, const EventContext& context);

}  // namespace orvalin
