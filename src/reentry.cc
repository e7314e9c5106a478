#include "reentry.h"

#include <algorithm>
#include <vector>

#include "py_ref.h"

namespace orvalin::py {
namespace {

thread_local std::vector<const void*> thread_marks;

// The module-private ContextVar (borrowed; created once, kept for the
// process's lifetime), or null with an exception set.
PyObject* marker_var() {
  static PyObject* var = nullptr;
  if (var != nullptr) return var;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
  if (!cls) return nullptr;
  PyRef args = PyRef::steal(Py_BuildValue("(s)", "_orvalin_sdk_callback_engines"));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "default", empty.get()));
  if (!args || !kwargs) return nullptr;
  var = PyObject_Call(cls.get(), args.get(), kwargs.get());
  return var;
}

// The marker's value in the current context: a tuple of ints (new
// reference), or null with an exception set.
PyObject* current_marks() {
  PyObject* var = marker_var();
  if (var == nullptr) return nullptr;
  return PyObject_CallMethod(var, "get", nullptr);
}

}  // namespace

ThreadMark::ThreadMark(const void* engine) : engine_(engine) { thread_marks.push_back(engine); }

ThreadMark::~ThreadMark() {
  auto it = std::find(thread_marks.rbegin(), thread_marks.rend(), engine_);
  if (it != thread_marks.rend()) thread_marks.erase(std::next(it).base());
}

PyObject* marked_context(const void* engine) {
  PyObject* var = marker_var();
  if (var == nullptr) return nullptr;
  PyRef inherited = PyRef::steal(current_marks());
  if (!inherited) return nullptr;
  PyRef marks = PyRef::steal(PySequence_List(inherited.get()));
  if (!marks) return nullptr;
  std::vector<const void*> add = thread_marks;
  add.push_back(engine);
  for (const void* e : add) {
    PyRef id = PyRef::steal(PyLong_FromVoidPtr(const_cast<void*>(e)));
    if (!id || PyList_Append(marks.get(), id.get()) < 0) return nullptr;
  }
  PyRef value = PyRef::steal(PySequence_Tuple(marks.get()));
  if (!value) return nullptr;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return nullptr;
  // Set inside the copy, on this thread, before any loop can be running it.
  PyRef set = PyRef::steal(PyObject_GetAttrString(var, "set"));
  if (!set) return nullptr;
  PyRef token = PyRef::steal(PyObject_CallMethod(context.get(), "run", "OO", set.get(), value.get()));
  if (!token) return nullptr;
  return context.release();
}

int is_marked(const void* engine) {
  if (std::find(thread_marks.begin(), thread_marks.end(), engine) != thread_marks.end()) return 1;
  PyRef marks = PyRef::steal(current_marks());
  if (!marks) return -1;
  PyRef id = PyRef::steal(PyLong_FromVoidPtr(const_cast<void*>(engine)));
  if (!id) return -1;
  return PySequence_Contains(marks.get(), id.get());
}

}  // namespace orvalin::py
