// The binding layer's view of CPython: owned references that are safe to drop on any thread.
// This folder is the only code that includes Python.h.
//
// Thread-safety: PyRef may be destroyed with or without the interpreter lock; without it, the
// decrement is queued and applied by the next call that enters the module with the lock held
// (apply_deferred_decrefs). WithoutGil's destructor may run on any thread that released the lock
// through it. Everything else here needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "common/process.h"

namespace rodad::ffi {

// Queues a decrement for later when the interpreter lock is not held; applies it now otherwise.
void decref_anywhere(PyObject* obj);
// Applies the queued decrements; needs the interpreter lock.
void apply_deferred_decrefs();

// Whether the calling thread holds the interpreter lock, judged by the thread state the runtime
// has attached as current (PyGILState_Check answers 1 for everyone once a sub-interpreter has
// existed).
bool this_thread_holds_gil();

// Releases the interpreter lock for engine work; the at-exit hook counts such calls.
PyThreadState* release_gil() noexcept;

// Takes the interpreter lock again with `state`. Once the main interpreter has begun to exit,
// any thread but the exiting one parks here for good instead: the runtime would end it with a
// forced unwind, which aborts the process when it meets a frame that cannot throw.
void retake_gil(PyThreadState* state) noexcept;

// The interpreter lock taken by an engine thread that calls back into Python (the host's scrubber,
// its perceptual-hash matcher), through the exit's door as retake_gil passes it: once the main
// interpreter has begun to exit, any thread but the exiting one does not enter (`entered()` is
// false) and the caller answers without Python, since the runtime would end it inside with a
// forced unwind. Lets a fork that holds the lock pass first.
class HostCallGil {
 public:
  HostCallGil();
  ~HostCallGil();
  HostCallGil(const HostCallGil&) = delete;
  HostCallGil& operator=(const HostCallGil&) = delete;
  bool entered() const { return entered_; }

 private:
  ForkExclusionPause pause_;
  PyGILState_STATE state_{};
  bool entered_ = false;
};

// Run by the main interpreter's module exec step: registers the at-exit hook that closes the
// door for retake_gil before finalisation starts, and then gives the calls still running
// without the lock a moment to come back and park, before the process's exit handlers tear
// down the libraries they use.
int watch_interpreter_exit();

// Run by the main interpreter's module exec step: installs the interpreter lock as the lock over
// the process environment (logging/environment.h), since Python writes os.environ holding it.
// Any thread takes it through PyGILState, inside a ForkExclusionPause (the thread that forks
// holds the interpreter lock while it waits for the open scopes); once the interpreter has begun
// to exit, a thread but the exiting one reads without it rather than wait for good.
void install_environment_lock();

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }
  void reset() {
    if (obj_) decref_anywhere(std::exchange(obj_, nullptr));
  }

 private:
  explicit PyRef(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the object.
class WithoutGil {
 public:
  WithoutGil() : state_(release_gil()) {}
  ~WithoutGil() {
    retake_gil(state_);
    apply_deferred_decrefs();
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace rodad::ffi
