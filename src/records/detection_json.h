// Detection events, edge detection events and calibration bundles, as JSON.
//
// Decoding checks form only: byte lengths, the signature and the table's ranges are the detection
// store's. A `manifold_threshold_global` beyond the float range reads as infinite and would be
// written back as `null`, which no longer reads; `non_finite_field` names it so the store can
// refuse such a bundle before it keeps it.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/vocabulary.h"
#include "crypto/bytes.h"
#include "records/record_forms.h"

namespace rodad::records {

enum class DetectionSeverity : std::uint8_t { info, warning, critical };
enum class ConformityVariant : std::uint8_t { numeric, indeterminate, unavailable };

struct DetectionEvent {
  crypto::Uuid detection_id{};
  std::string trace_id;
  crypto::Bytes body_sha256;
  std::string detector;
  DetectionSeverity severity = DetectionSeverity::info;
  json::Value cohort_cell;
  ConformityVariant conformity_variant = ConformityVariant::numeric;
  json::Value conformity_payload;
  std::string vidi_core_version;
  std::int32_t ratchet_calibration_version = 0;
  crypto::Bytes canonical_bytes;
  crypto::Bytes ed25519_sig;
  crypto::Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  Instant ts{};
  friend bool operator==(const DetectionEvent&, const DetectionEvent&) = default;
};

struct EdgeDetectionEvent {
  std::string detection_id;
  std::string tenant_id;
  std::string detector_kind;
  std::string subject_key_id;
  Instant observed_at{};
  json::Value evidence;
  std::string severity;  // the edge's own words: info, warn, block
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string vazariv_row_hash;
  friend bool operator==(const EdgeDetectionEvent&, const EdgeDetectionEvent&) = default;
};

struct CalibrationBundle {
  std::int32_t ratchet_calibration_version = 0;
  std::string projection_version;
  Instant calibrated_at{};
  std::string calibration_corpus_sha256;
  std::int32_t calibration_corpus_n = 0;
  std::int32_t sample_size_gate = 0;
  float manifold_threshold_global = 0;
  json::Value projection_metadata;
  json::Value cohort_centroids;
  bool is_current = false;
  crypto::Bytes canonical_bytes;
  crypto::Bytes ed25519_sig;
  crypto::Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  Instant inserted_at{};
  friend bool operator==(const CalibrationBundle&, const CalibrationBundle&) = default;
};

std::optional<std::string_view> non_finite_field(const CalibrationBundle& b);

}  // namespace rodad::records

namespace rodad::codec {
template <>
struct Vocabulary<records::DetectionSeverity> {
  static constexpr std::string_view type_name = "DetectionSeverity";
  static constexpr std::array<std::string_view, 3> names = {"info", "warning", "critical"};
};
template <>
struct Vocabulary<records::ConformityVariant> {
  static constexpr std::string_view type_name = "ConformityVariant";
  static constexpr std::array<std::string_view, 3> names = {"numeric", "indeterminate", "unavailable"};
};
}  // namespace rodad::codec

namespace rodad::federation {
template <>
Decoded<records::DetectionEvent> decode<records::DetectionEvent>(const json::Value& v, Origin origin);
template <>
void encode<records::DetectionEvent>(json::Writer& w, const records::DetectionEvent& e);
template <>
Decoded<records::EdgeDetectionEvent> decode<records::EdgeDetectionEvent>(const json::Value& v, Origin origin);
template <>
void encode<records::EdgeDetectionEvent>(json::Writer& w, const records::EdgeDetectionEvent& e);
template <>
Decoded<records::CalibrationBundle> decode<records::CalibrationBundle>(const json::Value& v, Origin origin);
template <>
void encode<records::CalibrationBundle>(json::Writer& w, const records::CalibrationBundle& b);
}  // namespace rodad::federation
