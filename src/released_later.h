// References let go by threads that must not take the interpreter lock.
//
// Some Python objects are read in place by the engine rather than copied: a
// tool's result str, whose UTF-8 bytes become the tool's value. The engine
// lets go of such a value on its own threads, under its own locks (a turn's
// results go at the turn's reset), where taking the interpreter lock could
// wait on a Python thread that waits on that very lock. `release_later`
// therefore queues the reference without taking any lock (a push onto an
// atomic list, which a forked child never inherits locked), and the
// references are dropped by the next thread that holds the interpreter
// lock here: every `GilHold` scope drops the queue before it gives the lock
// back (`drop_released`), and the first reference queued also asks the
// interpreter to drop them at its next pending-call check
// (`Py_AddPendingCall`), so that a str waits no longer than that when the
// module is idle. Once the interpreter runs its exit hooks, references are
// left alone (leaked), as `PyRef` leaves them.
//
// Only for objects whose release runs no Python code (an exact str): the
// queue is dropped at the end of any scope, wherever that is.
//
//   const char* bytes = PyUnicode_AsUTF8AndSize(str, &size);   // lock held
//   Py_INCREF(str);
//   std::shared_ptr<const void> owner(str, [](const void* s) {
//     release_later(static_cast<PyObject*>(const_cast<void*>(s)));
//   });
//   ... the bytes read on any thread, the owner dropped there ...
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvalin::py {

// Queues `obj` (a strong reference, taken over; null is nothing) to be
// dropped by the next thread that holds the lock. Any thread, no lock held
// or needed; never blocks. Out of memory, the reference is leaked.
void release_later(PyObject* obj) noexcept;

// Lock held: drops every reference queued.
void drop_released() noexcept;

}  // namespace orvalin::py
