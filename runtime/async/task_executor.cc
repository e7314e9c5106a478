#include "async/task_executor.h"

#include <asio/error.hpp>
#include <system_error>
#include <typeinfo>

namespace orvalin {

void throw_stop_requested() { throw std::system_error(asio::error::operation_aborted, "stop requested"); }

// Asio 1.22's `target<T>()` casts without checking the type: compare the
// type first.
std::shared_ptr<TaskLocals> task_locals_of(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(TaskExecutor)) return nullptr;
  return ex.target<TaskExecutor>()->locals();
}

}  // namespace orvalin
