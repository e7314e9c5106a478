// Awaiting a Python awaitable from native code, without the interpreter lock.
//
// The callbacks that answer through an awaitable (intent, middleware,
// sub-engine start and complete) hand what the callable returned to
// `await_python`. It schedules the object on the event loop the current task
// captured (`HostContext`, kept in the task's locals by the awaitable
// methods) with `loop.call_soon_threadsafe(schedule, obj, context=ctx)`;
// on the loop thread `schedule` wraps it with `asyncio.ensure_future` and
// adds a done-callback that sends the outcome through a one-shot channel to
// the waiting native task. Without a captured loop, the loop running on the
// current thread is used with a fresh copy of its context; without either,
// the object is dropped unscheduled.
//
// Outcomes (`PyOutcome`): the awaitable's result; or nothing, for every
// failure: no loop, an object that is not awaitable (ensure_future's
// TypeError goes to the loop's own error reporting), an awaitable that
// raised (reported once through the unraisable hook, with the registered
// callable as its object) or that was cancelled (not reported).
//
// Cancelling the native task ends the wait at once (the channel wait throws);
// the Python awaitable runs on in its loop and its late outcome is dropped.
//
// Call without the interpreter lock; the lock is taken only to schedule.
//
//   PyRef obj = ...;   // what the callable returned
//   std::optional<PyRef> value = co_await await_python(std::move(obj), std::move(callable));
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>
#include <optional>

#include "py_ref.h"

namespace orvalin::py {

// What an awaitable method keeps in its task's locals: the running loop
// and the context copy captured at the call, emptied on the loop thread
// once the method's outcome is delivered (then it counts as no captured
// loop). Its deleter may run on any thread (PyRef takes the interpreter
// lock).
struct HostContext {
  PyRef loop;
  PyRef context;
};

// `callable` is the registered object, for the unraisable report.
asio::awaitable<std::optional<PyRef>> await_python(PyRef awaitable, PyRef callable);

}  // namespace orvalin::py
