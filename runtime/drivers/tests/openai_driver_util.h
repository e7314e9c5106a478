// Helpers of the OpenAI driver tests: running a call to its end on a private
// io_context (with a generous bound against hangs), and reading a whole
// stream.
#pragma once

#include <gtest/gtest.h>
#include <memory>

#include "drivers/openai_driver.h"
#include "support/run_coroutine.h"

namespace orvalin::openai::testing {

using orvalin::testing::run_coroutine;

// A chat call: the call's error text, or every item of its stream.
struct ChatOutcome {
  // Set only when stream_generate itself fails to start; items then stays empty, because the
  // function returns before reading any item.
  std::optional<std::string> error;
  // Every item that next() yields, in order, up to the empty optional that ends the stream. An
  // item can hold an error (notation reads item.error()), so errors raised inside a started stream
  // land here and not in error.
  std::vector<ModelStreamItem> items;
};

// Every parameter is taken by value because a coroutine keeps its parameters in its frame, and
// references could dangle across suspensions. The shared_ptr copy also keeps the driver alive
// until the call ends.
inline asio::awaitable<ChatOutcome> chat_call(std::shared_ptr<const OpenAIDriver> driver, std::string model,
                                              std::vector<Message> messages, std::optional<Json> config,
                                              std::optional<Json> headers, std::optional<std::string> api_key) {
  ChatRequest request{.model = std::move(model),
                      .messages = std::move(messages),
                      .config = std::move(config),
                      .headers = std::move(headers),
                      .api_key = std::move(api_key)};
  // A failed start yields the driver's error text. A started call yields a pointer-like stream
  // whose next() is awaited until it gives an empty optional.
  auto stream = co_await driver->stream_generate(std::move(request));
  ChatOutcome out;
  if (!stream) {
    out.error = stream.error();
    co_return out;
  }
  while (std::optional<ModelStreamItem> item = co_await (*stream)->next()) out.items.push_back(std::move(*item));
  co_return out;
}

// Blocking form of chat_call. The defaults leave config, headers and key unset, and the model is
// "m", the name the request tests also expect in bodies.
inline ChatOutcome chat(const std::shared_ptr<const OpenAIDriver>& driver, std::vector<Message> messages,
                        std::optional<Json> config = std::nullopt, std::optional<Json> headers = std::nullopt,
                        std::optional<std::string> api_key = std::nullopt, std::string model = "m") {
  return run_coroutine(chat_call(driver, std::move(model), std::move(messages), std::move(config),
                                 std::move(headers), std::move(api_key)));
}

// Single embedding with the fixed model "e". The result is the vector or the driver's error text,
// unchanged.
inline std::expected<std::vector<float>, std::string> embed(const std::shared_ptr<const OpenAIDriver>& driver,
                                                             std::string text,
                                                             std::optional<Json> config = std::nullopt,
                                                             std::optional<std::string> api_key = std::nullopt) {
  EmbedRequest request{
      .model = "e", .input = std::move(text), .config = std::move(config), .api_key = std::move(api_key)};
  return run_coroutine(driver->embed(std::move(request)));
}

// Batch form of embed: one request for all texts, and on success one vector per input.
inline std::expected<std::vector<std::vector<float>>, std::string> embed_batch(
    const std::shared_ptr<const OpenAIDriver>& driver, std::vector<std::string> texts,
    std::optional<Json> config = std::nullopt, std::optional<std::string> api_key = std::nullopt) {
  EmbedBatchRequest request{
      .model = "e", .input = std::move(texts), .config = std::move(config), .api_key = std::move(api_key)};
  return run_coroutine(driver->embed_batch(std::move(request)));
}

// Builds a plain-text message of the given role and leaves every other member at its default.
inline Message text_message(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content = MessageContent::Text{std::move(text)};
  return m;
}

}  // namespace orvalin::openai::testing
