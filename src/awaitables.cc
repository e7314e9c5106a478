#include "awaitables.h"

#include <utility>

#include "reentry.h"

namespace orvalin::py {
namespace {

// _set_if_pending(future, value, is_error), on the loop thread: the future
// may have been cancelled since the worker looked.
PyObject* set_if_pending(PyObject*, PyObject* args) {
  PyObject *future, *value;
  int is_error;
  if (!PyArg_ParseTuple(args, "OOp", &future, &value, &is_error)) return nullptr;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  return PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value);
}

PyMethodDef set_if_pending_def = {"_orvalin_sdk_set_if_pending", set_if_pending, METH_VARARGS, nullptr};

constexpr const char* kTaskCapsule = "_orvalin_sdk.task";

void task_capsule_destructor(PyObject* capsule) {
  auto* task = static_cast<TaskHandle*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (task == nullptr) {
    PyErr_Clear();
    return;
  }
  delete task;
}

// The future's done-callback: a cancelled future cancels the task, which
// stops at its next suspension point (the signal is emitted on its strand).
PyObject* cancel_task_if_cancelled(PyObject* capsule, PyObject* future) {
  auto* task = static_cast<TaskHandle*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (task == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) task->cancel();
  Py_RETURN_NONE;
}

PyMethodDef cancel_def = {"_orvalin_sdk_cancel", cancel_task_if_cancelled, METH_O, nullptr};

// The message of a fault that ended the task abnormally.
std::string fault_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure of the native task";
  }
}

}  // namespace

PyObject* float_list(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals
  }
  return list.release();
}

namespace detail {

std::shared_ptr<Pending> prepare(const void* engine, std::shared_ptr<TaskLocals>& locals) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(marked_context(engine));
  if (!context) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  auto host = std::make_shared<HostContext>();
  host->loop = PyRef::borrow(loop.get());
  host->context = std::move(context);
  locals = std::make_shared<TaskLocals>();
  locals->host_context = std::move(host);
  auto pending = std::make_shared<Pending>();
  pending->loop = std::move(loop);
  pending->future = std::move(future);
  return pending;
}

PyObject* finish_start(const std::shared_ptr<Pending>& pending, TaskHandle task) {
  PyRef capsule = PyRef::steal(PyCapsule_New(new TaskHandle(task), kTaskCapsule, task_capsule_destructor));
  if (!capsule) {
    task.cancel();
    return nullptr;
  }
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&cancel_def, capsule.get(), nullptr));
  if (!fn) {
    task.cancel();
    return nullptr;
  }
  PyRef added = PyRef::steal(PyObject_CallMethod(pending->future.get(), "add_done_callback", "O", fn.get()));
  if (!added) {
    task.cancel();
    return nullptr;
  }
  return PyRef::borrow(pending->future.get()).release();
}

void deliver(const std::shared_ptr<Pending>& pending, std::exception_ptr error, NativeOutcome outcome) {
  // A task is cancelled only after its future was: a done future drops
  // the outcome, whatever it holds (cancellation or not).
  std::string fault = error ? fault_text(error) : std::string();
  GilHold gil;
  if (!gil) return;
  PyRef done = PyRef::steal(PyObject_CallMethod(pending->future.get(), "done", nullptr));
  if (!done || PyObject_IsTrue(done.get())) {
    PyErr_Clear();
    return;
  }
  PyRef value;
  bool is_error = false;
  if (!error && outcome.to_python) {
    value = PyRef::steal(outcome.to_python());
    if (!value) {
      // A conversion failure (out of memory) is the future's exception.
      PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &exc, &tb);
      PyErr_NormalizeException(&type, &exc, &tb);
      Py_XDECREF(type);
      Py_XDECREF(tb);
      value = PyRef::steal(exc);
      is_error = true;
    }
  } else {
    std::string text = error ? fault : outcome.error;
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) value = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message.get(), nullptr));
    is_error = true;
  }
  if (!value) {
    PyErr_Clear();
    return;
  }
  PyRef setter = PyRef::steal(PyCFunction_NewEx(&set_if_pending_def, nullptr, nullptr));
  PyRef flag = PyRef::borrow(is_error ? Py_True : Py_False);
  PyRef handle;
  if (setter) {
    handle = PyRef::steal(PyObject_CallMethod(pending->loop.get(), "call_soon_threadsafe", "OOOO", setter.get(),
                                              pending->future.get(), value.get(), flag.get()));
  }
  // A closed loop: nobody can receive the outcome.
  if (!handle) PyErr_Clear();
}

}  // namespace detail
}  // namespace orvalin::py
