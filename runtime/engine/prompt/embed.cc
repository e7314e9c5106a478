#include "engine/prompt/embed.h"
#include "engine/prompt/embedding_config.h"

#include <optional>
#include <utility>

namespace orvalin {

asio::awaitable<Result<std::vector<float>>> embed(OrvalinEnginePtr engine, std::string text) {
  auto config = get_embedding_config(*engine);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto vector = co_await config->driver->embed(config->model_name, std::move(text), config->config, std::nullopt,
                                               std::nullopt);
  if (!vector) co_return fail(OrvalinError::DriverError{std::move(vector.error())});
  co_return std::move(*vector);
}

asio::awaitable<Result<std::vector<std::vector<float>>>> embed_batch(OrvalinEnginePtr engine,
                                                                     std::vector<std::string> texts) {
  auto config = get_embedding_config(*engine);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto vectors = co_await config->driver->embed_batch(config->model_name, std::move(texts), config->config,
                                                      std::nullopt, std::nullopt);
  if (!vectors) co_return fail(OrvalinError::DriverError{std::move(vectors.error())});
  co_return std::move(*vectors);
}

}  // namespace orvalin
