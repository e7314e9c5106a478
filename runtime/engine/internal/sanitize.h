// What the turn loop does with a model call that produced nothing, and the
// cleaning of the model's final text under the block protocol. Free
// functions without state or locks.
//
// `should_retry_empty_completion(text, actions, output_emitted,
// final_response_emitted, finish)` is true exactly when the text is empty
// after trimming Unicode white space, the three flags are false, and the
// finish reason is absent or Stop. The turn loop then repeats the call (at
// most twice in a row, 250 ms apart).
//   ("  \n", false, false, false, Stop)   -> true
//   ("  \n", false, false, false, Length) -> false
//   ("",     false, false, true,  none)   -> false
//
// `empty_response_marker(finish)`: the model response recorded for an empty
// completion that is not repeated (texts in engine_texts.h):
//   none          "(no response: stream completed without content)"
//   Stop          "(no response: model returned an empty completion)"
//   Length        "(no response: generation ended due to max token limit)"
//   ToolCalls     "(no response: model indicated tool calls but no parsable tool intent was produced)"
//   ContentFilter "(no response: blocked by model safety/content filter)"
//   Other{"R"}    "(no response: finish reason = R)"   (R exactly as given)
//
// `sanitize_model_response(text)`: the raw texts of the blocks (final scan)
// that begin with "[", joined by one "\n"; when there is none, the text
// trimmed of Unicode white space ("" for a blank text).
//   "Sure.\n[tool_call: a]\nq: 1\n[/tool_call]\nand\n[tool_call: b]\n[/tool_call] bye"
//     -> "[tool_call: a]\nq: 1\n[/tool_call]\n[tool_call: b]\n[/tool_call]"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core-types/usage.h"

namespace orvalin {

bool should_retry_empty_completion(std::string_view raw_text, bool actions, bool output_emitted,
                                   bool final_response_emitted, const std::optional<FinishReason>& finish);

std::string empty_response_marker(const std::optional<FinishReason>& finish);

std::string sanitize_model_response(std::string_view text);

}  // namespace orvalin
