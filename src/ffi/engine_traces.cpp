// Method rows of agents' traces: the dry-run verification of one signed trace and the diagnostic
// that shows the canonical bytes a batch's trace signatures may cover.
#include <fmt/format.h>

#include "codec/canonical_bytes.h"
#include "crypto/encoding.h"
#include "engine/key_directory.h"
#include "engine/parallel_for.h"
#include "engine/signing.h"
#include "traces/ingest.h"
#include "ffi/types.h"
#include "logging/log.h"
#include "traces/records.h"
#include "traces/verify.h"

namespace rodad::ffi {

// The result of a verified trace, handed back as {"verified": True, "schema_version": ...}.
struct VerifiedTrace {
  // The version the trace itself declares, filled in only after its signature has been accepted.
  std::string schema_version;
};

template <>
struct PyType<VerifiedTrace> {
  static std::string name() { return "dict[str, Any]"; }
};
// Returns a new dict, or nullptr with the Python exception set. There is no "verified": False form
// of this result, because a refusal takes the TraceRefused path and raises.
PyObject* to_py(const VerifiedTrace& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // to_py returns a new reference and the dict takes one of its own, so this one has to be owned
  // and released here. Py_True below needs no such holder, since the dict adds its own reference
  // to it.
  PyRef version = PyRef::steal(to_py(v.schema_version));
  // The null test of version comes first, because PyDict_SetItemString must not be called with a
  // null value.
  if (!version || PyDict_SetItemString(dict.get(), "verified", Py_True) < 0 ||
      PyDict_SetItemString(dict.get(), "schema_version", version.get()) < 0)
    return nullptr;
  return dict.release();
}

// A refused trace: its token alone is the message (the details went to the log).
struct TraceRefused {
  // The stable code that Python callers compare against, with no explanatory text mixed in.
  std::string token;
};
template <>
struct ErrorConverter<TraceRefused> {
  // The qualifier is needed: inside this struct the plain name raise finds this member function
  // and hides the namespace's function of the same name.
  static PyObject* raise(TraceRefused e) { return ffi::raise(PyExc_ValueError, e.token); }
};

// The batch summary, handed back as a dict of six counts in their fixed order.
struct IngestSummary {
  traces::BatchSummary counts;
};

template <>
struct PyType<IngestSummary> {
  static std::string name() { return "dict[str, Any]"; }
};
// Converts each count to a new Python int that the dict then shares. The first failure returns
// nullptr and releases the partial dict.
PyObject* to_py(const IngestSummary& summary) {
  const auto& s = summary.counts;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The array's order fixes the order of the dict's keys, so a new count belongs at the end if
  // existing output is to keep its shape.
  const std::pair<const char*, std::uint64_t> items[] = {
      {"envelopes_processed", s.envelopes_processed},         {"trace_events_inserted", s.trace_events_inserted},
      {"trace_events_conflicted", s.trace_events_conflicted}, {"trace_llm_calls_inserted", s.trace_llm_calls_inserted},
      {"scrubbed_fields", s.scrubbed_fields},                 {"signatures_verified", s.signatures_verified},
  };
  for (const auto& [key, value] : items) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// A refused batch: the token is the exception's first argument, the detail (when there is one)
// its second, never merged into it.
template <>
struct ErrorConverter<traces::IngestRefusal> {
  // The runtime flag alone picks the exception class: RuntimeError when set, ValueError otherwise.
  // The detail is passed as a view into r, which is a parameter by value and therefore lives until
  // raise_token returns.
  static PyObject* raise(traces::IngestRefusal r) {
    return raise_token(r.runtime ? PyExc_RuntimeError : PyExc_ValueError, r.token,
                       r.detail ? std::optional<std::string_view>(*r.detail) : std::nullopt);
  }
};

namespace {

// Chooses a signer, builds the ingest context and runs the pipeline on the caller's bytes. Signer
// and pipeline failures are both stored in outcome, so one block at the end logs them and turns
// them into a refusal.
std::expected<IngestSummary, traces::IngestRefusal> receive_and_vazariv_body(const engine::Handle& h, Bytes body,
                                                                                    bool pre_verified) {
  std::expected<traces::BatchSummary, errors::IngestError> outcome;
  // A missing signer is settled before the pipeline starts, so a batch that could not be re-signed
  // is neither verified nor stored. It is reported as an ingest error of the Sign kind, which
  // gives it a token like the others.
  if (auto signer = engine::select_signer_for_key(h, h.signing_key_id); !signer) {
    outcome = std::unexpected(errors::IngestError(errors::ingest::Sign{signer.error()}));
  } else {
    // Held in a local because ctx is built from what it points to, which must stay alive until the
    // pipeline has returned.
    const auto directory = engine::directory_of(h);
    // pre_verified has its effect here and nowhere else in this function: it selects the verify
    // mode. The signer and the scrubber are supplied in both modes.
    traces::IngestContext ctx{*directory, h.backend, **signer, *h.scrubber, h.signing_key_id,
                              pre_verified ? traces::VerifyMode::TrustPreVerified : traces::VerifyMode::Full};
    // The lambda keeps its own copy of the runtime handle. Its parameter body is the work for one
    // index and hides the outer body, which holds the batch's bytes.
    ctx.parallel_for = [runtime = h.runtime](std::size_t n, const std::function<void(std::size_t)>& body) {
      engine::parallel_for(*runtime, n, body);
    };
    // Like parallel_for, but it also passes on a consume callback, which is given a function of
    // type ReadyFn.
    ctx.parallel_for_overlapped = [runtime = h.runtime](std::size_t n, const std::function<void(std::size_t)>& body,
                                                        const std::function<void(const engine::ReadyFn&)>& consume) {
      engine::parallel_for_overlapped(*runtime, n, body, consume);
    };
    outcome = traces::run_ingest_pipeline(ctx, body.data);
  }
  // A success returns before the refusal is built, so nothing is logged here for an accepted
  // batch.
  if (outcome) return IngestSummary{*outcome};
  // The error is split for two readers: the log gets the full message, while the Python caller
  // gets the token and, where there is one, the detail.
  auto refusal = traces::ingest_refusal(outcome.error());
  const std::string text = outcome.error().message();
  if (refusal.detail)
    log::warn("rodad_ovizara::ffi::traces", "ingest rejected",
              {{"error", text}, {"kind", refusal.token}, {"detail", *refusal.detail}});
  else
    log::warn("rodad_ovizara::ffi::traces", "ingest rejected", {{"error", text}, {"kind", refusal.token}});
  // The refusal is moved only now because the log calls above still read its token and detail.
  return std::unexpected(std::move(refusal));
}

constexpr std::string_view kTarget = "rodad_ovizara::ffi::traces";

using VerifyTraceFailure = std::variant<ValueErrorText, TraceRefused, RuntimeErrorText>;

// Decodes the trace, looks up its signer's key and checks the signature, without calling the
// ingest pipeline. Malformed JSON raises ValueError with a decode message, a refused signature
// raises ValueError with a bare token, and a store failure raises RuntimeError, so callers can
// tell the last from the first two by class.
std::expected<VerifiedTrace, VerifyTraceFailure> verify_trace_body(const engine::Handle& h,
                                                                   std::string complete_trace_json) {
  auto trace = traces::deserialize_complete_trace(complete_trace_json);
  if (!trace) return std::unexpected(ValueErrorText{"CompleteTrace JSON decode: " + trace.error().to_string()});
  // The lookup has three kinds of answer: an error, a success without a key, and a success with
  // one. The error kind is divided further by its store flag. The current time is passed so the
  // key is judged as of now.
  auto key = traces::lookup_verifying_key(*engine::directory_of(h), trace->signature_key_id, time::now());
  // Must come before the chain below, which turns any remaining lookup error into an invalid
  // signature and would thus blame the trace for a store outage.
  if (!key && key.error().store) {
    // A store that cannot answer says nothing about the signature: the caller may retry.
    log::warn(kTarget, "verify_trace key lookup failed", {{"error", key.error().text}});
    return std::unexpected(RuntimeErrorText{"store_backend"});
  }
  // A default-constructed expected<void> counts as success, so each branch that follows has to
  // assign it. For example, an id the directory does not know gives a successful lookup with an
  // empty optional, takes the second branch and ends as UnknownKey.
  std::expected<void, errors::SignatureVerifyError> outcome;
  if (!key)
    outcome = std::unexpected(
        errors::SignatureVerifyError(errors::verify::InvalidSignature{"key lookup failed: " + key.error().text}));
  else if (!*key) outcome = std::unexpected(errors::SignatureVerifyError(errors::verify::UnknownKey{trace->signature_key_id}));
  else outcome = traces::verify_trace_against_key(*trace, **key);
  if (!outcome) {
    // The message, which may name the key or the lookup's error, goes to the log only; the
    // exception carries the code alone.
    log::warn(kTarget, "verify_trace rejected",
              {{"error", outcome.error().message()}, {"kind", outcome.error().code()}});
    return std::unexpected(TraceRefused{std::string(outcome.error().code())});
  }
  return VerifiedTrace{std::string(trace->trace_schema_version.text())};
}

// Takes ownership of value, including a null left by a failed conversion, for which it returns
// false with the exception still set. The dict adds its own reference, so the one passed in is
// always released here.
bool put_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Builds its Python result by hand and returns nullptr with an exception set on failure, so no
// converter is involved. That is why its method row spells out the return type as text. The engine
// argument is unnamed because neither the store nor a key is consulted.
PyObject* debug_canonicalize_body(EngineObject*, Bytes body) {
  auto batch = traces::deserialize_batch_envelope(body.data);
  // One undecodable body refuses the whole call, with the decoder's message as the ValueError text
  // and not a token.
  if (!batch) return raise(PyExc_ValueError, batch.error().message());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& event : batch->events) {
    const auto& t = event.trace;
    // Yields both canonical forms of the same trace, the nine-member and the two-member one.
    // Nothing here says which of them the signature covers; the caller compares.
    const auto d = codec::trace_canonical_digest(t);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Measures the canonical bytes and not their base64 text. A form of 300 bytes is reported with
    // length 300, although its base64 text has 400 characters.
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

// The reads and erasures of stored traces (engine_trace_reads.cpp).
std::vector<PyMethodDef> engine_trace_read_methods();

// Gathers this class's trace methods in one vector: the verification, ingest and diagnostic rows
// first, then the read and erasure rows.
std::vector<PyMethodDef> engine_traces_methods() {
  std::vector<PyMethodDef> rows = {
      RODAD_METHOD(Engine, verify_trace, "$self, complete_trace_json",
                   "Verify one signed CompleteTrace (JSON text) against the key directory without storing it. "
                   "Returns {'verified': True, 'schema_version': ...}; a refusal raises ValueError whose message "
                   "is the stable token. The Ed25519 signature is checked first (\"verify_signature_mismatch\", "
                   "\"verify_invalid_signature\", ...); a signer registered with an ML-DSA-65 key is then held to "
                   "both halves as receive_and_vazariv holds it (\"verify_hybrid_required\" for a trace without "
                   "its ML-DSA-65 half, \"verify_hybrid_failed\" for one that does not verify or is not the "
                   "registered key's), so that such a signer's trace verified here is one ingest takes. A signer "
                   "registered with its Ed25519 key alone is judged here on the Ed25519 signature only, while "
                   "ingest still wants both halves from it (the ML-DSA-65 half checked against the key the trace "
                   "carries): its classical-only trace is verified here and refused \"verify_hybrid_required\" by "
                   "receive_and_vazariv."
                   "\n\ncomplete_trace_json: a CompleteTrace object — required: trace_id, thought_id, "
                   "agent_id_hash, started_at, completed_at, trace_level, components (TraceComponent objects —"
                   " required: component_type, event_type, timestamp, data; optional: agent_id_hash), "
                   "signature, signature_key_id; optional: task_id, trace_schema_version, deployment_profile, "
                   "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id.",
                   verify_trace_body, checked),
      RODAD_METHOD(Engine, receive_and_vazariv, "$self, body, pre_verified=False",
                   "Verify, scrub, re-sign and store one signed trace batch (JSON bytes); returns the six counts of "
                   "the batch summary. pre_verified=True is for in-process relays that verified the batch upstream: "
                   "it skips signature verification, counts no signature as verified, and stores the rows with "
                   "signature_verified true and verification_source 'edge', which no read names. A refusal raises ValueError (the input) or RuntimeError (the "
                   "engine) whose first argument is its token (compare exc.args[0]). Schema and write-scope "
                   "refusals carry a detail as the second argument (\"schema_missing_field\" and the field, "
                   "\"write_scope_refused\" and the scope token); verify, scrub, store and sign tokens come "
                   "alone (\"verify_unknown_key\", \"scrub_external\", \"store_backend\", \"sign_keyring\").",
                   receive_and_vazariv_body, checked),
      RODAD_METHOD_RETURNING(Engine, debug_canonicalize, "$self, body", "list[dict[str, Any]]",
                   "For each trace of a batch body, both canonical byte forms its signature may cover, with "
                   "their SHA-256 and lengths. Verifies and stores nothing.",
                   debug_canonicalize_body, checked),
  };
  // Copies each row out of the temporary vector, which goes away after the loop. PyMethodDef holds
  // only pointers, so the names, functions and texts they point to must live longer than either
  // vector.
  for (const auto& row : engine_trace_read_methods()) rows.push_back(row);
  return rows;
}

}  // namespace rodad::ffi
