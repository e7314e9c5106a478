#include "async/task_hold.h"

#include <asio/execution/blocking.hpp>
#include <asio/require.hpp>
#include <typeinfo>
#include <vector>

namespace orvalin {

namespace {

// The task's own executor behind `ex`, when it is a task's strand.
const TaskExecutor* holdable_task_executor(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(TaskExecutor)) return nullptr;
  const TaskExecutor* task = ex.target<TaskExecutor>();
  return task->holdable() ? task : nullptr;
}

}  // namespace

void allow_task_holds(const asio::any_io_executor& ex) {
  if (const TaskExecutor* task = holdable_task_executor(ex)) {
    task->locals()->strand_hold.checked.store(true, std::memory_order_release);
  }
}

TaskHold TaskHold::take(const asio::any_io_executor& ex) {
  const TaskExecutor* task = holdable_task_executor(ex);
  if (task == nullptr) return TaskHold();
  StrandHoldState& state = task->locals()->strand_hold;
  state.checked.store(true, std::memory_order_release);
  // Only the holder runs on the strand while the hold is taken, so a
  // second taker would be a holder's own nested call: it makes its calls in
  // place instead.
  if (state.held) return TaskHold();
  state.held = true;
  return TaskHold(task->locals(), task->inner());
}

bool TaskHold::take_again() {
  if (held_ || !locals_) return held_;
  StrandHoldState& state = locals_->strand_hold;
  if (state.held) return false;
  state.held = true;
  held_ = true;
  return true;
}

void TaskHold::release() {
  if (!held_) return;
  held_ = false;
  StrandHoldState& state = locals_->strand_hold;
  state.held = false;
  std::vector<std::move_only_function<void()>> waiting = std::move(state.set_aside);
  state.set_aside.clear();
  // Queued, never run here: the holder is still on the strand. Checked
  // again when they run, in case the hold is taken again before.
  auto later = asio::require(strand_, asio::execution::blocking.never);
  for (std::move_only_function<void()>& handler : waiting) {
    later.execute(detail::HoldChecked<std::move_only_function<void()>>{locals_, std::move(handler)});
  }
}

}  // namespace orvalin
