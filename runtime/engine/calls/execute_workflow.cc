#include "engine/internal/calls/execute_workflow.h"
#include "engine/internal/engine_state.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "async/block_on.h"
#include "async/blocking_pool.h"
#include "async/process_generation.h"
#include "async/task_hold.h"
#include "async/task_executor.h"
#include "engine/internal/calls/call_records.h"
#include "engine/internal/calls/execute_helper.h"
#include "engine/internal/calls/execute_tool.h"
#include "engine/engine.h"
#include "engine/handlers.h"

namespace orvalin {

namespace {

// The process-wide starter of tool threads; null means `start_thread`. A
// forked child has its own (async/process_generation.h): a thread of the
// parent may have held the lock at the fork.
struct StarterSlot {
  std::mutex mutex;
  ThreadStarter starter;
};

constinit PerProcess<StarterSlot> g_starter_slot;
StarterSlot& starter_slot() {
  return g_starter_slot.get([] { return new StarterSlot; });
}

ThreadStarter current_starter() {
  StarterSlot& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  return slot.starter ? slot.starter : ThreadStarter(start_thread);
}

// The first refusal of a tool thread during one workflow execution. Tool
// callbacks may run on several branch threads at once.
class SpawnRefusal {
 public:
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

std::string spawn_failure_text(std::string_view system_text) {
  std::string text(workflow_texts::kSpawnFailed);
  text += ": ";
  text += system_text;
  return text;
}

std::string panicked_text(std::string_view tool) {
  std::string text(workflow_texts::kToolPanickedPrefix);
  text += tool;
  text += workflow_texts::kToolPanickedSuffix;
  return text;
}

// Every thread that a statement's evaluation starts (a tool's, a parallel
// branch's) starts here: `body` on a thread of `starter` that acts for
// `place` while it runs, `place` being the blocking pool's thread that
// evaluates the statements and joins the thread (empty: none). A tool that
// blocks in a nested run then frees that thread's place under the bound.
// The wrapping is made inside the guard, so a failure to make it is a
// refusal as well.
std::expected<std::thread, std::string> start_acting_for(const BlockingPool::Place& place,
                                                         const ThreadStarter& starter, std::function<void()> body) {
  if (!place) return start_guarded(starter, std::move(body));
  // Two references: held in the function object itself, nothing to allocate.
  ThreadStarter acting = [&place, &starter](std::function<void()> inner) {
    return starter([place, inner = std::move(inner)] {
      BlockingPool::ActingFor in_place(place);
      inner();
    });
  };
  return start_guarded(acting, std::move(body));
}

// What one registered tool is to the workflow body.
struct WorkflowTool {
  std::string name;
  std::vector<std::string> params;
  ToolHandler handler;
  std::shared_ptr<TaskLocals> locals;
  ThreadStarter starter;
  std::shared_ptr<SpawnRefusal> refusal;

  ToolResult operator()(std::vector<Json> args) const {
    // A cancelled run calls no further tool; the workflow's next statement
    // unwinds it.
    if (stop_requested(locals.get())) return std::unexpected(std::string(workflow_texts::kToolCallCancelled));
    Json value = shape_tool_arguments(params, std::move(args));
    // Written by the tool thread only, read after the join.
    std::optional<ToolResult> answer;
    // The blocking pool's thread that evaluates the statements, seen from
    // here or from a branch thread acting for it.
    BlockingPool::Place place = BlockingPool::Place::current();
    std::function<void()> body = [&answer, &value, this] {
      // Nothing may leave a thread body: an escaping exception would end
      // the process. The handler's own failure discards whatever it threw.
      try {
        if (handler && *handler) {
          answer.emplace(block_on_private((*handler)(std::move(value)), locals));
        }
      } catch (...) {
        answer.reset();
      }
    };
    std::expected<std::thread, std::string> thread = start_acting_for(place, starter, std::move(body));
    if (!thread) {
      std::string text = spawn_failure_text(thread.error());
      refusal->record(text);
      return std::unexpected(std::move(text));
    }
    thread->join();
    if (!answer) return std::unexpected(panicked_text(name));
    // A host's text is checked here, before the body reads it.
    if (*answer && (*answer)->unchecked()) {
      if (JsonResult<void> checked = (*answer)->check(); !checked) return std::unexpected(checked.error().text());
    }
    return std::move(*answer);
  }
};

// The starter of a "parallel" node's branch threads, which act for the
// pool thread that evaluates the statements (empty `place`: none), as tool
// threads do.
ThreadStarter acting_for(BlockingPool::Place place) {
  if (!place) return start_thread;
  return [place](std::function<void()> body) { return start_acting_for(place, start_thread, std::move(body)); };
}

Json helper_payload(std::string name, Json args) {
  Json payload = Json::object();
  payload["type"] = std::move(name);
  payload["args"] = std::move(args);
  return payload;
}

}  // namespace

std::vector<std::string> workflow_tool_param_names(const AgentIR& agent, std::string_view tool) {
  std::vector<std::string> names;
  auto it = std::find_if(agent.tools.begin(), agent.tools.end(), [&](const ToolIR& t) { return t.name == tool; });
  if (it == agent.tools.end() || !it->params.value.is_object()) return names;
  for (const auto& [key, member] : it->params.value.items()) names.push_back(key);
  // std::string compares by unsigned byte value, which is the UTF-8 order.
  std::sort(names.begin(), names.end());
  return names;
}

Json shape_tool_arguments(const std::vector<std::string>& names, std::vector<Json> args) {
  if (names.empty()) {
    if (args.size() == 1) return std::move(args.front());
    Json all = Json::array();
    for (Json& a : args) all.push_back(std::move(a));
    return all;
  }
  Json bound = Json::object();
  const std::size_t n = std::min(names.size(), args.size());
  for (std::size_t i = 0; i < n; ++i) bound[names[i]] = std::move(args[i]);
  return bound;
}

ThreadStarter set_workflow_tool_thread_starter(ThreadStarter starter) {
  StarterSlot& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  ThreadStarter previous = std::exchange(slot.starter, std::move(starter));
  return previous ? previous : ThreadStarter(start_thread);
}

asio::awaitable<Result<CallOutcome>> execute_workflow(OrvalinEngine& engine, Json payload) {
  std::string name = call_name(payload);
  Json args = call_args(payload);

  // `ir` never changes and the caller holds the engine, so the workflow and
  // the definition are used in place.
  auto flow = std::find_if(engine.ir.workflows.begin(), engine.ir.workflows.end(),
                           [&](const WorkflowIR& w) { return w.flow_name == name; });
  if (flow == engine.ir.workflows.end()) {
    Json result = Json::object();
    result["error"] = std::string(workflow_texts::kWorkflowNotFoundPrefix) + name;
    co_return CallOutcome{std::move(name), std::move(args), std::move(result)};
  }

  // The tool threads run the handlers with this task's locals, so a host
  // adapter inside a handler finds what the task carries.
  std::shared_ptr<TaskLocals> locals = co_await this_task_locals();
  auto refusal = std::make_shared<SpawnRefusal>();
  const ThreadStarter starter = current_starter();
  using HandlerMap = std::unordered_map<std::string, ToolHandler>;
  ToolTable tools = engine_state(engine).handlers.tool_handlers->with([&](const HandlerMap& handlers) {
    ToolTable table;
    for (const auto& [tool, handler] : handlers) {
      WorkflowTool entry{tool, workflow_tool_param_names(engine.ir, tool), handler, locals, starter, refusal};
      table.emplace(tool, make_tool(std::move(entry)));
    }
    return table;
  });

  Scope scope;
  if (args.is_object()) {
    for (const auto& [key, member] : args.items()) scope[key] = member;
  }
  engine_state(engine).run_state.context->with([&](const std::optional<Json>& ctx) {
    if (ctx) scope["context"] = *ctx;
  });

  // Statements run synchronously, and their tool calls block until their
  // threads are joined. Between two helper calls, a stretch of them runs
  // as one call: on a task's strand, on the blocking pool under the
  // strand's hold, so that nothing else of the task advances meanwhile, as
  // if it ran here, and no pool worker waits for the tools. The hold is let
  // go while a helper runs, which needs the strand.
  const ExpressionIR::List& body = flow->body;
  std::size_t next = 0;
  Json last;
  // What a statement's marker asks for; a helper call's marker wins over a
  // transfer's in one value.
  using Request = std::variant<HelperCallRequest, TransferRequest>;
  // Runs statements from `next` until one fails or asks for a helper call
  // or transfer (its outcome is returned) or the body ends (nothing is).
  auto stretch = [&]() -> std::optional<Result<Request>> {
    // One evaluator for the stretch, so that the indexes of the wide
    // objects its statements read serve every statement.
    Evaluator ev(engine.ir, tools);
    ev.set_thread_starter(acting_for(BlockingPool::Place::current()));
    for (; next < body.size(); ++next) {
      throw_if_stop_requested(locals.get());
      Result<Json> value = ev.evaluate(body[next], scope);
      // Its tool calls may have been refused for the cancellation.
      throw_if_stop_requested(locals.get());
      // A refused thread is a fault of the run, not the tool's failure that
      // the evaluator saw.
      if (std::optional<std::string> refused = refusal->text()) {
        return fail(OrvalinError::EvaluationError{std::move(*refused)});
      }
      if (!value) {
        ++next;
        return fail(std::move(value.error()));
      }
      if (std::optional<HelperCallRequest> call = read_helper_call_marker(*value)) {
        ++next;
        return Request{std::move(*call)};
      }
      if (std::optional<TransferRequest> transfer = read_transfer_marker(*value)) {
        ++next;
        return Request{std::move(*transfer)};
      }
      last = std::move(*value);
    }
    return std::nullopt;
  };
  TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
  for (;;) {
    // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
    std::optional<Result<Request>> stopped;
    if (hold) {
      stopped = co_await hold.run(stretch);
    } else {
      stopped = stretch();
    }
    if (!stopped) break;
    Result<Request>& request = *stopped;
    if (!request) co_return fail(std::move(request.error()));

    hold.release();
    if (HelperCallRequest* call = std::get_if<HelperCallRequest>(&*request)) {
      Result<CallOutcome> helper =
          co_await execute_helper(engine, helper_payload(std::move(call->helper_name), std::move(call->args)));
      if (!helper) co_return fail(std::move(helper.error()));
      last = std::move(helper->result).json();
    } else {
      TransferRequest& transfer = std::get<TransferRequest>(*request);
      Result<CallOutcome> helper =
          co_await execute_helper(engine, helper_payload(std::move(transfer.target), Json::object()));
      if (!helper) co_return fail(std::move(helper.error()));
      if (helper->handoff_stop) {
        co_return CallOutcome{std::move(name), std::move(args), std::move(helper->result)};
      }
      last = std::move(helper->result).json();
    }
    hold.take_again();
  }
  co_return CallOutcome{std::move(name), std::move(args), std::move(last)};
}

}  // namespace orvalin
