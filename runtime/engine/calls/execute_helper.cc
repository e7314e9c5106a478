#include "engine/internal/calls/execute_helper.h"

#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/calls/call_records.h"
#include "engine/internal/calls/execute_tool.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/prompt/sub_agent.h"
#include "json/source.h"
#include "middleware/events.h"
#include "session-state/session.h"

namespace orvalin {

std::string then_continue_note(std::string_view helper) {
  std::string note(helper);
  note += helper_texts::kThenContinueNote;
  return note;
}

namespace {

using HandlerMap = std::unordered_map<std::string, ToolHandler>;
using DriverMap = std::unordered_map<std::string, ModelDriverPtr>;
using Path = std::optional<std::vector<std::string>>;

// The exported session as the events carry it: null when not JSON.
Json session_value(std::string_view text) {
  JsonResult<Json> parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json();
}

// The host's start handler; a throwing one counts as no answer. A
// cancellation is passed on.
asio::awaitable<std::optional<std::string>> ask_start_handler(SubEngineStartHandler handler, std::string helper,
                                                              std::string session) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  throw_if_stop_requested(task_locals_of(co_await asio::this_coro::executor).get());
  try {
    co_return co_await (*handler)(std::move(helper), std::move(session));
  } catch (...) {
    if (cs.cancelled() != asio::cancellation_type::none) throw;
  }
  co_return std::nullopt;
}

asio::awaitable<void> tell_complete_handler(SubEngineCompleteHandler handler, std::string helper,
                                            std::string session) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  throw_if_stop_requested(task_locals_of(co_await asio::this_coro::executor).get());
  try {
    co_await (*handler)(std::move(helper), std::move(session));
  } catch (...) {
    if (cs.cancelled() != asio::cancellation_type::none) throw;
  }
}

// The names whose handlers the sub-engine gets, in insertion order: the
// granted tools, the tools of the helper's definition, then each workflow's
// own tools.
std::vector<std::string> handler_names(const SubAgentContext& sub) {
  std::vector<std::string> names = sub.granted_tools;
  for (const ToolIR& tool : sub.ir.tools) names.push_back(tool.name);
  for (const WorkflowIR& flow : sub.ir.workflows) {
    for (const ToolIR& tool : flow.tools) names.push_back(tool.name);
  }
  return names;
}

// Equips a fresh sub-engine from `parent`; each pair of cells is locked
// parent first, then child.
void equip(OrvalinEngine& parent, OrvalinEngine& child, const std::vector<std::string>& names,
           HelperHandoffMode mode) {
  engine_state(parent).handlers.drivers->with([&](const DriverMap& mine) {
    engine_state(child).handlers.drivers->with([&](DriverMap& theirs) {
      for (const auto& [key, driver] : mine) theirs.insert_or_assign(key, driver);
    });
  });
  engine_state(parent).handlers.tool_handlers->with([&](const HandlerMap& mine) {
    engine_state(child).handlers.tool_handlers->with([&](HandlerMap& theirs) {
      // A repeated name is given the same handler again, so nothing is
      // destroyed under the lock.
      for (const std::string& name : names) {
        if (auto it = mine.find(name); it != mine.end()) theirs.insert_or_assign(name, it->second);
      }
    });
  });
  engine_state(parent).run_state.context->with([&](const std::optional<Json>& ctx) {
    if (ctx) child.set_context(*ctx);
  });
  if (mode == HelperHandoffMode::User || mode == HelperHandoffMode::ThenContinue) {
    engine_state(parent).handlers.intent_handler->with([&](const IntentHandler& h) {
      if (h) child.on_intent(h);
    });
    engine_state(parent).handlers.intent_partial_handler->with([&](const IntentPartialHandler& h) {
      if (h) child.on_intent_partial(h);
    });
  }
}

// The result object, whether the helper leaves the stack, and whether the
// result is the hand-off stop.
struct Handback {
  Json result;
  bool pop = false;
  bool stop = false;
};

// {"__handoff_stop": true}: the one place that result is made, so the
// outcome's flag says what the result does.
Handback handoff_stop(bool pop) {
  Json result = Json::object();
  result[std::string(helper_texts::kHandoffStop)] = true;
  return Handback{std::move(result), pop, true};
}

Handback hand_back(HelperHandoffMode mode, bool final_response, bool output, std::string text,
                   std::string_view helper) {
  switch (mode) {
    case HelperHandoffMode::Return:
      if (!final_response && output) return handoff_stop(false);
      return {Json{{"result", std::move(text)}}, true};
    case HelperHandoffMode::User:
      return handoff_stop(final_response);
    case HelperHandoffMode::ThenContinue:
      if (!final_response) return handoff_stop(false);
      return {Json{{"status", "complete"}, {"note", then_continue_note(helper)}}, true};
  }
  return handoff_stop(false);
}

}  // namespace

asio::awaitable<Result<CallOutcome>> execute_helper(OrvalinEngine& engine, Json payload) {
  std::string name = call_name(payload);
  Json args = call_args(payload);
  // Every write to this engine's session below is a run's write.
  const std::shared_ptr<TaskLocals> task = task_locals_of(co_await asio::this_coro::executor);

  // The definition first: an unknown helper leaves no trace on the stack.
  Result<SubAgentContext> sub = helper_runner::build_sub_agent_context(engine.ir, name);
  if (!sub) co_return fail(std::move(sub.error()));

  // While a fast-forward path is pending the run has already put the
  // helper on the stack.
  const bool pushed = write_session(engine, task.get(), [&](SessionState& s) {
    const bool path_set =
        engine_state(engine).run_state.fast_forward->with([](const Path& path) { return path.has_value(); });
    if (!path_set) s.stack.push_back(name);
    return !path_set;
  });

  const std::vector<std::string> names = handler_names(*sub);
  const HelperHandoffMode mode = sub->handoff;
  // Lives in this frame only; never reused for another call.
  std::shared_ptr<OrvalinEngine> child = OrvalinEngine::create(std::move(sub->ir));
  equip(engine, *child, names, mode);
  if (Result<std::string> prompt = child->generate_prompt(std::nullopt)) {
    engine_state(*child).run_state.session->with([&](SessionState& s) { s.set_system_prompt(*prompt); });
  }

  if (SubEngineStartHandler start = engine_state(engine).handlers.sub_engine_start_handler->get(); start && *start) {
    Result<std::string> exported = child->export_session();
    std::string text = exported ? std::move(*exported) : std::string(helper_texts::kEmptySession);
    EventContext context = build_event_context(engine, name, std::nullopt, std::nullopt);
    std::string event = write_sub_engine_start_event(name, session_value(text), context);
    (void)co_await fire_middleware_event(engine, std::move(event));
    std::optional<std::string> stored = co_await ask_start_handler(std::move(start), name, std::move(text));
    throw_if_stop_requested(task.get());
    if (stored) (void)child->import_session(*stored);
  }

  Path stack = engine_state(engine).run_state.fast_forward->with([&](Path& path) -> Path {
    if (!path || path->empty() || path->front() != name) return std::nullopt;
    return std::exchange(path, std::nullopt);
  });
  std::optional<Json> input;
  if (!stack) {
    input = args;
  } else if (stack->size() == 1) {
    input = engine_state(engine).run_state.run_input->take();
  }

  if (Result<void> ran = co_await child->run(std::move(input), std::move(stack)); !ran) {
    if (pushed) {
      // Undo this call's own push: the last entry of that name.
      write_session(engine, task.get(), [&](SessionState& s) {
        for (auto it = s.stack.rbegin(); it != s.stack.rend(); ++it) {
          if (*it == name) {
            s.stack.erase(std::next(it).base());
            break;
          }
        }
      });
    }
    co_return fail(std::move(ran.error()));
  }

  if (SubEngineCompleteHandler done = engine_state(engine).handlers.sub_engine_complete_handler->get(); done && *done) {
    if (Result<std::string> exported = child->export_session()) {
      co_await tell_complete_handler(std::move(done), name, std::move(*exported));
    }
  }
  if (Result<std::string> exported = child->export_session()) {
    EventContext context = build_event_context(engine, name, std::nullopt, std::nullopt);
    std::string event = write_sub_engine_complete_event(name, session_value(*exported), context);
    (void)co_await fire_middleware_event(engine, std::move(event));
  }

  std::string text = engine_state(*child).run_state.session->with([](const SessionState& s) {
    return s.turns.empty() ? std::string() : s.turns.back().model_response;
  });
  const bool output = engine_state(*child).turn_state.output_emitted->get();
  const bool final_response = engine_state(*child).turn_state.final_response_emitted->get();

  Handback back = hand_back(mode, final_response, output, std::move(text), name);
  if (back.pop) {
    write_session(engine, task.get(), [](SessionState& s) {
      if (!s.stack.empty()) s.stack.pop_back();
    });
  }
  co_return CallOutcome{std::move(name), std::move(args), std::move(back.result), back.stop};
}

}  // namespace orvalin
