#include "http/transfer.h"

#include <asio/this_coro.hpp>

#include "http/curl_loop.h"
#include "http/internal/charset.h"
#include "http/internal/transfer_state.h"
#include "json/source.h"

namespace orvalin::http {

HttpBody::HttpBody(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}

HttpBody& HttpBody::operator=(HttpBody&& other) noexcept {
  if (this != &other) {
    abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpBody::~HttpBody() { abort(); }

void HttpBody::abort() {
  if (!transfer_) return;
  if (transfer_->detach()) CurlLoop::abort(std::move(transfer_));
  transfer_.reset();
}

namespace {

asio::awaitable<std::optional<BodyPiece>> no_piece() { co_return std::nullopt; }

asio::awaitable<void> nothing_to_wait_for() { co_return; }

}  // namespace

// Not a coroutine of its own: the transfer's coroutine is the only frame
// made for a piece.
asio::awaitable<std::optional<BodyPiece>> HttpBody::next_piece() {
  if (!transfer_) return no_piece();
  return transfer_->next_piece();
}

bool HttpBody::take_piece(std::optional<BodyPiece>& out, std::string spent) {
  if (!transfer_) {
    out.reset();
    return true;
  }
  return transfer_->take_piece(out, std::move(spent));
}

asio::awaitable<void> HttpBody::arrival() {
  // An empty body's `take_piece` never says wait; asked anyway, it has
  // nothing to wait for.
  if (!transfer_) return nothing_to_wait_for();
  return transfer_->arrival();
}

void HttpBody::give_back(std::string piece) noexcept {
  if (transfer_) transfer_->give_back(std::move(piece));
}

std::optional<std::string> HttpBody::take_queued_piece() {
  if (!transfer_) return std::nullopt;
  return transfer_->take_queued_piece();
}

asio::awaitable<std::expected<std::string, std::string>> HttpBody::read_all() {
  std::string all;
  while (auto piece = co_await next_piece()) {
    if (!*piece) co_return std::unexpected(std::move(piece->error()));
    // A body of one piece (most answers read whole) is that piece, moved.
    if (all.empty()) {
      all = std::move(**piece);
      continue;
    }
    all += **piece;
    give_back(std::move(**piece));
  }
  co_return all;
}

asio::awaitable<std::expected<std::string, std::string>> HttpBody::read_text() {
  auto bytes = co_await read_all();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return decode_body(*bytes, transfer_ ? transfer_->content_type() : std::nullopt);
}

asio::awaitable<std::expected<Json, std::string>> HttpBody::read_json() {
  auto bytes = co_await read_all();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto parsed = parse_json(*bytes);
  if (!parsed) co_return std::unexpected(parsed.error().text());
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<Response, std::string>> post(PostRequest request) {
  if (auto started = CurlLoop::start(); !started) co_return std::unexpected(started.error());
  auto made = detail::Transfer::make(std::move(request), co_await asio::this_coro::executor);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<detail::Transfer> transfer = *made;
  // Owns the transfer from here on: leaving this frame early (a failure, or
  // cancellation unwinding it) aborts the transfer.
  HttpBody body(transfer);
  CurlLoop::add(transfer);
  auto head = co_await transfer->wait_head();
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return Response{head->status, std::move(head->content_type), std::move(body)};
}

}  // namespace orvalin::http
