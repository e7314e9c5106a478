#include "reentry.h"

#include "py_ref.h"

namespace orvalin::py {
namespace {

// The module-private ContextVar and what is called on every awaitable call:
// its bound `get` and `set`, and `contextvars.copy_context`. Made once with
// the interpreter lock held and kept for the process's lifetime.
struct Marker {
  PyObject* var = nullptr;
  PyObject* get = nullptr;
  PyObject* set = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* run = nullptr;  // the interned name "run"
};

// The marker's objects (borrowed), or null with an exception set.
const Marker* marker() {
  static Marker m;
  if (m.run != nullptr) return &m;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  if (m.var == nullptr) {
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    PyRef cls = PyRef::steal(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
    if (!cls) return nullptr;
    PyRef args = PyRef::steal(Py_BuildValue("(s)", "_orvalin_sdk_callback_engines"));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "default", empty.get()));
    if (!args || !kwargs) return nullptr;
    m.var = PyObject_Call(cls.get(), args.get(), kwargs.get());
    if (m.var == nullptr) return nullptr;
  }
  if (m.get == nullptr && (m.get = PyObject_GetAttrString(m.var, "get")) == nullptr) return nullptr;
  if (m.set == nullptr && (m.set = PyObject_GetAttrString(m.var, "set")) == nullptr) return nullptr;
  if (m.copy_context == nullptr &&
      (m.copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context")) == nullptr) {
    return nullptr;
  }
  m.run = PyUnicode_InternFromString("run");
  return m.run != nullptr ? &m : nullptr;
}

// The marker's value in the current context as a tuple of ints (new
// reference), or null with an exception set.
PyObject* current_marks(const Marker& m) {
  PyRef value = PyRef::steal(PyObject_CallNoArgs(m.get));
  if (!value) return nullptr;
  // Only this file sets the variable, always to a tuple.
  if (PyTuple_Check(value.get())) return value.release();
  return PySequence_Tuple(value.get());
}

using Marks = ThreadScope<const ThreadMark>;

// The number of marks on this thread.
Py_ssize_t thread_mark_count() {
  Py_ssize_t n = 0;
  Marks::each([&](const ThreadMark&) { return ++n, true; });
  return n;
}

}  // namespace

PyObject* marked_context(const void* engine) {
  const Marker* m = marker();
  if (m == nullptr) return nullptr;
  PyRef inherited = PyRef::steal(current_marks(*m));
  if (!inherited) return nullptr;
  // The inherited marks, the engines marked on this thread, then `engine`.
  const Py_ssize_t kept = PyTuple_Size(inherited.get());
  const Py_ssize_t marked = thread_mark_count();
  const Py_ssize_t size = kept + marked + 1;
  PyRef value = PyRef::steal(PyTuple_New(size));
  if (!value) return nullptr;
  for (Py_ssize_t i = 0; i < kept; ++i) {
    PyObject* item = PyTuple_GetItem(inherited.get(), i);  // borrowed
    Py_INCREF(item);
    PyTuple_SetItem(value.get(), i, item);  // steals
  }
  auto put = [&](Py_ssize_t at, const void* e) {
    PyObject* id = PyLong_FromVoidPtr(const_cast<void*>(e));
    if (id == nullptr) return false;
    PyTuple_SetItem(value.get(), at, id);  // steals
    return true;
  };
  // The thread's marks, outermost first: the walk goes innermost first, so
  // they fill their places from the back.
  Py_ssize_t at = kept + marked;
  if (!Marks::each([&](const ThreadMark& mark) { return put(--at, mark.engine()); })) return nullptr;
  if (!put(kept + marked, engine)) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(m->copy_context));
  if (!context) return nullptr;
  // Set inside the copy, on this thread, before any loop can be running it.
  PyRef token = PyRef::steal(PyObject_CallMethodObjArgs(context.get(), m->run, m->set, value.get(), nullptr));
  if (!token) return nullptr;
  return context.release();
}

int is_marked(const void* engine) {
  if (!Marks::each([&](const ThreadMark& mark) { return mark.engine() != engine; })) return 1;
  const Marker* m = marker();
  if (m == nullptr) return -1;
  PyRef marks = PyRef::steal(current_marks(*m));
  if (!marks) return -1;
  PyRef id = PyRef::steal(PyLong_FromVoidPtr(const_cast<void*>(engine)));
  if (!id) return -1;
  return PySequence_Contains(marks.get(), id.get());
}

}  // namespace orvalin::py
