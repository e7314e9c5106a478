// Session export and import.

#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/prompt/binding_block.h"

namespace orvalin {
namespace {

constexpr std::string_view kBindingRole = "user";

}  // namespace

Result<std::string> OrvalinEngine::export_session() {
  // One copy of the stored session; everything below describes this copy.
  // Its system prompt is generated anew and its binding cursor made anew
  // below, so neither is copied.
  SessionState copy = state_->run_state.session->with([](const SessionState& stored) {
    SessionState c;
    c.turns = stored.turns;
    c.stack = stored.stack;
    c.initial_input = stored.initial_input;
    return c;
  });

  auto prompt = generate_prompt();
  if (!prompt) return fail(std::move(prompt.error()));
  copy.system_prompt = std::move(*prompt);

  // The stored cursor is never exported: the cursor always describes the
  // binding block as it would be sent now. Its turn index comes from the
  // copied turns, so it names the last turn of this very document even when
  // a turn is appended meanwhile.
  if (std::optional<std::string> binding = render_binding_block(*this)) {
    BindingCursor cursor;
    if (!copy.turns.empty()) cursor.turn_index = copy.turns.size() - 1;
    cursor.role = kBindingRole;
    cursor.input = std::move(*binding);
    copy.binding_cursor = std::move(cursor);
  }

  auto text = copy.export_json();
  if (!text) return fail(OrvalinError::from_json_error(std::move(text.error())));
  return std::move(*text);
}

Result<void> OrvalinEngine::import_session(std::string_view text, const TaskLocals* task) {
  auto imported = SessionState::import_json(text);
  if (!imported) return fail(OrvalinError::from_json_error(std::move(imported.error())));
  // The old state is destroyed here, after the lock is released.
  SessionState old = write_session(task, [&](SessionState& s) { return std::exchange(s, std::move(*imported)); });
  return {};
}

}  // namespace orvalin
