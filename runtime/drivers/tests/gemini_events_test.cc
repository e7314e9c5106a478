/*
 * Checks how one parsed Gemini response document becomes model stream items, through
 * response_events, read_usage, stream_error and the collectors for text parts, function-call parts
 * and step texts. Each case writes the events through the shared notation as compact JSON and
 * compares strings. Member order, and null versus {}, are therefore part of what is checked.
 */
#include "drivers/gemini_events.h"

#include <gtest/gtest.h>

#include "drivers/tests/stream_notation.h"
#include "json/source.h"
#include "json/writer.h"

namespace orvalin {
namespace gemini_events_test {

using testing_notation::notation;

Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// Parses a document and returns its events in compact notation, the form every expected string
// below uses.
std::string events_of(std::string_view document) {
  return write_compact(notation(gemini::response_events(parse(document))));
}

// Reason names match case-sensitively. STOP, MAX_TOKENS, SAFETY and BLOCKLIST map to stop, length
// and content_filter. Any other string, even "stop" or "", is kept under "other", and a reason
// that is not a string gives no event.
TEST(GeminiEventsTest, DocumentsToEvents) {
  struct Case {
    const char* document;
    const char* events;
  };
  // Texts come before calls, whatever their order among the parts. A call with no args gets {},
  // null args stay null, and a missing name becomes "". A call that is not an object gives name ""
  // and {} arguments. An empty text counts, but non-string texts and non-object parts are skipped.
  // Only the first candidate is read, and parts must be an array.
  const Case cases[] = {
      // Two texts, a reason and usage: the texts, then one closing event.
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]},"finishReason":"STOP"}],)"
       R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})",
       R"([{"TextDelta":"a"},{"TextDelta":"b"},{"FinishWithUsage":{"finish_reason":"stop","usage":)"
       R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"reasoning_tokens":0,"cached_tokens":0}}}])"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}],)"
       R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})",
       R"([{"TextDelta":"a"},{"TextDelta":"b"},{"FinishWithUsage":{"finish_reason":null,"usage":)"
       R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"reasoning_tokens":0,"cached_tokens":0}}}])"},
      // A reason without usage is a plain Finish.
      {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", R"([{"Finish":"length"}])"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", R"([{"Finish":"content_filter"}])"},
      {R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", R"([{"Finish":"content_filter"}])"},
      {R"({"candidates":[{"finishReason":"OTHER"}]})", R"([{"Finish":{"other":"OTHER"}}])"},
      {R"({"candidates":[{"finishReason":"stop"}]})", R"([{"Finish":{"other":"stop"}}])"},
      {R"({"candidates":[{"finishReason":""}]})", R"([{"Finish":{"other":""}}])"},
      {R"({"candidates":[{"finishReason":7}]})", R"([])"},
      // Texts first, then calls, whatever their order among the parts.
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","id":"c1","args":{"x":1}}},{"text":"t"}]}}]})",
       R"([{"TextDelta":"t"},{"ToolCall":{"name":"f","id":"c1","arguments":{"x":1}}}])"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})",
       R"([{"ToolCall":{"name":"f","id":null,"arguments":{}}}])"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":null}}]}}]})",
       R"([{"ToolCall":{"name":"f","id":null,"arguments":null}}])"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":[1]}}]}}]})",
       R"([{"ToolCall":{"name":"","id":null,"arguments":[1]}}])"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":"x"}]}}]})",
       R"([{"ToolCall":{"name":"","id":null,"arguments":{}}}])"},
      // Empty texts count; non-string texts do not; only the first candidate.
      {R"({"candidates":[{"content":{"parts":[{"text":""},{"text":1},"x"]}},{"content":{"parts":[{"text":"no"}]}}]})",
       R"([{"TextDelta":""}])"},
      {R"({"candidates":[{"content":{"parts":{"text":"no"}}}]})", R"([])"},
      // Usage alone, null usage, empty candidates.
      {R"({"candidates":[],"usageMetadata":{"promptTokenCount":1}})",
       R"([{"FinishWithUsage":{"finish_reason":null,"usage":)"
       R"({"prompt_tokens":1,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0}}}])"},
      {R"({"usageMetadata":null})",
       R"([{"FinishWithUsage":{"finish_reason":null,"usage":)"
       R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0}}}])"},
      // Steps come after the candidate's events; other step types give nothing.
      {R"({"steps":[{"type":"output_text","text":"s1"},{"type":"thought","text":"no"},{"type":"message","text":"s2"},)"
       R"({"type":"text","text":"s3"},{"type":"text"}],"candidates":[{"content":{"parts":[{"text":"c"}]}}]})",
       R"([{"TextDelta":"c"},{"TextDelta":"s1"},{"TextDelta":"s2"},{"TextDelta":"s3"}])"},
      // An error document (the single call's case).
      {R"({"error":{"message":"m"}})", R"j([{"TextDelta":"(error: m)"}])j"},
      {R"({"error":{"message":5}})", R"j([{"TextDelta":"(error: Gemini response error)"}])j"},
      {R"({"error":{"message":null}})", R"j([{"TextDelta":"(error: Gemini response error)"}])j"},
      {R"({"error":{"code":5}})", R"([])"},
      {R"({"error":{"message":"m"},"candidates":[{"finishReason":"STOP"}]})", R"([{"Finish":"stop"}])"},
      // Nothing read.
      {R"({"modelVersion":"x"})", R"([])"},
      {R"([1,2])", R"([])"},
  };
  // Usage alone, even null usage, still ends with FinishWithUsage and zeroed counts. Steps of type
  // output_text, message and text add their text after the candidate's events, while thought steps
  // and steps without text add nothing. An error with a string message becomes a parenthesised
  // TextDelta, any other message gives a generic one, and no message gives nothing. When
  // candidates are present, the error is not reported at all.
  for (const Case& c : cases) {
    EXPECT_EQ(events_of(c.document), c.events) << c.document;
  }
}

TEST(GeminiEventsTest, Counters) {
  struct Case {
    const char* usage;
    TokenUsage expected;
  };
  // TokenUsage fields run prompt, candidates, total, thoughts, cached. Only integer-typed values
  // count: 1.5, -1, "3", null and even 2.0 read as 0. 4294967297, which is 2^32 + 1, reads as 1,
  // wrapping past a 32-bit range. cachedContentTokenCount wins whatever the key order, and
  // cachedTokenCount is used only when that key is absent, so a null cachedContentTokenCount gives
  // 0. A usage that is not an object gives all zeros.
  const Case cases[] = {
      {R"({"promptTokenCount":12,"candidatesTokenCount":71,"totalTokenCount":237,"thoughtsTokenCount":154})",
       {12, 71, 237, 154, 0}},
      {R"({"promptTokenCount":1.5,"candidatesTokenCount":-1,"totalTokenCount":"3","thoughtsTokenCount":null})",
       {0, 0, 0, 0, 0}},
      {R"({"promptTokenCount":2.0})", {0, 0, 0, 0, 0}},
      {R"({"promptTokenCount":4294967297})", {1, 0, 0, 0, 0}},
      // Cached prompt tokens: the provider's name first, the older one only
      // when that is missing.
      {R"({"cachedContentTokenCount":7})", {0, 0, 0, 0, 7}},
      {R"({"cachedTokenCount":4})", {0, 0, 0, 0, 4}},
      {R"({"cachedTokenCount":4,"cachedContentTokenCount":7})", {0, 0, 0, 0, 7}},
      {R"({"cachedContentTokenCount":7,"cachedTokenCount":4})", {0, 0, 0, 0, 7}},
      {R"({"cachedContentTokenCount":null,"cachedTokenCount":4})", {0, 0, 0, 0, 0}},
      {R"([])", {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini::read_usage(parse(c.usage)), c.expected) << c.usage;
  }
}

// The cached count read by read_usage reaches the document's event as cached_tokens.
TEST(GeminiEventsTest, CachedContentTokensInADocument) {
  EXPECT_EQ(events_of(R"({"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":71,)"
                      R"("totalTokenCount":237,"cachedContentTokenCount":4}})"),
            R"([{"FinishWithUsage":{"finish_reason":null,"usage":{"prompt_tokens":12,)"
            R"("completion_tokens":71,"total_tokens":237,"reasoning_tokens":0,"cached_tokens":4}}}])");
}

TEST(GeminiEventsTest, Collectors) {
  // The collectors keep document order. An empty-string text part stays, a functionCall part is
  // returned even when it is not an object, and step texts come from the steps array apart from
  // the candidates.
  Json doc = parse(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":1},{"text":""},)"
                   R"({"functionCall":{"name":"f"}}]}}],"steps":[{"type":"text","text":"s"}]})");
  EXPECT_EQ(gemini::candidate_text_parts(doc), (std::vector<std::string_view>{"a", ""}));
  auto calls = gemini::candidate_function_call_parts(doc);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(write_compact(*calls[0]), "1");
  EXPECT_EQ(write_compact(*calls[1]), R"({"name":"f"})");
  EXPECT_EQ(gemini::step_text_parts(doc), (std::vector<std::string_view>{"s"}));
}

TEST(GeminiEventsTest, StreamErrors) {
  struct Case {
    const char* document;
    std::optional<std::string> error;
  };
  // stream_error reports any error object that has a message key, null included, and quotes that
  // message as compact JSON. An error without a message, an error that is not an object, or a
  // document with no error gives nullopt.
  const Case cases[] = {
      {R"({"error":{"message":"overloaded"}})", R"(Gemini streaming error: "overloaded")"},
      {R"({"error":{"message":null,"code":503}})", "Gemini streaming error: null"},
      {R"({"error":{"message":{"a":[1]}}})", R"(Gemini streaming error: {"a":[1]})"},
      {R"({"error":{"code":503}})", std::nullopt},
      {R"({"error":"overloaded"})", std::nullopt},
      {R"({"candidates":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini::stream_error(parse(c.document)), c.error) << c.document;
  }
}

}  // namespace gemini_events_test
}  // namespace orvalin
