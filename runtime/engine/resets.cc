#include "engine/engine.h"
#include "engine/internal/engine_state.h"

namespace orvalin {

void OrvalinEngine::reset_turn_state() {
  release_turn_buffers();
  state_->turn_state.output_emitted->set(false);
  state_->turn_state.final_response_emitted->set(false);
}

void OrvalinEngine::release_turn_buffers() {
  // Each cell on its own; what the cells held dies after their locks. Taken
  // out rather than cleared: a cleared text keeps its room.
  std::vector<TurnResult> old_results = state_->turn_state.turn_results->take();
  std::string old_text = state_->turn_state.raw_response_text->take();
  Json old_response = state_->turn_state.last_turn_response->replace(Json());
  drop_host_stream();
}

void OrvalinEngine::drop_host_stream() {
  state_->streaming.orchestrator->with([&](BlockOrchestrator& orch) {
    orch.reset();
    state_->answer_in_orchestrator = false;
    state_->answer_lent = false;
    // A new answer starts: its first partial carries its whole text, even
    // when that text happens to begin with the previous answer.
    state_->partials->clear_deltas();
  });
}

void OrvalinEngine::reset_run_state() {
  reset_turn_state();
  clear_session();
}

std::uint32_t OrvalinEngine::increment_force_start_retry() {
  return state_->run_state.force_start_retry_count->with([](std::uint32_t& n) { return ++n; });
}

void OrvalinEngine::reset_force_start_retry_count() { state_->run_state.force_start_retry_count->set(0); }

void OrvalinEngine::sync_fast_forward_from_session() {
  std::optional<std::vector<std::string>> old;
  state_->run_state.session->with([&](const SessionState& s) {
    std::optional<std::vector<std::string>> path;
    if (s.stack.size() >= 2) path.emplace(s.stack.begin() + 1, s.stack.end());
    old = state_->run_state.fast_forward->replace(std::move(path));
  });
}

}  // namespace orvalin
