#include "engine/intents/process_intents.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "async/task_hold.h"
#include "async/when_all.h"
#include "engine/engine.h"
#include "engine/internal/calls/call_records.h"
#include "engine/internal/calls/execute_helper.h"
#include "engine/internal/calls/execute_tool.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/events/intent_callbacks.h"
#include "engine/internal/registration.h"
#include "engine/internal/structured_events.h"
#include "json/value_helpers.h"

namespace orvalin {

namespace {

std::string prefixed(std::string_view prefix, const std::string& name) {
  std::string key(prefix);
  key += name;
  return key;
}

// {"name","args","result"} and, for an override, "overridden": true. Built
// only when `generated_intent_heard`: it copies the arguments and the
// result, which for a large result costs as much as reading it did.
Json result_payload(const std::string& name, const Json& args, const ToolValue& result, bool overridden) {
  Json payload = Json::object();
  // Room for every member: appending then never moves the earlier ones.
  payload.get_ref<Json::object_t&>().reserve(overridden ? 4 : 3);
  payload["name"] = name;
  payload["args"] = args;
  payload["result"] = result.json();
  if (overridden) payload["overridden"] = true;
  return payload;
}

// One action as a child of the joint wait. A spawned child holds the engine
// itself rather than borrowing it from the parent's frame.
asio::awaitable<Result<CompletedAction>> run_action(std::shared_ptr<OrvalinEngine> engine, PendingAction action) {
  co_return co_await execute_action(*engine, std::move(action));
}

// The one action of a turn, awaited in place rather than spawned as the
// only child of a joint wait, with the joint wait's outcomes: when the
// caller was cancelled before, the action does not run; when a
// cancellation reaches the caller while the action runs, the action still
// ends first, and then the same exception unwinds from here, whatever the
// action returned or threw; any other exception of the action passes
// unchanged.
asio::awaitable<Result<CompletedAction>> run_single_action(std::shared_ptr<OrvalinEngine> engine,
                                                           PendingAction action) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [] { return std::system_error(asio::error::operation_aborted, "when_all_in_order"); };
  if (cs.cancelled() != asio::cancellation_type::none && co_await asio::this_coro::throw_if_cancelled()) {
    throw cancelled();
  }
  std::exception_ptr thrown;
  std::optional<Result<CompletedAction>> done;
  try {
    done.emplace(co_await execute_action(*engine, std::move(action)));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (cs.cancelled() != asio::cancellation_type::none) throw cancelled();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*done);
}

}  // namespace

Json TurnOutcome::to_json() const {
  Json out = Json::object();
  out["terminal"] = terminal;
  out["actions"] = actions;
  out["hard_stop"] = hard_stop;
  return out;
}

asio::awaitable<Result<TurnOutcome>> process_intents(OrvalinEngine& engine) {
  // A cancelled run decides nothing more: each step below begins after a
  // wait for the host, which a cancellation need not have reached yet.
  const std::shared_ptr<TaskLocals> task = task_locals_of(co_await asio::this_coro::executor);
  throw_if_stop_requested(task.get());
  std::vector<PendingIntent> taken = engine_state(engine).streaming.pending_intents->take();
  const bool calls_present =
      std::any_of(taken.begin(), taken.end(), [](const PendingIntent& i) { return is_call_kind(i.id.kind); });

  TurnOutcome outcome;
  std::vector<TurnResult> stored;
  std::vector<PendingAction> actions;

  for (PendingIntent& intent : taken) {
    const IntentKind kind = intent.id.kind;
    // The name goes to the middleware, the host and the event, as it came.
    const std::string_view kind_name = intent.id.name();
    Json& payload = intent.payload;
    // With a call in the turn, the model's answer is the call; its text is
    // not an output of the turn.
    if (calls_present && is_response_kind(kind)) continue;

    // The middleware sees "_raw"; the host's handler and everything after
    // do not.
    std::optional<IntentControl> decision =
        co_await apply_intent_middleware(engine, kind_name, engine.ir.name, payload);
    // Without a handler the answer is none: the stripped copy is not made.
    if (!decision && has_intent_handler(engine)) {
      decision = co_await fire_intent(engine, std::string(kind_name), strip_raw_field(payload));
    }
    throw_if_stop_requested(task.get());
    json_swap_remove(payload, "_raw");
    emit_structured_intent(engine, std::string(kind_name), payload);

    const bool is_tool = kind == IntentKind::ToolCall;
    const bool is_workflow = kind == IntentKind::WorkflowCall;
    if (!is_call_kind(kind)) {
      // An output: the decision is not consulted.
      outcome.terminal = true;
      // Nothing reads the payload after this: it is stored as it is.
      engine_state(engine).turn_state.last_turn_response->set(std::move(payload));
      engine_state(engine).turn_state.output_emitted->set(true);
      if (is_response_kind(kind)) engine_state(engine).turn_state.final_response_emitted->set(true);
      continue;
    }

    if (decision && decision->is<IntentControl::Skip>()) {
      if (is_tool) {
        (void)co_await fire_generated_intent(engine, std::string(intent_texts::kToolSkipped), std::move(payload));
      }
      continue;
    }

    if (decision) {
      // Overridden: the value stands as the call's result; nothing runs.
      Json value = std::move(decision->get_if<IntentControl::Override>()->result);
      std::string name = call_name(payload);
      Json args = call_args(payload);
      std::string_view generated = is_tool       ? intent_texts::kToolResult
                                   : is_workflow ? intent_texts::kWorkflowResult
                                                 : intent_texts::kHelperResult;
      std::string key = is_tool       ? name
                        : is_workflow ? prefixed(intent_texts::kWorkflowKeyPrefix, name)
                                      : prefixed(intent_texts::kHelperKeyPrefix, name);
      if (generated_intent_heard(engine)) {
        (void)co_await fire_generated_intent(engine, std::string(generated), result_payload(name, args, value, true));
      }
      stored.push_back(TurnResult{std::move(key), std::move(args), std::move(value)});
      outcome.actions = true;
      continue;
    }

    if (is_tool) {
      actions.emplace_back(PendingAction::Tool{std::move(payload)});
      outcome.actions = true;
    } else if (is_workflow) {
      actions.emplace_back(PendingAction::Workflow{std::move(payload)});
      outcome.actions = true;
    } else {
      // Helpers run now, one after another, before any action of the turn.
      Result<CallOutcome> helper = co_await execute_helper(engine, std::move(payload));
      if (!helper) co_return fail(std::move(helper.error()));
      if (helper->handoff_stop) {
        outcome.terminal = true;
        outcome.hard_stop = true;
      }
      if (generated_intent_heard(engine)) {
        (void)co_await fire_generated_intent(engine, std::string(intent_texts::kHelperResult),
                                             result_payload(helper->name, helper->args, helper->result, false));
      }
      stored.push_back(TurnResult{prefixed(intent_texts::kHelperKeyPrefix, helper->name), std::move(helper->args),
                                  std::move(helper->result)});
      outcome.actions = true;
    }
  }

  if (!actions.empty()) {
    std::vector<Result<CompletedAction>> done;
    if (actions.size() == 1) {
      done.push_back(co_await run_single_action(engine.shared_from_this(), std::move(actions.front())));
    } else {
      std::vector<asio::awaitable<Result<CompletedAction>>> children;
      children.reserve(actions.size());
      auto self = engine.shared_from_this();
      // A workflow holds the task's strand while its statements run off it
      // (calls/execute_workflow.cc); the other actions, spawned from here on,
      // must wait for it as they would for statements run in place.
      const bool workflows = std::any_of(actions.begin(), actions.end(), [](const PendingAction& a) {
        return std::holds_alternative<PendingAction::Workflow>(a.value);
      });
      if (workflows) allow_task_holds(co_await asio::this_coro::executor);
      for (PendingAction& action : actions) children.push_back(run_action(self, std::move(action)));
      // Results in intent order whatever the finishing order; a cancellation
      // waits for every child and then unwinds from here, storing nothing.
      done = co_await when_all_in_order(std::move(children));
    }
    throw_if_stop_requested(task.get());
    actions.clear();
    for (Result<CompletedAction>& completed : done) {
      if (!completed) co_return fail(std::move(completed.error()));
      if (generated_intent_heard(engine)) {
        (void)co_await fire_generated_intent(engine, std::string(completed->kind),
                                             result_payload(completed->name, completed->args, completed->result, false));
      }
      stored.push_back(TurnResult{std::move(completed->key), std::move(completed->args), std::move(completed->result),
                                  std::move(completed->section)});
    }
  }

  if (!stored.empty()) {
    engine_state(engine).turn_state.turn_results->with([&](std::vector<TurnResult>& results) {
      results.insert(results.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    });
  }
  co_return outcome;
}

}  // namespace orvalin
