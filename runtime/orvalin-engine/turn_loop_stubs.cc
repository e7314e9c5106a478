// The turn loop's branches for failed requests, stream errors, forced
// restarts, empty completions and native tool calling, in their first form:
//   - a failed request ends the loop with `OrvalinError::DriverError`
//     carrying the driver's text; nothing is fired and nothing written;
//   - a stream error item ends it with `OrvalinError::LlmStreamError`
//     carrying the driver's text, likewise;
//   - an empty answer is never repeated;
//   - native tool calls and structured output are ignored, a native answer
//     needs nothing further, and results under the native protocol become
//     the next user turn as under the block protocol.
#include <utility>

#include "orvalin-engine/engine.h"
#include "orvalin-engine/turn_loop.h"

namespace orvalin {

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::on_request_failure(std::string error_text) {
  co_return fail(OrvalinError::DriverError{std::move(error_text)});
}

asio::awaitable<OrvalinError> TurnLoop::on_stream_error(std::string error_text) {
  co_return OrvalinError::LlmStreamError{std::move(error_text)};
}

asio::awaitable<Result<void>> TurnLoop::on_native_tool_call(Call& call, ModelEvent::ToolCall event) {
  (void)call;
  (void)event;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TurnLoop::on_structured_output(Call& call, Json value) {
  (void)call;
  (void)value;
  co_return Result<void>{};
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::finish_native_answer(Call& call) {
  (void)call;
  co_return Next::Continue;
}

asio::awaitable<bool> TurnLoop::retry_empty_completion(const Call& call) {
  (void)call;
  co_return false;
}

void TurnLoop::start_native_results_turn() {
  std::string results = engine_.build_results_payload();
  engine_.session->with([&](SessionState& s) { s.start_turn(results); });
}

}  // namespace orvalin
