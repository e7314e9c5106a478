#include "run_future.h"

#include <new>
#include <unordered_map>
#include <utility>

#include "py_ref.h"

namespace orvalin::py {
namespace {

// The class, written where asyncio's own subclasses are: in Python. `Future`
// and `_stop` are given in its namespace.
constexpr const char* kClassSource = R"(
class RunFuture(Future):
    """The future of an awaitable method of OrvalinNative: cancelling it
    stops the native operation before the future is cancelled."""

    __slots__ = ()

    def cancel(self, *args, **kwargs):
        if not self.done():
            _stop(self)
        return Future.cancel(self, *args, **kwargs)
)";

// What stops the pending futures' operations, by the future's address. Read and
// changed only with the interpreter lock held; never destroyed (a future
// may be cancelled while the interpreter exits).
std::unordered_map<const PyObject*, RunStop>& watched() {
  static auto* map = new std::unordered_map<const PyObject*, RunStop>();
  return *map;
}

// The stop hook, `_stop(future)`: asks the future's task to stop, then
// withdraws its queued outcome. It never fails: the stop mark is set before
// anything that could run out of memory (the cancellation's emission on
// the task's strand), and the future's done-callback emits it again; the
// withdrawal allocates nothing.
PyObject* stop_run(PyObject*, PyObject* future) {
  auto it = watched().find(future);
  if (it != watched().end()) {
    try {
      it->second.task.cancel();
    } catch (const std::bad_alloc&) {
      // Marked already; the done-callback tries the emission again.
    }
    if (it->second.withdraw != nullptr) {
      // The record may go while the outcome is let go: nothing of it is
      // read after this.
      auto withdraw = it->second.withdraw;
      if (std::shared_ptr<void> owner = it->second.owner.lock()) withdraw(owner);
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef stop_def = {"_stop", stop_run, METH_O, nullptr};

// The class, made on first use and kept for the process's lifetime
// (borrowed), or null with an exception set.
PyObject* run_future_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef future = PyRef::steal(asyncio ? PyObject_GetAttrString(asyncio.get(), "Future") : nullptr);
  PyRef stop = PyRef::steal(future ? PyCFunction_NewEx(&stop_def, nullptr, nullptr) : nullptr);
  PyRef builtins = PyRef::steal(stop ? PyImport_ImportModule("builtins") : nullptr);
  PyRef exec = PyRef::steal(builtins ? PyObject_GetAttrString(builtins.get(), "exec") : nullptr);
  PyRef names = PyRef::steal(exec ? PyDict_New() : nullptr);
  if (!names) return nullptr;
  PyRef module_name = PyRef::steal(PyUnicode_FromString("_orvalin_sdk"));
  if (!module_name || PyDict_SetItemString(names.get(), "__name__", module_name.get()) < 0 ||
      PyDict_SetItemString(names.get(), "Future", future.get()) < 0 ||
      PyDict_SetItemString(names.get(), "_stop", stop.get()) < 0) {
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallFunction(exec.get(), "sO", kClassSource, names.get()));
  if (!done) return nullptr;
  PyObject* made = PyDict_GetItemString(names.get(), "RunFuture");  // borrowed
  if (made == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the future class could not be made");
    return nullptr;
  }
  type = PyRef::borrow(made).release();
  return type;
}

}  // namespace

PyObject* new_run_future(PyObject* loop) {
  static PyObject* no_args = nullptr;
  if (no_args == nullptr && (no_args = PyTuple_New(0)) == nullptr) return nullptr;
  PyObject* type = run_future_type();
  if (type == nullptr) return nullptr;
  PyRef keywords = PyRef::steal(PyDict_New());
  if (!keywords || PyDict_SetItemString(keywords.get(), "loop", loop) < 0) return nullptr;
  return PyObject_Call(type, no_args, keywords.get());
}

bool watch_run_future(PyObject* future, RunStop stop) {
  try {
    watched().insert_or_assign(future, std::move(stop));
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

void forget_run_future(const PyObject* future) noexcept { watched().erase(future); }

}  // namespace orvalin::py
