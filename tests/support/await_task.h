// Running one coroutine as a task of the process-wide pool from a test and
// waiting for its outcome, with the task locals the caller gives.
//
// The wait is bounded at 60 s, a bound against hangs only: a task that does
// not end fails the test and aborts instead of stalling the suite. An
// exception the task ends with is rethrown here.
//
//   Result<void> ran = orvalin::testing::await_task(run_of(engine, input));
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <gtest/gtest.h>
#include <memory>

#include "async/task_runtime.h"

namespace orvalin::testing {

template <class T>
T await_task(asio::awaitable<T> op, std::shared_ptr<TaskLocals> locals = nullptr) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  start_task(
      std::move(op),
      [promise](std::exception_ptr e, T value) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value(std::move(value));
        }
      },
      std::move(locals));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end";
    std::abort();
  }
  return future.get();
}

}  // namespace orvalin::testing
