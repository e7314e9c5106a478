// The extension module _orvalin_sdk: its one entry point and its module
// definition, for multi-phase initialisation under the stable ABI.
//
// The definition is constant-initialised (no code runs when the library is
// loaded); everything else is created when Python executes the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// The module's one execution step. It makes sure `__all__` exists, so that
// `from orvalin_sdk._orvalin_sdk import *` is well defined.
int exec_module(PyObject* module) {
  int has = PyObject_HasAttrString(module, "__all__");
  if (has) return 0;
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  int rc = PyModule_AddObject(module, "__all__", all);  // steals on success
  if (rc < 0) Py_DECREF(all);
  return rc;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

constinit PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvalin_sdk",  // m_name
    "",              // m_doc: empty, not absent
    0,               // m_size: no per-module state
    nullptr,         // m_methods: no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__orvalin_sdk() {
  return PyModuleDef_Init(&module_def);
}
