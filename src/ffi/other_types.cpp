// `ScoringFactorStream`, made only by the engine, never constructed from Python.
// (`ReconsiderDosGuard` lives in reconsider_guard.cpp.)
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

struct StreamObject {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;
};

template <class Obj>
void plain_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyTypeObject* build(PyType_Spec type_spec) { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec)); }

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

}  // namespace rodad::ffi
