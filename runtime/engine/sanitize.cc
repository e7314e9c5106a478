/*
 * Decides whether an empty model completion is worth a retry, builds the text that stands in for
 * an empty answer from its finish reason, and reduces a model response to its blocks that open
 * with "[". The three functions are independent of each other and share only `text::trim`.
 */
#include "engine/internal/sanitize.h"

#include <variant>

#include "block-parser/block_scanner.h"
#include "engine/internal/engine_texts.h"
#include "json/utf8.h"

namespace orvalin {

bool should_retry_empty_completion(std::string_view raw_text, bool actions, bool output_emitted,
                                   bool final_response_emitted, const std::optional<FinishReason>& finish) {
  // A retry is wanted only when all three checks pass: the text is blank after trimming, nothing
  // was acted on or emitted, and the finish reason is absent or Stop. For example, "  \n" with no
  // actions and a Length finish gives false.
  if (!text::trim(raw_text).empty()) return false;
  if (actions || output_emitted || final_response_emitted) return false;
  return !finish || finish->is<FinishReason::Stop>();
}

std::string empty_response_marker(const std::optional<FinishReason>& finish) {
  namespace t = engine_texts;
  if (!finish) return std::string(t::kEmptyNoReason);
  // Each alternative of the FinishReason variant returns its own fixed text. For Other, the
  // reason's own text follows the prefix, and a closing ')' is appended after it.
  return std::visit(
      [](const auto& reason) -> std::string {
        using R = std::decay_t<decltype(reason)>;
        if constexpr (std::is_same_v<R, FinishReason::Stop>) return std::string(t::kEmptyStop);
        if constexpr (std::is_same_v<R, FinishReason::Length>) return std::string(t::kEmptyLength);
        if constexpr (std::is_same_v<R, FinishReason::ToolCalls>) return std::string(t::kEmptyToolCalls);
        if constexpr (std::is_same_v<R, FinishReason::ContentFilter>) return std::string(t::kEmptyContentFilter);
        if constexpr (std::is_same_v<R, FinishReason::Other>) {
          std::string out(t::kEmptyOtherPrefix);
          out += reason.reason;
          out += ')';
          return out;
        }
      },
      finish->value);
}

std::string sanitize_model_response(std::string_view text) {
  // A text without "[" holds no block that begins with one: the scan,
  // whose blocks copy the text twice over (content and raw), is skipped.
  if (text.find('[') == std::string_view::npos) return std::string(text::trim(text));
  std::string joined;
  bool any = false;
  // Kept blocks are joined in scan order with one newline between them and no trimming, so blocks
  // A and B give A's raw text, "\n", then B's raw text. Plain-text blocks are dropped, and if no
  // block opens with "[" the whole text is trimmed instead.
  for (const Block& block : scan_blocks(text, ScanMode::Final)) {
    if (block.raw.empty() || block.raw.front() != '[') continue;
    if (any) joined += '\n';
    joined += block.raw;
    any = true;
  }
  if (any) return joined;
  return std::string(text::trim(text));
}

}  // namespace orvalin
