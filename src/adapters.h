// The six callback adapters: engine handlers that call Python callables.
//
// | adapter               | Python call (all str, positional)   | engine gets                              |
// |-----------------------|-------------------------------------|------------------------------------------|
// | tool                  | arguments JSON                      | the str's JSON value, or an error text   |
// | intent                | kind, payload JSON, agent name      | awaited str -> optional IntentControl    |
// | intent partial        | kind, partial payload JSON, agent   | nothing (plain call)                     |
// | middleware            | event JSON                          | awaited str -> optional reply            |
// | sub-engine start      | helper name, session JSON           | awaited str -> optional session JSON     |
// | sub-engine complete   | helper name, session JSON           | nothing, after awaiting                  |
//
// Where the callables run: never on a worker of the task pool. A call that
// the engine makes on a worker goes to the run's blocking lane (the task's
// `TaskLocals::blocking_lane`, async/blocking_lane.h): the callables of one
// run are called one after another, in the order the engine makes the
// calls, on a thread of the blocking pool, and the worker is free until the
// call returns; a cancelled run stops waiting at once. The engine hands the
// partial deliveries of a run to the same lane itself, so they reach the
// partial callable in order, before the calls the run makes after them. A
// call made on any other thread (a workflow's tool thread, the Python
// thread of write_chunk) is made right there.
//
// A cancelled run enters no callable, not even one it queued on its lane
// before the cancellation: every adapter calls through the one door of
// host_door.h, which looks at the run's stop mark with the interpreter
// lock held right before the call (a partial gets its run from the
// engine's delivery). The cancellation sets the mark with the lock held
// before the host can see its CancelledError (run_future.h), so a call
// that waited for the lock meanwhile is not made; the awaiting adapters
// then unwind the run as its cancelled wait would, and an awaitable
// already handed to the loop passes the same door at its first step
// (await_python.h).
//
// Tool and partial callables are plain calls: the interpreter lock is taken
// only for the call and the conversion of its result, and the calling
// thread is marked for re-entry (reentry.h) meanwhile. A tool's result is
// never awaited; a failure becomes the tool's error text: the exception's
// type qualified name, ": ", its str() (or "<exception str() failed>"); a
// result that is not a str is a TypeError (a coroutine, from an async
// function, is closed first); text that is not one JSON document gives
// the JSON reader's message.
//
// The other four call the callable with the lock and schedule what it
// returned on the captured event loop under the same hold, then await its
// outcome without the lock (await_python.h).
// Every Python exception that they swallow (from the call, the awaitable
// or the conversion of the result) is reported once through the unraisable
// hook with the callable as its object (unraisable.h); the engine gets no
// result. None or a result of another type gives no result too.
//
// Each adapter shares the holder that the registering object keeps; an
// emptied holder (collected cycle) behaves like None, which cannot be called.
// Once the interpreter runs its exit hooks, adapters fail without touching
// Python; a callable that still runs when the interpreter ends its thread
// leaves without giving back the lock (py_ref.h's `run_python`).
//
//   bridge.register_tool(name, make_py_tool(holder, engine.get()));
#pragma once

#include "engine/handlers.h"
#include "middleware/middleware_handler.h"
#include "py_ref.h"

namespace orvalin::py {

// `engine` identifies the engine whose callbacks these are (re-entry marks).
ToolHandler make_py_tool(PyHolderPtr holder, const void* engine);
IntentHandler make_py_intent(PyHolderPtr holder);
IntentPartialHandler make_py_intent_partial(PyHolderPtr holder, const void* engine);
MiddlewareHandler make_py_middleware(PyHolderPtr holder);
SubEngineStartHandler make_py_sub_engine_start(PyHolderPtr holder);
SubEngineCompleteHandler make_py_sub_engine_complete(PyHolderPtr holder);

}  // namespace orvalin::py
