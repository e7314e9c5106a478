// The host's middleware handler: one event document in, an optional reply out.
//
// The handler is a shared callable held through `std::shared_ptr<const ...>`,
// so copying it out of an engine cell never touches what it wraps (a Python
// callable's reference count needs the interpreter lock). It is awaited with
// no lock held. A handler that fails and one that answers nothing look the
// same to the engine: both give `std::nullopt`.
//
//   MiddlewareHandler h = make_middleware_handler(
//       [](std::string event) -> asio::awaitable<std::optional<std::string>> {
//         co_return std::string(R"({"swallow":true})");
//       });
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalin {

using MiddlewareFn = std::function<asio::awaitable<std::optional<std::string>>(std::string event_json)>;
using MiddlewareHandler = std::shared_ptr<const MiddlewareFn>;

inline MiddlewareHandler make_middleware_handler(MiddlewareFn fn) {
  return std::make_shared<const MiddlewareFn>(std::move(fn));
}

}  // namespace orvalin
