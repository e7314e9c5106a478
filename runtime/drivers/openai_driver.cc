#include "drivers/openai_driver.h"

#include <cstddef>
#include <vector>

#include "core-types/provider_endpoints.h"
#include "drivers/openai_embeddings.h"
#include "drivers/openai_request.h"
#include "drivers/openai_stream.h"
#include "drivers/openai_texts.h"
#include "http/redact.h"
#include "http/status_text.h"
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
  bool own_authorization = openai::has_authorization_header(headers);
  req.headers = std::move(headers);
  if (!own_authorization) {
    std::string bearer;
    bearer.reserve(openai_texts::kBearer.size() + key.size());
    bearer += openai_texts::kBearer;
    bearer += key;
    req.extra_headers.push_back({std::string(openai_texts::kAuthorization), std::move(bearer)});
  }
  req.key = std::move(key);
  return req;
}

// "<prefix><code> <reason>): <body>", the body read as text (empty when it
// cannot be read) with the call's key blanked out.
asio::awaitable<std::string> status_error(std::string_view prefix, http::Response response, std::string key) {
  std::expected<std::string, std::string> text = co_await response.body.read_text();
  std::string out(prefix);
  out += http::status_text(response.status);
  out += openai_texts::kStatusClose;
  out += http::redact(text ? *text : std::string(), key);
  co_return out;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The answer of one accepted chat call.
class OpenAIEventStream final : public ModelEventStream {
 public:
  explicit OpenAIEventStream(http::HttpBody body) : body_(std::move(body)) {}

  asio::awaitable<std::optional<ModelStreamItem>> next() override {
    while (next_ == pending_.size()) {
      if (ended_) co_return std::nullopt;
      std::optional<http::BodyPiece> piece = co_await body_.next_piece();
      if (!piece) {
        ended_ = true;
        take(openai::finish_stream(state_));
      } else {
        // Every item of the last piece has been handed out: its list takes
        // the next piece's items.
        next_ = 0;
        if (*piece) {
          openai::parse_sse_chunk(state_, std::string_view(**piece), pending_);
        } else {
          openai::parse_sse_chunk(state_, std::unexpected(piece->error()), pending_);
        }
      }
    }
    co_return std::move(pending_[next_++]);
  }

  // What the last piece decoded, then the pieces that have already arrived,
  // each decoded on its own as `next` would (an invalid line discards the
  // events of its own piece only).
  std::optional<ModelStreamItem> take_ready() override {
    while (next_ == pending_.size()) {
      if (ended_) return std::nullopt;
      std::optional<std::string> piece = body_.take_queued_piece();
      if (!piece) return std::nullopt;
      next_ = 0;
      openai::parse_sse_chunk(state_, std::string_view(*piece), pending_);
    }
    return std::move(pending_[next_++]);
  }

 private:
  // A piece's items replace those of the previous piece, all handed out by
  // then.
  void take(std::vector<ModelStreamItem> items) {
    pending_ = std::move(items);
    next_ = 0;
  }

  http::HttpBody body_;
  openai::OpenAIStreamState state_;
  std::vector<ModelStreamItem> pending_;  // [next_, end) not yet handed out
  std::size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

OpenAIDriver::OpenAIDriver(std::string api_key, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(endpoints::kOpenAIBase)) {}

asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> OpenAIDriver::stream_generate(
    ChatRequest request) const {
  std::string key = call_key(request.api_key, api_key_);
  const openai::NativeMembers native =
      openai::native_members(std::move(request.native_tools), std::move(request.output_format));
  http::PostRequest req =
      make_request(openai::chat_endpoint(base_url_, request.config),
                   openai::chat_body_text(request.model, request.messages, request.config, native),
                   std::move(request.headers), key);
  std::expected<http::Response, std::string> response = co_await http::post(std::move(req));
  if (!response) co_return std::unexpected(std::string(openai_texts::kSendFailed) + response.error());
  if (!is_success(response->status)) {
    co_return std::unexpected(co_await status_error(openai_texts::kApiError, std::move(*response), key));
  }
  co_return std::make_unique<OpenAIEventStream>(std::move(response->body));
}

asio::awaitable<std::expected<Json, std::string>> OpenAIDriver::embeddings_answer(
    EmbeddingRequest<Json> request) const {
  std::string key = call_key(request.api_key, api_key_);
  http::PostRequest req =
      make_request(openai::embeddings_endpoint(base_url_),
                   write_compact(openai::embeddings_body(request.model, std::move(request.input), request.config)),
                   std::move(request.headers), key);
  std::expected<http::Response, std::string> response = co_await http::post(std::move(req));
  if (!response) co_return std::unexpected(std::string(openai_texts::kEmbedSendFailed) + response.error());
  if (!is_success(response->status)) {
    co_return std::unexpected(co_await status_error(openai_texts::kEmbedApiError, std::move(*response), key));
  }
  std::expected<Json, std::string> answer = co_await response->body.read_json();
  if (!answer) co_return std::unexpected(std::string(openai_texts::kEmbedParseFailed) + answer.error());
  co_return std::move(*answer);
}

asio::awaitable<std::expected<std::vector<float>, std::string>> OpenAIDriver::embed(EmbedRequest request) const {
  EmbeddingRequest<Json> call{std::move(request.model), Json(std::move(request.input)), std::move(request.config),
                              std::move(request.headers), std::move(request.api_key)};
  std::expected<Json, std::string> answer = co_await embeddings_answer(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return openai::first_embedding(*answer);
}

asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> OpenAIDriver::embed_batch(
    EmbedBatchRequest request) const {
  Json input = Json::array();
  for (std::string& t : request.input) input.push_back(std::move(t));
  EmbeddingRequest<Json> call{std::move(request.model), std::move(input), std::move(request.config),
                              std::move(request.headers), std::move(request.api_key)};
  std::expected<Json, std::string> answer = co_await embeddings_answer(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return openai::all_embeddings(*answer);
}

}  // namespace orvalin
