// One HTTP POST with a JSON body, its response head and its body pulled piece
// by piece, on one of the process-wide I/O threads (`CurlLoop`, curl_loop.h:
// one to four, a transfer stays on the one it was given).
//
// The request:
//   - HTTP/1.1 only (also over TLS, verified against the system's CA store);
//     only "http" and "https" URLs: any other scheme, or none at all, fails
//     before connecting (libcurl would guess a scheme and might send a key in
//     clear);
//   - headers in this order: "content-type: application/json", the caller's
//     headers (`caller_headers`, headers.h), then `extra_headers`; libcurl's
//     own "accept: */*" unless a header names another; no "Expect:";
//     a name or value that headers.h refuses fails the send before any byte
//     leaves;
//   - proxies from the usual environment variables; no time-out of any kind
//     (the connect time-out is set to the largest value libcurl takes);
//   - redirects followed by the transport itself: 301, 302, 303, 307 and 308
//     with a "location"; at most 10 hops (the 11th fails the send); a target
//     that is not http or https fails the send; 301 to 303 turn the POST into
//     a GET without body and content headers, 307 and 308 keep method and
//     body. A hop to another origin (scheme, host or port differ) drops
//     "authorization", "x-goog-api-key", every header named in
//     `credential_headers` and every header whose value holds `key`; a hop to
//     the same origin keeps every header.
//
// `post` completes with the head of the final response (1xx answers skipped,
// redirects followed), whatever its status, or with a failure description.
// Descriptions never hold a URL's query or the key (redact.h).
//
// The body is then pulled from `Response::body`: each piece is what one
// network read delivered, handed on as soon as it arrived (never batched);
// trailers are ignored. Pieces that arrived while the consumer was busy wait
// in the body's queue: `next_piece` waits for one, `take_queued_piece` takes
// one that is already there without waiting. When the consumer falls behind
// by about 1 MiB the transfer pauses until it has caught up by half. A
// consumer that is done with a piece may hand its string back
// (`give_back`): the I/O thread writes a later piece into it rather than
// allocate a new one, and the consumer's thread does not free memory that
// the I/O thread allocated.
//
// Dropping the `HttpBody` aborts the transfer at once and closes its
// connection. Cancelling a coroutine that awaits `post` or `next_piece` does
// the same, and the coroutine ends with `asio::error::operation_aborted`
// (thrown as `asio::system_error`), never with a failure value.
//
// Running out of memory is no failure value either: `std::bad_alloc` is
// thrown, by any call here whose own allocation fails, and by `post` and
// `next_piece` when the I/O thread could not hold what the transfer received
// (the transfer then ends; `next_piece` hands out the pieces it held first).
// The binding raises it as `MemoryError`. These two are the only exceptions;
// every other failure is a description.
//
// One consumer at a time per body. The body's doorbell is bound to the
// executor that awaited `post`: read the body on that executor (or one that
// lives as long), never after it has been destroyed.
// Build the request in a variable and move it in: g++ 12 mishandles an
// aggregate temporary written inside a `co_await` expression (the frame ends
// up freeing a string it never allocated).
//
//   http::PostRequest req{.url = base + "/chat/completions",
//                         .body = write_compact(body_json),
//                         .headers = headers,
//                         .extra_headers = {{"Authorization", "Bearer " + key}},
//                         .key = key};
//   auto response = co_await http::post(std::move(req));
//   if (!response) co_return fail("Failed to send request: " + response.error());
//   if (response->status / 100 != 2) {
//     auto text = co_await response->body.read_text();   // error body
//     ...
//   }
//   while (auto piece = co_await response->body.next_piece()) {
//     if (!*piece) { /* read failure: piece->error() */ continue; }
//     framing.feed(**piece, handler);
//     response->body.give_back(std::move(**piece));
//   }
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/headers.h"
#include "json/json.h"

namespace orvalin::http {

struct PostRequest {
  std::string url{};
  // The body, sent as it stands (compact JSON text).
  std::string body{};
  // The caller's headers (header rule of headers.h).
  std::optional<Json> headers{};
  // The sender's own headers, after the caller's (e.g. bearer authorisation).
  HeaderList extra_headers{};
  // Names (any case) of further headers that carry a credential and are
  // never sent to another origin.
  std::vector<std::string> credential_headers{};
  // The call's key, possibly empty: kept out of every description, and no
  // header holding it is sent to another origin.
  std::string key{};
};

namespace detail {
class Transfer;
}

// A body piece, or the description of a read failure.
using BodyPiece = std::expected<std::string, std::string>;

// The body of a response, pulled by one consumer. Move-only; dropping it
// aborts the transfer. A default-constructed body is empty and ended.
class HttpBody {
 public:
  HttpBody() = default;
  explicit HttpBody(std::shared_ptr<detail::Transfer> transfer);
  HttpBody(HttpBody&&) noexcept = default;
  HttpBody& operator=(HttpBody&& other) noexcept;
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;
  ~HttpBody();

  // The next piece; a read failure (the transfer broke off) as its
  // description; `std::nullopt` once the body has ended. After a failure the
  // body ends.
  asio::awaitable<std::optional<BodyPiece>> next_piece();

  // `next_piece` in two steps, for a consumer that reads the whole body in
  // a coroutine of its own (no frame is made per piece): `take_piece`
  // gives what `next_piece` would give when it needs no wait, in `out`,
  // and is false, `out` untouched, when the next piece is still to come;
  // `co_await arrival()` then, and take again (an arrival may bring
  // nothing new: take again until `take_piece` is true). `arrival` is the
  // cancellation point, as `next_piece`'s wait is. `spent`, a string the
  // consumer is done with, is handed back as by `give_back`.
  //
  //   std::optional<BodyPiece> piece;
  //   while (!body.take_piece(piece, std::move(spent))) co_await body.arrival();
  bool take_piece(std::optional<BodyPiece>& out, std::string spent = {});
  asio::awaitable<void> arrival();

  // The next piece when it has already arrived, taken without waiting (and
  // without suspending, so it is no cancellation point); `std::nullopt` when
  // none is queued: the next piece is still to come, the body has ended or
  // it broke off (`next_piece` tells which). Pieces taken here and by
  // `next_piece` come in the one order of the body.
  std::optional<std::string> take_queued_piece();

  // Hands back the string of a piece the consumer is done with, for the
  // transfer to write a later piece into. Optional, and free of effect on
  // what is read: the string may be dropped here (the body has ended or
  // keeps enough spare strings already, or the string is too large to be
  // worth keeping).
  void give_back(std::string piece) noexcept;

  // The rest of the body as bytes, or the first read failure.
  asio::awaitable<std::expected<std::string, std::string>> read_all();

  // The rest of the body as UTF-8 text, decoded from the charset of the
  // response's "content-type" (charset.h).
  asio::awaitable<std::expected<std::string, std::string>> read_text();

  // The rest of the body parsed as one JSON document; a parse failure is the
  // reader's message (`JsonError::text()`).
  asio::awaitable<std::expected<Json, std::string>> read_json();

 private:
  void abort();
  std::shared_ptr<detail::Transfer> transfer_;
};

struct Response {
  int status = 0;
  // The final response's "content-type" value, blanks trimmed.
  std::optional<std::string> content_type;
  HttpBody body;
};

// Sends `request` and awaits the head of the final response. Fails with a
// description when the request is refused (URL, header, redirect rules),
// cannot be sent or its connection breaks before the head, or when the
// I/O threads cannot be started.
asio::awaitable<std::expected<Response, std::string>> post(PostRequest request);

}  // namespace orvalin::http
