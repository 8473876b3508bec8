/*
 * Converts detection events, edge detection events and calibration bundles between JSON and their
 * structs. Each type has a field table that decode hands to json::decode_struct, and a
 * hand-written encode that emits the same keys in the same order; a new member has to go into
 * both. Members of open shape, such as `evidence`, pass through read_held_value and
 * write_held_value and are not looked into here. The encoders do not call non_finite_field, so
 * checking a bundle before writing it is a separate step for the caller.
 */
#include "records/detection_json.h"

namespace rodad::federation {

namespace {

using json::field;
using records::CalibrationBundle;
using records::DetectionEvent;
using records::EdgeDetectionEvent;
using records::read_byte_array;
using records::read_i32;
using records::read_name;

using DE = DetectionEvent;
// `severity` and `conformity_variant` go through read_name, so their text has to be one of the
// names in the enum's Vocabulary, while `detector` is read as plain text. The digest, the
// canonical bytes and both signatures are read as byte arrays.
constexpr json::Field<DE> EVENT_FIELDS[] = {
    {"detection_id", true, field<&DE::detection_id, records::read_uuid>},
    {"trace_id", true, field<&DE::trace_id, read_text>},
    {"body_sha256", true, field<&DE::body_sha256, read_byte_array>},
    {"detector", true, field<&DE::detector, read_text>},
    {"severity", true, field<&DE::severity, read_name<records::DetectionSeverity>>},
    {"cohort_cell", true, field<&DE::cohort_cell, read_held_value>},
    {"conformity_variant", true, field<&DE::conformity_variant, read_name<records::ConformityVariant>>},
    {"conformity_payload", true, field<&DE::conformity_payload, read_held_value>},
    {"vidi_core_version", true, field<&DE::vidi_core_version, read_text>},
    {"ratchet_calibration_version", true, field<&DE::ratchet_calibration_version, read_i32>},
    {"canonical_bytes", true, field<&DE::canonical_bytes, read_byte_array>},
    {"ed25519_sig", true, field<&DE::ed25519_sig, read_byte_array>},
    {"ml_dsa_65_sig", true, field<&DE::ml_dsa_65_sig, read_byte_array>},
    {"signing_key_id", true, field<&DE::signing_key_id, read_text>},
    {"ts", true, field<&DE::ts, read_time>},
};

using EE = EdgeDetectionEvent;
// An edge event keeps more as plain text than a DetectionEvent does: `detection_id` is not parsed
// as a UUID, `signature` stays a string, and `severity` is not matched to DetectionSeverity, so
// `warn` and `block` get through. `signature_verified` is taken from the input as it stands, not
// worked out here.
constexpr json::Field<EE> EDGE_FIELDS[] = {
    {"detection_id", true, field<&EE::detection_id, read_text>},
    {"tenant_id", true, field<&EE::tenant_id, read_text>},
    {"detector_kind", true, field<&EE::detector_kind, read_text>},
    {"subject_key_id", true, field<&EE::subject_key_id, read_text>},
    {"observed_at", true, field<&EE::observed_at, read_time>},
    {"evidence", true, field<&EE::evidence, read_held_value>},
    {"severity", true, field<&EE::severity, read_text>},
    {"signature", true, field<&EE::signature, read_text>},
    {"signing_key_id", true, field<&EE::signing_key_id, read_text>},
    {"signature_verified", true, field<&EE::signature_verified, records::read_bool>},
    {"vazariv_row_hash", true, field<&EE::vazariv_row_hash, read_text>},
};

using CB = CalibrationBundle;
// `calibration_corpus_sha256` is text here, whereas an event's `body_sha256` is a byte array, so
// the two cannot share a reader. The version, the corpus count and the gate are signed 32-bit
// numbers.
constexpr json::Field<CB> BUNDLE_FIELDS[] = {
    {"ratchet_calibration_version", true, field<&CB::ratchet_calibration_version, read_i32>},
    {"projection_version", true, field<&CB::projection_version, read_text>},
    {"calibrated_at", true, field<&CB::calibrated_at, read_time>},
    {"calibration_corpus_sha256", true, field<&CB::calibration_corpus_sha256, read_text>},
    {"calibration_corpus_n", true, field<&CB::calibration_corpus_n, read_i32>},
    {"sample_size_gate", true, field<&CB::sample_size_gate, read_i32>},
    {"manifold_threshold_global", true, field<&CB::manifold_threshold_global, records::read_f32>},
    {"projection_metadata", true, field<&CB::projection_metadata, read_held_value>},
    {"cohort_centroids", true, field<&CB::cohort_centroids, read_held_value>},
    {"is_current", true, field<&CB::is_current, records::read_bool>},
    {"canonical_bytes", true, field<&CB::canonical_bytes, read_byte_array>},
    {"ed25519_sig", true, field<&CB::ed25519_sig, read_byte_array>},
    {"ml_dsa_65_sig", true, field<&CB::ml_dsa_65_sig, read_byte_array>},
    {"signing_key_id", true, field<&CB::signing_key_id, read_text>},
    {"inserted_at", true, field<&CB::inserted_at, read_time>},
};

}  // namespace

template <>
Decoded<DetectionEvent> decode<DetectionEvent>(const json::Value& v, Origin origin) {
  return json::decode_struct<DetectionEvent>(v, "DetectionEvent", EVENT_FIELDS, origin);
}

// Each writer call has its counterpart in EVENT_FIELDS: codec::token for read_name, bytes() for
// read_byte_array, the UUID text for read_uuid. Changing one side of such a pair alone would break
// the round trip.
template <>
void encode<DetectionEvent>(json::Writer& w, const DetectionEvent& e) {
  w.begin_object();
  w.key("detection_id").string(crypto::uuid_to_string(e.detection_id));
  w.key("trace_id").string(e.trace_id);
  w.key("body_sha256").bytes(e.body_sha256);
  w.key("detector").string(e.detector);
  w.key("severity").string(codec::token(e.severity));
  // The key and its value are separate steps here: the helper puts its value where the key has
  // just been written, so nothing may come between the two calls.
  w.key("cohort_cell");
  write_held_value(w, e.cohort_cell);
  w.key("conformity_variant").string(codec::token(e.conformity_variant));
  w.key("conformity_payload");
  write_held_value(w, e.conformity_payload);
  w.key("vidi_core_version").string(e.vidi_core_version);
  w.key("ratchet_calibration_version").integer(e.ratchet_calibration_version);
  w.key("canonical_bytes").bytes(e.canonical_bytes);
  w.key("ed25519_sig").bytes(e.ed25519_sig);
  w.key("ml_dsa_65_sig").bytes(e.ml_dsa_65_sig);
  w.key("signing_key_id").string(e.signing_key_id);
  w.key("ts");
  write_time(w, e.ts);
  w.end_object();
}

template <>
Decoded<EdgeDetectionEvent> decode<EdgeDetectionEvent>(const json::Value& v, Origin origin) {
  return json::decode_struct<EdgeDetectionEvent>(v, "EdgeDetectionEvent", EDGE_FIELDS, origin);
}

template <>
void encode<EdgeDetectionEvent>(json::Writer& w, const EdgeDetectionEvent& e) {
  w.begin_object();
  w.key("detection_id").string(e.detection_id);
  w.key("tenant_id").string(e.tenant_id);
  w.key("detector_kind").string(e.detector_kind);
  w.key("subject_key_id").string(e.subject_key_id);
  w.key("observed_at");
  write_time(w, e.observed_at);
  w.key("evidence");
  write_held_value(w, e.evidence);
  // Written as the stored string, not through codec::token, so the edge's own word comes back
  // unchanged.
  w.key("severity").string(e.severity);
  w.key("signature").string(e.signature);
  w.key("signing_key_id").string(e.signing_key_id);
  w.key("signature_verified").boolean(e.signature_verified);
  w.key("vazariv_row_hash").string(e.vazariv_row_hash);
  w.end_object();
}

template <>
Decoded<CalibrationBundle> decode<CalibrationBundle>(const json::Value& v, Origin origin) {
  return json::decode_struct<CalibrationBundle>(v, "CalibrationBundle", BUNDLE_FIELDS, origin);
}

template <>
void encode<CalibrationBundle>(json::Writer& w, const CalibrationBundle& b) {
  w.begin_object();
  // A signed member, hence integer(); unsigned_integer() would not suit a negative value. The same
  // goes for the corpus count and the gate below.
  w.key("ratchet_calibration_version").integer(b.ratchet_calibration_version);
  w.key("projection_version").string(b.projection_version);
  w.key("calibrated_at");
  write_time(w, b.calibrated_at);
  w.key("calibration_corpus_sha256").string(b.calibration_corpus_sha256);
  w.key("calibration_corpus_n").integer(b.calibration_corpus_n);
  w.key("sample_size_gate").integer(b.sample_size_gate);
  w.key("manifold_threshold_global");
  records::write_f32(w, b.manifold_threshold_global);
  w.key("projection_metadata");
  write_held_value(w, b.projection_metadata);
  w.key("cohort_centroids");
  write_held_value(w, b.cohort_centroids);
  w.key("is_current").boolean(b.is_current);
  w.key("canonical_bytes").bytes(b.canonical_bytes);
  w.key("ed25519_sig").bytes(b.ed25519_sig);
  w.key("ml_dsa_65_sig").bytes(b.ml_dsa_65_sig);
  w.key("signing_key_id").string(b.signing_key_id);
  w.key("inserted_at");
  write_time(w, b.inserted_at);
  w.end_object();
}

}  // namespace rodad::federation

namespace rodad::records {

// Examines the one float member; numbers inside `projection_metadata` and `cohort_centroids` are
// not looked at. With 1e39 in the JSON, past the float maximum of about 3.4e38, the member reads
// as infinite and its key is returned, while 0.5 gives an empty result. A new float member needs
// its own pair in this list.
std::optional<std::string_view> non_finite_field(const CalibrationBundle& b) {
  return first_non_finite({{"manifold_threshold_global", b.manifold_threshold_global}});
}

}  // namespace rodad::records
