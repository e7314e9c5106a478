/*
 * Reads Gemini answer documents into model events. The small lookups return pointers or views into
 * the document, so their results live only as long as the document does. response_events gathers
 * the candidate's texts, its tool calls, the step texts and at most one closing event.
 * stream_document runs stream_error first and only then appends response_events. StreamParser
 * keeps its line buffer in framing_ across pieces and hands each complete document to
 * stream_document.
 */
#include "drivers/gemini_events.h"

#include <cstdint>

#include "drivers/internal/gemini_texts.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin::gemini {
namespace {

// The first element of "candidates", when that is a non-empty array.
const Json* candidate(const Json& document) {
  const Json* candidates = json_member(document, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  // Only the first candidate is read; any further candidates are ignored.
  return &(*candidates)[0];
}

// The candidate's "content"."parts" array, or null.
const Json* candidate_parts(const Json& document) {
  const Json* c = candidate(document);
  if (c == nullptr) return nullptr;
  const Json* content = json_member(*c, "content");
  if (content == nullptr) return nullptr;
  const Json* parts = json_member(*content, "parts");
  // A "parts" member that is not an array counts as absent, so the document gives neither text
  // pieces nor tool calls.
  return parts != nullptr && parts->is_array() ? parts : nullptr;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A counter: a non-negative integer keeps its low 32 bits; anything else is 0.
std::uint32_t counter(const Json& usage, std::string_view key) {
  const Json* value = json_member(usage, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  // An unsigned value keeps its low 32 bits: 4294967301 (2^32 + 5) becomes 5.
  if (value->is_number_unsigned()) {
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  }
  std::int64_t n = value->get<std::int64_t>();
  // Negatives clamp to 0. A large positive signed value is widened to unsigned first, so it
  // truncates the same way as the unsigned branch.
  return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
}

ModelEvent::ToolCall tool_call(const Json& call) {
  // A call without a string "name" keeps the empty name. "args" is copied whatever its type, null
  // included.
  ModelEvent::ToolCall out{.name = "", .id = std::nullopt, .arguments = Json::object()};
  if (const std::string* name = string_member(call, "name")) out.name = *name;
  if (const std::string* id = string_member(call, "id")) out.id = *id;
  if (const Json* args = json_member(call, "args")) out.arguments = *args;
  return out;
}

}  // namespace

std::vector<std::string_view> candidate_text_parts(const Json& document) {
  std::vector<std::string_view> out;
  if (const Json* parts = candidate_parts(document)) {
    for (const Json& part : *parts) {
      if (const std::string* text = string_member(part, "text")) out.emplace_back(*text);
    }
  }
  return out;
}

std::vector<const Json*> candidate_function_call_parts(const Json& document) {
  std::vector<const Json*> out;
  if (const Json* parts = candidate_parts(document)) {
    for (const Json& part : *parts) {
      if (const Json* call = json_member(part, "functionCall")) out.push_back(call);
    }
  }
  return out;
}

std::vector<std::string_view> step_text_parts(const Json& document) {
  std::vector<std::string_view> out;
  const Json* steps = json_member(document, "steps");
  if (steps == nullptr || !steps->is_array()) return out;
  for (const Json& step : *steps) {
    const std::string* type = string_member(step, "type");
    // Types compare exactly, so a step of type "Text" or "OUTPUT_TEXT" is skipped, as is a step
    // without a string "text".
    if (type == nullptr || (*type != "output_text" && *type != "message" && *type != "text")) continue;
    if (const std::string* text = string_member(step, "text")) out.emplace_back(*text);
  }
  return out;
}

FinishReason finish_reason_from(std::string_view reason) {
  if (reason == "STOP") return FinishReason::Stop{};
  if (reason == "MAX_TOKENS") return FinishReason::Length{};
  if (reason == "SAFETY" || reason == "BLOCKLIST") return FinishReason::ContentFilter{};
  // The comparison is case-sensitive: "stop" becomes Other("stop").
  return FinishReason::Other{std::string(reason)};
}

TokenUsage read_usage(const Json& usage_metadata) {
  TokenUsage usage;
  if (!usage_metadata.is_object()) return usage;
  usage.prompt_tokens = counter(usage_metadata, "promptTokenCount");
  usage.completion_tokens = counter(usage_metadata, "candidatesTokenCount");
  usage.total_tokens = counter(usage_metadata, "totalTokenCount");
  usage.reasoning_tokens = counter(usage_metadata, "thoughtsTokenCount");
  // The provider names cached prompt tokens "cachedContentTokenCount"; the
  // older name counts only when the provider's is absent.
  usage.cached_tokens = json_member(usage_metadata, "cachedContentTokenCount") != nullptr
                            ? counter(usage_metadata, "cachedContentTokenCount")
                            : counter(usage_metadata, "cachedTokenCount");
  return usage;
}

std::vector<ModelEvent> response_events(const Json& document) {
  std::vector<ModelEvent> events;

  std::optional<FinishReason> reason;
  // The reason is read first but emitted last, after all text and tool-call events.
  if (const Json* c = candidate(document)) {
    if (const std::string* text = string_member(*c, "finishReason")) reason = finish_reason_from(*text);
  }

  for (std::string_view text : candidate_text_parts(document)) {
    events.emplace_back(ModelEvent::TextDelta{std::string(text)});
  }
  for (const Json* call : candidate_function_call_parts(document)) {
    events.emplace_back(tool_call(*call));
  }
  for (std::string_view text : step_text_parts(document)) {
    events.emplace_back(ModelEvent::TextDelta{std::string(text)});
  }

  // Usage outranks a bare reason, so FinishWithUsage carries no reason when "finishReason" is
  // missing. The error text is used only when there is neither usage nor a reason.
  if (const Json* usage = json_member(document, "usageMetadata")) {
    events.emplace_back(ModelEvent::FinishWithUsage{std::move(reason), read_usage(*usage)});
  } else if (reason) {
    events.emplace_back(ModelEvent::Finish{std::move(*reason)});
  } else if (const Json* error = json_member(document, "error"); error != nullptr && json_member(*error, "message")) {
    // A message of any non-string type, null included, gives the fallback text rather than its
    // JSON.
    const Json& message = *json_member(*error, "message");
    std::string text(gemini_texts::kResponseErrorOpen);
    text += message.is_string() ? message.get_ref<const std::string&>()
                                : std::string(gemini_texts::kResponseErrorFallback);
    text += ')';
    events.emplace_back(ModelEvent::TextDelta{std::move(text)});
  }
  return events;
}

std::optional<std::string> stream_error(const Json& document) {
  const Json* error = json_member(document, "error");
  if (error == nullptr) return std::nullopt;
  const Json* message = json_member(*error, "message");
  // A document whose "error" lacks "message" is not treated as an error here; it goes on to
  // response_events.
  if (message == nullptr) return std::nullopt;
  std::string text(gemini_texts::kStreamingError);
  write_compact(*message, text);
  return text;
}

std::expected<void, std::string> stream_document(const Json& document, std::vector<ModelEvent>& events) {
  // The error check comes first, so a document holding both "error" and candidates produces only
  // the error.
  if (std::optional<std::string> error = stream_error(document)) return std::unexpected(std::move(*error));
  for (ModelEvent& event : response_events(document)) events.push_back(std::move(event));
  return {};
}

// The invalid UTF-8 text is framing_'s error prefix; handler_ is stream_document for every
// document.
StreamParser::StreamParser()
    : framing_(std::string(gemini_texts::kInvalidUtf8)), handler_(&stream_document) {}

std::vector<ModelStreamItem> StreamParser::parse_sse_chunk(std::string_view piece) {
  // Incomplete lines stay in framing_ until later pieces complete them, so pieces must be fed in
  // arrival order.
  return framing_.feed(piece, handler_);
}

ModelStreamItem StreamParser::read_failure(std::string_view description) {
  return std::unexpected(std::string(gemini_texts::kStreamError) + std::string(description));
}

}  // namespace orvalin::gemini
