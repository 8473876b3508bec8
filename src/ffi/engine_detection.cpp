// Method rows of detection: installing the host's perceptual-hash matcher, which the blob store
// consults before it admits content.
#include <memory>

#include "ffi/perceptual_matcher.h"
#include "ffi/types.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::ffi {

namespace {

// Runs with the interpreter lock held (the swap is brief and never touches the runtime); the
// guard has refused a closed engine or a forked process before anything changes.
PyObject* set_perceptual_hash_matcher_body(EngineObject* self, PyObject* matcher) {
  std::shared_ptr<const store::PerceptualHashMatcher> wrapper;
  if (matcher != Py_None) wrapper = std::make_shared<PythonPerceptualHashMatcher>(matcher);
  const auto& backend = self->handle->backend;
  if (backend.kind == store::BackendKind::sqlite) backend.sqlite->set_perceptual_hash_matcher(std::move(wrapper));
  else backend.postgres->set_perceptual_hash_matcher(std::move(wrapper));
  Py_RETURN_NONE;
}

}  // namespace

std::vector<PyMethodDef> engine_detection_methods() {
  return {
      RODAD_METHOD(Engine, set_perceptual_hash_matcher, "$self, matcher",
                   "Install the object whose check(sha256_hex, body) the blob store asks before it admits content "
                   "(None clears it); every handle of this engine sees the same matcher.",
                   set_perceptual_hash_matcher_body, checked),
  };
}

}  // namespace rodad::ffi
