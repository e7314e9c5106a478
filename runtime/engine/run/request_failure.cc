// The turn loop's failed model calls.
//
// A failed request (`stream_generate` gave the driver's text s):
//   1. the "error" intent {"message": s} goes to the intent handler (its
//      answer is dropped; no middleware, no queue, no structured event);
//   2. the "error" middleware event carries the exported session (null when
//      it cannot be exported or read back), a context without model settings
//      and {"message": s};
//   3. a reply whose "swallow" is the boolean true ends the loop successfully
//      at once, applying nothing;
//   4. otherwise the reply's settings change the run's settings for every
//      later call, then its "forceStart":
//        "llm_start"  the turn again: turn state reset, an empty last turn
//                     (the one after native results) removed;
//        "run_start"  the run again: turn state reset, turns and agent stack
//                     emptied (the system prompt stays);
//      each counted on the engine and refused once the count passes 5 ("forceStart
//      'llm_start' exceeded max retries (5)"); the count returns to 0 only
//      when a call gets its stream, so a run does not start afresh;
//   5. anything else leaves "(request error: s)" as the last response and
//      ends the loop with `OrvalinError::DriverError` s, which the run then
//      reports to the middleware once more as "Driver error: s".
//
// A stream error item s: the "error" intent as above, "(error: s)" replaces
// the last response whatever it held (the partial text too), and the loop
// ends with `OrvalinError::LlmStreamError` s; no middleware event here.
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/events/intent_callbacks.h"
#include "engine/internal/resets.h"
#include "engine/internal/run/turn_loop.h"
#include "json/source.h"
#include "middleware/events.h"
#include "middleware/parsing.h"

namespace orvalin {

namespace {

namespace texts = turn_loop_texts;

Json error_value(const std::string& text) {
  Json value = Json::object();
  value[texts::kMessage] = text;
  return value;
}

// The session for the event, or none when it cannot be exported or read.
std::optional<Json> exported_session(OrvalinEngine& engine) {
  Result<std::string> text = engine.export_session();
  if (!text) return std::nullopt;
  JsonResult<Json> value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string restart_refused_text(std::string_view stage) {
  std::string text(texts::kRestartRefusedPrefix);
  text += stage;
  text += texts::kRestartRefusedMiddle;
  text += std::to_string(texts::kMaxForcedRestarts);
  text += ')';
  return text;
}

void replace_last_response(OrvalinEngine& engine, const TaskLocals* task, std::string_view prefix,
                           const std::string& error_text) {
  std::string response(prefix);
  response += error_text;
  response += ')';
  write_session(engine, task, [&](SessionState& s) { s.set_model_response(std::move(response)); });
}

}  // namespace

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::on_request_failure(std::string error_text) {
  // Arguments are named before each await: a braced temporary inside a
  // `co_await` expression is mishandled by some compilers.
  std::string kind(texts::kErrorIntent);
  (void)co_await fire_intent(engine_, std::move(kind), error_value(error_text));
  throw_if_stop_requested(task_.get());

  EventContext context = build_event_context(engine_, agent_name(engine_), std::nullopt, std::nullopt);
  std::string event = write_error_event(exported_session(engine_), context, error_value(error_text));
  std::optional<Json> reply = co_await fire_middleware_event(engine_, std::move(event));
  throw_if_stop_requested(task_.get());
  ErrorMiddlewareResult decision = reply ? parsing::parse_error_response(*reply) : ErrorMiddlewareResult{};

  if (decision.swallow) co_return Next::Finish;

  std::optional<std::string> stage = std::move(decision.force_start);
  apply_model_overrides(settings_, std::move(decision.overrides));

  if (stage == texts::kRestartLlmStart || stage == texts::kRestartRunStart) {
    if (increment_force_start_retry(engine_) > texts::kMaxForcedRestarts) {
      co_return fail(OrvalinError::DriverError{restart_refused_text(*stage)});
    }
    engine_.reset_turn_state();
    if (stage == texts::kRestartLlmStart) {
      write_session(engine_, task_.get(), [](SessionState& s) { s.pop_last_turn_if_empty(); });
    } else {
      // The run's state afresh (`reset_run_state`), the session emptied as
      // a run's write.
      write_session(engine_, task_.get(), [](SessionState& s) { s.clear(); });
    }
    co_return Next::NewPass;
  }

  replace_last_response(engine_, task_.get(), texts::kRequestErrorPrefix, error_text);
  co_return fail(OrvalinError::DriverError{std::move(error_text)});
}

asio::awaitable<OrvalinError> TurnLoop::on_stream_error(std::string error_text) {
  std::string kind(texts::kErrorIntent);
  (void)co_await fire_intent(engine_, std::move(kind), error_value(error_text));
  replace_last_response(engine_, task_.get(), texts::kStreamErrorPrefix, error_text);
  co_return OrvalinError::LlmStreamError{std::move(error_text)};
}

}  // namespace orvalin
