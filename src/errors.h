// Error texts to Python exceptions, in one place.
//
// Inside the system every failure is a value holding a text; it becomes a
// Python exception only here, at the boundary, with the text unchanged:
//   ValueError    construction, and set_context's JSON that is not a value
//   RuntimeError  every other failure of an operation
//   TypeError     an argument of the wrong type, naming the parameter
// Each `raise_*` sets the exception and returns null, so a method can
// `return raise_runtime_error(r.error());`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace orvalin::py {

PyObject* raise_value_error(std::string_view text);
PyObject* raise_runtime_error(std::string_view text);

// "argument 'base_url' must be str or None, not int"
PyObject* raise_argument_type_error(const char* param, const char* expected, PyObject* value);
// "argument 'texts' must be a sequence of str, not int at index 1"
PyObject* raise_item_type_error(const char* param, const char* expected, PyObject* item, Py_ssize_t index);

// A C++ exception that reached the boundary (out of memory, or a fault):
// MemoryError or RuntimeError with its message. Call only inside a catch.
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
