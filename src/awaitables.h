// Starting an awaitable method's native operation and delivering its outcome.
//
// On the calling Python thread, with the interpreter lock:
//   1. asyncio's running loop (its RuntimeError propagates; nothing starts);
//   2. a copy of the current context, with the re-entry marker set in it
//      (reentry.h);
//   3. a future created on that loop: the method's value, of the class of
//      run_future.h, whose cancel() stops the operation before it returns;
//   4. the operation started as one task on the task runtime, with the loop
//      and the context as the task's locals (await_python.h's HostContext)
//      and a blocking lane of its own, where the adapters make its calls
//      into Python (adapters.h);
//   5. a done-callback on the future that, when the future is cancelled,
//      cancels the task (on its strand): the second signal, after the
//      future's own cancel(). Called on a thread of the
//      blocking pool (a tool that runs another agent in `asyncio.run`),
//      whose loop now blocks that thread until the future is done, the call
//      also frees the thread's place under the pool's bound until the
//      done-callback runs (async/blocking_pool.h, "Places and waits"): the
//      operation's own host calls then find a thread at any bound.
// The task's start is kept on the calling thread (a `TaskWorkCatch` armed
// around step 4). When the call is the only one of its loop pending, its
// set-up reads little (the caller says so: bridge/start_size.h) and the
// start succeeded, the calling thread runs the task itself, with the
// interpreter lock let go, until the task first waits (its first request
// sent, a host call queued, a lock it waits for): that thread was going
// back to its loop anyway, and a worker woken for the start would only run
// it and sleep again. Otherwise (other calls of the loop pending, whose
// outcomes the loop must not wait for behind this one's start; a set-up
// that may read much, which would hold the call and the host's loop for
// as long as it takes; a failure) the start goes to the pool, and the
// call returns at once.
// The operation runs from then on, awaited or not. When it ends, and the
// calls it left on its lane have ended too, the worker
// queues its outcome in the inbox of the future's loop, without the
// interpreter lock; only the outcome that finds no drain of the inbox
// scheduled wakes the loop, by writing to an eventfd that the loop reads
// (`add_reader`, registered while a call of the loop is pending), still
// without the lock; a loop that takes no reader gets the drain through
// call_soon_threadsafe, with the lock. So many operations ending together
// cost one wake-up of the loop, and no worker waits for the lock to
// deliver. The drain runs on the loop thread and
// takes every queued outcome in the order they ended: unless the future is
// done (cancelled), it converts the value, or builds the exception (a
// RuntimeError from the error text; for a task that ended with a C++
// exception, errors.h's: MemoryError when memory ran out), and sets it; a
// conversion that runs out of memory sets MemoryError. Then it lets go of
// everything Python that the call held (the future, and the loop and
// context in the task's locals), so no worker takes the lock to drop them.
// A closed loop drops the outcomes. A cancelled operation's outcome is
// always dropped: by its worker, which then takes the lock to let go of
// the call's Python references, or, when it was queued before the future
// was cancelled, by the future's cancel(). So nothing of the package keeps
// a loop between calls: the inbox and the loop's reader hold the loop
// weakly, a pending call holds it only until it ends, and a loop the host
// drops without closing it is collected as it would be without the
// package, its descriptors and the inbox's eventfd with it. When memory runs out just as an outcome is to be
// delivered (an operation that failed for lack of it), the drain is
// scheduled again by the watch thread below, at its next look.
//
// A closed loop can neither deliver an outcome nor run the future's
// done-callback, and closing it cancels its tasks, not its plain futures
// (`asyncio.run` does just that): an operation whose loop closed under it
// would run on for nothing and keep the object's run lock. The loop's
// reader of the inbox (above) goes as the loop closes, within `close()`,
// and takes the loop's pending operations with it: each is stopped as a
// cancellation stops it, before `close()` returns, so from then on it
// enters no host code, reads no further stream item, sends no request and
// writes nothing more to the session. The reader also makes the loop the
// owner of its pending operations' Python references in the eyes of
// Python's collector: a loop the host drops with operations pending,
// without closing it (their futures dropped too), is collected as a whole,
// and its operations are stopped the same way, so that its object takes
// its next call and the loop's descriptors are given back. For a loop
// that takes no reader, a watch thread, started with the first call and
// idle (no wake-up) while no operation is pending, looks at the loops of
// the pending operations every 250 ms (interpreter lock taken once per
// look, `loop.is_closed()` once per loop) and cancels every operation
// whose loop is closed, so it ends within a second of the close. Once none
// is pending, it waits a second more for the next one, then lets go of the
// text buffer kept for the next run's bodies and export
// (json/spare_text.h): runs that follow one another reuse it, an idle
// process does not hold it.
//
//   return start_awaitable<std::string>(bridge.engine().get(),
//       EngineBridge::embed(bridge, text), from_float_list);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/blocking_lane.h"
#include "async/task_runtime.h"
#include "await_python.h"
#include "py_ref.h"

namespace orvalin::py {

// What a finished operation hands back, still without Python: its value
// converter (run with the interpreter lock, a new reference or null with an
// exception set) or its error text.
struct NativeOutcome {
  std::function<PyObject*()> to_python;
  std::string error;
};

namespace detail {

struct LoopInbox;

// Everything of one call that Python owns; set up with the lock, let go of
// on the loop thread by the drain that delivers the outcome.
struct Pending {
  std::shared_ptr<LoopInbox> inbox;
  PyRef future;
  // Also the task's locals' host context.
  std::shared_ptr<HostContext> host;
  // The operation's task, set when it is started (interpreter lock held),
  // and its locals, set before (their stop mark tells a cancelled call).
  TaskHandle task;
  std::shared_ptr<TaskLocals> locals;
  // Interpreter lock held: whether the inbox still counts this call among
  // those whose outcome its loop expects (`LoopInbox::counted`), and where
  // in that list.
  bool counted = false;
  std::size_t counted_at = 0;
  // How the operation ended, set by `deliver`, read by the drain.
  std::exception_ptr error;
  NativeOutcome outcome;
  // The call that ended after this one, in its inbox's queue: the queue is
  // linked through the calls, so queueing one allocates nothing.
  std::shared_ptr<Pending> next;

  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // A call still counted (its start failed before a task could end it)
  // leaves its inbox's list, the interpreter lock taken.
  ~Pending();
};

// Interpreter lock held: the running loop, the marked context and the
// future; null with an exception set when any fails.
std::shared_ptr<Pending> prepare(const void* engine, std::shared_ptr<TaskLocals>& locals);
// Interpreter lock held, `started` the outcome of `finish_start`: runs
// the kept start of the task here (the lock let go meanwhile) when the
// call started, `small` says its set-up reads little and it is the only
// pending call of its loop, else hands it to the pool. Gives `started`.
PyObject* run_start(const Pending& pending, PyObject* started, TaskWorkCatch& start, bool small);
// Interpreter lock held: the done-callback that cancels `task`, and the
// watch on the future's loop (below); returns the future (new reference),
// or null with an exception set.
PyObject* finish_start(const std::shared_ptr<Pending>& pending, TaskHandle task);
// On a worker, without the lock: queues `outcome` (or the fault in `error`)
// for the future's loop. It runs in the task's completion handler, where an
// exception would end the process: nothing here throws, out of memory
// included (queueing allocates nothing; a drain that cannot be scheduled
// for lack of memory is scheduled again by the watch thread).
//
// The outcome of a cancelled call (its task's stop mark set) is not queued:
// nobody wants it, and a host that stopped running the loop once the future
// was cancelled would never drain it, so the outcome would keep the loop.
// Its Python references are let go here instead, with the lock taken.
void deliver(std::shared_ptr<Pending> pending, std::exception_ptr error, NativeOutcome outcome) noexcept;
// Interpreter lock held, when the call's future is cancelled, after its
// task's stop mark is set: takes the call's outcome out of its inbox if it
// was queued (before the mark) and lets go of it; the loop expects it no
// more (its reader goes when no other call is pending). Nothing else is
// touched: the other calls' outcomes wait for their drain.
void withdraw(const std::shared_ptr<Pending>& pending) noexcept;

}  // namespace detail

PyObject* float_list(const std::vector<float>& values);

// Starts `op` for an awaitable method of the object whose engine is
// `engine`; `convert` turns its value into Python (lock held), once, and
// may take from it what it holds. `small`:
// the operation's set-up reads little (bridge/start_size.h), so that it
// may run on the calling thread. Returns the future, or null with an
// exception set.
template <class T, class Convert>
PyObject* start_awaitable(const void* engine, asio::awaitable<std::expected<T, std::string>> op, Convert convert,
                          bool small) {
  std::shared_ptr<TaskLocals> locals;
  auto pending = detail::prepare(engine, locals);
  if (!pending) return nullptr;
  auto wrapped = [](asio::awaitable<std::expected<T, std::string>> inner,
                    Convert conv) -> asio::awaitable<NativeOutcome> {
    auto r = co_await std::move(inner);
    // The host calls the operation left queued (partials) reach the host
    // before the outcome does.
    co_await keep_up_with(blocking_lane_of(co_await asio::this_coro::executor), 0);
    if (!r) co_return NativeOutcome{nullptr, std::move(r.error())};
    co_return NativeOutcome{[value = std::move(*r), conv]() mutable -> PyObject* { return conv(value); }, {}};
  };
  // The callback hands its copy of `pending` on, so the worker's frames
  // hold nothing Python once the outcome is queued.
  TaskWorkCatch start;
  TaskHandle task;
  {
    auto armed = start.arm();
    task = start_task(
        wrapped(std::move(op), std::move(convert)),
        [pending](std::exception_ptr e, NativeOutcome outcome) mutable {
          detail::deliver(std::move(pending), std::move(e), std::move(outcome));
        },
        std::move(locals));
  }
  return detail::run_start(*pending, detail::finish_start(pending, std::move(task)), start, small);
}

}  // namespace orvalin::py
