#include "ffi/py.h"

#include "common/process.h"
#include "logging/environment.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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

// Calls between release_gil and retake_gil.
std::atomic<int> calls_without_gil{0};
// Long enough for an ordinary call to finish; a call blocked for longer (on a lock another
// process holds, say) must not hold the interpreter's exit up for good.
constexpr auto kExitGrace = std::chrono::seconds(1);

bool door_closed_to_this_thread() {
  return exiting.load() && exiting_thread.load() != std::this_thread::get_id();
}

[[noreturn]] void park_forever() {
  for (;;) ::pause();
}

// A call still running once the grace is over can be anywhere in the engine, reading any of the
// process's statics (statement texts, the engine's slot, the libraries' state), which the exit's
// destructors and the handlers registered before this one free. Registered last, this handler runs
// first and ends the process with the status exit was given, C stdio flushed as exit would: no
// engine thread runs past a destructor. The late call's transaction dies with its connection.
void end_before_the_destructors(int status, void*) {
  std::fflush(nullptr);
  ::_exit(status);
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  exiting_thread.store(std::this_thread::get_id());
  exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock drain(retake_gate());
  drain.unlock();
  // A call still running now may use a library that a process exit handler frees (OpenSSL
  // does, when another module in the process started it first): it parks once it is back.
  const auto until = std::chrono::steady_clock::now() + kExitGrace;
  while (calls_without_gil.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (calls_without_gil.load() > 0) ::on_exit(end_before_the_destructors, nullptr);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_rodad_ovizara_at_exit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

bool this_thread_holds_gil() {
  const PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

PyThreadState* release_gil() noexcept {
  // Counted before the door is looked at: the at-exit hook either waits for this call or this
  // call sees the door closed. A call the exit would not wait for starts no engine work at all.
  calls_without_gil.fetch_add(1);
  PyThreadState* state = PyEval_SaveThread();
  if (door_closed_to_this_thread()) {
    calls_without_gil.fetch_sub(1);
    park_forever();
  }
  return state;
}

void retake_gil(PyThreadState* state) noexcept {
  calls_without_gil.fetch_sub(1);
  {
    std::shared_lock gate(retake_gate());
    if (!door_closed_to_this_thread()) {
      PyEval_RestoreThread(state);
      return;
    }
  }
  park_forever();
}

int watch_interpreter_exit() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;
  // A forked child has none of the parent's other threads, so none of their calls.
  static const bool registered =
      (::pthread_atfork(nullptr, nullptr, [] { calls_without_gil.store(0); }), true);
  (void)registered;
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

HostCallGil::HostCallGil() {
  // Held until the lock is taken: the at-exit hook waits for every entry that saw the door open.
  std::shared_lock gate(retake_gate());
  if (door_closed_to_this_thread()) return;
  state_ = PyGILState_Ensure();
  entered_ = true;
}

HostCallGil::~HostCallGil() {
  // Run by the forced unwind too, with which the runtime ends a thread that was inside Python as the
  // interpreter finalised: that thread never got the lock back, and has nothing to give up.
  if (entered_ && this_thread_holds_gil()) PyGILState_Release(state_);
}

namespace {

void* take_environment_lock() {
  if (!Py_IsInitialized()) return nullptr;
  auto token = std::make_unique<HostCallGil>();
  if (!token->entered()) return nullptr;
  return token.release();
}

void give_back_environment_lock(void* held) { delete static_cast<HostCallGil*>(held); }

}  // namespace

void install_environment_lock() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
  environment::install_host_lock({take_environment_lock, give_back_environment_lock});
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
