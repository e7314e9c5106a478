// One agent run (run.h), and the serialised public entries of an engine.
#include "engine/internal/resets.h"
#include "engine/internal/run/run.h"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "async/task_executor.h"
#include "core-types/input_parts.h"
#include "engine/engine.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/prompt/model_settings.h"
#include "engine/internal/prompt/session_io.h"
#include "engine/internal/prompt/system_prompt.h"
#include "engine/internal/run/turn_loop.h"
#include "engine/internal/streaming.h"
#include "engine/internal/structured_events.h"
#include "engine/run/timing_probe.h"
#include "evaluator/evaluator.h"
#include "json/compact_written.h"
#include "json/source.h"
#include "json/writer.h"
#include "middleware/events.h"
#include "middleware/parsing.h"

namespace orvalin {

namespace {

// Timing marks of the run, in order.
namespace marks {
constexpr std::string_view kStack = "initialized session stack";
constexpr std::string_view kScope = "built initial scope";
constexpr std::string_view kModel = "evaluated model config";
constexpr std::string_view kPrompt = "generated system prompt";
constexpr std::string_view kRunStartDone = "run_start middleware complete";
constexpr std::string_view kPromptAfterRunStart = "regenerated prompt after run_start middleware";
constexpr std::string_view kStreamStarted = "started structured stream";
constexpr std::string_view kRunCompleteDone = "run_complete middleware complete";
}  // namespace marks

// The model response left by a run that failed before its last turn got
// one: this prefix, the error's text, then ")".
constexpr std::string_view kErrorResponsePrefix = "(error: ";

// The probe's label: the native-layer tag, a point, "engine.run".
std::string probe_label() {
  std::string label(engine_texts::kTimingLayerTag);
  label += ".engine.run";
  return label;
}

// The run lock and this task's record of holding it, released together
// (also when the holding frame unwinds on cancellation).
class RunLockHold {
 public:
  RunLockHold(AsyncMutex::Guard guard, std::shared_ptr<TaskLocals> locals, const void* engine)
      : guard_(std::move(guard)), locals_(std::move(locals)), engine_(engine) {
    if (locals_) locals_->add_run_lock(engine_);
  }
  RunLockHold(const RunLockHold&) = delete;
  RunLockHold& operator=(const RunLockHold&) = delete;
  ~RunLockHold() {
    if (locals_) locals_->remove_run_lock(engine_);
  }

 private:
  AsyncMutex::Guard guard_;
  std::shared_ptr<TaskLocals> locals_;
  const void* engine_;
};

// Takes the intents the run queued itself out of the queue when it was
// cancelled: those of its answer that it had not taken yet would otherwise
// be acted on by whoever processes the queue next (the next run, the
// host's `process_intents`), calling the host's handlers for a run the
// host cancelled. What the host queued (its own streaming) stays, in its
// order, for the host's `process_intents`.
class DropQueueIfStopped {
 public:
  DropQueueIfStopped(OrvalinEngine& engine, const TaskLocals* task) : engine_(engine), task_(task) {}
  DropQueueIfStopped(const DropQueueIfStopped&) = delete;
  DropQueueIfStopped& operator=(const DropQueueIfStopped&) = delete;
  ~DropQueueIfStopped() {
    if (!stop_requested(task_)) return;
    // Destroyed here, after the queue's lock is released.
    std::vector<PendingIntent> dropped;
    engine_state(engine_).streaming.pending_intents->with([&](std::vector<PendingIntent>& queue) {
      auto own = std::stable_partition(queue.begin(), queue.end(),
                                       [this](const PendingIntent& p) { return p.queued_by != task_; });
      try {
        dropped.assign(std::make_move_iterator(own), std::make_move_iterator(queue.end()));
      } catch (...) {
        // Out of memory: they are destroyed under the lock instead.
      }
      queue.erase(own, queue.end());
    });
  }

 private:
  OrvalinEngine& engine_;
  const TaskLocals* task_;
};

// Lets go of what the run's last answer left in the engine (its text, the
// orchestrator's state, the partial-text state, the last response), however
// the run ends: completed, failed or cancelled. The session keeps the
// answer; an idle object holds no second copy of it.
class ReleaseTurnOnExit {
 public:
  explicit ReleaseTurnOnExit(OrvalinEngine& engine) : engine_(engine) {}
  ReleaseTurnOnExit(const ReleaseTurnOnExit&) = delete;
  ReleaseTurnOnExit& operator=(const ReleaseTurnOnExit&) = delete;
  ~ReleaseTurnOnExit() { release_turn_buffers(engine_); }

 private:
  OrvalinEngine& engine_;
};

// The exported session as compact JSON text, as the events carry it.
Result<std::string> exported_session_text(OrvalinEngine& engine) {
  Result<std::string> text = engine.export_session();
  if (!text) return fail(std::move(text.error()));
  if (std::optional<std::string> compact = compact_written_json(*text)) return std::move(*compact);
  // Reading it back fails: the same error as reading it into a value.
  JsonResult<Json> value = parse_json(*text);
  if (!value) return fail(OrvalinError::from_json_error(std::move(value.error())));
  return write_compact(*value);
}

// What `exported_session_text` fails on, without the compact text: the
// export's error, or the error of reading the exported text back. Gives
// the exported text as `export_session` wrote it. A session that surely
// reads back is not scanned.
Result<std::string> session_read_back(OrvalinEngine& engine) {
  Result<VouchedExport> exported = export_session_vouched(engine);
  if (!exported) return fail(std::move(exported.error()));
  if (exported->surely_reads_back || written_json_compacts(exported->text)) return std::move(exported->text);
  JsonResult<Json> value = parse_json(exported->text);
  if (!value) return fail(OrvalinError::from_json_error(std::move(value.error())));
  return std::move(exported->text);
}

// The exported session as a JSON value.
Result<Json> exported_session_value(OrvalinEngine& engine) {
  Result<std::string> text = engine.export_session();
  if (!text) return fail(std::move(text.error()));
  JsonResult<Json> value = parse_json(*text);
  if (!value) return fail(OrvalinError::from_json_error(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

namespace {

// `OrvalinEngine::run`; with `exported`, also `run_and_export`'s text,
// written there before the run lock is released.
asio::awaitable<Result<void>> run_locked(OrvalinEngine& engine, std::optional<Json> input,
                                         std::optional<std::vector<std::string>> stack, std::string* exported) {
  std::shared_ptr<OrvalinEngine> self = engine.shared_from_this();
  std::shared_ptr<TaskLocals> locals = co_await this_task_locals();
  if (locals && locals->holds_run_lock(&engine)) co_return fail(reentrant_call_error());
  AsyncMutex::Guard guard = co_await run_lock(engine).lock();
  // Cancelled while it waited, the emission not yet run: nothing starts.
  throw_if_stop_requested(locals.get());
  const TaskLocals* task = locals.get();  // kept alive by `hold`
  RunLockHold hold(std::move(guard), std::move(locals), &engine);
  // Left before the lock is released.
  DropQueueIfStopped drop(engine, task);
  ReleaseTurnOnExit release(engine);
  AgentRun agent_run(*self, task_locals_of(co_await asio::this_coro::executor));
  Result<void> ran = co_await agent_run.run(std::move(input), std::move(stack));
  if (!ran || exported == nullptr) co_return ran;
  if (std::optional<std::string> kept = agent_run.take_closing_export()) {
    *exported = std::move(*kept);
    co_return ran;
  }
  Result<std::string> text = engine.export_session();
  if (!text) co_return fail(std::move(text.error()));
  *exported = std::move(*text);
  co_return ran;
}

asio::awaitable<Result<std::string>> run_exporting(OrvalinEngine& engine, std::optional<Json> input,
                                                   std::optional<std::vector<std::string>> stack) {
  std::string exported;
  Result<void> ran = co_await run_locked(engine, std::move(input), std::move(stack), &exported);
  if (!ran) co_return fail(std::move(ran.error()));
  co_return std::move(exported);
}

}  // namespace

// Not coroutines: their frames would only pass the helper's result on.
asio::awaitable<Result<void>> OrvalinEngine::run(std::optional<Json> input,
                                                 std::optional<std::vector<std::string>> stack) {
  return run_locked(*this, std::move(input), std::move(stack), nullptr);
}

asio::awaitable<Result<std::string>> OrvalinEngine::run_and_export(std::optional<Json> input,
                                                                  std::optional<std::vector<std::string>> stack) {
  return run_exporting(*this, std::move(input), std::move(stack));
}

asio::awaitable<Result<TurnOutcome>> OrvalinEngine::process_intents_exclusive() {
  std::shared_ptr<OrvalinEngine> self = shared_from_this();
  std::shared_ptr<TaskLocals> locals = co_await this_task_locals();
  if (locals && locals->holds_run_lock(this)) co_return fail(reentrant_call_error());
  AsyncMutex::Guard guard = co_await run_lock(*this).lock();
  throw_if_stop_requested(locals.get());
  RunLockHold hold(std::move(guard), std::move(locals), this);
  co_return co_await process_intents(*self);
}

AgentRun::AgentRun(OrvalinEngine& engine, std::shared_ptr<TaskLocals> task)
    : engine_(engine), task_(std::move(task)), probe_(probe_label()) {}

asio::awaitable<Result<void>> AgentRun::run(std::optional<Json> input, std::optional<std::vector<std::string>> stack) {
  // The task is read at every step that must not follow the run's
  // cancellation: each write to the session and what comes after each wait
  // for the host. The steps between two waits run without suspending, so
  // the cancellation's emission cannot reach them.
  enter_stack(std::move(stack));
  Scope scope = initial_scope();
  if (Result<void> read = read_model_settings(scope); !read) co_return read;
  if (Result<void> written = write_system_prompt(); !written) co_return written;
  {
    Result<std::optional<Json>> reply = co_await fire_session_event([this] { return run_start_event(); });
    if (!reply) co_return fail(std::move(reply.error()));
    throw_if_stop_requested(task_.get());
    if (Result<void> applied = apply_run_start_reply(std::move(*reply)); !applied) co_return applied;
  }
  start_stream();
  write_user_turn(input);
  reset_run_cells();

  Result<void> looped;
  {
    TurnLoop loop(engine_, std::move(*settings_), input, std::move(provider_object_), probe_);
    looped = co_await loop.run();
  }
  // The last answer's output was for its "llm_end" event, now written:
  // the session keeps the answer, and the run's closing export is not
  // written beside one more copy of a long one.
  engine_state(engine_).turn_state.last_turn_response->set(Json());

  throw_if_stop_requested(task_.get());
  if (looped) {
    emit_structured_stream_finish(engine_);
    Result<std::optional<Json>> reply =
        co_await fire_session_event([this] { return run_complete_event(); }, &closing_export_);
    if (!reply) co_return fail(std::move(reply.error()));
    probe_.mark(marks::kRunCompleteDone);
    co_return Result<void>{};
  }

  OrvalinError error = std::move(looped.error());
  const std::string message = record_error(error);
  // The event carries the whole session, whose export failing only leaves
  // it null: written only for a handler.
  std::optional<Json> reply =
      co_await fire_middleware_event(engine_, EventWriter([&] { return std::optional(error_event(message)); }));
  // Its "swallow" read as a provider failure's reply is (only the boolean
  // true counts); the rest of the reply has no effect here.
  if (reply && parsing::parse_error_response(*reply).swallow) co_return Result<void>{};
  co_return fail(std::move(error));
}

void AgentRun::enter_stack(std::optional<std::vector<std::string>> stack) {
  write_session(engine_, task_.get(), [&](SessionState& s) {
    if (s.stack.empty()) s.stack = {engine_.ir.name};
    if (stack) s.stack = std::move(*stack);
    std::optional<std::vector<std::string>> path;
    if (s.stack.size() >= 2) path.emplace(s.stack.begin() + 1, s.stack.end());
    engine_state(engine_).run_state.fast_forward->set(std::move(path));
  });
  probe_.mark(marks::kStack);
}

Scope AgentRun::initial_scope() const {
  Json ctx = engine_state(engine_).run_state.context->get().value_or(Json::object());
  // Emplaced rather than listed in braces: a braced list holds copies of
  // its values and the map copies them once more.
  Scope scope;
  scope.emplace("context", ctx);
  scope.emplace("ctx", std::move(ctx));
  probe_.mark(marks::kScope);
  return scope;
}

Result<void> AgentRun::read_model_settings(Scope& scope) {
  namespace t = model_settings_texts;
  if (std::shared_ptr<const FixedModel> fixed = fixed_model_of(engine_)) {
    settings_.emplace(fixed->settings);
    provider_object_ = fixed->provider_object;
    probe_.mark(marks::kModel);
    return {};
  }
  const AgentIR& ir = engine_.ir;
  Evaluator evaluator(ir);
  if (ir.model_config.empty()) return fail(OrvalinError::MissingConfiguration{std::string(t::kNoModelConfig)});
  const std::optional<ModelConfigIR>& defaults = ir.model_config.front().default_config;
  if (!defaults) return fail(OrvalinError::MissingConfiguration{std::string(t::kNoDefaultConfig)});
  Result<Json> provider_object = evaluator.evaluate_model(*defaults, scope);
  if (!provider_object) return fail(std::move(provider_object.error()));
  Result<ModelSettings> settings = model_settings_from_provider(*provider_object);
  if (!settings) return fail(std::move(settings.error()));
  settings_.emplace(std::move(*settings));
  provider_object_ = std::move(*provider_object);
  probe_.mark(marks::kModel);
  return {};
}

Result<void> AgentRun::write_system_prompt() {
  Result<std::string> prompt = engine_.generate_prompt(std::nullopt);
  if (!prompt) return fail(std::move(prompt.error()));
  prompt_ = std::move(*prompt);
  write_session(engine_, task_.get(), [&](SessionState& s) { s.set_system_prompt(prompt_); });
  probe_.mark(marks::kPrompt);
  return {};
}

std::optional<std::string> AgentRun::take_closing_export() { return std::exchange(closing_export_, std::nullopt); }

asio::awaitable<Result<std::optional<Json>>> AgentRun::fire_session_event(FunctionRef<Result<std::string>()> write,
                                                                          std::optional<std::string>* kept) {
  std::optional<OrvalinError> failed;
  bool written = false;
  std::optional<Json> reply = co_await fire_middleware_event(engine_, EventWriter([&]() -> std::optional<std::string> {
    written = true;
    Result<std::string> event = write();
    if (event) return std::move(*event);
    failed = std::move(event.error());
    return std::nullopt;
  }));
  // No handler took the event: the session is still exported and read
  // back, so that a run fails where and as writing the event fails. When
  // the text is not kept, a session whose texts are all UTF-8 surely reads
  // back and is not written (the prompt's error fails it as the export's
  // does); only one that may not is exported to find its error.
  if (!written && kept == nullptr) {
    Result<bool> sure = session_export_surely_reads_back(engine_);
    if (!sure) {
      failed = std::move(sure.error());
    } else if (!*sure) {
      if (Result<std::string> exported = session_read_back(engine_); !exported) failed = std::move(exported.error());
    }
  } else if (!written) {
    if (Result<std::string> exported = session_read_back(engine_); !exported) {
      failed = std::move(exported.error());
    } else {
      *kept = std::move(*exported);
    }
  }
  if (failed) co_return fail(std::move(*failed));
  co_return reply;
}

Result<std::string> AgentRun::run_start_event() {
  Result<std::string> exported = exported_session_text(engine_);
  if (!exported) return fail(std::move(exported.error()));
  EventContext event_context = build_event_context(engine_, engine_.ir.name, std::nullopt, prompt_);
  return write_run_start_event(*exported, event_context);
}

Result<void> AgentRun::apply_run_start_reply(std::optional<Json> reply) {
  if (reply && reply->is_object()) {
    if (auto it = reply->find("session"); it != reply->end()) {
      if (Result<void> imported = engine_.import_session(write_compact(*it), task_.get()); !imported) {
        return fail(std::move(imported.error()));
      }
      sync_fast_forward_from_session(engine_);
    }
  }
  probe_.mark(marks::kRunStartDone);
  Result<bool> again = regenerate_prompt_after_middleware(engine_, task_.get());
  if (!again) return fail(std::move(again.error()));
  if (*again) probe_.mark(marks::kPromptAfterRunStart);
  return {};
}

void AgentRun::start_stream() {
  engine_state(engine_).turn_state.output_emitted->set(false);
  engine_state(engine_).turn_state.final_response_emitted->set(false);
  emit_structured_stream_start(engine_);
  probe_.mark(marks::kStreamStarted);
}

void AgentRun::write_user_turn(const std::optional<Json>& input) {
  if (!input) return;
  std::string input_text = state::display_input_value(*input);
  std::optional<std::vector<Json>> input_parts = state::input_parts_value(*input);
  const bool path_pending =
      engine_state(engine_).run_state.fast_forward->with([](const auto& path) { return path.has_value(); });
  engine_state(engine_).run_state.run_input->set(*input);
  if (path_pending) return;
  write_session(engine_, task_.get(), [&](SessionState& s) {
    if (input_parts) {
      s.start_turn_parts(std::move(input_text), std::move(*input_parts));
    } else {
      s.start_turn(std::move(input_text));
    }
  });
}

void AgentRun::reset_run_cells() {
  [[maybe_unused]] std::vector<TurnResult> old_results = engine_state(engine_).turn_state.turn_results->take();
  [[maybe_unused]] std::string old_text = engine_state(engine_).turn_state.raw_response_text->take();
  engine_state(engine_).turn_state.last_turn_response->set(Json());
  engine_state(engine_).run_state.run_metadata->set(RunMetadata{});
}

Result<std::string> AgentRun::run_complete_event() {
  Result<std::string> exported = exported_session_text(engine_);
  if (!exported) return fail(std::move(exported.error()));
  EventContext event_context = build_event_context(engine_, engine_.ir.name, std::nullopt, std::nullopt);
  return write_run_complete_event(*exported, event_context);
}

std::string AgentRun::record_error(const OrvalinError& error) {
  std::string message = error.text();
  emit_structured_stream_error(engine_, message);
  write_session(engine_, task_.get(), [&](SessionState& s) {
    if (!s.turns.empty() && s.turns.back().model_response.empty()) {
      s.turns.back().model_response = std::string(kErrorResponsePrefix) + message + ")";
    }
  });
  return message;
}

std::string AgentRun::error_event(const std::string& message) {
  EventContext event_context = build_event_context(engine_, engine_.ir.name, std::nullopt, std::nullopt);
  std::optional<Json> session_value;
  if (Result<Json> exported = exported_session_value(engine_)) session_value = std::move(*exported);
  Json error_value = Json::object();
  error_value["message"] = message;
  return write_error_event(session_value, event_context, error_value);
}

}  // namespace orvalin
