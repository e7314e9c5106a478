// `OpenAIDriver`: the `ModelDriver` of every service that speaks the OpenAI
// chat-completions protocol (OpenAI, Groq, custom gateways); instances differ
// only in key and base URL, both fixed at construction.
//
// Chat (`stream_generate`): POST to the chat endpoint with the chat body
// (openai_request.h) as compact JSON, the caller's headers by the transport's
// header rule, then "Authorization: Bearer <key>" unless the caller's headers
// name "Authorization" in any letter case. The key is the request's `api_key`
// when given (the empty text too), else the stored one. Then:
//   send failure        "Failed to send request to OpenAI: <description>"
//   status not 2xx      "OpenAI API error (<code> <reason>): <body text>"
//   2xx                 the event stream (openai_stream.h)
// Embeddings (`embed`, `embed_batch`): POST to the embeddings endpoint with
// the embeddings body, same headers and authorisation; then
//   send failure        "Failed to send embedding request to OpenAI: <description>"
//   status not 2xx      "OpenAI Embedding API error (<code> <reason>): <body text>"
//   unreadable answer   "Failed to parse embedding response: <description>"
//   vectors             openai_embeddings.h
// The transport's descriptions never hold the key; an error body that echoes
// the call's key (8 characters or more) has it replaced by "[REDACTED]"
// (http/redact.h, which also strips URL queries). An error body that cannot
// be read counts as the empty text.
//
// The stream yields the items of each body piece as it arrives, then the
// tool calls still buffered when the body ends, then ends. It owns the
// response and its parse state, never refers to the driver, and dropping it
// aborts the transfer.
//
//   auto driver = std::make_shared<const OpenAIDriver>("sk-...", std::nullopt);
//   ChatRequest request{.model = "gpt-4o", .messages = messages};
//   auto stream = co_await driver->stream_generate(std::move(request));
#pragma once

#include <optional>
#include <string>

#include "drivers/model_driver.h"

namespace orvalin {

class OpenAIDriver final : public ModelDriver {
 public:
  // `base_url` defaults to OpenAI's public endpoint; it is stored exactly as
  // given (trailing slashes are handled per request).
  explicit OpenAIDriver(std::string api_key, std::optional<std::string> base_url = std::nullopt);

  const std::string& base_url() const { return base_url_; }

  asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> stream_generate(
      ChatRequest request) const override;

  asio::awaitable<std::expected<std::vector<float>, std::string>> embed(EmbedRequest request) const override;

  asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed_batch(
      EmbedBatchRequest request) const override;

 private:
  // One embeddings request, its input the body's "input"; the parsed answer
  // or the error text.
  asio::awaitable<std::expected<Json, std::string>> embeddings_answer(EmbeddingRequest<Json> request) const;

  std::string api_key_;
  std::string base_url_;
};

}  // namespace orvalin
