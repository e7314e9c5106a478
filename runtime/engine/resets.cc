#include "engine/engine.h"

namespace orvalin {

void OrvalinEngine::reset_turn_state() {
  release_turn_buffers();
  turn_state_.output_emitted->set(false);
  turn_state_.final_response_emitted->set(false);
}

void OrvalinEngine::release_turn_buffers() {
  // Each cell on its own; what the cells held dies after their locks. Taken
  // out rather than cleared: a cleared text keeps its room.
  std::vector<TurnResult> old_results = turn_state_.turn_results->take();
  std::string old_text = turn_state_.raw_response_text->take();
  Json old_response = turn_state_.last_turn_response->replace(Json());
  drop_host_stream();
}

void OrvalinEngine::drop_host_stream() {
  streaming_.orchestrator->with([&](BlockOrchestrator& orch) {
    orch.reset();
    // A new answer starts: its first partial carries its whole text, even
    // when that text happens to begin with the previous answer.
    partials_->clear_deltas();
  });
}

void OrvalinEngine::reset_run_state() {
  reset_turn_state();
  clear_session();
}

std::uint32_t OrvalinEngine::increment_force_start_retry() {
  return run_state_.force_start_retry_count->with([](std::uint32_t& n) { return ++n; });
}

void OrvalinEngine::reset_force_start_retry_count() { run_state_.force_start_retry_count->set(0); }

void OrvalinEngine::sync_fast_forward_from_session() {
  std::optional<std::vector<std::string>> old;
  run_state_.session->with([&](const SessionState& s) {
    std::optional<std::vector<std::string>> path;
    if (s.stack.size() >= 2) path.emplace(s.stack.begin() + 1, s.stack.end());
    old = run_state_.fast_forward->replace(std::move(path));
  });
}

}  // namespace orvalin
