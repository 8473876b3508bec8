// Method rows of envelope canonicalisation and validation. They are pure computations, run with
// the interpreter lock held, yet refused by a closed engine like every other method.
#include "ffi/types.h"
#include "verify/canonical_validation.h"
#include "verify/envelope.h"

namespace rodad::ffi {

template <>
struct ErrorConverter<verify::VerifyError> {
  static PyObject* raise(verify::VerifyError e) {
    return ffi::raise(e.kind == verify::VerifyError::Kind::canonicalize ? PyExc_RuntimeError : PyExc_ValueError,
                      e.message);
  }
};

namespace {

template <class R>
PyObject* to_bytes_result(std::expected<std::string, R> r) {
  if (!r) return ErrorConverter<R>::raise(std::move(r.error()));
  return to_py(Bytes{std::move(*r)});
}

PyObject* canonicalize_envelope_body(EngineObject*, std::string envelope_json) {
  return to_bytes_result(verify::canonicalize_envelope(envelope_json));
}

PyObject* canonicalize_envelope_for_signing_body(EngineObject*, std::string envelope_json) {
  return to_bytes_result(verify::canonicalize_envelope_for_signing(envelope_json));
}

PyObject* body_sha256_body(EngineObject*, Bytes body_bytes) {
  const auto digest = verify::body_sha256(crypto::as_bytes(body_bytes.data));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.data()), static_cast<Py_ssize_t>(digest.size()));
}

PyObject* validate_envelope_canonical_form_body(EngineObject*, std::string envelope_json,
                                                std::optional<std::string> now_iso) {
  auto r = verify::validate_envelope_canonical_form(
      envelope_json, now_iso ? std::optional<std::string_view>(*now_iso) : std::nullopt);
  if (!r) return ErrorConverter<verify::VerifyError>::raise(std::move(r.error()));
  Py_RETURN_NONE;
}

}  // namespace

std::vector<PyMethodDef> engine_verify_methods() {
  return {
      RODAD_METHOD(Engine, canonicalize_envelope, "$self, envelope_json",
                   "The RFC 8785 canonical bytes of a JSON document (signatures included).",
                   canonicalize_envelope_body, checked),
      RODAD_METHOD(Engine, canonicalize_envelope_for_signing, "$self, envelope_json",
                   "The persist canonical bytes that get signed: sorted keys, no whitespace, ASCII "
                   "escapes, number text as written, top-level signature and signature_pqc removed.",
                   canonicalize_envelope_for_signing_body, checked),
      RODAD_METHOD(Engine, body_sha256, "$self, body_bytes",
                   "The raw 32-byte SHA-256 digest of the bytes exactly as given.", body_sha256_body, checked),
      RODAD_METHOD(Engine, validate_envelope_canonical_form, "$self, envelope_json, now_iso=None",
                   "Check an envelope against the canonical-form rules; raises ValueError naming the "
                   "first violation, returns None when it passes.",
                   validate_envelope_canonical_form_body, checked),
  };
}

}  // namespace rodad::ffi
