// The module itself: its definition with one exec step, which fills the module and its
// `__all__`, and the module-level function `reset_engine`.
#include "crypto/library.h"
#include "engine/engine.h"
#include "ffi/types.h"
#include "store/sqlite_conn.h"

namespace rodad::ffi {
namespace {

PyObject* reset_engine_fn(PyObject*, PyObject*) {
  return trampoline([]() -> PyObject* {
    {
      // The inner block ends before None is returned, so the lock is held again when its reference
      // count is touched.
      WithoutGil released;  // tearing the engine down waits for the runtime's workers
      engine::reset_engine();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef reset_engine_def = {
    "reset_engine", reset_engine_fn, METH_NOARGS,
    "reset_engine()\n--\n\nClose and drop the process's engine, so that the next Engine(...) builds a "
    "fresh one with any configuration. Does nothing when there is no engine.\n\nReturns: None"};

// Appends `name` to the module's __all__ (creating it when missing), then sets the attribute.
int add(PyObject* module, const char* name, PyObject* value) {
  // Takes over the caller's reference to `value`, even on failure. Null means that building the
  // value failed with an error set, which lets callers nest the construction in the call.
  if (!value) return -1;
  PyRef owned = PyRef::steal(value);
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means there is no list yet; another failure of the lookup is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

// The type and exception getters lend references to objects kept for the whole process, while
// add() consumes one, so each needs an extra count. Null passes through for add() to report.
PyObject* new_ref(PyObject* o) {
  Py_XINCREF(o);
  return o;
}

int register_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the exec step needs a module object");
    return -1;
  }
  if (add(module, "Engine", new_ref(reinterpret_cast<PyObject*>(engine_type()))) < 0) return -1;
  if (add(module, "ScoringFactorStream", new_ref(reinterpret_cast<PyObject*>(scoring_factor_stream_type()))) < 0)
    return -1;
  if (add(module, "ReconsiderDosGuard", new_ref(reinterpret_cast<PyObject*>(reconsider_dos_guard_type()))) < 0)
    return -1;
  if (add(module, "__version__", PyUnicode_FromString("15.1.2")) < 0) return -1;
  if (add(module, "SUPPORTED_SCHEMA_VERSIONS",
          Py_BuildValue("[ssss]", "2.7.0", "2.7.9", "2.7.legacy", "3.0.0")) < 0)
    return -1;
  for (Exc e : kModuleExceptions)
    if (add(module, exception_name(e), new_ref(exception_class(e))) < 0) return -1;
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&reset_engine_def, module, module_name.get()));
  if (!fn) return -1;
  // The attribute's name is read back from the function object, so it follows the method
  // definition: here "reset_engine".
  PyRef fn_name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!fn_name) return -1;
  if (!PyUnicode_Check(fn_name.get())) {
    PyErr_SetString(PyExc_TypeError, "reset_engine.__name__ is not a str");
    return -1;
  }
  // The UTF-8 text belongs to `fn_name`, which lives until this function returns; release() hands
  // the function's reference to add().
  return add(module, PyUnicode_AsUTF8(fn_name.get()), fn.release());
}

// Bridges the trampoline's object result to the int an exec slot returns: None becomes 0, and
// nullptr, with its exception set, becomes -1 and fails the import.
int exec_slot(PyObject* module) {
  PyObject* r = trampoline([&]() -> PyObject* {
    crypto::keep_through_process_exit();
    // Both libraries read the environment as they first start; here the interpreter lock, which
    // every write of os.environ holds, keeps it still.
    crypto::load_configuration();
    store::initialise_sqlite();
    // The environment lock goes in last. It enters Python through HostCallGil, whose exit flags
    // watch_interpreter_exit has just reset, and a failed registration returns before it is
    // installed.
    if (register_module(module) < 0 || watch_interpreter_exit() < 0) return nullptr;
    install_environment_lock();
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
    {0, nullptr},
};

// The zero is the per-module state size: multi-phase initialisation needs it non-negative, and the
// classes live in process-wide statics instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "rodad_ovizara",
    "The rodad_ovizara persistence engine. The module's entry point delegates to one registration "
    "routine, register, so this module and any host package that re-exports the engine expose the "
    "identical surface.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace rodad::ffi

// Returns the definition, not a finished module; the interpreter creates the module from it and
// then runs exec_slot. The import system finds this symbol by name, so its suffix must match the
// module's name.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_rodad_ovizara() {
  return PyModuleDef_Init(&rodad::ffi::module_def);
}
