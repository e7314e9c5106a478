/*
 * Each operation changes the state in place. The ones that touch the last turn look up
 * `turns.back()` afresh and return first when there are no turns, so a call made before any
 * `start_turn` leaves the state as it was.
 */
#include "session-state/session.h"

namespace orvalin {

void SessionState::start_turn(std::string input) {
  Turn turn;
  turn.input = std::move(input);
  turns.push_back(std::move(turn));
}

void SessionState::start_turn_parts(std::string input, std::vector<Json> parts) {
  Turn turn;
  turn.input = std::move(input);
  turn.input_parts = std::move(parts);
  turns.push_back(std::move(turn));
}

// The view is copied into an owned string, so the caller's buffer may go away once this returns.
void SessionState::set_system_prompt(std::string_view prompt) { system_prompt = std::string(prompt); }

void SessionState::set_model_response(std::string response) {
  if (turns.empty()) return;
  turns.back().model_response = std::move(response);
}

void SessionState::pop_last_turn_if_empty() {
  if (turns.empty()) return;
  const Turn& last = turns.back();
  if (!last.input.empty() || !last.model_response.empty()) return;
  turns.pop_back();
}

void SessionState::append_native_tool_result(NativeToolResult result) {
  if (turns.empty()) return;
  auto& results = turns.back().native_tool_results;
  // A first result turns the list from none into a vector; from then on the document writes a
  // "nativeToolResults" key for this turn.
  if (!results) results.emplace();
  results->push_back(std::move(result));
}

void SessionState::set_native_assistant_turn(NativeAssistantTurn turn) {
  if (turns.empty()) return;
  turns.back().native_assistant_turn = std::move(turn);
}

void SessionState::clear() {
  turns.clear();
  stack.clear();
}

}  // namespace orvalin
