// The future an awaitable method returns: an `asyncio.Future` made on the
// running loop, of a subclass whose `cancel()` stops the native operation
// before it cancels the future.
//
// A host cancels an awaitable in many ways: `fut.cancel()` on the future
// itself (then awaiting it raises at once, before the loop runs any of the
// future's done-callbacks), `task.cancel()` on a task that awaits it,
// `asyncio.wait_for` or `asyncio.timeout` running out, a cancelled
// `asyncio.gather` or `TaskGroup`. Each ends in a call of the future's
// `cancel` method (asyncio cancels what a task awaits through that method),
// so that is where the operation is stopped: the class's `cancel` first
// asks the operation's task to stop (`TaskHandle::cancel`, which sets the
// stop mark that the door to host code reads, host_door.h), then cancels
// the future as `asyncio.Future.cancel` does. All of it under one hold of
// the interpreter lock: from the moment `cancel()` returns, the operation
// enters no host code, starts no request and writes nothing more to the
// session, even when the host then keeps its loop busy. The future's
// done-callback (awaitables.h) asks again, for a future cancelled by
// other means (`asyncio.Future.cancel(fut)` called directly).
//
// The class is a Python class statement, run once per process with the
// stop hook of this file in its namespace, so that asyncio's handling of
// subclasses (the report of an exception never retrieved, garbage
// collection) applies to it unchanged.
//
//   PyRef fut = PyRef::steal(new_run_future(loop));     // lock held
//   if (fut && watch_run_future(fut.get(), {task})) ...  // cancel() stops task
//   ...
//   forget_run_future(fut.get());                        // before it goes
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "async/task_runtime.h"

namespace orvalin::py {

// Interpreter lock held. A new pending future of the class on `loop` (new
// reference), or null with an exception set.
PyObject* new_run_future(PyObject* loop);

// What cancelling a watched future does before the future is cancelled:
// asks `task` to stop, then, when `withdraw` is given and `owner` still
// lives, calls `withdraw(owner)` with the interpreter lock held (the
// awaitable's call takes its outcome back if it was queued for the loop
// already, awaitables.h).
struct RunStop {
  TaskHandle task;
  std::weak_ptr<void> owner;
  void (*withdraw)(const std::shared_ptr<void>& owner) noexcept = nullptr;
};

// Interpreter lock held. From now on, until `forget_run_future`, cancelling
// `future` (not done) does `stop` first. False with MemoryError set when it
// cannot be recorded.
bool watch_run_future(PyObject* future, RunStop stop);

// Interpreter lock held. Forgets the record of `future`, if any; called
// before the future can go (its address may then be reused).
void forget_run_future(const PyObject* future) noexcept;

}  // namespace orvalin::py
