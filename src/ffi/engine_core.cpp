// Method rows of the engine's life: close and engine_handle.
#include "engine/engine.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

PyObject* close_body(EngineObject* self, bool force) {
  std::expected<void, std::string> closed;
  {
    WithoutGil released;  // the slot lock is only ever waited for without the interpreter lock
    closed = engine::close_engine(*self->handle, force);
  }
  if (!closed) return raise(PyExc_RuntimeError, closed.error());
  Py_RETURN_NONE;
}

PyObject* engine_handle_body(EngineObject* self) { return new_engine_object(Py_TYPE(self), *self->handle); }

}  // namespace

std::vector<PyMethodDef> engine_core_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, close, "$self, force=False", "None",
                   "Close the engine for every handle. Refuses while consumers are registered unless "
                   "force is true. Works on a closed engine and in a forked child.",
                   close_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, engine_handle, "$self", "Engine",
                   "A fresh handle to the process-singleton engine, so the lifecycle owner can hand "
                   "the engine to an in-process adapter without the DSN or the signing key.",
                   engine_handle_body, checked),
  };
}

}  // namespace rodad::ffi
