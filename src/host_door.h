// The one door through which a run enters host code.
//
// Every call into Python that a run makes passes here, with the interpreter
// lock held, as the last step before the call: the tool, intent, partial,
// middleware and sub-engine callables (adapters.h), the tools a workflow
// calls from its own threads (the same tool adapter), and the first step of
// the coroutine an async callable returned (await_python.h's gate, on the
// loop thread). The door asks one thing: whether the run's stop mark is set
// (`TaskLocals::stop_requested`, the locals of the run's task). It is set,
// with the interpreter lock held, before the host can see the run's
// cancellation, whichever way the host cancels (run_future.h): so a call
// that waited for the lock, or sat in the run's queue for the host's
// threads, while the host cancelled is not made, and a call that is made
// began before the host could know its run was over. A call made outside
// any run (null locals: the host's own `write_chunk`) always passes.
//
// `call_through_door` builds the call's str arguments first, so that
// nothing but the call itself follows the look.
//
//   std::optional<PyRef> r = call_through_door(holder, {args_text}, run);
//   if (!r) return stopped();          // not called: the run was cancelled
//   if (!*r) report(...);              // called, and it raised
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string_view>

#include "async/task_executor.h"
#include "py_ref.h"

namespace orvalin::py {

// Interpreter lock held. Whether the run of `run` may still enter host
// code (true for null: no run).
inline bool host_door_open(const TaskLocals* run) noexcept { return !stop_requested(run); }

// Interpreter lock held. Calls the holder's object (None for an emptied
// holder, which cannot be called) with `args` as str positional arguments,
// unless the door is closed for `run`: none when it was not called, else a
// new reference, or null with an exception set (the call's, or a failure
// to build its arguments).
std::optional<PyRef> call_through_door(const PyHolder& holder, std::initializer_list<std::string_view> args,
                                       const TaskLocals* run);
// The same with arguments already made (borrowed: the call's tuple takes
// references of its own), for an argument too long to make twice.
std::optional<PyRef> call_through_door(const PyHolder& holder, std::initializer_list<PyObject*> args,
                                       const TaskLocals* run);

}  // namespace orvalin::py
