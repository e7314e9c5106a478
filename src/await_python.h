// Awaiting a Python awaitable from native code, without the interpreter lock.
//
// The callbacks that answer through an awaitable (intent, middleware,
// sub-engine start and complete) hand what the callable returned to a
// `PythonWait`. `schedule_python_wait` puts the object on the event loop the
// task captured (`HostContext`, kept in the task's locals by the awaitable
// methods) with `loop.call_soon_threadsafe(schedule, obj, context=ctx)`;
// on the loop thread `schedule` wraps it with `asyncio.ensure_future` and
// adds a done-callback that reads the outcome and sends it through a
// one-shot channel to the waiting native task. Without a captured loop, the
// loop running on the current thread is used with a fresh copy of its
// context; without either, the object is dropped unscheduled.
//
// An awaitable (an object with `__await__`) goes to the loop behind a gate
// that the task made of it passes at its first step, through the door of
// host_door.h: when the run it answers was cancelled by then (the task's
// stop mark), the awaitable is never started and the task ends cancelled.
// The mark is set before the host can see its CancelledError
// (run_future.h), so no awaitable of a run starts after that. A coroutine that is not started
// (gate passed after the cancellation, or dropped before its first step:
// a loop closed with it queued, a failed scheduling) is closed, so none is
// left "never awaited".
//
// The outcome is read on the loop thread, where the lock is held anyway:
// a str result becomes its UTF-8 text; None, any other type, an awaitable
// that raised (reported once through the unraisable hook, with the
// registered callable as its object), one that was cancelled (not
// reported), an object that is not awaitable (ensure_future's TypeError
// goes to the loop's own error reporting) and a str that cannot be encoded
// (reported) give nothing. So the waiting task never takes the lock, and
// the wait holds no Python reference once the outcome is sent.
//
// Cancelling the native task ends the wait at once (the channel wait
// throws); a Python awaitable already started runs on in its loop and its
// late outcome is dropped.
//
//   auto wait = make_python_wait(co_await asio::this_coro::executor);
//   { GilHold gil; scheduled = schedule_python_wait(wait, locals, obj, callable); }
//   std::optional<std::string> text = co_await receive_python_text(wait);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "async/task_executor.h"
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

struct PythonWaiter;
using PythonWait = std::shared_ptr<PythonWaiter>;

// Without the lock: a wait whose outcome is delivered on `ex`.
PythonWait make_python_wait(const asio::any_io_executor& ex);

// Lock held: schedules `awaitable` (borrowed) for `wait` on the loop of the
// task whose locals are `locals` (or the running loop), behind the gate
// that `locals`' stop mark closes. `callable` is the registered object, for
// the unraisable report. False when nothing could be scheduled (a coroutine
// is closed then): the wait then never ends by itself.
bool schedule_python_wait(const PythonWait& wait, const std::shared_ptr<TaskLocals>& locals, PyObject* awaitable,
                          PyObject* callable);

// Without the lock, after a successful schedule: the str result's text, or
// nothing (see above).
asio::awaitable<std::optional<std::string>> receive_python_text(PythonWait wait);

// Lock held: closes `obj` when it is a coroutine, so that one never started
// (it runs no code when closed) is not left "never awaited"; the exception
// set before, if any, stays set, and no other is left.
void close_if_coroutine(PyObject* obj);

}  // namespace orvalin::py
