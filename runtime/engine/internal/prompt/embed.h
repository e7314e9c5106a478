// Embeddings through the engine's embedding configuration.
//
// Both calls read the configuration with `get_embedding_config` (its error
// is returned as it is, and then no request is sent), call the configured
// driver with the model name, the text or texts, the configuration's options,
// no headers and no key override, and turn a driver failure text T into
// `OrvalinError::DriverError` ("Driver error: T"). The vectors are the
// driver's, in its order. Neither takes the run lock: embeddings may run
// beside a run of the same engine. The host calls them through the entry
// points `OrvalinEngine::embed` and `embed_batch` (engine.h).
//
//   Result<std::vector<float>> v = co_await embed(engine, "hello");
//   Result<std::vector<std::vector<float>>> vs = co_await embed_batch(engine, {"a", "b"});
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core-types/error.h"
#include "engine/engine.h"

namespace orvalin {

// The engine handle is taken by value so the engine outlives the call.
asio::awaitable<Result<std::vector<float>>> embed(OrvalinEnginePtr engine, std::string text);
asio::awaitable<Result<std::vector<std::vector<float>>>> embed_batch(OrvalinEnginePtr engine,
                                                                     std::vector<std::string> texts);

}  // namespace orvalin
