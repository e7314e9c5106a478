// Running a workflow call: the agent definition's named statements, with
// every registered tool callable from them.
//
// `execute_workflow(engine, payload)`:
//   name := payload "type" when a string, else ""; args := payload "args",
//   else null (returned unchanged whatever its kind).
//   1. The first workflow whose "flowName" equals the name byte for byte.
//      None: success with the result {"error": "Workflow not found: NAME"};
//      nothing else is read.
//   2. The tool table: one native function per handler registered at this
//      moment (a snapshot; later registrations are unknown to the body:
//      "Unknown function or tool: t"). Parameter names of a tool come from
//      the first tool of the definition with its name whose "params" is an
//      object: that object's member names sorted by their bytes; else none.
//   3. The scope: the members of args when it is an object, then the
//      engine's context as "context" when one is set (replacing an argument
//      of that name). Shared by all statements.
//   4. The statements in order, each with a fresh evaluator. An error ends
//      the call with that error unchanged. A value that is an object with
//      "__requires_async_helper_call" exactly true runs
//      `execute_helper({"type": helper_name or "", "args": args or null})`
//      and its result becomes the last value (a hand-off stop does not end
//      the body); else one with "__requires_async_transfer" exactly true
//      runs `execute_helper({"type": target or "", "args": {}})` and a
//      result {"__handoff_stop": true} ends the body at once with it as the
//      result; any other value becomes the last value. Markers are read
//      by `read_helper_call_marker` and `read_transfer_marker`
//      (evaluator/evaluator.h), the stop by the helper outcome's
//      `handoff_stop`.
//   5. The result is the last value; null for an empty body.
//
// A tool call from the body hands the tool one value shaped from the
// positional arguments (`shape_tool_arguments`), on a new OS thread of its
// own that drives the handler's awaitable on a private io_context
// (async/block_on.h, with the calling task's locals) and is joined; the
// evaluating thread blocks meanwhile. On a task's strand that thread is one
// of the pool for blocking calls, not a worker: the statements between two
// helper calls run there as one call, under the strand's hold
// (async/task_hold.h), so nothing else of the task advances while they
// run, as if they ran in place, and the hold is let go while a helper call
// or transfer runs. Elsewhere (a private io_context)
// statements run where the workflow runs. An exception escaping the handler
// gives the tool error text "Tool 'NAME' panicked". A thread the system
// refuses ends the whole call with
//   OrvalinError::EvaluationError{"failed to spawn thread: <system text>"}
// ("Evaluation error: failed to spawn thread: ..."), whatever the evaluator
// made of the tool's failure; the run containing it fails with that error.
//
//   engine->register_tool("add", add_handler);   // "params": {"b":..,"a":..}
//   // workflow "sum": [add(1, 2)]  -> add receives {"a":1,"b":2}
//   Result<CallOutcome> r = co_await execute_workflow(*engine,
//       Json{{"type", "sum"}, {"args", Json::object()}});
//   // r->name == "sum", r->args == {}, r->result == whatever add answered
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "core-types/error.h"
#include "engine/internal/calls/call_records.h"
#include "evaluator/evaluator.h"
#include "json/json.h"

namespace orvalin {

class OrvalinEngine;

// One workflow call, as above.
asio::awaitable<Result<CallOutcome>> execute_workflow(OrvalinEngine& engine, Json payload);

namespace workflow_texts {

inline constexpr std::string_view kWorkflowNotFoundPrefix = "Workflow not found: ";
inline constexpr std::string_view kToolPanickedPrefix = "Tool '";
inline constexpr std::string_view kToolPanickedSuffix = "' panicked";
// The failure a workflow's tool call gives once its run was cancelled (the
// handler is not called; the run unwinds before anyone reads it).
inline constexpr std::string_view kToolCallCancelled = "Tool call cancelled";
// Followed by ": " and the system's text.
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";

}  // namespace workflow_texts

// The parameter names a workflow tool call binds its arguments to: the
// member names of the "params" object of the first tool of `agent` named
// `tool`, sorted ascending by their bytes; empty when there is no such tool
// or its "params" is not an object.
//   params {"beta":..,"alpha":..,"Zed":..} -> ["Zed", "alpha", "beta"]
std::vector<std::string> workflow_tool_param_names(const AgentIR& agent, std::string_view tool);

// The one value a tool receives for positional `args`:
//   no names, one argument       the argument as it is
//   no names, none or several    an array of all of them ([] for none)
//   names                        an object binding the i-th name to the
//                                i-th argument while both last, in the
//                                names' order (extra arguments dropped,
//                                names without an argument left out)
//   ["a","b"], [1,2,3] -> {"a":1,"b":2}    ["a","b"], [1] -> {"a":1}
//   [], [5] -> 5                           [], [] -> []
Json shape_tool_arguments(const std::vector<std::string>& names, std::vector<Json> args);

// Replaces how workflow tool threads are started, process-wide, and gives
// the previous starter; null restores `start_thread`. For tests that need a
// refused thread. Tool tables built before the change keep their starter.
ThreadStarter set_workflow_tool_thread_starter(ThreadStarter starter);

}  // namespace orvalin
