// Reporting a Python exception that a callback adapter swallows.
//
// The engine never sees a Python failure of the intent, partial-intent,
// middleware and sub-engine callbacks: it gets "no result". So that such a
// failure is never silent, the adapter hands the exception once to Python's
// unraisable hook (`sys.unraisablehook`), with the registered callable as
// the hook's `object`. A tool callable's failure is not reported (it becomes
// the tool's error text), nor is a cancelled awaitable, nor an object that
// cannot be awaited (the event loop reports that itself).
//
//   PyRef result = PyRef::steal(PyObject_CallObject(callable, args));
//   if (!result) report_unraisable(callable);   // clears the error
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvalin::py {

// The interpreter lock is held and an exception is set: reports it through
// the unraisable hook and clears it. `callable` may be null.
void report_unraisable(PyObject* callable);

// The same for an exception object (not set as the current error), as the
// done-callback of an awaited future sees it.
void report_unraisable(PyObject* callable, PyObject* exception);

}  // namespace orvalin::py
