// The host's handlers, as the engine stores and calls them.
//
// Every handler is a shared callable, `std::shared_ptr<const std::function<...>>`,
// held in an engine cell; a null pointer means "none registered". Whoever
// calls one copies the pointer out of its cell under the cell's lock and
// calls it after releasing that lock, so copying never touches what the
// function wraps (a Python callable's reference count needs the interpreter
// lock). A handler's deleter may run on any thread, whenever its last copy
// goes: a binding that wraps Python objects takes the interpreter lock there.
//
// | type                     | called with                          | result                                  |
// |--------------------------|--------------------------------------|-----------------------------------------|
// | ToolHandler              | the tool's arguments                 | awaitable: JSON result or error text    |
// | IntentHandler            | kind, payload, agent name            | awaitable: optional IntentControl       |
// | IntentPartialHandler     | kind, partial entry, agent, run      | nothing (plain synchronous call)        |
// | MiddlewareHandler        | the event as compact JSON text       | awaitable: optional reply text          |
// | SubEngineStartHandler    | helper name, sub-engine session JSON | awaitable: optional replacement session |
// | SubEngineCompleteHandler | helper name, sub-engine session JSON | awaitable: nothing                      |
//
// `MiddlewareHandler` lives with the middleware (middleware/
// middleware_handler.h); it is listed here for completeness.
//
// A tool's error text is its failure message (the model sees it as the
// result {"error": text}). An absent `IntentControl` means "proceed". The
// partial handler is called after the orchestrator lock is released (see
// `drive_orchestrator`); it may write to another engine's
// stream but not to its own. Its last argument is the locals of the run
// whose answer the partial is part of (null for the host's own stream,
// `write_llm_chunk`): a handler that waits before it enters host code asks
// that run's stop mark once more right before it does. The partial comes
// as the engine keeps it (engine/partial_entry.h), its payload read as a
// `Json` or as its compact JSON text in pieces, without a whole copy of a
// long answer's text. A handler made from a callable of the first three
// arguments gets the payload as a `Json` and no run.
//
//   ToolHandler search = make_tool_handler(
//       [](Json args) -> asio::awaitable<ToolResult> { co_return Json{{"hits", 3}}; });
//   engine->register_tool("search", search);
//   engine->on_intent_partial(make_intent_partial_handler(
//       [](const std::string& kind, const Json& payload, const std::string& agent) { ... }));
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task_executor.h"
#include "core-types/model_event.h"
#include "core-types/tool_result.h"
#include "engine/partial_entry.h"
#include "json/json.h"
#include "middleware/middleware_handler.h"

namespace orvalin {

// A tool's answer is a `ToolResult` (core-types/tool_result.h): its JSON
// result, or its failure message.
using ToolFn = std::function<asio::awaitable<ToolResult>(Json args)>;
using ToolHandler = std::shared_ptr<const ToolFn>;

using IntentFn =
    std::function<asio::awaitable<std::optional<IntentControl>>(std::string kind, Json payload, std::string agent)>;
using IntentHandler = std::shared_ptr<const IntentFn>;

using IntentPartialFn = std::function<void(const std::string& kind, const PartialEntry& partial,
                                           const std::string& agent, const TaskLocals* run)>;
using IntentPartialHandler = std::shared_ptr<const IntentPartialFn>;

using SubEngineStartFn =
    std::function<asio::awaitable<std::optional<std::string>>(std::string helper, std::string session_json)>;
using SubEngineStartHandler = std::shared_ptr<const SubEngineStartFn>;

using SubEngineCompleteFn = std::function<asio::awaitable<void>(std::string helper, std::string session_json)>;
using SubEngineCompleteHandler = std::shared_ptr<const SubEngineCompleteFn>;

inline ToolHandler make_tool_handler(ToolFn fn) { return std::make_shared<const ToolFn>(std::move(fn)); }
inline IntentHandler make_intent_handler(IntentFn fn) { return std::make_shared<const IntentFn>(std::move(fn)); }
inline IntentPartialHandler make_intent_partial_handler(IntentPartialFn fn) {
  return std::make_shared<const IntentPartialFn>(std::move(fn));
}
inline IntentPartialHandler make_intent_partial_handler(
    std::function<void(const std::string& kind, const Json& payload, const std::string& agent)> fn) {
  return make_intent_partial_handler(
      [fn = std::move(fn)](const std::string& kind, const PartialEntry& partial, const std::string& agent,
                           const TaskLocals*) { partial.with_payload([&](const Json& payload) { fn(kind, payload, agent); }); });
}
inline SubEngineStartHandler make_sub_engine_start_handler(SubEngineStartFn fn) {
  return std::make_shared<const SubEngineStartFn>(std::move(fn));
}
inline SubEngineCompleteHandler make_sub_engine_complete_handler(SubEngineCompleteFn fn) {
  return std::make_shared<const SubEngineCompleteFn>(std::move(fn));
}

}  // namespace orvalin
