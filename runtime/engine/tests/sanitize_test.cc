/*
 * Checks three sanitizing functions against tables of parameterized cases. empty_response_marker
 * must give one fixed text per finish reason. should_retry_empty_completion must ask for a retry
 * only for a blank completion that produced nothing else. sanitize_model_response must keep only
 * tool_call blocks when they are present, and otherwise return the trimmed text. Each suite pairs
 * a case struct with a single TEST_P that compares the call's result to the expected field.
 */
#include "engine/internal/sanitize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvalin {
namespace sanitize_test {

// One row: a finish reason, where nullopt means no reason was reported, and the exact marker text
// expected for it.
struct MarkerCase {
  std::optional<FinishReason> finish;
  const char* text;
};

class EmptyResponseMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(EmptyResponseMarkerTest, OneTextPerReason) { EXPECT_EQ(empty_response_marker(GetParam().finish), GetParam().text); }

// An Other reason's text is copied into the marker unchanged, surrounding spaces included, so "
// Odd Case " puts two spaces after "=".
INSTANTIATE_TEST_SUITE_P(
    Reasons, EmptyResponseMarkerTest,
    ::testing::Values(
        MarkerCase{std::nullopt, "(no response: stream completed without content)"},
        MarkerCase{FinishReason::Stop{}, "(no response: model returned an empty completion)"},
        MarkerCase{FinishReason::Length{}, "(no response: generation ended due to max token limit)"},
        MarkerCase{FinishReason::ToolCalls{},
                   "(no response: model indicated tool calls but no parsable tool intent was produced)"},
        MarkerCase{FinishReason::ContentFilter{}, "(no response: blocked by model safety/content filter)"},
        MarkerCase{FinishReason::Other{"weird"}, "(no response: finish reason = weird)"},
        MarkerCase{FinishReason::Other{" Odd Case "}, "(no response: finish reason =  Odd Case )"}));

struct RetryCase {
  const char* text;
  // In the rows, any one of these three flags being true blocks a retry, even when the text is
  // empty and the finish is Stop.
  bool actions, output, final_response;
  std::optional<FinishReason> finish;
  bool retry;
};

class ShouldRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ShouldRetryTest, OnlyAnEmptyStoppedCompletion) {
  const auto& c = GetParam();
  EXPECT_EQ(should_retry_empty_completion(c.text, c.actions, c.output, c.final_response, c.finish), c.retry);
}

// A retry needs three things: text that is only whitespace (the ideographic space U+3000 counts),
// all three flags false, and a finish of Stop or none at all. Length is not retried, and neither
// is an Other whose text happens to be "stop".
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldRetryTest,
    ::testing::Values(RetryCase{"  \n", false, false, false, FinishReason::Stop{}, true},
                      RetryCase{"  \n", false, false, false, std::nullopt, true},
                      RetryCase{"\u3000\t", false, false, false, std::nullopt, true},
                      RetryCase{"  \n", false, false, false, FinishReason::Length{}, false},
                      RetryCase{"  \n", false, false, false, FinishReason::Other{"stop"}, false},
                      RetryCase{" x ", false, false, false, FinishReason::Stop{}, false},
                      RetryCase{"", true, false, false, FinishReason::Stop{}, false},
                      RetryCase{"", false, true, false, FinishReason::Stop{}, false},
                      RetryCase{"", false, false, true, std::nullopt, false}));

struct SanitizeCase {
  const char* text;
  const char* clean;
};

class SanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, KeepsOnlyTheBlocks) { EXPECT_EQ(sanitize_model_response(GetParam().text), GetParam().clean); }

// When tool_call blocks are present, only the blocks stay, joined by single newlines, and the
// prose around and between them is dropped. Otherwise the text is trimmed, Unicode spaces such as
// U+3000 and U+2003 included. Brackets that do not open a tool_call block, like "[b]" or "[note]",
// stay as plain text.
INSTANTIATE_TEST_SUITE_P(
    Texts, SanitizeTest,
    ::testing::Values(
        SanitizeCase{"Let me look.\n[tool_call: a]\nq: 1\n[/tool_call]\nand also\n\n[tool_call: b]\nq: 2\n[/tool_call]\nDone!",
                     "[tool_call: a]\nq: 1\n[/tool_call]\n[tool_call: b]\nq: 2\n[/tool_call]"},
        SanitizeCase{"  plain answer\n", "plain answer"}, SanitizeCase{" \n\t ", ""}, SanitizeCase{"", ""},
        SanitizeCase{"\u3000plain words\u2003\n", "plain words"}, SanitizeCase{" a [b] c\n", "a [b] c"},
        SanitizeCase{"\n[note] x ", "[note] x"}));

}  // namespace sanitize_test
}  // namespace orvalin
