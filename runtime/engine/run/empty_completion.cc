// The turn loop's retry of an empty answer.
//
// A call whose text is blank, that ran no actions, emitted no output or final
// response, ended for "stop" or for no stated reason, and kept no native
// call records is made again, at most twice in a row, after a pause of
// 250 ms: the pass ends without recording anything and the next pass sends
// the same conversation. A call that is not empty puts the count back to 0;
// a third empty call in a row goes on like any other (the count stays 2) and
// the loop later records its marker.
//
// A call with native call records is never made again: its calls are in the
// conversation, and a repeated request would carry them unanswered.
//
// The pause is a timer on the task's executor: cancelling the task ends it
// at once, and the cancellation unwinds the run (no further call, no event).
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/run/turn_loop.h"
#include "engine/internal/sanitize.h"

namespace orvalin {

asio::awaitable<bool> TurnLoop::retry_empty_completion(const Call& call) {
  namespace texts = turn_loop_texts;
  const bool output = engine_state(engine_).turn_state.output_emitted->get();
  const bool final_response = engine_state(engine_).turn_state.final_response_emitted->get();
  // Read in place: a long answer is not copied to learn that it is not
  // empty.
  const bool empty = engine_state(engine_).turn_state.raw_response_text->with([&](const std::string& text) {
    return should_retry_empty_completion(text, call.actions, output, final_response, call.finish);
  }) && call.native_calls.empty();
  if (!empty) {
    empty_retries_ = 0;
    co_return false;
  }
  if (empty_retries_ >= texts::kMaxEmptyRetries) co_return false;
  ++empty_retries_;

  asio::steady_timer pause(co_await asio::this_coro::executor, texts::kEmptyRetryPause);
  co_await pause.async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace orvalin
