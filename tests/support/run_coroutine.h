// Running one coroutine to its end from a test, on a private io_context.
//
// The io_context runs for at most 60 s, a bound against hangs only: a test
// whose coroutine does not finish fails and aborts instead of stalling the
// suite. The result may be handed over just after the io_context ran dry, so
// the future is given a few more seconds.
//
//   auto items = orvalin::testing::run_coroutine(chat_items(driver, messages));
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>

namespace orvalin::testing {

template <class T>
T run_coroutine(asio::awaitable<T> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run_for(std::chrono::seconds(60));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return done.get();
}

}  // namespace orvalin::testing
