// What every driver family does with the answer to its HTTP call, written
// once: the status check, the error text of a refused call, and the model
// event stream that decodes a streamed answer piece by piece. A family
// brings only its wording and its decoder.
//
// `post_accepted` sends one request (http/transfer.h) and completes with the
// response when its status is a success (200 to 299), else with the
// family's error text:
//   send failure     "<send_failed><transport description>"
//   other status     "<refused><code> <reason>): <body text>"
// The body text of a refused call is read whole and decoded as text (the
// empty text when it cannot be read); every URL in it loses its query and
// every occurrence of the call's key (8 characters or more) becomes
// "[REDACTED]" (http/redact.h), so no error text holds the key.
// `post_for_json` does the same, then reads the accepted answer whole as one
// JSON document; an answer that is none is "<unreadable><reader message>".
//
// `DecodedEventStream` is the `ModelEventStream` of a streamed answer: each
// body piece goes to the family's `StreamDecoder` as soon as it arrives and
// the items it gives are handed out one by one, by `next` or, when the
// pieces have already arrived, by `take_ready` (each queued piece decoded on
// its own, as `next` would). A failed read goes to the decoder's
// `read_failed`; the end of the body to its `finish`, after which the stream
// has ended. The stream owns the body and the decoder, never refers to the
// driver and may outlive it; dropping it aborts the transfer.
//
// Running out of memory is no error text: `std::bad_alloc` is thrown, from
// the call or from the stream (http/transfer.h).
//
//   auto response = co_await post_accepted(std::move(req), texts::kSendFailed, texts::kApiError);
//   if (!response) co_return std::unexpected(std::move(response.error()));
//   co_return std::make_unique<DecodedEventStream>(std::move(response->body),
//                                                  std::make_unique<MyDecoder>());
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/model_event.h"
#include "drivers/model_driver.h"
#include "http/transfer.h"
#include "json/json.h"

namespace orvalin {

// Whether `status` is a success (200 to 299).
bool is_success(int status);

// Sends `request` and gives the response of a success status, else the
// error text worded with the family's two prefixes (see above).
asio::awaitable<std::expected<http::Response, std::string>> post_accepted(http::PostRequest request,
                                                                         std::string_view send_failed,
                                                                         std::string_view refused);

// `post_accepted`, then the answer's body read as one JSON document.
asio::awaitable<std::expected<Json, std::string>> post_for_json(http::PostRequest request,
                                                               std::string_view send_failed,
                                                               std::string_view refused,
                                                               std::string_view unreadable);

// A family's reading of its streamed answer: turns body pieces into stream
// items. Each call puts its items in `items` in place of what it held (the
// list's room serves every piece). Used by one consumer at a time.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // The items of one body piece, in order; none while it completes nothing.
  virtual void decode(std::string_view piece, std::vector<ModelStreamItem>& items) = 0;
  // The items of a failed read, given the transport's description (the
  // body ends after it).
  virtual void read_failed(std::string_view description, std::vector<ModelStreamItem>& items) = 0;
  // The items still held when the body has ended; by default none.
  virtual void finish(std::vector<ModelStreamItem>& items) { items.clear(); }
};

class DecodedEventStream final : public ModelEventStream {
 public:
  DecodedEventStream(http::HttpBody body, std::unique_ptr<StreamDecoder> decoder);

  asio::awaitable<std::optional<ModelStreamItem>> next() override;
  std::optional<ModelStreamItem> take_ready() override;

 private:
  http::HttpBody body_;
  std::unique_ptr<StreamDecoder> decoder_;
  std::vector<ModelStreamItem> pending_;  // [next_, end) not yet handed out
  std::size_t next_ = 0;
  bool ended_ = false;
  // The string of the piece `next` decoded last, handed back with the
  // next take.
  std::string spent_;
};

}  // namespace orvalin
