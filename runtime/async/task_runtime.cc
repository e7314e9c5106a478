#include "async/task_runtime.h"

#include "async/blocking_lane.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace orvalin {

namespace {

std::size_t pool_size_for_machine() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

asio::thread_pool& task_pool() {
  // Leaked on purpose: destroying the pool at exit would join workers that
  // may be blocked inside a task (a tool thread, the interpreter lock).
  static asio::thread_pool* pool = new asio::thread_pool(pool_size_for_machine());
  return *pool;
}

std::size_t task_pool_size() {
  static const std::size_t size = pool_size_for_machine();
  task_pool();
  return size;
}

// Asio 1.22's `target<T>()` casts without checking the type: compare the
// type first.
std::shared_ptr<TaskLocals> task_locals_of(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(TaskExecutor)) return nullptr;
  return ex.target<TaskExecutor>()->locals();
}

TaskExecutor make_task_executor(std::shared_ptr<TaskLocals> locals) {
  if (!locals) locals = std::make_shared<TaskLocals>();
  return TaskExecutor(asio::make_strand(task_pool().get_executor()), std::move(locals), TaskExecutor::Strand::holdable);
}

void throw_stop_requested() { throw std::system_error(asio::error::operation_aborted, "stop requested"); }

void TaskHandle::cancel(asio::cancellation_type type) const {
  if (!state_) return;
  // Seen at once by the task's checks, even while it runs without
  // suspending and so never lets the emission below run.
  if (const auto& locals = state_->executor.locals()) {
    locals->request_stop();
    if (locals->blocking_lane) locals->blocking_lane->close();
  }
  // The signal is not thread-safe: emit it where the task runs.
  asio::post(state_->executor, [state = state_, type] {
    if (!state->done) state->signal.emit(type);
  });
}

}  // namespace orvalin
