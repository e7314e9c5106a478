// The fixed texts of the Gemini driver, in one table. A text ending in ": "
// (or "(") is followed by its detail; the others stand alone.
#pragma once

#include <string_view>

namespace orvalin::gemini_texts {

// Contents.
inline constexpr std::string_view kAcknowledged = "Acknowledged.";
inline constexpr std::string_view kToolResultName = "tool_result";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kInlineDataLabel = "inline data";
inline constexpr std::string_view kAttachedLabel = "attached";

// Native members: the media type of the output format.
inline constexpr std::string_view kJsonMimeType = "application/json";

// Events.
inline constexpr std::string_view kResponseErrorOpen = "(error: ";
inline constexpr std::string_view kResponseErrorFallback = "Gemini response error";
inline constexpr std::string_view kStreamingError = "Gemini streaming error: ";
inline constexpr std::string_view kInvalidUtf8 = "Gemini stream contained invalid UTF-8: ";
inline constexpr std::string_view kStreamError = "Stream error: ";

// Chat calls.
inline constexpr std::string_view kSendFailed = "Failed to send request to Gemini: ";
inline constexpr std::string_view kApiError = "Gemini API error (";
inline constexpr std::string_view kParseFailed = "Failed to parse Gemini response: ";
inline constexpr std::string_view kUnaryDiagnostic = "RAW GEMINI UNARY RESPONSE: ";

// Embedding calls.
inline constexpr std::string_view kEmbedSendFailed = "Failed to send embedding request: ";
inline constexpr std::string_view kEmbedApiError = "Gemini Embedding API error (";
inline constexpr std::string_view kEmbedParseFailed = "Failed to parse embedding response: ";
inline constexpr std::string_view kMissingEmbeddingValues = "Missing 'embedding.values' field in response: ";
inline constexpr std::string_view kMissingEmbeddings = "Missing 'embeddings' field in response: ";
inline constexpr std::string_view kMissingValues = "Missing 'values' in embedding";

// The key header, and the call names of the URLs.
inline constexpr std::string_view kKeyHeader = "x-goog-api-key";
inline constexpr std::string_view kModelsPath = "/models/";
inline constexpr std::string_view kStreamMethod = ":streamGenerateContent?alt=sse";
inline constexpr std::string_view kUnaryMethod = ":generateContent";
inline constexpr std::string_view kEmbedMethod = ":embedContent";
inline constexpr std::string_view kBatchEmbedMethod = ":batchEmbedContents";

}  // namespace orvalin::gemini_texts
