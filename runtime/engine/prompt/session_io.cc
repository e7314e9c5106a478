// Session export and import.

#include <optional>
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
  auto prompt = generate_prompt();
  if (!prompt) return fail(std::move(prompt.error()));
  std::optional<std::string> binding = render_binding_block(*this);

  // Written from the stored session under its lock rather than from a copy
  // of its turns (a long answer's text among them): the system prompt and
  // binding cursor made here stand in the stored ones for the write and
  // are put back after it, also when the write fails. The stored cursor is
  // never exported: the cursor always describes the binding block as it
  // would be sent now, and its turn index names the last turn of this very
  // document.
  JsonResult<std::string> text = state_->run_state.session->with([&](SessionState& stored) {
    std::optional<std::string> system_prompt = std::move(*prompt);
    std::optional<BindingCursor> cursor;
    if (binding) {
      cursor.emplace();
      if (!stored.turns.empty()) cursor->turn_index = stored.turns.size() - 1;
      cursor->role = kBindingRole;
      cursor->input = std::move(*binding);
    }
    std::swap(stored.system_prompt, system_prompt);
    std::swap(stored.binding_cursor, cursor);
    struct PutBack {
      SessionState& stored;
      std::optional<std::string>& system_prompt;
      std::optional<BindingCursor>& cursor;
      ~PutBack() {
        std::swap(stored.system_prompt, system_prompt);
        std::swap(stored.binding_cursor, cursor);
      }
    } put_back{stored, system_prompt, cursor};
    return stored.export_json();
  });
  if (!text) return fail(OrvalinError::from_json_error(std::move(text.error())));
  return std::move(*text);
}

Result<void> OrvalinEngine::import_session(std::string_view text, const TaskLocals* task) {
  auto imported = SessionState::import_json(text);
  if (!imported) return fail(OrvalinError::from_json_error(std::move(imported.error())));
  // The old state is destroyed here, after the lock is released.
  SessionState old =
      write_session(*this, task, [&](SessionState& s) { return std::exchange(s, std::move(*imported)); });
  return {};
}

}  // namespace orvalin
