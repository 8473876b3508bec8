// Method rows of detection: signed detection events and calibration bundles, edge detection
// events, the features and content classifications of a thought's trace-event rows, the host's
// perceptual-hash matcher and the multimedia takedown policy.
//
// The signed writes verify before they write: the hybrid signature over `canonical_bytes` under
// the strict policy, with the key the federation directory holds for `signing_key_id`. Edge
// events carry a detector's Ed25519 signature, which the engine checks itself and records as
// `signature_verified` (the caller's value is not kept).
#include <memory>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "detection/detection.h"
#include "detection/multimedia.h"
#include "engine/key_directory.h"
#include "ffi/errors_py.h"
#include "ffi/perceptual_matcher.h"
#include "ffi/types.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::ffi {

// A signed write whose signature the directory's key refused: the token as the message ("verify_
// unknown_key" for a key the directory lacks), after the WARN event "{method}: hybrid verify
// rejected".
struct SignedWriteRefusal {
  // Taken over from the verification result; the converter moves it out, so a refusal can be
  // raised once.
  errors::HybridVerifyError error;
  // A view, not a copy, so the text must outlive the refusal. The callers pass string literals,
  // which live as long as the program; a name formatted at run time would dangle.
  std::string_view event;
};

// Stands in the named namespace together with its type, ahead of the bodies whose failure variant
// contains it, so that the raising code picks this conversion and not the general one.
template <>
struct ErrorConverter<SignedWriteRefusal> {
  static PyObject* raise(SignedWriteRefusal f) {
    // Has to be read before the next line moves the error away, since its message is not to be
    // relied on after that.
    const bool unknown = f.error.message().find("verify_unknown_key") != std::string::npos;
    // The general conversion chooses the exception type and receives the event name together with
    // the switch for binding warnings.
    ConvertedError c = hybrid_verify_error_to_python(std::move(f.error), f.event, binding_warn_enabled());
    // Only the message is replaced, the exception type stays. Whatever text surrounded the token
    // is dropped, so callers can compare the message for equality.
    if (unknown) c.exception.message = "verify_unknown_key";
    return raise_converted(std::move(c));
  }
};

namespace {

using detection::DerivedError;
using SignedWriteFailure = std::variant<ValueErrorText, SignedWriteRefusal, DerivedError>;
using ReadFailure = std::variant<ValueErrorText, DerivedError>;

// Gives the record decoders one wording, for example "DetectionEvent JSON decode: " followed by
// the decoder's own text.
std::string decode_message(std::string_view what, const json::DecodeError& e) {
  return fmt::format("{} JSON decode: {}", what, e.to_string());
}

// Both halves verified, or the refusal the caller raises.
std::expected<void, SignedWriteFailure> verify_signed_write(const engine::Handle& h, std::string_view event,
                                                            const crypto::Bytes& canonical,
                                                            const std::string& key_id, const crypto::Bytes& ed_sig,
                                                            const crypto::Bytes& ml_sig) {
  // The record carries raw signature bytes while the directory check is given base64 text, so both
  // halves are encoded first. The strings are named locals because the call below receives a view
  // of ml.
  const std::string ed = crypto::base64_encode(ed_sig), ml = crypto::base64_encode(ml_sig);
  auto dir = engine::directory_of(h);
  // The key is looked up by key_id in the engine's own directory; the record supplies only the id
  // and the signatures. The strict policy is fixed here, so a caller cannot ask for a weaker one.
  auto r = federation::verify_hybrid_with_directory(*dir, canonical, key_id, ed, std::string_view(ml),
                                                     verify::StrictPolicy{}, std::nullopt);
  // The failures are split in two. A directory that could not be read becomes a DerivedError of
  // the Backend kind, without a warning about the signer. What remains is a verdict on the
  // signature and becomes a refusal that carries the event name.
  if (!r) {
    // A store that could not answer says nothing of the signer: the record may be sent again.
    if (const auto* failed = federation::store_failure(r.error()))
      return std::unexpected(
          DerivedError(errors::derived::Backend{fmt::format("signing key lookup: {}", failed->detail)}));
    return std::unexpected(SignedWriteRefusal{federation::verify_refusal(std::move(r.error())), event});
  }
  // A result without an error is not yet enough: it may be of a kind other than HybridVerified.
  // Accepting one would let a record in without both halves having been verified, so it is refused
  // with ValueError "hybrid_verify_strict_required".
  if (r->kind != verify::HybridVerifyOutcome::Kind::HybridVerified)
    return std::unexpected(ValueErrorText{"hybrid_verify_strict_required"});
  return {};
}

// The order is decode, verify, store, and each step returns at its first failure, so an event that
// does not decode or verify does not reach the store. Success carries no value and becomes None in
// Python.
std::expected<void, SignedWriteFailure> put_detection_event_body(const engine::Handle& h, std::string event_json) {
  auto e = records::decode_json<records::DetectionEvent>(event_json);
  if (!e) return std::unexpected(ValueErrorText{decode_message("DetectionEvent", e.error())});
  // The signature is checked over canonical_bytes exactly as received, not over a new
  // serialization of the decoded event, since other spacing or member order would change the
  // signed bytes. The literal names the warning to log on a refusal.
  if (auto v = verify_signed_write(h, "put_detection_event: hybrid verify rejected", e->canonical_bytes,
                                   e->signing_key_id, e->ed25519_sig, e->ml_dsa_65_sig);
      !v)
    return v;
  // The whole event goes to the store call, which decides about repeats; a conflict comes back as
  // a DerivedError and is passed on unchanged.
  if (auto stored = detection::put_detection_event(h.backend, *e); !stored)
    return std::unexpected(std::move(stored.error()));
  return {};
}

// None and a filter text take the same path after the first step: without a text the
// default-constructed EventFilter is used. A text that does not decode is refused, so a broken
// filter cannot silently turn into a listing of everything.
std::expected<std::string, ReadFailure> get_detection_events_body(const engine::Handle& h,
                                                                  std::optional<std::string> filter_json) {
  detection::EventFilter filter;
  if (filter_json) {
    auto f = detection::decode_event_filter(*filter_json);
    if (!f) return std::unexpected(ValueErrorText{fmt::format("EventFilter JSON decode: {}", f.error().to_string())});
    filter = std::move(*f);
  }
  auto events = detection::get_detection_events(h.backend, filter);
  // A failed read is an error, whereas a filter that matches nothing gives an empty list.
  if (!events) return std::unexpected(std::move(events.error()));
  return records::encode_json_list(*events);
}

// Follows the same three steps as put_detection_event_body, with the bundle's own signature
// members and event name. A change to the order of verifying and storing has to be made in both
// bodies.
std::expected<void, SignedWriteFailure> put_calibration_bundle_body(const engine::Handle& h,
                                                                    std::string bundle_json) {
  auto b = records::decode_json<records::CalibrationBundle>(bundle_json);
  if (!b) return std::unexpected(ValueErrorText{decode_message("CalibrationBundle", b.error())});
  if (auto v = verify_signed_write(h, "put_calibration_bundle: hybrid verify rejected", b->canonical_bytes,
                                   b->signing_key_id, b->ed25519_sig, b->ml_dsa_65_sig);
      !v)
    return v;
  // Reached only with a hybrid-verified signature. Which bundle is current is settled inside this
  // call, so no second write follows here that could fail halfway.
  if (auto stored = detection::put_calibration_bundle(h.backend, *b); !stored)
    return std::unexpected(std::move(stored.error()));
  return {};
}

// Shared ending of both bundle reads. It takes the result by value so that the error can be moved
// out, and keeps three cases apart: a failed read is an error, no bundle is an empty optional
// (None in Python), and a bundle is encoded as JSON.
std::expected<std::optional<std::string>, DerivedError> bundle_text(
    detection::Derived<std::optional<records::CalibrationBundle>> b) {
  if (!b) return std::unexpected(std::move(b.error()));
  if (!*b) return std::nullopt;
  return records::encode_json(**b);
}

std::expected<std::optional<std::string>, DerivedError> get_current_calibration_bundle_body(const engine::Handle& h) {
  return bundle_text(detection::get_current_calibration_bundle(h.backend));
}

// A version that is not stored is a normal answer and gives None, just like the absence of a
// current bundle; only a failing store raises.
std::expected<std::optional<std::string>, DerivedError> get_calibration_bundle_by_version_body(
    const engine::Handle& h, std::int32_t version) {
  return bundle_text(detection::get_calibration_bundle_by_version(h.backend, version));
}

// Works differently from the signed writes: a signature that does not verify does not stop the
// event, it is stored with signature_verified false. Readers therefore have to look at that member
// before they rely on an event.
std::expected<void, ReadFailure> put_edge_detection_event_body(const engine::Handle& h, std::string event_json) {
  auto e = records::decode_json<records::EdgeDetectionEvent>(event_json);
  if (!e) return std::unexpected(ValueErrorText{decode_message("EdgeDetectionEvent", e.error())});
  auto verified = detection::edge_signature_verified(*engine::directory_of(h), *e);
  // This is the case in which no verdict could be reached. The event is then not stored at all,
  // because recording false would blame the signature for a failed check.
  if (!verified) return std::unexpected(std::move(verified.error()));
  // Has to happen between the check and the store. An event that arrives with true but whose
  // signature fails is stored with false, and one that arrives with false but verifies is stored
  // with true.
  e->signature_verified = *verified;
  if (auto stored = detection::put_edge_detection_event(h.backend, *e); !stored)
    return std::unexpected(std::move(stored.error()));
  return {};
}

// Mirrors get_detection_events_body with the edge filter. Without a filter text the
// default-constructed EdgeEventFilter applies, and its defaults, the limit among them, bound the
// listing.
std::expected<std::string, ReadFailure> get_edge_detection_events_body(const engine::Handle& h,
                                                                       std::optional<std::string> filter_json) {
  detection::EdgeEventFilter filter;
  if (filter_json) {
    auto f = detection::decode_edge_event_filter(*filter_json);
    if (!f)
      return std::unexpected(ValueErrorText{fmt::format("EdgeEventFilter JSON decode: {}", f.error().to_string())});
    filter = std::move(*f);
  }
  auto events = detection::get_edge_detection_events(h.backend, filter);
  if (!events) return std::unexpected(std::move(events.error()));
  return records::encode_json_list(*events);
}

// The trace-event columns fail as RuntimeError "{operation}: {store error}".
RuntimeErrorText column_failure(std::string_view operation, const errors::StoreError& e) {
  // The operation is the name of the store call and not of the Python method, so a failing
  // get_features reads "read_features: " followed by the store's message.
  return RuntimeErrorText{fmt::format("{}: {}", operation, e.message())};
}

// Both ids are needed, because features belong to the pair of trace and thought. An empty optional
// says that the pair holds no features and becomes None; a store failure raises RuntimeError
// instead.
std::expected<std::optional<std::string>, RuntimeErrorText> get_features_body(const engine::Handle& h,
                                                                              std::string trace_id,
                                                                              std::string thought_id) {
  auto f = detection::read_features(h.backend, trace_id, thought_id);
  if (!f) return std::unexpected(column_failure("read_features", f.error()));
  if (!*f) return std::nullopt;
  return records::encode_json(**f);
}

std::expected<void, std::variant<ValueErrorText, RuntimeErrorText>> set_features_body(const engine::Handle& h,
                                                                                      std::string trace_id,
                                                                                      std::string thought_id,
                                                                                      std::string features_json) {
  // Everything that can refuse the text, the decoding and the test for finite numbers, comes
  // before the write. A refused call therefore leaves the features stored earlier as they were.
  auto f = records::decode_json<records::Features>(features_json);
  if (!f) return std::unexpected(ValueErrorText{fmt::format("Features JSON decode: {}", f.error().to_string())});
  // Such a value would be written as null and no longer read back.
  if (auto field = records::non_finite_field(*f))
    return std::unexpected(ValueErrorText{fmt::format("Features JSON decode: {} must be a finite number", *field)});
  // A store failure is a RuntimeErrorText while a bad input above is a ValueErrorText, so a caller
  // can tell a mistake in its own data from a problem in the store.
  if (auto w = detection::write_features(h.backend, trace_id, thought_id, *f); !w)
    return std::unexpected(column_failure("write_features", w.error()));
  return {};
}

// Has no optional in its result, unlike get_features_body: a pair with nothing stored is an empty
// JSON array. Callers can iterate over the answer without testing for None.
std::expected<std::string, RuntimeErrorText> get_classifications_body(const engine::Handle& h, std::string trace_id,
                                                                      std::string thought_id) {
  auto c = detection::read_classifications(h.backend, trace_id, thought_id);
  if (!c) return std::unexpected(column_failure("read_classifications", c.error()));
  return records::classifications_to_json(*c);
}

std::expected<void, std::variant<ValueErrorText, RuntimeErrorText>> set_classifications_body(
    const engine::Handle& h, std::string trace_id, std::string thought_id, std::string classifications_json) {
  // The text is an array of arrays and has its own decoder instead of the decode_json template
  // used for single records.
  auto c = records::classifications_from_json(classifications_json);
  if (!c)
    return std::unexpected(
        ValueErrorText{fmt::format("classifications JSON decode: {}", c.error().to_string())});
  // The check for finite numbers covers the decoded classifications and uses the same message
  // prefix as a decoding error, so callers see one kind of ValueError for unusable input. It has
  // to stay ahead of the write, for the reason given in set_features_body.
  if (auto field = records::non_finite_field(*c))
    return std::unexpected(
        ValueErrorText{fmt::format("classifications JSON decode: {} must be a finite number", *field)});
  if (auto w = detection::write_classifications(h.backend, trace_id, thought_id, *c); !w)
    return std::unexpected(column_failure("write_classifications", w.error()));
  return {};
}

// Runs with the interpreter lock held (the swap is brief and never touches the runtime); the
// guard has refused a closed engine or a forked process before anything changes.
PyObject* set_perceptual_hash_matcher_body(EngineObject* self, PyObject* matcher) {
  // Starts empty and stays so when the argument is None; the same setter call below then clears
  // the matcher, with no separate path for it.
  std::shared_ptr<const store::PerceptualHashMatcher> wrapper;
  // The Python object is wrapped in the interface that the store knows, so the backends need no
  // knowledge of Python objects.
  if (matcher != Py_None) wrapper = std::make_shared<PythonPerceptualHashMatcher>(matcher);
  const auto& backend = self->handle->backend;
  // The kind decides which backend pointer is used, and only that one is dereferenced. Each kind
  // other than sqlite goes to the postgres branch, so a further kind of backend would need a
  // branch of its own. The wrapper is moved in exactly one of the two branches.
  if (backend.kind == store::BackendKind::sqlite) backend.sqlite->set_perceptual_hash_matcher(std::move(wrapper));
  else backend.postgres->set_perceptual_hash_matcher(std::move(wrapper));
  Py_RETURN_NONE;
}

// In-memory work under the interpreter lock; nothing touches the cell before the text decodes.
PyObject* set_multimedia_config_json_body(EngineObject* self, std::optional<std::string> config_json) {
  // A reference to the cell behind the handle, not a copy: a copy would change a policy that no
  // other user of the cell sees.
  auto& cell = *self->handle->multimedia_config;
  // None is handled before any decoding: it empties the cell and returns. An empty string is
  // different, as it is a text and goes to the decoder.
  if (!config_json) {
    cell.set(nullptr);
    Py_RETURN_NONE;
  }
  // The new policy is built completely in a local first. If it is refused, the function returns
  // before the cell is set and the policy installed earlier stays in force.
  auto config = detection::decode_multimedia_config(*config_json);
  if (!config) {
    // Two kinds of refusal come out of the decoder. A text that does not decode becomes a
    // ValueError with the prefix "MultimediaConfig decode: ".
    if (const auto* e = std::get_if<json::DecodeError>(&config.error().error))
      return raise(PyExc_ValueError, fmt::format("MultimediaConfig decode: {}", e->to_string()));
    // What is left is a NodeError. Its code selects the Python exception through
    // error_code_to_pyerr, so this path keeps no table of its own. std::get relies on the error
    // having just these two alternatives and would throw on a third.
    const auto& node = std::get<errors::NodeError>(config.error().error);
    return raise_record(error_code_to_pyerr(node.code(), node.message()));
  }
  // A new const object replaces the old one as a whole; the current policy is not edited in place.
  // Code that still shares the earlier object goes on reading one consistent policy, and a reader
  // of the cell does not meet a half-changed one.
  cell.set(std::make_shared<const detection::MultimediaConfig>(std::move(*config)));
  Py_RETURN_NONE;
}

PyObject* get_multimedia_config_json_body(EngineObject* self) {
  // The cell is read once and the local is used for both the null test and the encoding. With a
  // second get() the policy could have been cleared in between, and the dereference would then
  // meet a null pointer.
  const auto config = self->handle->multimedia_config->get();
  if (!config) Py_RETURN_NONE;
  // The text is produced from the installed object and not from the JSON once passed in, so its
  // spacing and member order can differ from what the caller sent.
  return to_py(detection::multimedia_config_json(*config));
}

}  // namespace

// Two forms of row are used. RODAD_METHOD takes a body that receives the engine handle and returns
// C++ values or failures. RODAD_METHOD_RETURNING takes one that receives the EngineObject and
// builds the Python result itself; a bare PyObject* does not show what Python gets, so these rows
// state it as text, such as "str | None". A body that changes from one form to the other needs its
// row changed too.
std::vector<PyMethodDef> engine_detection_methods() {
  return {
      RODAD_METHOD(Engine, put_detection_event, "$self, event_json",
                   "Store one signed DetectionEvent (JSON) once its hybrid signature over canonical_bytes verifies "
                   "under the strict policy with the directory's key of signing_key_id. canonical_bytes must be the "
                   "JSON object of the event's signed members, equal to the event's own; a repeat with the same "
                   "canonical_bytes changes nothing, other bytes under the same detection_id raise "
                   "ValueError('derived_conflict'). Returns None."
                   "\n\nevent_json: a DetectionEvent object — required: detection_id, trace_id, body_sha256, "
                   "detector, severity, cohort_cell, conformity_variant, conformity_payload, "
                   "vidi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
                   "ml_dsa_65_sig, signing_key_id, ts.",
                   put_detection_event_body, checked),
      RODAD_METHOD(Engine, get_detection_events, "$self, filter_json",
                   "Detection events as a JSON array string of DetectionEvent objects ordered by ts descending. "
                   "filter_json is the JSON form of EventFilter with the keys trace_id, detector and since, each of "
                   "which may be null or absent (None: no filter). At most 1000 events, and no more once the "
                   "events listed hold 8 MiB of stored bytes (canonical bytes, digest and signatures; the first "
                   "event always comes); events of erased traces are left out."
                   "\n\nfilter_json: an EventFilter object — optional: trace_id, detector, since. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   get_detection_events_body, checked),
      RODAD_METHOD(Engine, put_calibration_bundle, "$self, bundle_json",
                   "Store one signed CalibrationBundle (JSON) once its hybrid signature verifies under the strict "
                   "policy; canonical_bytes must carry the bundle's signed members. A new bundle marked is_current "
                   "becomes the only current one; a replay of a stored version with the same canonical_bytes "
                   "changes nothing, other bytes raise ValueError('derived_conflict'). Returns None."
                   "\n\nbundle_json: a CalibrationBundle object — required: ratchet_calibration_version, "
                   "projection_version, calibrated_at, calibration_corpus_sha256, calibration_corpus_n, "
                   "sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
                   "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at.",
                   put_calibration_bundle_body, checked),
      RODAD_METHOD(Engine, get_current_calibration_bundle, "$self",
                   "The current calibration bundle as JSON, or None when no bundle is current.",
                   get_current_calibration_bundle_body, checked),
      RODAD_METHOD(Engine, get_calibration_bundle_by_version, "$self, version",
                   "The calibration bundle stored under ratchet_calibration_version `version` (a 32-bit "
                   "integer) as JSON, or None.",
                   get_calibration_bundle_by_version_body, checked),
      RODAD_METHOD(Engine, put_edge_detection_event, "$self, event_json",
                   "Store one EdgeDetectionEvent (JSON), idempotent by detection_id under the same "
                   "vazariv_row_hash. signature_verified is the engine's own verdict: whether `signature` (base64 "
                   "Ed25519) verifies with the directory's key of signing_key_id over the compact JSON object of "
                   "the event's other members (keys sorted; signature, signature_verified and vazariv_row_hash "
                   "left out; observed_at in UTC with Z). Returns None."
                   "\n\nevent_json: an EdgeDetectionEvent object — required: detection_id, tenant_id, "
                   "detector_kind, subject_key_id, observed_at, evidence, severity, signature, signing_key_id,"
                   " signature_verified, vazariv_row_hash.",
                   put_edge_detection_event_body, checked),
      RODAD_METHOD(Engine, get_edge_detection_events, "$self, filter_json",
                   "Edge detection events as a JSON array of EdgeDetectionEvent objects in ascending order by "
                   "(tenant_id, observed_at, detection_id). filter_json is the JSON form of EdgeEventFilter "
                   "(tenant_id, peer_key_id, event_type, recorded_after, limit), every key optional, limit "
                   "defaulting to 1000; None is no filter."
                   "\n\nfilter_json: an EdgeEventFilter object — optional: tenant_id, peer_key_id, event_type,"
                   " recorded_after, limit. Other members are ignored: a misspelt one filters nothing.",
                   get_edge_detection_events_body, checked),
      RODAD_METHOD(Engine, get_features, "$self, trace_id, thought_id",
                   "The Features of the thought's trace-event rows as JSON, or None when no row of the pair "
                   "holds any.",
                   get_features_body, checked),
      RODAD_METHOD(Engine, set_features, "$self, trace_id, thought_id, features_json",
                   "Write the Features (JSON) into every trace-event row of the pair; no row: nothing written. "
                   "Returns None."
                   "\n\nfeatures_json: a Features object — required: declared, step_timestamps, "
                   "observation_weights, models_used, component_blobs, cost_estimate, total_tokens, "
                   "model_class.",
                   set_features_body, checked),
      RODAD_METHOD(Engine, get_classifications, "$self, trace_id, thought_id",
                   "The content classifications of the thought's trace-event rows (a JSON array of arrays of "
                   "ContentClassMatch), \"[]\" when none is stored.",
                   get_classifications_body, checked),
      RODAD_METHOD(Engine, set_classifications, "$self, trace_id, thought_id, classifications_json",
                   "Write the classifications (a JSON array of arrays of ContentClassMatch) into every "
                   "trace-event row of the pair; no row: nothing written. Returns None."
                   "\n\nclassifications_json: a JSON array (one per component) of arrays of ContentClassMatch objects "
                   "— required: class, method, sensitivity, action, matcher_id, address, confidence; optional: span "
                   "(two integers, start and end), learning (a LearningState), secret_uuid.",
                   set_classifications_body, checked),
      RODAD_METHOD_RETURNING(Engine, set_perceptual_hash_matcher, "$self, matcher", "None",
                   "Install the object whose check(sha256_hex, body) the blob store asks before it admits content "
                   "(None clears it); every handle of this engine sees the same matcher.",
                   set_perceptual_hash_matcher_body, checked),
      RODAD_METHOD_RETURNING(Engine, set_multimedia_config_json, "$self, config_json", "None",
                   "Install the media takedown policy (MultimediaConfigWire JSON: counter_notice_window_days, "
                   "0 to 36500, immediate_legal_bases, optional age_gate_legal_bases), or clear it with None. "
                   "Every handle of this engine shares it; it is not stored. Returns None."
                   "\n\nconfig_json: a MultimediaConfig object — required: counter_notice_window_days, "
                   "immediate_legal_bases; optional: age_gate_legal_bases.",
                   set_multimedia_config_json_body, checked),
      RODAD_METHOD_RETURNING(Engine, get_multimedia_config_json, "$self", "str | None",
                   "The installed media takedown policy as compact MultimediaConfigWire JSON (names sorted), or "
                   "None when none is installed.",
                   get_multimedia_config_json_body, checked),
  };
}

}  // namespace rodad::ffi
