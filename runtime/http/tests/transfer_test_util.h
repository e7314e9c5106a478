// Helpers of the transfer tests: running a coroutine to its end on a private
// io_context, with a generous bound against hangs.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>

namespace orvalin::http {

template <class T>
T run_coroutine(asio::awaitable<T> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run_for(std::chrono::seconds(60));
  // The result may be handed over just after the io_context ran dry.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return done.get();
}

}  // namespace orvalin::http
