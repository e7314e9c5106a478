// `block_on_private`: run an awaitable to its end on the calling plain OS
// thread, on an io_context of its own.
//
// For threads that are not pool workers and must wait for a coroutine (a
// workflow's tool call runs on its own thread; so does each parallel
// workflow branch). The awaitable and everything it spawns on its own
// executor run on this thread only, so the call completes even while every
// pool worker is blocked. Never call it from a pool worker to wait for work
// queued on the pool.
//
// With `locals`, the awaitable runs on a `TaskExecutor` over the private
// io_context carrying them, so it sees the same task locals as the task that
// started the thread.
//
// Returns the awaitable's value; an exception that escaped it is rethrown
// here (the thread body that owns this call converts it). Once the
// awaitable has ended, work it left behind on the private io_context is
// dropped with it.
//
//   Result<Json> r = block_on_private(call_tool(handler, std::move(args)));
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/task_executor.h"

namespace orvalin {

template <class T>
T block_on_private(asio::awaitable<T> op, std::shared_ptr<TaskLocals> locals = nullptr) {
  asio::io_context io(1);
  // Keeps `run` going while the awaitable waits on something outside this
  // io_context (another thread's channel, the HTTP loop).
  auto work = asio::make_work_guard(io);
  std::exception_ptr error;
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> value;
  auto finish = [&](std::exception_ptr e) {
    error = std::move(e);
    work.reset();
    io.stop();
  };
  asio::any_io_executor ex = io.get_executor();
  if (locals) ex = TaskExecutor(ex, std::move(locals));
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(op), [&](std::exception_ptr e) {
      value.emplace(true);
      finish(std::move(e));
    });
  } else {
    asio::co_spawn(ex, std::move(op), [&](std::exception_ptr e, T v) {
      value.emplace(std::move(v));
      finish(std::move(e));
    });
  }
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace orvalin
