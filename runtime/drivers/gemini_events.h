// Gemini answers as model events.
//
// Both kinds of Gemini chat call meet here: every document of a streamed
// answer, and the one document of the single (non-streamed) call, become
// model events through `gemini::response_events`. All functions are pure and
// never fail: a member that is missing or of the wrong type only means fewer
// events. Running out of memory throws `std::bad_alloc`
// (drivers/model_driver.h).
//
// Members read (everything else is ignored):
//   "candidates"[0]                    the candidate, when the array is non-empty
//   candidate "finishReason"           the finish reason, when a string
//   candidate "content"."parts"        the part objects
//   part "text"                        one text piece, when a string (empty too)
//   part "functionCall"                one tool call, when the member exists
//   "steps"                            step objects {"type","text"}
//   "usageMetadata"                    the counters; its presence alone makes
//                                      the closing event a FinishWithUsage
//   "error"."message"                  a provider error
//
// Events of one document, in this order: the candidate's text pieces, its tool
// calls (whatever their order among the parts), the step texts, then at most
// one closing event:
//   "usageMetadata" present   -> FinishWithUsage(reason or none, counters)
//   else a finish reason      -> Finish(reason)
//   else "error"."message"    -> TextDelta "(error: <message>)", the message
//                                when a string, else "Gemini response error"
//
//   gemini::response_events(parse(R"({"candidates":[{"content":{"parts":
//       [{"text":"a"},{"text":"b"}]},"finishReason":"STOP"}],
//       "usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,
//       "totalTokenCount":5}})"))
//     == {TextDelta "a", TextDelta "b", FinishWithUsage(Stop, 3/2/5/0/0)}
//
// A streamed answer goes through `gemini::StreamParser`: the shared line
// framing (sse_framing.h), then for each "data: " document first the
// provider-error check, then `gemini::response_events`.
//
//   gemini::StreamParser parser;
//   parser.parse_sse_chunk("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}]}\n\n");
//     // {TextDelta "hi"}
//   parser.parse_sse_chunk("data: {\"error\":{\"message\":\"overloaded\"}}\n");
//     // {error "Gemini streaming error: \"overloaded\""}
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/model_event.h"
#include "core-types/usage.h"
#include "drivers/sse_framing.h"
#include "json/json.h"

namespace orvalin::gemini {

// The "text" strings of the candidate's parts, in part order, empty ones
// included. The views point into `document`.
std::vector<std::string_view> candidate_text_parts(const Json& document);

// The "functionCall" values of the candidate's parts, in part order, whatever
// their type. The pointers point into `document`.
std::vector<const Json*> candidate_function_call_parts(const Json& document);

// The "text" strings of the top-level steps whose "type" is exactly
// "output_text", "message" or "text", in step order.
std::vector<std::string_view> step_text_parts(const Json& document);

// "STOP" -> Stop, "MAX_TOKENS" -> Length, "SAFETY" and "BLOCKLIST" ->
// ContentFilter, any other text (exact comparison) -> Other(text).
FinishReason finish_reason_from(std::string_view reason);

// The five counters of a "usageMetadata" value: prompt "promptTokenCount",
// completion "candidatesTokenCount", total "totalTokenCount", reasoning
// "thoughtsTokenCount", cached "cachedContentTokenCount" (the provider's name
// for cached prompt tokens), or "cachedTokenCount" when that is missing. A
// counter that is missing or not a non-negative integer (negative,
// fractional, text, null) is 0; a larger value keeps its low 32 bits. A value
// that is not an object gives all zeros.
TokenUsage read_usage(const Json& usage_metadata);

// The events of one answer document (see above).
std::vector<ModelEvent> response_events(const Json& document);

// The provider error of a streamed document: "Gemini streaming error: " and
// the compact JSON of "error"."message" (a string keeps its quotes) when
// "error" is an object holding "message" (any value, null included); else
// none.
std::optional<std::string> stream_error(const Json& document);

// The document handler of a streamed answer: a provider error ends the piece
// with `gemini::stream_error`'s text (the piece's earlier events are dropped,
// the lines still buffered wait for the next piece); any other document adds
// its `gemini::response_events`.
std::expected<void, std::string> stream_document(const Json& document, std::vector<ModelEvent>& events);

// The parse state of one streamed answer: its line buffer only, since Gemini
// sends every function call whole. Used by one consumer at a time.
class StreamParser {
 public:
  StreamParser();

  // The items of one body piece, in order: the events of the lines it
  // completes, or exactly one error item ("Gemini stream contained invalid
  // UTF-8: ..." or "Gemini streaming error: ..."). Empty when the piece
  // yields nothing.
  std::vector<ModelStreamItem> parse_sse_chunk(std::string_view piece);

  // The item of a failed body read: "Stream error: " and the description.
  static ModelStreamItem read_failure(std::string_view description);

 private:
  SseFraming framing_;
  SseDocumentHandler handler_;
};

}  // namespace orvalin::gemini
