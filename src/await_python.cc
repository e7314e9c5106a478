#include "await_python.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "async/task_executor.h"
#include "errors.h"
#include "host_door.h"
#include "unraisable.h"

namespace orvalin::py {
namespace {

// The outcome: the str result's text, or nothing.
using Outcome = std::optional<std::string>;
using Channel = asio::experimental::concurrent_channel<void(std::error_code, Outcome)>;

}  // namespace

// Shared by the waiting task and the capsule that the loop's callbacks hold.
// The first outcome sent wins; later ones are dropped.
struct PythonWaiter {
  explicit PythonWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
  // The registered callable, for the reports; set and dropped with the
  // interpreter lock, on the thread that schedules and on the loop thread.
  PyRef callable;
  std::atomic<bool> sent{false};

  void send(Outcome outcome = std::nullopt) {
    if (sent.exchange(true)) return;
    channel.try_send(std::error_code{}, std::move(outcome));
  }
};

namespace {

using Waiter = PythonWaiter;
using WaiterPtr = PythonWait;
constexpr const char* kCapsuleName = "_orvalin_sdk.waiter";

// -- The gate before an awaitable's first step -----------------------------------

// An awaitable that a callable returned, as it goes to the loop: the task
// made of it calls `__await__` at its first step, on the loop thread, and
// only then is the awaitable started, if the run it answers may still
// enter host code (host_door.h). The run's stop mark is set before the
// host can see the cancellation (run_future.h); so a host that has its
// CancelledError never sees the awaitable start afterwards. A coroutine that is not started is closed (when the
// gate is passed after the cancellation, or dropped unpassed: its loop
// closed with it queued, the scheduling failed), never left unawaited.
struct GatedAwaitable {
  PyObject_HEAD
  PyObject* inner;                    // owned; taken by the first step
  std::shared_ptr<TaskLocals>* task;  // owned; null: no task to ask
};

GatedAwaitable* as_gate(PyObject* self) { return reinterpret_cast<GatedAwaitable*>(self); }

// __await__, at the task's first step.
PyObject* gate_await(PyObject* self) {
  GatedAwaitable* gate = as_gate(self);
  PyRef inner = PyRef::steal(std::exchange(gate->inner, nullptr));
  if (!inner) {
    PyErr_SetString(PyExc_RuntimeError, "the awaitable was awaited already");
    return nullptr;
  }
  if (gate->task != nullptr && !host_door_open(gate->task->get())) {
    close_if_coroutine(inner.get());
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    PyRef cancelled = PyRef::steal(asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr);
    if (cancelled) PyErr_SetNone(cancelled.get());
    return nullptr;
  }
  PyRef await = PyRef::steal(PyObject_GetAttrString(inner.get(), "__await__"));
  return await ? PyObject_CallNoArgs(await.get()) : nullptr;
}

void gate_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  GatedAwaitable* gate = as_gate(self);
  if (PyObject* inner = std::exchange(gate->inner, nullptr)) {
    // Dropped before its first step, maybe while an exception is set (it
    // stays set).
    close_if_coroutine(inner);
    Py_DECREF(inner);
  }
  delete std::exchange(gate->task, nullptr);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyType_Slot gate_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(gate_await)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gate_dealloc)},
    {0, nullptr},
};

PyType_Spec gate_spec = {
    "_orvalin_sdk.GatedAwaitable",
    static_cast<int>(sizeof(GatedAwaitable)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gate_slots,
};

// Lock held: `obj` behind a gate when it is awaitable (it has `__await__`),
// else `obj` itself (the loop reports what it cannot await); null with an
// exception set when no gate could be made.
PyRef gated(PyObject* obj, const std::shared_ptr<TaskLocals>& locals) {
  if (PyObject_HasAttrString(obj, "__await__") == 0) return PyRef::borrow(obj);
  // Made once and kept for the process's lifetime.
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&gate_spec);
  if (type == nullptr) return PyRef();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyRef gate = PyRef::steal(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (!gate) return PyRef();
  as_gate(gate.get())->inner = PyRef::borrow(obj).release();
  if (locals) {
    try {
      as_gate(gate.get())->task = new std::shared_ptr<TaskLocals>(locals);
    } catch (...) {
      PyErr_NoMemory();
      return PyRef();
    }
  }
  return gate;
}

// The capsule's destructor: a waiter that got nothing (an object that was not
// awaitable, a loop that dropped the callback) is told "failed".
void capsule_destructor(PyObject* capsule) {
  auto* waiter = static_cast<WaiterPtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (waiter == nullptr) {
    PyErr_Clear();
    return;
  }
  (*waiter)->send();
  (*waiter)->callable.clear();
  delete waiter;
}

Waiter* waiter_of(PyObject* capsule) {
  auto* waiter = static_cast<WaiterPtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  return waiter != nullptr ? waiter->get() : nullptr;
}

// Lock held, on the loop thread: the outcome of a done, not cancelled
// future; a failure worth a report is reported here.
Outcome read_outcome(Waiter& waiter, PyObject* future) {
  PyRef exception = PyRef::steal(PyObject_CallMethod(future, "exception", nullptr));
  if (!exception) return std::nullopt;
  if (exception.get() != Py_None) {
    report_unraisable(waiter.callable.get(), exception.get());
    return std::nullopt;
  }
  PyRef result = PyRef::steal(PyObject_CallMethod(future, "result", nullptr));
  if (!result || !PyUnicode_Check(result.get())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(result.get(), &size);
  if (utf8 == nullptr) {
    report_unraisable(waiter.callable.get());
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// done(future), on the loop thread.
PyObject* settle_waiter(PyObject* capsule, PyObject* future) {
  Waiter* waiter = waiter_of(capsule);
  if (waiter == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  Outcome outcome;
  if (!PyObject_IsTrue(cancelled.get())) outcome = read_outcome(*waiter, future);
  PyErr_Clear();  // a failure to read gives nothing, as a failed awaitable does
  waiter->send(std::move(outcome));
  waiter->callable.clear();
  Py_RETURN_NONE;
}

// No C++ exception may leave into the loop: out of memory, the loop reports
// a MemoryError and the waiter gets nothing when the capsule goes.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  return guarded([&] { return settle_waiter(capsule, future); });
}

PyMethodDef on_done_def = {"_orvalin_sdk_done", on_done, METH_O, nullptr};

// schedule(obj), on the loop thread, in the captured context. A failure of
// ensure_future propagates to the loop's own error reporting.
PyObject* schedule(PyObject* capsule, PyObject* obj) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(asyncio.get(), "ensure_future", "O", obj));
  if (!future) {
    // Not awaitable: the waiter fails now, not when the loop's error report
    // (which may keep this callback alive) lets go of the capsule.
    if (Waiter* waiter = waiter_of(capsule)) waiter->send();
    return nullptr;
  }
  PyRef done = PyRef::steal(PyCFunction_NewEx(&on_done_def, capsule, nullptr));
  if (!done) return nullptr;
  return PyObject_CallMethod(future.get(), "add_done_callback", "O", done.get());
}

PyMethodDef schedule_def = {"_orvalin_sdk_schedule", schedule, METH_O, nullptr};

// Interpreter lock held. Schedules `obj` on the loop for `waiter`; false when
// it could not be (the waiter then gets nothing, and the caller fails).
bool schedule_on_loop(const std::shared_ptr<TaskLocals>& locals, PyObject* obj, const WaiterPtr& waiter) {
  PyRef loop, context;
  // Emptied once the awaitable method's outcome was delivered (awaitables.h).
  auto* host = locals ? static_cast<HostContext*>(locals->host_context.get()) : nullptr;
  if (host != nullptr && host->loop) {
    loop = PyRef::borrow(host->loop.get());
    context = PyRef::borrow(host->context.get());
  } else {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (asyncio) loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
    if (loop && contextvars) context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
    if (!loop || !context) {
      PyErr_Clear();
      return false;
    }
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(new WaiterPtr(waiter), kCapsuleName, capsule_destructor));
  if (!capsule) {
    PyErr_Clear();
    return false;
  }
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&schedule_def, capsule.get(), nullptr));
  PyRef method = PyRef::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
  PyRef args = PyRef::steal(Py_BuildValue("(OO)", fn ? fn.get() : Py_None, obj));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "context", context.get()));
  if (!fn || !method || !args || !kwargs) {
    PyErr_Clear();
    return false;
  }
  PyRef handle = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!handle) {
    // A closed loop: nothing will run.
    PyErr_Clear();
    return false;
  }
  return true;
}

}  // namespace

PythonWait make_python_wait(const asio::any_io_executor& ex) { return std::make_shared<Waiter>(ex); }

bool schedule_python_wait(const PythonWait& wait, const std::shared_ptr<TaskLocals>& locals, PyObject* awaitable,
                          PyObject* callable) {
  PyRef scheduled = gated(awaitable, locals);
  if (!scheduled) {
    PyErr_Clear();
    close_if_coroutine(awaitable);
    return false;
  }
  wait->callable = PyRef::borrow(callable);
  if (schedule_on_loop(locals, scheduled.get(), wait)) return true;
  wait->callable.clear();
  return false;
}

asio::awaitable<std::optional<std::string>> receive_python_text(PythonWait wait) {
  // Cancellation of the task makes this wait throw, which ends the task.
  co_return co_await wait->channel.async_receive(asio::use_awaitable);
}

namespace {

// types.CoroutineType, looked up once and kept for the process's lifetime
// (lock held); null with an exception set when it cannot be.
PyObject* coroutine_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  PyRef types = PyRef::steal(PyImport_ImportModule("types"));
  if (!types) return nullptr;
  type = PyObject_GetAttrString(types.get(), "CoroutineType");
  return type;
}

}  // namespace

void close_if_coroutine(PyObject* obj) {
  // Whatever error is set stays: the caller may be reporting it.
  PyObject *exc_type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&exc_type, &exc, &tb);
  PyObject* type = coroutine_type();
  if (type != nullptr && PyObject_IsInstance(obj, type) == 1) {
    PyRef closed = PyRef::steal(PyObject_CallMethod(obj, "close", nullptr));
  }
  PyErr_Clear();
  PyErr_Restore(exc_type, exc, tb);
}

}  // namespace orvalin::py
