// What an OpenAI-compatible chat stream yields: the handling of each parsed
// server-sent-event document, the tool-call table of one stream, and the
// chunk handler that runs the shared line framing over a body piece.
//
// One document gives its events in this order:
//   1. the first element of a non-empty "choices" array is the choice; its
//      "delta" (null when missing) is read by 2 and 3;
//   2. delta "content" a string (the empty text too): TextDelta;
//   3. delta "tool_calls" an array: each piece is buffered under its "index"
//      (a non-negative integer kept in 32 bits, else 0): a string "id"
//      replaces the id; a string function "name" replaces the name, except
//      that an empty name never replaces a non-empty one; a string function
//      "arguments" is appended. No event;
//   4. choice "finish_reason" a string: Finish (stop, length, tool_calls,
//      content_filter, else Other with the text), then the flush of the table;
//   5. the top-level "usage" when it is an object, else "x_groq"."usage" when
//      that is an object (Groq reports usage only there): Usage. A null or
//      other non-object "usage" yields nothing.
// A document whose top-level "error" is present and not null yields instead
// the error text "OpenAI streaming error: <the member as compact JSON>": the
// answer was cut short and must not look complete.
//
// Flush: the table's entries in ascending index order; an entry without id
// or without name is dropped; the arguments text parsed as JSON (any value),
// else {"_raw_arguments": text} when not empty, else {}; one ToolCall each.
// The table is then empty. Entries still buffered when the body ends are
// flushed by `finish_stream`, so a service that drops the last chunk loses
// no call.
//
//   {"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}],
//    "usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}}
//     -> TextDelta "Hi", Finish(Stop), Usage(3,1,4,0,0)
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/model_event.h"
#include "core-types/usage.h"
#include "drivers/openai_texts.h"
#include "drivers/sse_framing.h"
#include "json/json.h"

namespace orvalin::openai {

// One tool call being assembled from its pieces.
struct BufferedToolCall {
  std::optional<std::string> id;    // the last "id" seen for the index
  std::optional<std::string> name;  // the last usable function "name" seen
  std::string arguments;            // every "arguments" piece, joined in order
};

// Index -> call; ordered, so a flush walks the indices in ascending order.
using ToolCallTable = std::map<std::uint32_t, BufferedToolCall>;

FinishReason finish_reason_from(std::string_view reason);

// The counters of a usage object; a counter whose member is missing or not a
// non-negative integer is 0, every value kept in 32 bits. Cached tokens come
// from "prompt_tokens_details" when present (else "input_tokens_details"),
// used only when that is an object; reasoning tokens from
// "completion_tokens_details"."reasoning_tokens" when that member exists in
// an object, else from the prompt details.
TokenUsage read_usage(const Json& usage);

// Reports and empties the table (rules above).
void flush_tool_calls(ToolCallTable& table, std::vector<ModelEvent>& events);

// Handles one parsed document: appends its events, or returns the error text
// of a provider error document (then nothing is appended and the table is
// untouched).
std::expected<void, std::string> handle_document(ToolCallTable& table, const Json& doc,
                                                std::vector<ModelEvent>& events);

// Reads the text of one document the way `parse_json` followed by
// `handle_document` would, for the documents a streamed answer is mostly
// made of: an object whose members are read without building it, when
// "error" is absent or null and there is no "x_groq" (a "usage" object
// alone is parsed, as the handler reads it); and the end marker "[DONE]",
// which yields nothing. Returns
// true with the events appended and the pieces buffered as the handler
// does; false with nothing appended and the table untouched for any other
// document: an error, one repeating a member of the document, the choice
// or the delta that is read, or one that is not JSON.
//   R"({"choices":[{"delta":{"content":"Hi"}}]})"        -> true, TextDelta "Hi"
//   R"({"choices":[{"delta":{},"finish_reason":"stop"}]})" -> true, Finish(Stop) + flush
//   R"({"error":{"message":"overloaded"}})"               -> false
bool read_document_text(ToolCallTable& table, std::string_view text, std::vector<ModelEvent>& events);

// The parse state of one stream: its line buffer and its tool-call table.
// Owned by the stream alone and changed only by its single consumer.
struct OpenAIStreamState {
  SseFraming framing{std::string(openai_texts::kInvalidUtf8)};
  ToolCallTable tool_calls;
};

// One result of reading the body: a byte piece, or the transport's
// description of a read failure (one item "Stream error: <description>",
// nothing else changes). A piece goes through the shared line framing
// (drivers/sse_framing.h) with `handle_document` (each document
// read by `read_document_text` when it can be); the result is the piece's
// items in order, or exactly one error item (invalid UTF-8, a provider
// error document), the table and the rest of the buffer kept.
std::vector<ModelStreamItem> parse_sse_chunk(OpenAIStreamState& state,
                                             const std::expected<std::string_view, std::string>& piece);
// The same, the items put in `items` in place of what it held (its room is
// kept for the next piece).
void parse_sse_chunk(OpenAIStreamState& state, const std::expected<std::string_view, std::string>& piece,
                     std::vector<ModelStreamItem>& items);

// The end of the body: the calls still buffered, flushed as above.
std::vector<ModelStreamItem> finish_stream(OpenAIStreamState& state);

}  // namespace orvalin::openai
