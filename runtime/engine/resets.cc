#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/resets.h"

namespace orvalin {

void OrvalinEngine::reset_turn_state() {
  release_turn_buffers(*this);
  state_->turn_state.output_emitted->set(false);
  state_->turn_state.final_response_emitted->set(false);
}

void release_turn_buffers(OrvalinEngine& engine) {
  EngineState& state = engine_state(engine);
  // Each cell on its own; what the cells held dies after their locks. Taken
  // out rather than cleared: a cleared text keeps its room.
  std::vector<TurnResult> old_results = state.turn_state.turn_results->take();
  std::string old_text = state.turn_state.raw_response_text->take();
  Json old_response = state.turn_state.last_turn_response->replace(Json());
  drop_host_stream(engine);
}

void drop_host_stream(OrvalinEngine& engine) {
  EngineState& state = engine_state(engine);
  state.streaming.orchestrator->with([&](BlockOrchestrator& orch) {
    orch.reset();
    state.answer_in_orchestrator = false;
    state.answer_lent = false;
    // A new answer starts: its first partial carries its whole text, even
    // when that text happens to begin with the previous answer.
    state.partials->clear_deltas();
  });
}

void reset_run_state(OrvalinEngine& engine) {
  engine.reset_turn_state();
  engine.clear_session();
}

std::uint32_t increment_force_start_retry(OrvalinEngine& engine) {
  return engine_state(engine).run_state.force_start_retry_count->with([](std::uint32_t& n) { return ++n; });
}

void reset_force_start_retry_count(OrvalinEngine& engine) {
  engine_state(engine).run_state.force_start_retry_count->set(0);
}

void sync_fast_forward_from_session(OrvalinEngine& engine) {
  EngineState& state = engine_state(engine);
  std::optional<std::vector<std::string>> old;
  state.run_state.session->with([&](const SessionState& s) {
    std::optional<std::vector<std::string>> path;
    if (s.stack.size() >= 2) path.emplace(s.stack.begin() + 1, s.stack.end());
    old = state.run_state.fast_forward->replace(std::move(path));
  });
}

}  // namespace orvalin
