// The binding layer's view of CPython: owned references that are safe to drop on any thread.
// This folder is the only code that includes Python.h.
//
// Thread-safety: PyRef may be destroyed with or without the interpreter lock; without it, the
// decrement is queued and applied by the next call that enters the module with the lock held
// (apply_deferred_decrefs). Everything else here needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace rodad::ffi {

// Queues a decrement for later when the interpreter lock is not held; applies it now otherwise.
void decref_anywhere(PyObject* obj);
// Applies the queued decrements; needs the interpreter lock.
void apply_deferred_decrefs();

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
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() {
    PyEval_RestoreThread(state_);
    apply_deferred_decrefs();
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace rodad::ffi
