/*
 * Reports a Python exception through the unraisable hook, with the callable (or None) as its
 * object: either the error already set, or a given exception object restored as the current error
 * first.
 */
#include "unraisable.h"

namespace orvalin::py {

void report_unraisable(PyObject* callable) {
  if (!PyErr_Occurred()) return;
  PyErr_WriteUnraisable(callable != nullptr ? callable : Py_None);
}

void report_unraisable(PyObject* callable, PyObject* exception) {
  if (exception == nullptr) return;
  // PyErr_Restore steals all three references.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  Py_INCREF(exception);
  // PyException_GetTraceback returns a new reference or null, so the restored error keeps the
  // exception's own traceback.
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
  report_unraisable(callable);
}

}  // namespace orvalin::py
