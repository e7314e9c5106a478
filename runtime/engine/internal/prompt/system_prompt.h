// The system prompt of an engine's agent.
//
// A run asks for the prompt several times (at its start and in every session
// export), and most of the work depends only on the immutable definition:
// reading the prompt expression, the configuration checks, the tool
// protocol and the instructions text in both forms. Those are built once per
// engine by the first prompt (`caches.prompt_parts`), or taken from an
// engine of an equal definition (`DefinitionBuilds`, engine.h), and shared
// read-only afterwards. What depends on changing state (the context, and through the
// evaluation the symbol set the binding block reads) is evaluated again on
// every call. A helper's prompt is `OrvalinEngine::generate_prompt(name)`.
//
//   engine->set_context(Json{{"user", "ada"}});
//   Result<std::string> p = generate_main_prompt(*engine);   // "Hi @@user\n\n..."
#pragma once

#include <memory>
#include <string>

#include "core-types/error.h"

namespace orvalin {

class OrvalinEngine;
struct PromptParts;
struct TaskLocals;

// The system prompt of the engine's agent. From the first model
// configuration block's default configuration: its "prompt" read as an
// expression and evaluated in prompt mode over {"context": C, "ctx": C}
// (C the context, {} when none), so context references become "@@"
// symbols; the text is the result when it is a string, else "". When
// "toolProtocol" is absent or exactly "block", "\n\n" and the
// block-protocol instructions follow (with the "@@" rules when the prompt
// showed a symbol), also after an empty text. On success of the
// evaluation `caches.prompt_context_symbols` becomes the prompt's symbol
// keys. Errors, the symbol set unchanged:
//   "Missing configuration: No model config"       (no "modelConfig" block)
//   "Missing configuration: No default config"     (first block has none)
//   "Evaluation error: Prompt parse error: <reader's message>"
//   the evaluation's own error
[[nodiscard]] Result<std::string> generate_main_prompt(OrvalinEngine& engine);

// The engine's prompt parts (`caches.prompt_parts`), built now when no
// prompt was made yet; never null. They depend on the definition alone, so
// an engine of an equal definition may take them (`DefinitionBuilds`).
std::shared_ptr<const PromptParts> prompt_parts_of(const OrvalinEngine& engine);

// After a middleware event whose reply may have changed what the prompt
// reads ("run_start", "llm_start"): the prompt generated again
// (`OrvalinEngine::generate_prompt`) and stored in the session as `task`'s
// write (`write_session`), only when a middleware handler is
// registered (without one no reply changed anything). True when it was
// stored, false without a handler; the prompt's error otherwise, the
// session's prompt unchanged.
//   Result<bool> again = regenerate_prompt_after_middleware(*engine, task);
//   if (again && *again) probe.mark("regenerated prompt after ...");
[[nodiscard]] Result<bool> regenerate_prompt_after_middleware(OrvalinEngine& engine, const TaskLocals* task);

}  // namespace orvalin
