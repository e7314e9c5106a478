// Error texts to Python exceptions, in one place.
//
// Inside the system every failure is a value holding a text; it becomes a
// Python exception only here, at the boundary, with the text unchanged:
//   ValueError    construction, and set_context's JSON that is not a value
//   RuntimeError  every other failure of an operation
//   TypeError     an argument of the wrong type, naming the parameter
//   MemoryError   memory ran out (`std::bad_alloc`), in a synchronous
//                 method or in an awaitable's task
// Each `raise_*` sets the exception and returns null, so a method can
// `return raise_runtime_error(r.error());`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string_view>

namespace orvalin::py {

PyObject* raise_value_error(std::string_view text);
PyObject* raise_runtime_error(std::string_view text);

// "argument 'base_url' must be str or None, not int"
PyObject* raise_argument_type_error(const char* param, const char* expected, PyObject* value);
// "argument 'texts' must be a sequence of str, not int at index 1"
PyObject* raise_item_type_error(const char* param, const char* expected, PyObject* item, Py_ssize_t index);

// A C++ exception that reached the boundary (out of memory, or a fault):
// MemoryError for `std::bad_alloc`, else RuntimeError with its message.
// The one place where a C++ exception becomes a Python one, for the
// synchronous methods (`raise_from_current_exception`, inside a catch) and
// for the awaitables, whose task ended with `error` (`raise_from_exception`,
// awaitables.cc).
PyObject* raise_from_exception(const std::exception_ptr& error);
PyObject* raise_from_current_exception();

// Runs `body` and turns a C++ exception escaping it into a Python one; a
// method's whole body runs inside so nothing unwinds into the interpreter.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_from_current_exception();
  }
}

}  // namespace orvalin::py
