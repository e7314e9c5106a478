/*
 * Sends one text, or a batch of texts, to the configured embedding driver and returns its vectors.
 * Both coroutines first resolve the driver, model name and options through `get_embedding_config`.
 * They return that function's error unchanged when nothing resolves, and wrap a failure reported
 * by the driver in `DriverError`.
 */
#include "engine/internal/prompt/embed.h"
#include "engine/internal/prompt/embedding_config.h"

#include <optional>
#include <utility>

namespace orvalin {

asio::awaitable<Result<std::vector<float>>> embed(OrvalinEnginePtr engine, std::string text) {
  auto config = get_embedding_config(*engine);
  // A configuration failure ends the call before any request is built, so the driver is reached
  // only with a non-null handle.
  if (!config) co_return std::unexpected(std::move(config.error()));
  EmbedRequest request{.model = config->model_name, .input = std::move(text), .config = config->config};
  auto vector = co_await config->driver->embed(std::move(request));
  if (!vector) co_return fail(OrvalinError::DriverError{std::move(vector.error())});
  co_return std::move(*vector);
}

asio::awaitable<Result<std::vector<std::vector<float>>>> embed_batch(OrvalinEnginePtr engine,
                                                                     std::vector<std::string> texts) {
  auto config = get_embedding_config(*engine);
  if (!config) co_return std::unexpected(std::move(config.error()));
  EmbedBatchRequest request{.model = config->model_name, .input = std::move(texts), .config = config->config};
  auto vectors = co_await config->driver->embed_batch(std::move(request));
  if (!vectors) co_return fail(OrvalinError::DriverError{std::move(vectors.error())});
  co_return std::move(*vectors);
}

// The caller holds the engine (`create`), so it can be shared here.
asio::awaitable<Result<std::vector<float>>> OrvalinEngine::embed(std::string text) {
  // `shared_from_this` gives the coroutine its own pointer by value, which keeps the engine alive
  // across every suspension, not only until this call returns.
  return orvalin::embed(shared_from_this(), std::move(text));
}

asio::awaitable<Result<std::vector<std::vector<float>>>> OrvalinEngine::embed_batch(std::vector<std::string> texts) {
  return orvalin::embed_batch(shared_from_this(), std::move(texts));
}

}  // namespace orvalin
