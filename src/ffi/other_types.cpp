// `ScoringFactorStream` (made only by the engine, never constructed from Python) and
// `ReconsiderDosGuard`.
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

struct StreamObject {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;
};

struct GuardObject {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;
};

template <class Obj>
void plain_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return trampoline([&]() -> PyObject* {
    static const Signature sig = Signature::parse("ReconsiderDosGuard", "ReconsiderDosGuard()");
    PyObject* none[1];
    if (!bind_tuple(sig, args, kwargs, none)) return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&reinterpret_cast<GuardObject*>(obj)->borrow) std::atomic<Py_ssize_t>(0);
    return obj;
  });
}

PyObject* guard_repr(PyObject* self) {
  return trampoline([&]() -> PyObject* {
    SharedBorrow<GuardObject> borrow(reinterpret_cast<GuardObject*>(self));
    if (!borrow) return nullptr;
    return PyUnicode_FromString("ReconsiderDosGuard()");
  });
}

PyTypeObject* build(PyType_Spec spec) { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec)); }

}  // namespace

PyTypeObject* scoring_factor_stream_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A stream of scoring factors produced by the engine; iterate it with "
                                    "for or async for.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<StreamObject>)},
      {0, nullptr},
  };
  type = build({"rodad_ovizara.ScoringFactorStream", sizeof(StreamObject), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots});
  return type;
}

PyTypeObject* reconsider_dos_guard_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "ReconsiderDosGuard()\n--\n\n"
                      "A stateful guard against reconsideration floods: per-event rate-limit counters, "
                      "per-actor rolling-window budgets and per-(requester, target) harassment cluster "
                      "scores. Construct one per logical defence domain; safe to call from several "
                      "Python threads, since every call takes the guard's lock.")},
      {Py_tp_new, reinterpret_cast<void*>(guard_new)},
      {Py_tp_repr, reinterpret_cast<void*>(guard_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<GuardObject>)},
      {0, nullptr},
  };
  type = build({"rodad_ovizara.ReconsiderDosGuard", sizeof(GuardObject), 0, Py_TPFLAGS_DEFAULT, slots});
  return type;
}

}  // namespace rodad::ffi
