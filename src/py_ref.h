// The interpreter lock made visible, and the holder of a Python reference.
//
// `GilHold`: takes the interpreter lock for its scope, from any thread (a
// thread that Python never saw gets a thread state; a thread that already
// holds the lock takes it again), unless the interpreter runs its exit
// hooks already: then it takes nothing and reads false, and the caller must
// not touch Python. The exit hook waits (a few seconds at most) for the
// scopes already let in to end, because a thread that asks for the lock
// once finalisation has begun is ended by the interpreter on the spot, in
// the middle of native frames that cannot unwind that way. `GilRelease`:
// lets other Python threads run for its scope; only on a thread that holds
// the lock, and nothing in the scope may touch Python. A scope begun before
// the exit hooks counts as let in, so the exit hook waits for it too; at the
// end of a scope that the hook no longer waits for (begun after the hooks
// ran, or outlasting the hook's wait) a thread other than the exiting one
// never takes the lock again: it sleeps until the process ends, since the
// interpreter would end it on the spot inside native frames (the same fate
// as above).
//
// A thread that asks for the lock while the interpreter exits is ended by
// it on the spot; in the Python version this module is built for, by a
// forced unwind of the thread, which no longer holds the lock then. Code
// that runs Python code under a `GilHold` catches that unwind, calls
// `lost()` on the hold so that it does not give back a lock it no longer
// has (the interpreter would abort the process), and lets the unwind go on.
//
// `PyRef`: one strong reference, move-only. It may be created, emptied and
// destroyed on any thread: whatever drops the reference takes the
// interpreter lock first (again, when the thread holds it already). Once the
// interpreter runs its exit hooks (`python_shutting_down`, set by the
// module's hook) references are left alone instead (leaked): a thread that
// asks for the lock then may never get it, and the process is ending.
//
// A thread that holds the lock drops a reference with `clear_locked()`,
// which does not take it again. A reference that must go where the lock
// may not be taken is queued instead (released_later.h); each `GilHold`
// drops the queue before it gives the lock back.
//
// `PyHolder`: a `PyRef` shared by the Python object that registered a
// callback and whatever calls it later. The object empties it when the
// garbage collector breaks a cycle through it; an emptied holder behaves
// like a callable that cannot be called. Read and change it only with the
// interpreter lock held.
//
//   auto holder = std::make_shared<PyHolder>(PyRef::borrow(callable));
//   { GilRelease unlocked; engine_call(); }
//   holder->clear();   // drops the callable now
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "gil_handoff.h"
#include "released_later.h"

namespace orvalin::py {

// The thread that runs the exit hooks, set just before the flag below.
inline std::atomic<std::thread::id> python_exit_thread{};
// Set once, when the interpreter runs its exit hooks.
inline std::atomic<bool> python_shutting_down{false};
// Set once the exit hook stopped waiting for the scopes let in.
inline std::atomic<bool> python_exit_wait_over{false};
// The `GilHold` and `GilRelease` scopes let in and not yet ended. Counted
// before the flag is read, and the exit hook reads the count after setting
// the flag, so a scope either sees the flag or is waited for.
inline std::atomic<int> python_entries{0};

class GilHold {
 public:
  GilHold() {
    python_entries.fetch_add(1);
    if (python_shutting_down.load()) {
      python_entries.fetch_sub(1);
      return;
    }
    gate_ = enter_worker_gate();
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  ~GilHold() {
    if (!held_) return;
    if (!lost_) {
      drop_released();
      PyGILState_Release(state_);
    }
    leave_worker_gate(gate_);
    python_entries.fetch_sub(1);
  }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

  // False when the interpreter is exiting and nothing was taken.
  explicit operator bool() const { return held_; }

  // The interpreter ended this thread inside the scope (see above): the
  // lock is not given back.
  void lost() { lost_ = true; }

 private:
  PyGILState_STATE state_{};
  WorkerGate gate_ = WorkerGate::none;
  bool held_ = false;
  bool lost_ = false;
};

// Runs `f`, which calls into Python under `gil`; when the interpreter ends
// the thread inside it, marks `gil` lost and lets the unwind go on.
template <class F>
decltype(auto) run_python(GilHold& gil, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const abi::__forced_unwind&) {
    gil.lost();
    throw;
  }
}

class GilRelease {
 public:
  GilRelease() {
    python_entries.fetch_add(1);
    counted_ = !python_shutting_down.load();
    if (!counted_) python_entries.fetch_sub(1);
    state_ = PyEval_SaveThread();
  }
  ~GilRelease() {
    if (!may_take_lock_again()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    PyEval_RestoreThread(state_);
    if (counted_) python_entries.fetch_sub(1);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  bool may_take_lock_again() const {
    if (!python_shutting_down.load()) return true;
    if (std::this_thread::get_id() == python_exit_thread.load()) return true;
    return counted_ && !python_exit_wait_over.load();
  }

  PyThreadState* state_;
  bool counted_ = false;
};

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the caller's reference is consumed).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference of its own; the lock must be held.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyRef old(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { drop(std::exchange(obj_, nullptr)); }

  // The object (borrowed), or null; the lock must be held to use it.
  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  // Drops the reference now (the lock is taken when needed).
  void clear() { drop(std::exchange(obj_, nullptr)); }
  // `clear()` by a thread that holds the lock already: without taking it
  // once more (a nested hold costs more than the drop of a small object).
  void clear_locked() {
    PyObject* obj = std::exchange(obj_, nullptr);
    if (obj != nullptr && !python_shutting_down.load()) Py_DECREF(obj);
  }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}

  static void drop(PyObject* obj) {
    if (obj == nullptr) return;
    GilHold gil;
    if (gil) Py_DECREF(obj);
  }

  PyObject* obj_ = nullptr;
};

using PyHolder = PyRef;
using PyHolderPtr = std::shared_ptr<PyHolder>;

}  // namespace orvalin::py
