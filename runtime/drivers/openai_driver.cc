/*
 * Implements the three calls of `OpenAIDriver` on one shared POST builder. Each call picks its key
 * (the call's own, else the stored one), builds an `http::PostRequest` through `make_request` from
 * the endpoint and body rules of openai_request, and awaits a single post. A chat call hands the
 * accepted response body to a `DecodedEventStream` with a fresh `OpenAIDecoder` that holds the
 * parse state. Both embedding calls go through `embeddings_answer`, which returns the parsed
 * answer; `embed` takes its first vector from it and `embed_batch` takes all of them.
 */
#include "drivers/openai_driver.h"

#include <cstddef>
#include <vector>

#include "core-types/provider_endpoints.h"
#include "drivers/internal/http_answer.h"
#include "drivers/internal/openai_embeddings.h"
#include "drivers/internal/openai_request.h"
#include "drivers/openai_stream.h"
#include "drivers/openai_texts.h"
#include "http/transfer.h"
#include "json/writer.h"

namespace orvalin {

namespace {

using openai::call_key;

http::PostRequest make_request(std::string url, std::string body, std::optional<Json> headers,
                               std::string key) {
  http::PostRequest req;
  req.url = std::move(url);
  req.body = std::move(body);
  // The caller's headers are checked before they are moved into the request, because the check
  // reads that JSON; when they carry an Authorization header in any letter case, no bearer header
  // is added and only the caller's credential is sent.
  bool own_authorization = openai::has_authorization_header(headers);
  req.headers = std::move(headers);
  if (!own_authorization) {
    std::string bearer;
    // The header value is built in one allocation, prefix then key; an empty key still gives the
    // header, with the prefix alone.
    bearer.reserve(openai_texts::kBearer.size() + key.size());
    bearer += openai_texts::kBearer;
    bearer += key;
    req.extra_headers.push_back({std::string(openai_texts::kAuthorization), std::move(bearer)});
  }
  // The key is kept on the request even when the caller's own Authorization header means no bearer
  // header uses it.
  req.key = std::move(key);
  return req;
}

// The reading of one accepted chat call's streamed answer.
class OpenAIDecoder final : public StreamDecoder {
 public:
  void decode(std::string_view piece, std::vector<ModelStreamItem>& items) override {
    // Every body piece goes to the shared SSE parser, which appends the items it completes;
    // `state_` carries the parse from one piece to the next, including tool calls still being
    // assembled.
    openai::parse_sse_chunk(state_, piece, items);
  }
  void read_failed(std::string_view description, std::vector<ModelStreamItem>& items) override {
    // A failed read is fed to the same parser as an error value, so its text reaches the consumer
    // as an item in the answer's order.
    openai::parse_sse_chunk(state_, std::unexpected(std::string(description)), items);
  }
  // The tool calls still buffered.
  void finish(std::vector<ModelStreamItem>& items) override { items = openai::finish_stream(state_); }

 private:
  openai::OpenAIStreamState state_;
};

}  // namespace

// Only an absent base URL falls back to the public endpoint; an empty string that is given is
// stored as it is.
OpenAIDriver::OpenAIDriver(std::string api_key, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(endpoints::kOpenAIBase)) {}

asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> OpenAIDriver::stream_generate(
    ChatRequest request) const {
  std::string key = call_key(request.api_key, api_key_);
  // When the call has both native tools and an output format, only the tools are sent.
  const openai::NativeMembers native =
      openai::native_members(std::move(request.native_tools), std::move(request.output_format));
  http::PostRequest req =
      make_request(openai::chat_endpoint(base_url_, request.config),
                   openai::chat_body_text(request.model, request.messages, request.config, native),
                   std::move(request.headers), key);
  // Resolves to a response only for a 2xx status; a send failure or another status comes back as a
  // text built from the two given prefixes.
  std::expected<http::Response, std::string> response =
      co_await post_accepted(std::move(req), openai_texts::kSendFailed, openai_texts::kApiError);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The stream takes the body and its own decoder and keeps nothing of the driver, so it may
  // outlive it.
  co_return std::make_unique<DecodedEventStream>(std::move(response->body), std::make_unique<OpenAIDecoder>());
}

asio::awaitable<std::expected<Json, std::string>> OpenAIDriver::embeddings_answer(
    EmbeddingRequest<Json> request) const {
  std::string key = call_key(request.api_key, api_key_);
  http::PostRequest req =
      make_request(openai::embeddings_endpoint(base_url_),
                   write_compact(openai::embeddings_body(request.model, std::move(request.input), request.config)),
                   std::move(request.headers), key);
  // Adds a third failure to the two of a chat call: an answer that cannot be parsed as JSON.
  co_return co_await post_for_json(std::move(req), openai_texts::kEmbedSendFailed, openai_texts::kEmbedApiError,
                                   openai_texts::kEmbedParseFailed);
}

asio::awaitable<std::expected<std::vector<float>, std::string>> OpenAIDriver::embed(EmbedRequest request) const {
  EmbeddingRequest<Json> call{std::move(request.model), Json(std::move(request.input)), std::move(request.config),
                              std::move(request.headers), std::move(request.api_key)};
  std::expected<Json, std::string> answer = co_await embeddings_answer(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Even a well-formed answer can fail here when it holds no first vector.
  co_return openai::first_embedding(*answer);
}

asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> OpenAIDriver::embed_batch(
    EmbedBatchRequest request) const {
  // Starting from an explicit array keeps an empty batch as [] in the body, not null.
  Json input = Json::array();
  for (std::string& t : request.input) input.push_back(std::move(t));
  EmbeddingRequest<Json> call{std::move(request.model), std::move(input), std::move(request.config),
                              std::move(request.headers), std::move(request.api_key)};
  std::expected<Json, std::string> answer = co_await embeddings_answer(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The number of vectors follows the answer's "data", not the number of texts sent.
  co_return openai::all_embeddings(*answer);
}

}  // namespace orvalin
