/*
 * Turns error texts and C++ exceptions into set Python exceptions, each helper returning null so a
 * caller can return its result directly. Texts are decoded as UTF-8 with replacement. Type errors
 * name the value's type by its `__name__`. An exception_ptr is sorted by rethrowing it.
 */
#include "errors.h"

#include <exception>
#include <new>

#include "py_ref.h"

namespace orvalin::py {
namespace {

PyObject* raise_text(PyObject* type, std::string_view text) {
  // Error texts are UTF-8; a stray invalid byte must not hide the error.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  // Decoding with "replace" fails only for lack of memory, and then its own exception stays set
  // instead of `type`.
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

// The name of `value`'s type (a new str), or null with an error set.
PyObject* type_name_of(PyObject* value) {
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
}

}  // namespace

PyObject* raise_value_error(std::string_view text) { return raise_text(PyExc_ValueError, text); }
PyObject* raise_runtime_error(std::string_view text) { return raise_text(PyExc_RuntimeError, text); }

PyObject* raise_argument_type_error(const char* param, const char* expected, PyObject* value) {
  PyRef name = PyRef::steal(type_name_of(value));
  // When the type's name cannot be read, that failure's exception is left set instead of the
  // TypeError.
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %U", param, expected, name.get());
  return nullptr;
}

PyObject* raise_item_type_error(const char* param, const char* expected, PyObject* item, Py_ssize_t index) {
  PyRef name = PyRef::steal(type_name_of(item));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %U at index %zd", param, expected, name.get(), index);
  return nullptr;
}

PyObject* raise_from_exception(const std::exception_ptr& error) {
  try {
    // Rethrowing lets the catch clauses sort the exception by type; bad_alloc comes first because
    // it derives from std::exception and would otherwise become a RuntimeError.
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_runtime_error(e.what());
  } catch (...) {
    return raise_runtime_error("unknown native failure");
  }
}

PyObject* raise_from_current_exception() { return raise_from_exception(std::current_exception()); }

}  // namespace orvalin::py
