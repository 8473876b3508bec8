#include "ffi/py.h"

#include "common/process.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace rodad::ffi {
namespace {

std::mutex& pending_mutex() {
  static std::mutex m;
  static const bool registered = (recreate_in_forked_child(m), true);
  (void)registered;
  return m;
}
std::vector<PyObject*>& pending() {
  static std::vector<PyObject*> v;
  return v;
}

// The at-exit hook sets `exiting` and then waits, without the interpreter lock, for every retake
// that saw it unset to have its lock: a thread is therefore either back in Python before
// finalisation starts, or parked.
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};
std::shared_mutex& retake_gate() {
  static std::shared_mutex m;
  static const bool registered = (recreate_in_forked_child(m), true);
  (void)registered;
  return m;
}

[[noreturn]] void park_forever() {
  for (;;) ::pause();
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  exiting_thread.store(std::this_thread::get_id());
  exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock drain(retake_gate());
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_rodad_ovizara_at_exit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

bool this_thread_holds_gil() {
  const PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

void retake_gil(PyThreadState* state) noexcept {
  {
    std::shared_lock gate(retake_gate());
    const bool closed = exiting.load() && exiting_thread.load() != std::this_thread::get_id();
    if (!closed) {
      PyEval_RestoreThread(state);
      return;
    }
  }
  park_forever();
}

int watch_interpreter_exit() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;
  exiting.store(false);  // an embedding program may finalise and initialise again
  exiting_thread.store(std::thread::id{});
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  PyObject* hook = PyCFunction_New(&exit_hook_def, nullptr);
  PyObject* r = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

void decref_anywhere(PyObject* obj) {
  if (!obj) return;
  if (Py_IsInitialized() && this_thread_holds_gil()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard g(pending_mutex());
  pending().push_back(obj);
}

void apply_deferred_decrefs() {
  std::vector<PyObject*> take;
  {
    std::lock_guard g(pending_mutex());
    if (pending().empty()) return;
    take.swap(pending());
  }
  for (PyObject* o : take) Py_DECREF(o);
}

}  // namespace rodad::ffi
