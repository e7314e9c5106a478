/*
 * Calls a held Python callable, unless the run is stopped, in two forms: one builds each str
 * argument from text, the other takes objects already made. Both fill the argument tuple before
 * asking `host_door_open`. A failed build gives an empty PyRef, and a closed door gives nullopt.
 */
#include "host_door.h"

#include "convert.h"

namespace orvalin::py {

std::optional<PyRef> call_through_door(const PyHolder& holder, std::initializer_list<std::string_view> args,
                                       const TaskLocals* run) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return PyRef();
  Py_ssize_t i = 0;
  for (std::string_view a : args) {
    PyObject* text = from_text(a);
    if (text == nullptr) return PyRef();
    PyTuple_SetItem(tuple.get(), i++, text);  // steals
  }
  if (!host_door_open(run)) return std::nullopt;
  PyObject* callable = holder.get() != nullptr ? holder.get() : Py_None;
  return PyRef::steal(PyObject_CallObject(callable, tuple.get()));
}

std::optional<PyRef> call_through_door(const PyHolder& holder, std::initializer_list<PyObject*> args,
                                       const TaskLocals* run) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return PyRef();
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    // PyTuple_SetItem steals a reference, so each borrowed argument first gets one of its own for
    // the tuple to take.
    Py_INCREF(a);
    PyTuple_SetItem(tuple.get(), i++, a);  // steals
  }
  if (!host_door_open(run)) return std::nullopt;
  PyObject* callable = holder.get() != nullptr ? holder.get() : Py_None;
  PyRef result = PyRef::steal(PyObject_CallObject(callable, tuple.get()));
  tuple.clear_locked();
  return result;
}

}  // namespace orvalin::py
