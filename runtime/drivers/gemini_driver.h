// `GeminiDriver`: the model driver for Google's Gemini API ("v1beta").
//
// Calls and their URLs (<endpoint> is the constructor's, by default the
// public host; the model name is used as given, neither lower-cased nor
// escaped):
//   chat, streamed     <endpoint>/v1beta/models/<model>:streamGenerateContent?alt=sse
//   chat, single call  <endpoint>/v1beta/models/<model>:generateContent
//                      (models whose name contains "-image" or
//                      "image-preview", any letter case)
//   one embedding      <endpoint>/v1beta/models/<model>:embedContent
//   embeddings         <endpoint>/v1beta/models/<model>:batchEmbedContents
// A string "url" in a chat call's options replaces the whole chat URL, used
// exactly as given.
//
// The key never travels in a URL. It is the request's `api_key` when present
// (the empty text too), else the stored key, and goes as the header
// "x-goog-api-key", which the transport never sends to another host on a
// redirect:
//   - streamed chat and embeddings: "content-type", the caller's headers,
//     then "x-goog-api-key", unless the caller's headers hold a member of
//     that name in any letter case (the caller's then stands alone);
//   - single call: "content-type" and "x-goog-api-key" only; the caller's
//     headers are not sent;
//   - a chat call with a "url" override sends no key at all.
//
// Bodies: gemini_contents.h (chat), gemini_embeddings.h (embeddings).
// Answers: gemini_events.h. Error texts (the operation's result, never stream
// items):
//   chat        "Failed to send request to Gemini: <transport description>"
//               "Gemini API error (<code> <reason>): <body>"
//               "Failed to parse Gemini response: <reader message>" (single call)
//   embeddings  "Failed to send embedding request: <transport description>"
//               "Gemini Embedding API error (<code> <reason>): <body>"
//               "Failed to parse embedding response: <description>"
//               and the "Missing ..." texts of gemini_embeddings.h
// No text holds the key: the transport's descriptions carry neither a key
// nor a URL query, and in an error body every URL loses its query and every
// occurrence of the call's key (8 characters or more) becomes "[REDACTED]"
// (http/redact.h).
//
// The single call writes "RAW GEMINI UNARY RESPONSE: ", the answer as pretty
// JSON and a line feed to standard error, and only while ORVALIN_DEBUG_TIMING
// is "1", "true", "TRUE", "yes" or "YES"; otherwise nothing. Standard output
// belongs to the host program.
//
//   auto driver = std::make_shared<const GeminiDriver>(key);
//   ChatRequest request{.model = "gemini-2.5-flash", .messages = messages};
//   auto stream = co_await driver->stream_generate(std::move(request));
#pragma once

#include <string>
#include <string_view>

#include "core-types/provider_endpoints.h"
#include "drivers/model_driver.h"
#include "json/json.h"

namespace orvalin {

class GeminiDriver final : public ModelDriver {
 public:
  // `endpoint`: scheme and host (and port) that precede "/v1beta/models/".
  explicit GeminiDriver(std::string api_key, std::string endpoint = std::string(endpoints::kGeminiHost));

  asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> stream_generate(
      ChatRequest request) const override;

  asio::awaitable<std::expected<std::vector<float>, std::string>> embed(EmbedRequest request) const override;

  asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed_batch(
      EmbedBatchRequest request) const override;

 private:
  std::string api_key_;
  std::string endpoint_;
};

}  // namespace orvalin

namespace orvalin::gemini {

// "<endpoint>/v1beta/models/<model><method>", `method` being one of
// ":streamGenerateContent?alt=sse", ":generateContent", ":embedContent",
// ":batchEmbedContents".
std::string model_url(std::string_view endpoint, std::string_view model, std::string_view method);

// Whether ORVALIN_DEBUG_TIMING is exactly "1", "true", "TRUE", "yes" or "YES"
// (the values the timing probe accepts).
bool diagnostic_enabled();

// The single call's diagnostic: "RAW GEMINI UNARY RESPONSE: ", `answer` as
// pretty JSON and a line feed, written to standard error in one write when
// `gemini::diagnostic_enabled()`; nothing otherwise.
void write_unary_diagnostic(const Json& answer);

}  // namespace orvalin::gemini
