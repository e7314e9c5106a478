// Waiting helpers for the async tests and the engine's tests of its tasks:
// every wait is bounded (generously) so that a broken primitive fails the
// test instead of hanging it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/task_runtime.h"

namespace orvalin::testing_support {

inline constexpr auto kHangBound = std::chrono::seconds(30);

template <class T>
bool ready_in_time(std::future<T>& f) {
  return f.wait_for(kHangBound) == std::future_status::ready;
}

// Polls `done` every millisecond until it holds or the hang bound passes:
// the one polling wait of the async tests and the engine's (cancellation
// and serial runs included).
template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that jobs wait at (`opened.wait()`) until it is opened, once.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  void open() { promise.set_value(); }
};

// What the code under test did, in order, recorded from any thread.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Starts `op` as a task (with `locals` when given) and gives its outcome as
// a future; `handle`, when given, receives the task's handle.
template <class T>
std::future<T> start(asio::awaitable<T> op, std::shared_ptr<TaskLocals> locals = nullptr,
                     TaskHandle* handle = nullptr) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  TaskHandle h = start_task(
      std::move(op),
      [p](std::exception_ptr e, T v) {
        if (e) {
          p->set_exception(e);
        } else {
          p->set_value(std::move(v));
        }
      },
      std::move(locals));
  if (handle != nullptr) *handle = h;
  return f;
}

}  // namespace orvalin::testing_support
