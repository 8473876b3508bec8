// `ReconsiderDosGuard`: the Python class around the reconsideration flood guard. The decisions
// live in engine/services/reconsider_guard; this file binds the arguments and turns the results
// into JSON text and exceptions.
#include "engine/services/reconsider_guard.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

namespace svc = engine::services;

// Instance layout behind the Python class. The struct's constructor never runs, because CPython
// allocates the memory, so guard_new sets up both members by hand. The object owns `guard` and
// guard_dealloc deletes it.
struct GuardObject {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;
  svc::ReconsiderDosGuard* guard;
};

PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return trampoline([&]() -> PyObject* {
    static const Signature sig = Signature::parse("ReconsiderDosGuard", "ReconsiderDosGuard()");
    // The signature takes no parameters, so nothing is read from this array; it has one slot
    // because C++ has no zero-length arrays.
    PyObject* none[1];
    if (!bind_tuple(sig, args, kwargs, none)) return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* g = reinterpret_cast<GuardObject*>(obj);
    // tp_alloc hands back zeroed raw memory, so the atomic has to be constructed in place before a
    // borrow can count on it.
    new (&g->borrow) std::atomic<Py_ssize_t>(0);
    g->guard = new svc::ReconsiderDosGuard();
    return obj;
  });
}

void guard_dealloc(PyObject* self) {
  delete std::exchange(reinterpret_cast<GuardObject*>(self)->guard, nullptr);
  // The type is read before tp_free, since `self` is gone afterwards. An instance of a heap type
  // holds a reference to its type, which is given back last.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* guard_repr(PyObject* self) {
  return trampoline([&]() -> PyObject* {
    // The text is fixed and reads nothing from the guard, yet repr still returns null when the
    // borrow cannot be taken.
    SharedBorrow<GuardObject> borrow(reinterpret_cast<GuardObject*>(self));
    if (!borrow) return nullptr;
    return PyUnicode_FromString("ReconsiderDosGuard()");
  });
}

// A filing the guard turns down is a normal result, returned as JSON; only an error from the guard
// itself raises RuntimeError. The body reads no clock and passes on the caller's time.
PyObject* admit_filing_body(GuardObject* self, std::string event_id, std::string requester_id,
                            std::string target_id, uint64_t now_ms) {
  const auto result = self->guard->admit_filing(event_id, requester_id, target_id, now_ms);
  if (!result) return raise(PyExc_RuntimeError, result.error());
  return to_py(svc::encode_admission(*result));
}

PyObject* record_outcome_body(GuardObject* self, std::string event_id, std::string requester_id,
                              std::string outcome) {
  // The word is parsed before the guard is called, so an unknown outcome raises ValueError and
  // records nothing.
  const auto parsed = svc::parse_filing_outcome(outcome);
  if (!parsed) return raise(PyExc_ValueError, parsed.error());
  const auto recorded = self->guard->record_outcome(event_id, requester_id, *parsed);
  if (!recorded) return raise(PyExc_RuntimeError, recorded.error());
  Py_RETURN_NONE;
}

PyMethodDef* guard_methods() {
  // Static because CPython keeps pointers into these rows for as long as the type lives. The null
  // row marks the end.
  static PyMethodDef table[] = {
      RODAD_METHOD_RETURNING(ReconsiderDosGuard, admit_filing, "$self, event_id, requester_id, target_id, now_ms",
                   "str",
                   "Decide whether a reconsideration filing may go ahead, at the caller's time now_ms "
                   "(milliseconds since the Unix epoch). Returns JSON: {\"admitted\":true}, or admitted false "
                   "with the rejection (HarassmentClusterDetected, ActorBudgetExhausted or EventRateLimited).",
                   admit_filing_body, unchecked),
      RODAD_METHOD_RETURNING(ReconsiderDosGuard, record_outcome, "$self, event_id, requester_id, outcome", "None",
                   "Record how an admitted filing ended: 'successful' frees the event slot and gives the "
                   "requester a filing back; 'rejected' and 'withdrawn' free the event slot only.",
                   record_outcome_body, unchecked),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace

PyTypeObject* reconsider_dos_guard_type() {
  static PyTypeObject* type = nullptr;
  // A failed build leaves the cache null, so the next call tries again.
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
      {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc)},
      {Py_tp_methods, guard_methods()},
      {0, nullptr},
  };
  // The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass this class.
  PyType_Spec type_spec = {"rodad_ovizara.ReconsiderDosGuard", sizeof(GuardObject), 0, Py_TPFLAGS_DEFAULT, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  return type;
}

}  // namespace rodad::ffi
