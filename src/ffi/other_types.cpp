// `ScoringFactorStream`, made only by the engine, never constructed from Python: it replays the
// JSON texts a scoring call computed, through `for` and `async for` over one shared position,
// and answers `len()` (the texts it holds, fixed) and `summary()` at any time. It holds no
// reference to the engine, so it outlives a close.
// (`ReconsiderDosGuard` lives in reconsider_guard.cpp.)
//
// Thread-safety: every slot runs under the interpreter lock. The two steps take the object
// exclusively and the other slots share it; the `asyncio` calls of a step may let another thread
// in, which then finds the object busy instead of seeing a half-made step.
#include <string>
#include <vector>

#include "ffi/types.h"

namespace rodad::ffi {
namespace {

struct StreamState {
  std::vector<std::string> items;
  std::string summary;
  std::size_t position = 0;
};

struct StreamObject {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;
  StreamState* state;
};

// Takes the object exclusively for one step; refused while any other use is under way.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(StreamObject* o) : obj_(o) {
    Py_ssize_t idle = 0;
    if (!o->borrow.compare_exchange_strong(idle, -1, std::memory_order_acquire)) {
      obj_ = nullptr;
      raise(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ~ExclusiveBorrow() {
    if (obj_) obj_->borrow.store(0, std::memory_order_release);
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  StreamObject* obj_;
};

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

void stream_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete as_stream(self)->state;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The next text, the position moved past it; none at the end.
std::optional<std::string> take_next(StreamState& s) {
  if (s.position >= s.items.size()) return std::nullopt;
  return s.items[s.position++];
}

PyObject* stream_self(PyObject* self) {
  return trampoline([&]() -> PyObject* {
    SharedBorrow<StreamObject> borrow(as_stream(self));
    if (!borrow) return nullptr;
    return Py_NewRef(self);
  });
}

PyObject* stream_next(PyObject* self) {
  return trampoline([&]() -> PyObject* {
    ExclusiveBorrow borrow(as_stream(self));
    if (!borrow) return nullptr;
    auto text = take_next(*as_stream(self)->state);
    if (!text) return nullptr;  // no exception set: the iteration ends
    return to_py(*text);
  });
}

PyObject* stream_anext(PyObject* self) {
  return trampoline([&]() -> PyObject* {
    ExclusiveBorrow borrow(as_stream(self));
    if (!borrow) return nullptr;
    auto text = take_next(*as_stream(self)->state);
    if (!text) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return nullptr;
    }
    PyRef value = PyRef::steal(to_py(*text));
    if (!value) return nullptr;
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_event_loop", nullptr));
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    PyRef set = PyRef::steal(PyObject_CallMethod(future.get(), "set_result", "O", value.get()));
    if (!set) return nullptr;
    return future.release();
  });
}

Py_ssize_t stream_len(PyObject* self) {
  SharedBorrow<StreamObject> borrow(as_stream(self));
  if (!borrow) return -1;
  return static_cast<Py_ssize_t>(as_stream(self)->state->items.size());
}

PyObject* stream_summary(PyObject* self, PyObject*) {
  return trampoline([&]() -> PyObject* {
    SharedBorrow<StreamObject> borrow(as_stream(self));
    if (!borrow) return nullptr;
    return to_py(as_stream(self)->state->summary);
  });
}

PyMethodDef stream_methods[] = {
    {"summary", stream_summary, METH_NOARGS,
     "summary($self)\n--\n\nThe JSON StreamSummary of the run: emitted, skipped, aborted, cache_hit, "
     "evaluated_at_unix_ms.\n\nReturns: str"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build(PyType_Spec type_spec) { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec)); }

}  // namespace

PyTypeObject* scoring_factor_stream_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A stream of scoring factors produced by the engine; iterate it with "
                                    "for or async for.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_iter, reinterpret_cast<void*>(stream_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
      {Py_am_aiter, reinterpret_cast<void*>(stream_self)},
      {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
      {Py_sq_length, reinterpret_cast<void*>(stream_len)},
      {Py_tp_methods, stream_methods},
      {0, nullptr},
  };
  type = build({"rodad_ovizara.ScoringFactorStream", sizeof(StreamObject), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots});
  return type;
}

PyObject* new_scoring_factor_stream(std::vector<std::string> items, std::string summary) {
  PyTypeObject* type = scoring_factor_stream_type();
  if (!type) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* s = as_stream(obj);
  new (&s->borrow) std::atomic<Py_ssize_t>(0);
  s->state = new StreamState{std::move(items), std::move(summary), 0};
  return obj;
}

}  // namespace rodad::ffi
