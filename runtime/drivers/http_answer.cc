#include "drivers/internal/http_answer.h"

#include <utility>

#include "http/redact.h"
#include "http/status_text.h"

namespace orvalin {

namespace {

// Closes the status of a refused call, before its body text.
constexpr std::string_view kStatusClose = "): ";

// "<prefix><code> <reason>): <body>", the body read as text (empty when the
// read fails) and cleared of the key and of the queries of its URLs (a key
// echoed in a query may be percent-encoded, which no literal search finds).
asio::awaitable<std::string> status_error(std::string_view prefix, http::Response response, std::string key) {
  std::expected<std::string, std::string> text = co_await response.body.read_text();
  std::string out(prefix);
  out += http::status_text(response.status);
  out += kStatusClose;
  out += http::redact(text ? *text : std::string(), key);
  co_return out;
}

}  // namespace

bool is_success(int status) { return status >= 200 && status <= 299; }

asio::awaitable<std::expected<http::Response, std::string>> post_accepted(http::PostRequest request,
                                                                         std::string_view send_failed,
                                                                         std::string_view refused) {
  std::string key = request.key;
  std::expected<http::Response, std::string> response = co_await http::post(std::move(request));
  if (!response) co_return std::unexpected(std::string(send_failed) + response.error());
  if (!is_success(response->status)) {
    co_return std::unexpected(co_await status_error(refused, std::move(*response), std::move(key)));
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<Json, std::string>> post_for_json(http::PostRequest request,
                                                               std::string_view send_failed,
                                                               std::string_view refused,
                                                               std::string_view unreadable) {
  std::expected<http::Response, std::string> response = co_await post_accepted(std::move(request), send_failed, refused);
  if (!response) co_return std::unexpected(std::move(response.error()));
  std::expected<Json, std::string> answer = co_await response->body.read_json();
  if (!answer) co_return std::unexpected(std::string(unreadable) + answer.error());
  co_return std::move(*answer);
}

DecodedEventStream::DecodedEventStream(http::HttpBody body, std::unique_ptr<StreamDecoder> decoder)
    : body_(std::move(body)), decoder_(std::move(decoder)) {}

asio::awaitable<std::optional<ModelStreamItem>> DecodedEventStream::next() {
  while (next_ == pending_.size()) {
    if (ended_) co_return std::nullopt;
    // Taken here rather than through `next_piece`, whose frame would be a
    // second one per piece; the last piece's string goes back with it.
    std::optional<http::BodyPiece> piece;
    while (!body_.take_piece(piece, std::move(spent_))) co_await body_.arrival();
    // Every item of the last piece has been handed out: its list takes the
    // next piece's items.
    next_ = 0;
    if (!piece) {
      ended_ = true;
      decoder_->finish(pending_);
    } else if (*piece) {
      decoder_->decode(**piece, pending_);
      spent_ = std::move(**piece);
    } else {
      decoder_->read_failed(piece->error(), pending_);
    }
  }
  co_return std::move(pending_[next_++]);
}

std::optional<ModelStreamItem> DecodedEventStream::take_ready() {
  while (next_ == pending_.size()) {
    if (ended_) return std::nullopt;
    std::optional<std::string> piece = body_.take_queued_piece();
    if (!piece) return std::nullopt;
    next_ = 0;
    decoder_->decode(*piece, pending_);
    body_.give_back(std::move(*piece));
  }
  return std::move(pending_[next_++]);
}

}  // namespace orvalin
