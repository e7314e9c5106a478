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
  wait->callable = PyRef::borrow(callable);
  if (schedule_on_loop(locals, awaitable, wait)) return true;
  wait->callable.clear();
  return false;
}

asio::awaitable<std::optional<std::string>> receive_python_text(PythonWait wait) {
  // Cancellation of the task makes this wait throw, which ends the task.
  co_return co_await wait->channel.async_receive(asio::use_awaitable);
}

}  // namespace orvalin::py
