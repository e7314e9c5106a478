// Session export and import.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/prompt/binding_block.h"
#include "engine/internal/prompt/session_io.h"

namespace orvalin {
namespace {

constexpr std::string_view kBindingRole = "user";

}  // namespace

namespace {

// Calls `f` with the stored session as `export_session` exports it, and
// gives what it gives: the prompt's error, or `f`'s result.
//
// Under the session lock rather than on a copy of its turns (a long
// answer's text among them): the system prompt and binding cursor made
// here stand in the stored ones while `f` runs and are put back after it,
// also when it throws. The stored cursor is never exported: the cursor
// always describes the binding block as it would be sent now, and its turn
// index names the last turn of this very document.
template <class F>
auto with_exported_view(OrvalinEngine& engine, F f) -> Result<std::invoke_result_t<F&, const SessionState&>> {
  auto prompt = engine.generate_prompt();
  if (!prompt) return fail(std::move(prompt.error()));
  std::optional<std::string> binding = render_binding_block(engine);
  return engine_state(engine).run_state.session->with([&](SessionState& stored) {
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
    return f(std::as_const(stored));
  });
}

}  // namespace

Result<VouchedExport> export_session_vouched(OrvalinEngine& engine) {
  Result<JsonResult<VouchedExport>> exported =
      with_exported_view(engine, [](const SessionState& s) -> JsonResult<VouchedExport> {
        JsonResult<std::string> text = s.export_json();
        if (!text) return std::unexpected(std::move(text.error()));
        return VouchedExport{std::move(*text), s.export_surely_reads_back()};
      });
  if (!exported) return fail(std::move(exported.error()));
  if (!*exported) return fail(OrvalinError::from_json_error(std::move(exported->error())));
  return std::move(**exported);
}

Result<bool> session_export_surely_reads_back(OrvalinEngine& engine) {
  return with_exported_view(engine, [](const SessionState& s) { return s.export_surely_reads_back(); });
}

Result<std::string> OrvalinEngine::export_session() {
  Result<JsonResult<std::string>> text =
      with_exported_view(*this, [](const SessionState& s) { return s.export_json(); });
  if (!text) return fail(std::move(text.error()));
  if (!*text) return fail(OrvalinError::from_json_error(std::move(text->error())));
  return std::move(**text);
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
