// The extension module _orvalin_sdk: its one entry point and its module
// definition, for multi-phase initialisation under the stable ABI.
//
// The definition is constant-initialised; everything else is created when
// Python executes the module. The only code that runs when the library is
// loaded registers the fork handlers (the core's, async/process_generation.h,
// and two of the binding's, below and in gil_handoff.cc): a forked child
// starts afresh at its first call of the package.
//
// The module object holds no state (its state size is 0): what the binding
// keeps is kept for the process, made on first use and never released,
// each in the file that uses it:
//   - the class `OrvalinNative` (native_class.cc), shared by every module
//     object of the process;
//   - the types and cached Python objects that callbacks use: the await
//     gate type and `types.CoroutineType` (await_python.cc), the method
//     names, `asyncio.get_running_loop` and the loops' inboxes with their
//     watch thread (awaitables.cc), the re-entry marker (reentry.cc), the
//     future class and its tasks by future (run_future.cc);
//   - the exit hook, registered once (below).
// They are reached from the task runtime's and the blocking pool's
// threads, which have no module object in hand and which outlive any
// module object: the runtime is the process's (bridge/shared_runtime.h),
// and its threads may still call in while the interpreter exits, when a
// module's state would already be freed (the references they hold are
// leaked then, py_ref.h). A state per module would have to be reached
// through a reference that every callback carries and be kept past the
// module's end, which is what a process-wide object is.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <chrono>
#include <thread>

#include "native_class.h"
#include "py_ref.h"

namespace orvalin::py {
namespace {

// How long the exit hook waits for native threads already inside Python.
constexpr auto kEntriesBound = std::chrono::seconds(5);

// Run by the interpreter's exit hooks: from then on native threads leave
// Python alone and references held by native code are leaked (py_ref.h).
// The threads already let in are waited for, with the lock released so
// they can finish; a callback that does not end within the bound is left
// to the interpreter. Host threads inside a call that let go of the lock
// count as let in; those that return after the wait sleep instead of taking
// the lock again (py_ref.h).
PyObject* on_exit(PyObject*, PyObject*) {
  python_exit_thread.store(std::this_thread::get_id());
  python_shutting_down.store(true);
  if (python_entries.load() != 0) {
    Py_BEGIN_ALLOW_THREADS
    const auto deadline = std::chrono::steady_clock::now() + kEntriesBound;
    while (python_entries.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_END_ALLOW_THREADS
  }
  python_exit_wait_over.store(true);
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_orvalin_sdk_exit", on_exit, METH_NOARGS, nullptr};

// A forked child has only the thread that forked, which holds the lock:
// the scopes counted at the fork were other threads', which never end
// there, and the child's exit hook must not wait for them. (A callable
// that forks from inside a scope of its own, a tool on a thread of the
// blocking pool, is counted out too: its child ends with `os._exit` or
// `exec`, as multiprocessing's and subprocess's do.) Registered when the
// library is loaded.
void entries_after_fork_in_child() noexcept { python_entries.store(0); }
[[maybe_unused]] const bool entries_fork_handler = pthread_atfork(nullptr, nullptr, entries_after_fork_in_child) == 0;

// Registers the exit hook once per process.
bool register_exit_hook() {
  static bool registered = false;
  if (registered) return true;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&exit_hook_def, nullptr, nullptr));
  if (!hook) return false;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

// Appends `name` to the module's `__all__`, creating the list when absent.
int add_to_all(PyObject* module, const char* name) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all.get(), text.get());
}

// The module's one execution step: the class as the module attribute
// "OrvalinNative", listed in `__all__`.
int exec_module(PyObject* module) {
  if (!register_exit_hook()) return -1;
  PyRef cls = PyRef::steal(native_class());
  if (!cls) return -1;
  if (PyModule_AddObjectRef(module, "OrvalinNative", cls.get()) < 0) return -1;
  return add_to_all(module, "OrvalinNative");
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

constinit PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvalin_sdk",  // m_name
    "",              // m_doc: empty, not absent
    0,               // m_size: no state in the module object (see the head of this file)
    nullptr,         // m_methods: no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvalin::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__orvalin_sdk() {
  return PyModuleDef_Init(&orvalin::py::module_def);
}
