/*
 * Checks detection records before they are stored, verifies edge signatures, and passes reads and
 * writes to the SQLite or PostgreSQL store picked for each call. A signed record goes through
 * checks on its own fields, then the comparison with its signed bytes, then the id length bound,
 * and reaches the store only if none of them refuses. Edge events are checked against fixed
 * vocabularies instead, and their signature is verified by a separate function that the write does
 * not call. The pipeline columns are converted between structs and stored JSON, with failures
 * reported as store errors. Nothing is kept here between calls.
 */
#include "detection/detection.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/hashed_forms.h"
#include "codec/id_bound.h"
#include "common/time.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "detection/store.h"
#include "federation/admission/key_standing.h"

namespace rodad::detection {
namespace {

// Makes a new store object for each operation. Only the pointer that matches `kind` is
// dereferenced, so that one must be set; every kind other than postgres takes the SQLite branch.
std::unique_ptr<DetectionStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_detection_store(*backend.postgres);
  return sqlite_detection_store(*backend.sqlite);
}

// The edge's own vocabularies. PostgreSQL's table admits only these words and gives the id back in
// one spelling, so both back-ends refuse anything else before the write.
constexpr std::array<std::string_view, 3> kEdgeDetectorKinds = {"unconsented_external_probe", "excessive_recursion",
                                                                  "consent_gate_leak"};
constexpr std::array<std::string_view, 3> kEdgeSeverities = {"info", "warn", "block"};

// Returns nothing when the word is allowed and the refusal text when it is not. The match is
// exact, so letter case counts: a severity of "Warn" gives "severity must be one of info, warn,
// block (got Warn)".
template <std::size_t N>
std::optional<std::string> outside(std::string_view field, std::string_view word,
                                   const std::array<std::string_view, N>& words) {
  if (std::find(words.begin(), words.end(), word) != words.end()) return std::nullopt;
  return fmt::format("{} must be one of {} (got {})", field, fmt::join(words, ", "), word);
}

// Each step runs only while there is no refusal yet, so the caller hears about the first problem
// in this order: id form, detector kind, severity, id lengths.
Derived<void> check_edge_event(const EdgeDetectionEvent& e) {
  std::optional<std::string> refusal = codec::uuid_form_refusal("detection_id", e.detection_id);
  if (!refusal) refusal = outside("detector_kind", e.detector_kind, kEdgeDetectorKinds);
  if (!refusal) refusal = outside("severity", e.severity, kEdgeSeverities);
  if (!refusal) refusal = codec::id_length_refusal({{"tenant_id", e.tenant_id}, {"subject_key_id", e.subject_key_id}});
  if (!refusal) return {};
  return std::unexpected(DerivedError(errors::derived::InvalidArgument{std::move(*refusal)}));
}

// The texts the detection tables index, held to the one id bound alike on both back-ends.
Derived<void> ids_within_bound(std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  if (auto refusal = codec::id_length_refusal(ids))
    return std::unexpected(DerivedError(errors::derived::InvalidArgument{std::move(*refusal)}));
  return {};
}

errors::StoreError store_backend(std::string text) { return errors::StoreError(errors::store::Backend{std::move(text)}); }

// A stored pipeline value read with `Decode` (from a JSONB value or from SQLite text); the
// failure names the column and the form it was kept in.
template <class T, class FromValue, class FromText>
std::expected<std::optional<T>, errors::StoreError> decode_stored(const std::optional<StoredColumn>& stored,
                                                                  PipelineColumn c, FromValue from_value,
                                                                  FromText from_text) {
  // A column with nothing stored is a success with an empty result, which keeps it apart from a
  // column that holds something unreadable.
  if (!stored) return std::nullopt;
  const bool is_value = std::holds_alternative<json::Value>(*stored);
  // The variant's alternative picks the reader. Both readers need a common return type because one
  // conditional expression joins their results, and only the chosen one runs.
  auto decoded = is_value ? from_value(std::get<json::Value>(*stored)) : from_text(std::get<std::string>(*stored));
  if (!decoded)
    return std::unexpected(store_backend(fmt::format("{} {} decode: {}", column_name(c), is_value ? "JSONB" : "TEXT",
                                                     decoded.error().to_string())));
  return std::move(*decoded);
}

}  // namespace

// The writer emits keys in the order of these calls, so byte order is kept by hand: "detection_id"
// precedes "detector_kind" because 'i' sorts before 'o', and "severity" precedes "signing_key_id".
// Moving, adding or renaming a key changes the bytes, and signatures already made over the old
// form would stop verifying.
std::string edge_signed_bytes(const EdgeDetectionEvent& e) {
  json::Writer w;
  w.begin_object();
  w.key("detection_id").string(e.detection_id);
  w.key("detector_kind").string(e.detector_kind);
  w.key("evidence");
  federation::write_held_value(w, e.evidence);
  w.key("observed_at").string(codec::timestamp_text(e.observed_at));
  w.key("severity").string(e.severity);
  w.key("signing_key_id").string(e.signing_key_id);
  w.key("subject_key_id").string(e.subject_key_id);
  w.key("tenant_id").string(e.tenant_id);
  w.end_object();
  return w.take();
}

// Looks up the key, checks that it is in force, decodes the key and the signature, and only then
// verifies. The two directory calls are the only sources of errors; every later problem ends as
// false.
Derived<bool> edge_signature_verified(federation::FederationDirectory& dir, const EdgeDetectionEvent& e) {
  auto key = dir.lookup_public_key(e.signing_key_id);
  if (!key) return std::unexpected(derived_backend("edge signing key lookup", key.error().message()));
  // The lookup result has two layers: the test above catches a lookup that failed, this one a
  // lookup that worked and found no key.
  if (!*key) return false;
  // A key out of force verifies nothing, whatever its signature says.
  auto out = federation::admission::out_of_force(dir, **key, time::now());
  // The key's standing is judged at the time of this call and not at `observed_at`, so the same
  // event can verify today and give false once its key is out of force.
  if (!out) return std::unexpected(derived_backend("edge signing key lookup", out.error().message()));
  if (*out) return false;
  auto public_key = crypto::base64_decode((*key)->pubkey_ed25519_base64);
  auto signature = crypto::base64_decode(e.signature);
  if (!public_key || !signature) return false;
  const std::string message = edge_signed_bytes(e);
  auto ok = crypto::ed25519_verify_strict(*public_key, crypto::as_bytes(message), *signature);
  // A verifier that reports an error and one that reports a mismatch both end as false here.
  return ok && *ok;
}

Derived<void> put_detection_event(const store::BackendDispatch& backend, const DetectionEvent& e) {
  // A SHA-256 digest is exactly 32 bytes. The length is tested first, so a wrong size is reported
  // as such and not as a disagreement with the signed content.
  if (e.body_sha256.size() != 32)
    return std::unexpected(DerivedError(
        errors::derived::InvalidArgument{fmt::format("body_sha256 must be 32 bytes (got {})", e.body_sha256.size())}));
  if (auto agreed = check_signed_content(e); !agreed) return agreed;
  if (auto ok = ids_within_bound({{"trace_id", e.trace_id}, {"detector", e.detector}}); !ok) return ok;
  return store_of(backend)->put_event(e);
}

Derived<std::vector<DetectionEvent>> get_detection_events(const store::BackendDispatch& backend,
                                                          const EventFilter& filter) {
  return store_of(backend)->events(filter);
}

Derived<void> put_calibration_bundle(const store::BackendDispatch& backend, const CalibrationBundle& b) {
  // JSON has no number for NaN or infinity, so this test precedes the comparison with the signed
  // JSON and can name the offending field directly.
  if (auto field = records::non_finite_field(b))
    return std::unexpected(
        DerivedError(errors::derived::InvalidArgument{fmt::format("{} must be a finite number", *field)}));
  if (auto agreed = check_signed_content(b); !agreed) return agreed;
  if (auto ok = ids_within_bound({{"projection_version", b.projection_version}}); !ok) return ok;
  return store_of(backend)->put_bundle(b);
}

Derived<std::optional<CalibrationBundle>> get_current_calibration_bundle(const store::BackendDispatch& backend) {
  // An empty version asks the store for the bundle marked current; the lookup by version passes a
  // number to the same method.
  return store_of(backend)->bundle(std::nullopt);
}

Derived<std::optional<CalibrationBundle>> get_calibration_bundle_by_version(const store::BackendDispatch& backend,
                                                                            std::int32_t version) {
  return store_of(backend)->bundle(version);
}

Derived<void> put_edge_detection_event(const store::BackendDispatch& backend, const EdgeDetectionEvent& e) {
  auto store = store_of(backend);
  // An event kept under the caller's spelling of its id before ids had one form (and words before
  // they had a vocabulary) is answered as stored when sent again: the store writes nothing for an
  // id it holds and compares the resend with the stored row.
  if (codec::uuid_form_refusal("detection_id", e.detection_id)) {
    // Reached only when the id fails the form check. If the store holds it, the event goes
    // straight to the store without the vocabulary and length checks; if not, control falls
    // through to check_edge_event, which repeats the form check and refuses the id.
    auto stored = store->edge_stored_as(e.detection_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return store->put_edge(e);
  }
  // An id in the accepted form takes this path even when it is already stored, so its resends are
  // checked like new events.
  if (auto ok = check_edge_event(e); !ok) return ok;
  return store->put_edge(e);
}

Derived<std::vector<EdgeDetectionEvent>> get_edge_detection_events(const store::BackendDispatch& backend,
                                                                   const EdgeEventFilter& filter) {
  return store_of(backend)->edges(filter);
}

std::expected<std::optional<Features>, errors::StoreError> read_features(const store::BackendDispatch& backend,
                                                                         std::string_view trace_id,
                                                                         std::string_view thought_id) {
  constexpr auto c = PipelineColumn::extracted_features;
  auto stored = store_of(backend)->read_column(c, "read_features", trace_id, thought_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The first reader takes a JSON value that is already parsed, the second parses text. An empty
  // column passes through as an empty optional, so the caller can tell "no features yet" from a
  // decode error.
  return decode_stored<Features>(
      *stored, c, [](const json::Value& v) { return records::decode<Features>(v, json::Origin::tree); },
      [](const std::string& text) { return records::decode_json<Features>(text); });
}

std::expected<void, errors::StoreError> write_features(const store::BackendDispatch& backend,
                                                       std::string_view trace_id, std::string_view thought_id,
                                                       const Features& f) {
  // Both back-ends are handed JSON text on a write, even though a read may return a parsed value.
  return store_of(backend)->write_column(PipelineColumn::extracted_features, "write_features", trace_id, thought_id,
                                         records::encode_json(f));
}

std::expected<Classifications, errors::StoreError> read_classifications(const store::BackendDispatch& backend,
                                                                        std::string_view trace_id,
                                                                        std::string_view thought_id) {
  constexpr auto c = PipelineColumn::classifications;
  auto stored = store_of(backend)->read_column(c, "read_classifications", trace_id, thought_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto doc = decode_stored<Classifications>(
      *stored, c, [](const json::Value& v) { return records::classifications_from_value(v); },
      [](const std::string& text) { return records::classifications_from_json(text); });
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Unlike read_features, this does not report absence: a pair with nothing stored gives a
  // default-constructed Classifications, and the caller cannot tell the two apart.
  return doc->value_or(Classifications{});
}

std::expected<void, errors::StoreError> write_classifications(const store::BackendDispatch& backend,
                                                              std::string_view trace_id, std::string_view thought_id,
                                                              const Classifications& c) {
  return store_of(backend)->write_column(PipelineColumn::classifications, "write_classifications", trace_id,
                                         thought_id, records::classifications_to_json(c));
}

}  // namespace rodad::detection
