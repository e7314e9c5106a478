#include "engine/internal/calls/execute_tool.h"

#include <asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/calls/call_records.h"
#include "engine/internal/calls/execute_workflow.h"
#include "engine/internal/calls/results_block.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/events/intent_callbacks.h"
#include "engine/internal/native_helpers.h"
#include "middleware/events.h"

namespace orvalin {

std::string call_name(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("type");
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Json call_args(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("args");
  return it == payload.end() ? Json(nullptr) : *it;
}

std::string tool_not_found_message(std::string_view name) {
  std::string text(intent_texts::kToolNotFoundPrefix);
  text += name;
  return text;
}

std::string tool_not_registered_text(std::string_view name) {
  std::string text(intent_texts::kNotRegisteredPrefix);
  text += name;
  text += intent_texts::kNotRegisteredSuffix;
  return text;
}

namespace {

// The two announcements of a tool failure, in this order, each awaited.
// The caller holds the engine for the whole call.
asio::awaitable<void> report_tool_failure(OrvalinEngine* engine, std::string tool, std::string message) {
  Json announced = Json::object();
  announced["tool"] = tool;
  announced["message"] = message;
  // A notification: the decision that comes back is not used.
  (void)co_await fire_generated_intent(*engine, std::string(intent_texts::kToolError), std::move(announced));

  Json error = Json::object();
  error["kind"] = intent_texts::kToolError;
  error["tool"] = std::move(tool);
  error["message"] = std::move(message);
  EventContext context = build_event_context(*engine, agent_name(*engine), std::nullopt, std::nullopt);
  std::string event = write_error_event(std::nullopt, context, error);
  // Also a notification: "swallow" and "forceStart" steer a run after a run
  // error; on a tool failure the reply has no effect.
  (void)co_await fire_middleware_event(*engine, std::move(event));
}

}  // namespace

asio::awaitable<Result<CompletedAction>> execute_action(OrvalinEngine& engine, PendingAction action) {
  if (auto* tool = std::get_if<PendingAction::Tool>(&action.value)) {
    Result<CallOutcome> call = co_await execute_tool(engine, std::move(tool->payload));
    if (!call) co_return fail(std::move(call.error()));
    std::string key = call->name;
    co_return CompletedAction{std::move(call->name), std::move(key), std::move(call->args), std::move(call->result),
                              intent_texts::kToolResult, std::move(call->section)};
  }
  auto& workflow = std::get<PendingAction::Workflow>(action.value);
  Result<CallOutcome> call = co_await execute_workflow(engine, std::move(workflow.payload));
  if (!call) co_return fail(std::move(call.error()));
  std::string key(intent_texts::kWorkflowKeyPrefix);
  key += call->name;
  co_return CompletedAction{std::move(call->name), std::move(key), std::move(call->args), std::move(call->result),
                            intent_texts::kWorkflowResult};
}

asio::awaitable<Result<CallOutcome>> execute_tool(OrvalinEngine& engine, Json payload) {
  std::string name = call_name(payload);
  Json args = call_args(payload);
  payload = Json();

  // Only the lookup is under the lock; the copy keeps the handler alive for
  // the whole call whatever the host registers meanwhile.
  ToolHandler handler = engine_state(engine).handlers.tool_handlers->with([&](const auto& handlers) -> ToolHandler {
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : it->second;
  });

  std::string message;
  std::string error_text;
  if (handler && *handler) {
    // Not called for a cancelled run.
    throw_if_stop_requested(task_locals_of(co_await asio::this_coro::executor).get());
    ToolResult answer = co_await (*handler)(args);
    std::string section;
    if (answer && answer->unchecked()) {
      // A host's text, read whole here for the first time: as its section
      // of the results block is written, or, when the results go back as
      // native tool results (which parse it), as it is checked.
      if (resolve_tool_protocol(engine) == engine_texts::kNativeProtocol) {
        if (JsonResult<void> checked = answer->check(); !checked) answer = std::unexpected(checked.error().text());
      } else if (JsonResult<std::string> written = render_result_section(name, args, *answer); written) {
        answer->vouch();
        section = std::move(*written);
      } else {
        answer = std::unexpected(written.error().text());
      }
    }
    if (answer) co_return CallOutcome{std::move(name), std::move(args), std::move(*answer), false, std::move(section)};
    message = answer.error();
    error_text = std::move(answer.error());
  } else {
    message = tool_not_found_message(name);
    error_text = tool_not_registered_text(name);
  }
  handler.reset();
  co_await report_tool_failure(&engine, name, std::move(message));
  Json result = Json::object();
  result["error"] = std::move(error_text);
  co_return CallOutcome{std::move(name), std::move(args), std::move(result)};
}

}  // namespace orvalin
