// Method rows of agents' traces: the dry-run verification of one signed trace and the diagnostic
// that shows the canonical bytes a batch's trace signatures may cover.
#include <fmt/format.h>

#include "codec/canonical_bytes.h"
#include "crypto/encoding.h"
#include "engine/key_directory.h"
#include "ffi/types.h"
#include "logging/log.h"
#include "traces/records.h"
#include "traces/verify.h"

namespace rodad::ffi {

// The result of a verified trace, handed back as {"verified": True, "schema_version": ...}.
struct VerifiedTrace {
  std::string schema_version;
};

PyObject* to_py(const VerifiedTrace& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef version = PyRef::steal(to_py(v.schema_version));
  if (!version || PyDict_SetItemString(dict.get(), "verified", Py_True) < 0 ||
      PyDict_SetItemString(dict.get(), "schema_version", version.get()) < 0)
    return nullptr;
  return dict.release();
}

// A refused trace: its token alone is the message (the details went to the log).
struct TraceRefused {
  std::string token;
};
template <>
struct ErrorConverter<TraceRefused> {
  static PyObject* raise(TraceRefused e) { return ffi::raise(PyExc_ValueError, e.token); }
};

namespace {

constexpr std::string_view kTarget = "rodad_ovizara::ffi::traces";

using VerifyTraceFailure = std::variant<ValueErrorText, TraceRefused, RuntimeErrorText>;

std::expected<VerifiedTrace, VerifyTraceFailure> verify_trace_body(const engine::Handle& h,
                                                                   std::string complete_trace_json) {
  auto trace = traces::deserialize_complete_trace(complete_trace_json);
  if (!trace) return std::unexpected(ValueErrorText{"CompleteTrace JSON decode: " + trace.error().to_string()});
  auto key = traces::lookup_verifying_key(*engine::directory_of(h), trace->signature_key_id, time::now());
  if (!key && key.error().store) {
    // A store that cannot answer says nothing about the signature: the caller may retry.
    log::warn(kTarget, "verify_trace key lookup failed", {{"error", key.error().text}});
    return std::unexpected(RuntimeErrorText{"store_backend"});
  }
  std::expected<void, errors::SignatureVerifyError> outcome;
  if (!key)
    outcome = std::unexpected(
        errors::SignatureVerifyError(errors::verify::InvalidSignature{"key lookup failed: " + key.error().text}));
  else if (!*key) outcome = std::unexpected(errors::SignatureVerifyError(errors::verify::UnknownKey{trace->signature_key_id}));
  else outcome = traces::verify_complete_trace(*trace, **key);
  if (!outcome) {
    log::warn(kTarget, "verify_trace rejected",
              {{"error", outcome.error().message()}, {"kind", outcome.error().code()}});
    return std::unexpected(TraceRefused{std::string(outcome.error().code())});
  }
  return VerifiedTrace{std::string(trace->trace_schema_version.text())};
}

bool put_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* debug_canonicalize_body(EngineObject*, Bytes body) {
  auto batch = traces::deserialize_batch_envelope(body.data);
  if (!batch) return raise(PyExc_ValueError, batch.error().message());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& event : batch->events) {
    const auto& t = event.trace;
    const auto d = codec::trace_canonical_digest(t);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    auto size = [](const std::string& s) { return PyLong_FromSize_t(s.size()); };
    if (!put_item(dict.get(), "trace_id", to_py(t.trace_id)) ||
        !put_item(dict.get(), "signature_key_id", to_py(t.signature_key_id)) ||
        !put_item(dict.get(), "signature", to_py(t.signature)) ||
        !put_item(dict.get(), "canonical_9field_sha256", to_py(d.nine_member_sha256)) ||
        !put_item(dict.get(), "canonical_9field_b64", to_py(crypto::base64_encode(crypto::as_bytes(d.nine_member_bytes)))) ||
        !put_item(dict.get(), "canonical_9field_bytes_len", size(d.nine_member_bytes)) ||
        !put_item(dict.get(), "canonical_2field_sha256", to_py(d.two_member_sha256)) ||
        !put_item(dict.get(), "canonical_2field_b64", to_py(crypto::base64_encode(crypto::as_bytes(d.two_member_bytes)))) ||
        !put_item(dict.get(), "canonical_2field_bytes_len", size(d.two_member_bytes)) ||
        PyList_Append(list.get(), dict.get()) < 0)
      return nullptr;
  }
  return list.release();
}

}  // namespace

std::vector<PyMethodDef> engine_traces_methods() {
  return {
      RODAD_METHOD(Engine, verify_trace, "$self, complete_trace_json",
                   "Verify one signed CompleteTrace (JSON text) against the key directory without storing it. "
                   "Returns {'verified': True, 'schema_version': ...}; a refusal raises ValueError whose message "
                   "is the stable token.",
                   verify_trace_body, checked),
      RODAD_METHOD(Engine, debug_canonicalize, "$self, body",
                   "For each trace of a batch body, both canonical byte forms its signature may cover, with "
                   "their SHA-256 and lengths. Verifies and stores nothing.",
                   debug_canonicalize_body, checked),
  };
}

}  // namespace rodad::ffi
