// Method rows of envelope canonicalisation and validation, and of hybrid verification with the
// caller's keys. They are pure computations, run with the interpreter lock held, yet refused by a
// closed engine like every other method.
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "verify/canonical_validation.h"
#include "verify/envelope.h"
#include "verify/hybrid.h"

namespace rodad::ffi {

// Only a canonicalize failure becomes RuntimeError; every other kind, such as a broken
// canonical-form rule, becomes ValueError, so Python callers can tell the two apart by class. The
// specialisation has to stand before the first code that instantiates ErrorConverter for
// VerifyError.
template <>
struct ErrorConverter<verify::VerifyError> {
  // The call is written ffi::raise because a plain raise in here would find this member instead of
  // the namespace function.
  static PyObject* raise(verify::VerifyError e) {
    return ffi::raise(e.kind == verify::VerifyError::Kind::canonicalize ? PyExc_RuntimeError : PyExc_ValueError,
                      e.message);
  }
};

namespace {

// R is the error type, not the value type: it selects the ErrorConverter that sets the Python
// exception. A failed result therefore returns null with the exception pending.
template <class R>
PyObject* to_bytes_result(std::expected<std::string, R> r) {
  if (!r) return ErrorConverter<R>::raise(std::move(r.error()));
  // The Bytes wrapper makes the result a Python bytes object, whereas a bare std::string, as in
  // outcome_dict, becomes text.
  return to_py(Bytes{std::move(*r)});
}

// The canonical forms are pure computations over the caller's text: nothing is stored or looked
// up, so a NUL in it is the caller's to canonicalise like any other character.
PyObject* canonicalize_envelope_body(EngineObject*, FreeText envelope_json) {
  return to_bytes_result(verify::canonicalize_envelope(envelope_json.value));
}

// Not interchangeable with canonicalize_envelope, even for a document without signatures, because
// the number and escape rules differ. For {"b":1.0,"signature":"x","a":2} this form is
// {"a":2,"b":1.0}, while the RFC 8785 form is {"a":2,"b":1,"signature":"x"}.
PyObject* canonicalize_envelope_for_signing_body(EngineObject*, FreeText envelope_json) {
  return to_bytes_result(verify::canonicalize_envelope_for_signing(envelope_json.value));
}

// Hashing has no error branch, and empty input simply gives the digest of zero bytes.
PyObject* body_sha256_body(EngineObject*, Bytes body_bytes) {
  const auto digest = verify::body_sha256(crypto::as_bytes(body_bytes.data));
  // The explicit length matters: a digest may contain zero bytes, at which a C-string constructor
  // would cut it short. If the allocation fails, the null returned already carries its exception.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.data()), static_cast<Py_ssize_t>(digest.size()));
}

// A rule violation and a failure to canonicalise arrive through the same error type; the converter
// above splits them into ValueError and RuntimeError.
PyObject* validate_envelope_canonical_form_body(EngineObject*, FreeText envelope_json,
                                                std::optional<std::string> now_iso) {
  // The view borrows from the now_iso parameter, which lives until the call is over. Only None
  // becomes nullopt; an empty string is still passed on as a given time.
  auto r = verify::validate_envelope_canonical_form(
      envelope_json.value, now_iso ? std::optional<std::string_view>(*now_iso) : std::nullopt);
  if (!r) return ErrorConverter<verify::VerifyError>::raise(std::move(r.error()));
  Py_RETURN_NONE;
}

// The result points into s and owns nothing, so s must outlive it; a temporary would bind to the
// parameter and leave the view dangling. A present but empty string stays present, distinct from
// nullopt.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// {"outcome": ..., "row_age_seconds": float or None}, keys in this order.
PyObject* outcome_dict(const verify::HybridVerifyOutcome& outcome) {
  // PyRef owns each new object, so every early return below drops whatever was already built.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef text = PyRef::steal(to_py(std::string(outcome.outcome_text())));
  // PyRef::steal takes over a reference, hence Py_NewRef for None, which would otherwise lose a
  // count it never gained. A row age of 12 secs and 500000000 nanos becomes 12.5.
  PyRef age = PyRef::steal(
      outcome.row_age ? PyFloat_FromDouble(static_cast<double>(outcome.row_age->secs) + outcome.row_age->nanos / 1e9)
                      : Py_NewRef(Py_None));
  // Both values are tested for null before either is inserted. PyDict_SetItemString takes its own
  // reference, so text and age still release theirs.
  if (!text || !age || PyDict_SetItemString(dict.get(), "outcome", text.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "row_age_seconds", age.get()) < 0)
    return nullptr;
  return dict.release();
}

// The policy is parsed before any key or signature is looked at, so an unknown policy is reported
// even when the signatures are bad too. The engine argument is unnamed because both keys come from
// the caller.
PyObject* verify_hybrid_body(EngineObject*, BytesView canonical_bytes, std::string ed25519_sig_b64,
                             std::optional<std::string> ml_dsa_65_sig_b64, std::string ed25519_pubkey_b64,
                             std::optional<std::string> ml_dsa_65_pubkey_b64, std::string policy,
                             std::optional<Real> soft_freshness_window_seconds, std::optional<Real> row_age_seconds) {
  auto parsed = verify::parse_hybrid_policy(
      policy, soft_freshness_window_seconds ? std::optional<double>(soft_freshness_window_seconds->value) : std::nullopt);
  if (!parsed) return raise(PyExc_ValueError, parsed.error());
  // An age that is negative, not finite or beyond 2^64 seconds is no measure of the row: absent.
  const std::optional<verify::LongDuration> row_age =
      row_age_seconds ? verify::duration_from_seconds(row_age_seconds->value) : std::nullopt;
  // An omitted ML-DSA-65 signature or key reaches the verifier as nullopt, not as an empty string,
  // together with the policy under which it is judged.
  auto outcome = verify::verify_hybrid_encoded(crypto::as_bytes(canonical_bytes.data), ed25519_sig_b64,
                                               view_of(ml_dsa_65_sig_b64), ed25519_pubkey_b64,
                                               view_of(ml_dsa_65_pubkey_b64), *parsed, row_age);
  // The exception is a ValueError holding just the stable code; the longer error text goes into
  // the warning event, which exists only when binding warnings are enabled.
  if (!outcome)
    return raise_converted(
        hybrid_verify_error_to_python(std::move(outcome.error()), "verify_hybrid rejected", binding_warn_enabled()));
  return outcome_dict(*outcome);
}

}  // namespace

// Each row's signature text lists the arguments in the order of its body's parameters, so change
// the two together.
std::vector<PyMethodDef> engine_verify_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, canonicalize_envelope, "$self, envelope_json", "bytes",
                   "The RFC 8785 canonical bytes of a JSON document (signatures included)."
                   "\n\nenvelope_json: any JSON document, canonicalised whole.",
                   canonicalize_envelope_body, checked),
      RODAD_METHOD_RETURNING(Engine, canonicalize_envelope_for_signing, "$self, envelope_json", "bytes",
                   "The persist canonical bytes that get signed: sorted keys, no whitespace, ASCII "
                   "escapes, number text as written, top-level signature and signature_pqc removed."
                   "\n\nenvelope_json: any JSON document; only the top-level signature and signature_pqc members are "
                   "dropped.",
                   canonicalize_envelope_for_signing_body, checked),
      RODAD_METHOD_RETURNING(Engine, body_sha256, "$self, body_bytes", "bytes",
                   "The raw 32-byte SHA-256 digest of the bytes exactly as given.", body_sha256_body, checked),
      RODAD_METHOD_RETURNING(Engine, validate_envelope_canonical_form, "$self, envelope_json, now_iso=None", "None",
                   "Check an envelope against the canonical-form rules; raises ValueError naming the "
                   "first violation, returns None when it passes."
                   "\n\nenvelope_json: any JSON document. At any depth, a text member named signed_at, valid_from, "
                   "valid_to, scrub_timestamp or ending in _at must be a time YYYY-MM-DDTHH:MM:SS.sssZ (signed_at at "
                   "most 300 seconds ahead of now_iso or the clock), and one named hash, ending in _hex, or a "
                   "hex-looking signature must be lowercase hex of whole bytes.",
                   validate_envelope_canonical_form_body, checked),
      RODAD_METHOD_RETURNING(Engine, verify_hybrid,
                   "$self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, ed25519_pubkey_b64, "
                   "ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None",
                   "dict[str, Any]",
                   "Verify an Ed25519 + ML-DSA-65 signature over canonical bytes with the given keys under "
                   "the policy 'strict', 'soft_freshness' or 'ed25519_fallback'. Returns {'outcome', "
                   "'row_age_seconds'}; a failure raises ValueError whose message is the stable token.",
                   verify_hybrid_body, checked),
  };
}

}  // namespace rodad::ffi
