#include "ffi/py.h"

#include <mutex>
#include <vector>

namespace rodad::ffi {
namespace {

std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PyObject*>& pending() {
  static std::vector<PyObject*> v;
  return v;
}

}  // namespace

void decref_anywhere(PyObject* obj) {
  if (!obj) return;
  if (Py_IsInitialized() && PyGILState_Check()) {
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
