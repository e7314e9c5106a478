// Running one queued action of a turn, and the tool call in full.
//
// `execute_action(engine, action)`:
//   Tool      -> `execute_tool`; {name, key: name, args, result, "tool_result"}
//   Workflow  -> `execute_workflow`; {name, key: "workflow:" + name, args,
//                result, "workflow_result"}; its error is returned unchanged.
//
// `execute_tool(engine, payload)` never fails:
//   name := payload "type" when a string, else ""
//   args := payload "args" (any kind), else null
//   the handler registered under exactly that name is copied out of
//   `tool_handlers` and awaited with a copy of args:
//     a value v          -> (name, args, v), whatever v is (null, {"error":…})
//     an error text e    -> failure steps with message e; result {"error": e}
//   no handler           -> failure steps with message "Tool not found: NAME";
//                           result {"error": "Tool 'NAME' is not registered"}
// Failure steps, each awaited before the next: the generated intent
// "tool_error" {"tool": name, "message": message}; then the middleware
// "error" event {"type":"error","session":null,"context":…,"error":
// {"kind":"tool_error","tool":name,"message":message}}, whose context names
// the engine's agent and carries no system prompt, raw block or settings.
// Both announcements are notifications: whatever the host answers (skip,
// override, swallow, forceStart) the result stays {"error": text}.
//
// The handler is looked up when the action first runs, after every intent
// of the turn was decided; a handler replaced later does not affect a call
// already under way. The same handler may run several calls at once. No
// lock is held while anything is awaited; cancelling drops the handler's
// wait and stores nothing.
//
//   engine->register_tool("search", make_tool_handler(
//       [](Json args) -> asio::awaitable<ToolResult> { co_return Json{{"hits", 3}}; }));
//   Result<CompletedAction> a = co_await execute_action(*engine,
//       PendingAction::Tool{Json{{"type", "search"}, {"args", {{"q", "x"}}}}});
//   // a->key == "search", a->result == {"hits":3}, a->kind == "tool_result"
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core-types/error.h"
#include "engine/internal/calls/call_records.h"
#include "json/json.h"

namespace orvalin {

class OrvalinEngine;

// One queued tool or workflow call; only a workflow can fail.
asio::awaitable<Result<CompletedAction>> execute_action(OrvalinEngine& engine, PendingAction action);
// One tool call; never fails (a failure is the result {"error": text}).
asio::awaitable<Result<CallOutcome>> execute_tool(OrvalinEngine& engine, Json payload);

// The payload's "type" when it is a string, else "".
std::string call_name(const Json& payload);
// A copy of the payload's "args", else null.
Json call_args(const Json& payload);

// "Tool not found: NAME" and "Tool 'NAME' is not registered".
std::string tool_not_found_message(std::string_view name);
std::string tool_not_registered_text(std::string_view name);

}  // namespace orvalin
