// The fixed texts of the OpenAI-compatible driver, in one table. A text
// ending in ": " (or "(") is followed by its detail; the others stand alone.
// A status is written as "<code> <reason phrase>" between the brackets.
#pragma once

#include <string_view>

namespace orvalin::openai_texts {

// Chat calls.
inline constexpr std::string_view kSendFailed = "Failed to send request to OpenAI: ";
inline constexpr std::string_view kApiError = "OpenAI API error (";

// Stream items.
inline constexpr std::string_view kStreamError = "Stream error: ";
inline constexpr std::string_view kInvalidUtf8 = "OpenAI stream contained invalid UTF-8: ";
inline constexpr std::string_view kStreamingError = "OpenAI streaming error: ";
// The last "data: " line of a stream; no JSON document.
inline constexpr std::string_view kDoneMarker = "[DONE]";

// Embedding calls.
inline constexpr std::string_view kEmbedSendFailed = "Failed to send embedding request to OpenAI: ";
inline constexpr std::string_view kEmbedApiError = "OpenAI Embedding API error (";
inline constexpr std::string_view kEmbedParseFailed = "Failed to parse embedding response: ";
inline constexpr std::string_view kMissingFirstEmbedding = "Missing 'data[0].embedding' field in response: ";
inline constexpr std::string_view kMissingData = "Missing 'data' field in response: ";
inline constexpr std::string_view kMissingItemEmbedding = "Missing 'embedding' in data item";

// Requests.
inline constexpr std::string_view kChatPath = "/chat/completions";
inline constexpr std::string_view kEmbeddingsPath = "/embeddings";
inline constexpr std::string_view kAuthorization = "Authorization";
inline constexpr std::string_view kBearer = "Bearer ";
// The name of the output format's schema ("response_format").
inline constexpr std::string_view kOutputFormatName = "OrvalinOutput";

}  // namespace orvalin::openai_texts
