// What a signature over `canonical_bytes` vouches for is those bytes alone; the rows are read and
// filtered by their other columns. A record whose columns differ from its signed bytes would let
// a caller store a verified signature beside fields of its own choosing, so the members the bytes
// carry are read with the record's own readers and compared with the columns.
#include <fmt/format.h>

#include "detection/detection.h"

namespace rodad::detection {
namespace {

using json::field;
using records::read_byte_array;
using records::read_i32;
using records::read_name;
using records::read_text;
using records::read_time;

using DE = DetectionEvent;
constexpr json::Field<DE> SIGNED_EVENT_FIELDS[] = {
    {"detection_id", true, field<&DE::detection_id, records::read_uuid>},
    {"trace_id", true, field<&DE::trace_id, read_text>},
    {"body_sha256", true, field<&DE::body_sha256, read_byte_array>},
    {"detector", true, field<&DE::detector, read_text>},
    {"severity", true, field<&DE::severity, read_name<records::DetectionSeverity>>},
    {"cohort_cell", true, field<&DE::cohort_cell, records::read_held_value>},
    {"conformity_variant", true, field<&DE::conformity_variant, read_name<records::ConformityVariant>>},
    {"conformity_payload", true, field<&DE::conformity_payload, records::read_held_value>},
    {"vidi_core_version", true, field<&DE::vidi_core_version, read_text>},
    {"ratchet_calibration_version", true, field<&DE::ratchet_calibration_version, read_i32>},
    {"ts", true, field<&DE::ts, read_time>},
    {"signing_key_id", false, field<&DE::signing_key_id, read_text>},
};

using CB = CalibrationBundle;
constexpr json::Field<CB> SIGNED_BUNDLE_FIELDS[] = {
    {"ratchet_calibration_version", true, field<&CB::ratchet_calibration_version, read_i32>},
    {"projection_version", true, field<&CB::projection_version, read_text>},
    {"calibrated_at", true, field<&CB::calibrated_at, read_time>},
    {"calibration_corpus_sha256", true, field<&CB::calibration_corpus_sha256, read_text>},
    {"calibration_corpus_n", true, field<&CB::calibration_corpus_n, read_i32>},
    {"sample_size_gate", true, field<&CB::sample_size_gate, read_i32>},
    {"manifold_threshold_global", true, field<&CB::manifold_threshold_global, records::read_f32>},
    {"projection_metadata", true, field<&CB::projection_metadata, records::read_held_value>},
    {"cohort_centroids", true, field<&CB::cohort_centroids, records::read_held_value>},
    {"is_current", false, field<&CB::is_current, records::read_bool>},
    {"signing_key_id", false, field<&CB::signing_key_id, read_text>},
};

DerivedError disagreement(std::string_view member) {
  return DerivedError(errors::derived::InvalidArgument{
      fmt::format("canonical_bytes do not carry the record's `{}`", member)});
}

// The signed members of `canonical_bytes`, read into a record of the same type; `parsed` keeps the
// signed object, so the caller can tell an optional member left out from one given.
template <class R, size_t N>
Derived<R> signed_members(const crypto::Bytes& canonical, std::string_view type_name,
                          const json::Field<R> (&fields)[N], json::Value& parsed) {
  const std::string_view text(reinterpret_cast<const char*>(canonical.data()), canonical.size());
  auto v = federation::parse_record_text(text);
  if (v && !v->is_object()) v = std::unexpected(json::invalid_type(*v, "a signed object", json::Origin::text));
  if (!v)
    return std::unexpected(DerivedError(errors::derived::InvalidArgument{
        fmt::format("canonical_bytes are not a signed {}: {}", type_name, v.error().to_string())}));
  parsed = std::move(*v);
  auto r = json::decode_struct<R>(parsed, type_name, fields, json::Origin::text);
  if (!r)
    return std::unexpected(DerivedError(errors::derived::InvalidArgument{
        fmt::format("canonical_bytes are not a signed {}: {}", type_name, r.error().to_string())}));
  return std::move(*r);
}

}  // namespace

Derived<void> check_signed_content(const DetectionEvent& e) {
  json::Value parsed;
  auto s = signed_members(e.canonical_bytes, "DetectionEvent", SIGNED_EVENT_FIELDS, parsed);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->detection_id != e.detection_id) return std::unexpected(disagreement("detection_id"));
  if (s->trace_id != e.trace_id) return std::unexpected(disagreement("trace_id"));
  if (s->body_sha256 != e.body_sha256) return std::unexpected(disagreement("body_sha256"));
  if (s->detector != e.detector) return std::unexpected(disagreement("detector"));
  if (s->severity != e.severity) return std::unexpected(disagreement("severity"));
  if (s->cohort_cell != e.cohort_cell) return std::unexpected(disagreement("cohort_cell"));
  if (s->conformity_variant != e.conformity_variant) return std::unexpected(disagreement("conformity_variant"));
  if (s->conformity_payload != e.conformity_payload) return std::unexpected(disagreement("conformity_payload"));
  if (s->vidi_core_version != e.vidi_core_version) return std::unexpected(disagreement("vidi_core_version"));
  if (s->ratchet_calibration_version != e.ratchet_calibration_version)
    return std::unexpected(disagreement("ratchet_calibration_version"));
  if (s->ts != e.ts) return std::unexpected(disagreement("ts"));
  if (parsed.find("signing_key_id") && s->signing_key_id != e.signing_key_id)
    return std::unexpected(disagreement("signing_key_id"));
  return {};
}

Derived<void> check_signed_content(const CalibrationBundle& b) {
  json::Value parsed;
  auto s = signed_members(b.canonical_bytes, "CalibrationBundle", SIGNED_BUNDLE_FIELDS, parsed);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->ratchet_calibration_version != b.ratchet_calibration_version)
    return std::unexpected(disagreement("ratchet_calibration_version"));
  if (s->projection_version != b.projection_version) return std::unexpected(disagreement("projection_version"));
  if (s->calibrated_at != b.calibrated_at) return std::unexpected(disagreement("calibrated_at"));
  if (s->calibration_corpus_sha256 != b.calibration_corpus_sha256)
    return std::unexpected(disagreement("calibration_corpus_sha256"));
  if (s->calibration_corpus_n != b.calibration_corpus_n) return std::unexpected(disagreement("calibration_corpus_n"));
  if (s->sample_size_gate != b.sample_size_gate) return std::unexpected(disagreement("sample_size_gate"));
  if (s->manifold_threshold_global != b.manifold_threshold_global)
    return std::unexpected(disagreement("manifold_threshold_global"));
  if (s->projection_metadata != b.projection_metadata) return std::unexpected(disagreement("projection_metadata"));
  if (s->cohort_centroids != b.cohort_centroids) return std::unexpected(disagreement("cohort_centroids"));
  if (parsed.find("is_current") && s->is_current != b.is_current) return std::unexpected(disagreement("is_current"));
  if (parsed.find("signing_key_id") && s->signing_key_id != b.signing_key_id)
    return std::unexpected(disagreement("signing_key_id"));
  return {};
}

}  // namespace rodad::detection
