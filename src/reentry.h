// Re-entry markers: which engines' callbacks enclose the current Python code.
//
// A callback that calls `run` or `process_intents` on the object whose run is
// waiting for that very callback would queue behind that run forever. So the
// binding marks where callbacks run, and those two methods refuse an engine
// that is marked:
//   - an awaitable method copies the context on the calling thread and sets,
//     in the copy, a module-private ContextVar holding the engines whose
//     callbacks enclose the call (the value it inherited, the engines marked
//     on the calling thread, and its own engine). The callbacks' awaitables
//     run in copies of that context, so they inherit the mark;
//   - a plain callback (tool, partial) marks its thread with `ThreadMark`
//     for the length of the call.
// Engines are identified by address only; nothing is dereferenced.
//
//   ThreadMark mark(engine);             // around a plain callback
//   PyRef ctx = PyRef::steal(marked_context(engine));   // at an awaitable call
//   if (int r = is_marked(engine); r != 0) ...          // 1 re-entry, -1 error
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "async/thread_scope.h"

namespace orvalin::py {

// Marks the calling thread for `engine` while it lives (on the stack of
// that thread; marks nest).
class ThreadMark {
 public:
  explicit ThreadMark(const void* engine) : engine_(engine), scope_(*this) {}

  [[nodiscard]] const void* engine() const noexcept { return engine_; }

 private:
  const void* engine_;
  ThreadScope<const ThreadMark> scope_;
};

// Interpreter lock held. A copy of the current context with the marker set
// as described above (new reference), or null with an exception set.
PyObject* marked_context(const void* engine);

// Interpreter lock held. 1 when `engine` is marked on this thread or in the
// current context, 0 when not, -1 with an exception set.
int is_marked(const void* engine);

}  // namespace orvalin::py
