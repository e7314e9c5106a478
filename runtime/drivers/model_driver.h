// The one interface through which every model provider is reached.
//
// A `ModelDriver` is built once (key, base URL, its own HTTP client), never
// changes afterwards and is shared through `std::shared_ptr<const ModelDriver>`
// by the engine's driver map, a helper engine's copy of it and any caller
// whose call is in flight. Every operation sends exactly one HTTP POST and
// fails with an error text worded by the driver; there are no retries and
// no time-outs. Two things are thrown instead of an error text
// (http/transfer.h): running out of memory, `std::bad_alloc`, by any
// operation and by a stream's `next` and `take_ready` (the binding raises
// it as `MemoryError`); and the cancellation of a coroutine awaiting an
// operation or `next`, `asio::system_error` with
// `asio::error::operation_aborted`. Nothing else is thrown.
//
// Each operation takes its arguments as one record: a chat call a
// `ChatRequest`, an embedding call an `EmbedRequest` or `EmbedBatchRequest`.
// Besides the model and the operation's own input, each has the same three
// optional members:
//   config   optional provider options; how they reach the provider is
//            each driver's rule, except that "orvalin_native_tools" and
//            "orvalin_native_output_schema" (core-types/native_tools.h)
//            never reach it under these names: each driver turns them into
//            its provider's own members;
//   headers  optional extra HTTP headers (a JSON object, else ignored);
//   api_key  optional key replacing the stored one for this call, also
//            when it is the empty text.
// A chat call may also offer native tools and ask for an output format
// (core-types/native_tools.h): neutral records that each driver writes in
// its provider's form, in place of the config's reserved member of the same
// meaning.
//
// Coroutine parameters are taken by value: a reference would dangle after the
// first suspension when the caller passed a temporary.
// Name the request, then move it in: g++ 12 destroys a braced temporary written in the call twice.
//
//   ChatRequest request{.model = "gpt-x", .messages = messages};
//   auto stream = co_await driver->stream_generate(std::move(request));
//   if (!stream) co_return fail(OrvalinError::DriverError{stream.error()});
//   while (auto item = co_await (*stream)->next()) {
//     if (!*item) { /* the driver's error text: item->error() */ }
//     else        { /* a ModelEvent: (*item)->value */ }
//   }
//   // What has already arrived, without waiting for more:
//   while (auto ready = (*stream)->take_ready()) { ... }
//
// With every member set:
//
//   ChatRequest request{.model = settings.model,
//                       .messages = std::move(messages),
//                       .config = Json{{"temperature", 0.2}},
//                       .headers = Json{{"x-trace", "t-1"}},
//                       .api_key = "sk-call",
//                       .native_tools = registry.native_tools(),
//                       .output_format = registry.output_format()};
//   auto stream = co_await driver->stream_generate(std::move(request));
//
// An embedding:
//
//   EmbedRequest request{.model = "text-embedding-3-small", .input = "hello"};
//   auto vector = co_await driver->embed(std::move(request));
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core-types/message.h"
#include "core-types/model_event.h"
#include "core-types/native_tools.h"
#include "json/json.h"

namespace orvalin {

// The answer of one chat call, pulled item by item by one consumer at a time.
// It owns the HTTP response and the parse state of that response, never
// refers to its driver and may outlive it. Dropping it aborts the transfer.
class ModelEventStream {
 public:
  virtual ~ModelEventStream() = default;
  // The next item: a model event or the driver's error text. An error item
  // never ends the stream; `std::nullopt` means the body has ended.
  virtual asio::awaitable<std::optional<ModelStreamItem>> next() = 0;
  // The next item when it can be had without waiting: decoded from the
  // network read that the last `next` waited for, or from the body pieces
  // that the transport has received since (decoded here, piece by piece, as
  // `next` would). `std::nullopt` when the next item would have to be waited
  // for, or the stream has ended (`next` tells which). It never suspends.
  // Items taken here and by `next` come in the one order of the answer. By
  // default nothing is ready.
  virtual std::optional<ModelStreamItem> take_ready() { return std::nullopt; }
};

using ModelEventStreamPtr = std::unique_ptr<ModelEventStream>;

// The arguments of one chat call (`ModelDriver::stream_generate`). Only the
// model and the messages are needed; every other member is absent unless
// the call has one.
struct ChatRequest {
  // The model name, sent as the driver's protocol places it.
  std::string model{};
  // The conversation, in order; the driver only reads it.
  std::vector<Message> messages{};
  // The provider options (see `config` above).
  std::optional<Json> config{};
  // Extra HTTP headers (a JSON object, else ignored).
  std::optional<Json> headers{};
  // The key for this call instead of the stored one, the empty text too.
  std::optional<std::string> api_key{};
  // The callables the model may call through the provider's own function
  // calling, in order; none when empty.
  std::vector<NativeTool> native_tools{};
  // The structured output asked of the model; none when absent.
  std::optional<OutputFormat> output_format{};
};

// The arguments of one embedding call: `Input` is the text of `embed`, or
// the texts of `embed_batch`. Members as in `ChatRequest`.
template <class Input>
struct EmbeddingRequest {
  std::string model{};
  Input input{};
  std::optional<Json> config{};
  std::optional<Json> headers{};
  std::optional<std::string> api_key{};
};

using EmbedRequest = EmbeddingRequest<std::string>;
using EmbedBatchRequest = EmbeddingRequest<std::vector<std::string>>;

class ModelDriver {
 public:
  virtual ~ModelDriver() = default;

  // One streamed chat completion. Completes once the provider answered with a
  // success status (200 to 299); a send failure or another status is the
  // driver's error text.
  virtual asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> stream_generate(
      ChatRequest request) const = 0;

  // One embedding vector.
  virtual asio::awaitable<std::expected<std::vector<float>, std::string>> embed(EmbedRequest request) const = 0;

  // One vector per entry of the provider's answer, in the answer's order.
  virtual asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed_batch(
      EmbedBatchRequest request) const = 0;
};

using ModelDriverPtr = std::shared_ptr<const ModelDriver>;

}  // namespace orvalin
