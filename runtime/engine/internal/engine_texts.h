// The engine's fixed texts, in one table.
#pragma once

#include <array>
#include <string_view>

namespace orvalin::engine_texts {

// The intent kinds' names are in block-intents/intent_kind.h.

// Tool protocols. Only the exact text "native" selects provider-native
// calling; every other value (and none) means the block protocol.
inline constexpr std::string_view kBlockProtocol = "block";
inline constexpr std::string_view kNativeProtocol = "native";

// The variant name of a structured output that names none.
inline constexpr std::string_view kOutputVariant = "Output";

// Refusal of a stream call made from the same engine's partial handler (an
// `OrvalinError::EvaluationError`), and of a re-entrant run.
inline constexpr std::string_view kReentrantCall = "re-entrant call on the same engine from its own callback";

// Model responses recorded for an empty completion, by finish reason.
inline constexpr std::string_view kEmptyNoReason = "(no response: stream completed without content)";
inline constexpr std::string_view kEmptyStop = "(no response: model returned an empty completion)";
inline constexpr std::string_view kEmptyLength = "(no response: generation ended due to max token limit)";
inline constexpr std::string_view kEmptyToolCalls =
    "(no response: model indicated tool calls but no parsable tool intent was produced)";
inline constexpr std::string_view kEmptyContentFilter = "(no response: blocked by model safety/content filter)";
// Followed by the provider's reason, then ")".
inline constexpr std::string_view kEmptyOtherPrefix = "(no response: finish reason = ";

// Timing lines: "[orvalin][timing][native] LABEL +Nms STEP".
inline constexpr std::string_view kTimingLayerTag = "native";
inline constexpr std::string_view kTimingPrefix = "[orvalin][timing][native] ";
// A C string: it is handed to `getenv` as it stands, with no copy made.
inline constexpr char kTimingSwitch[] = "ORVALIN_DEBUG_TIMING";
inline constexpr std::array<std::string_view, 5> kTimingOn = {"1", "true", "TRUE", "yes", "YES"};

}  // namespace orvalin::engine_texts
