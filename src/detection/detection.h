// Detection events, calibration bundles and edge detection events as the engine's methods reach
// them, and the pipeline's per-thought columns of the trace-event table (features and content
// classifications), each on the engine's back-end.
//
// The signed records (detection events, calibration bundles) are verified by the caller before
// they get here; these operations check what a signature cannot: that the stored fields are the
// ones the signed bytes carry, and the lengths the tables require. Their failures are derived-
// record errors ("derived_" codes). The trace-event columns fail with the store-level error.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its statements, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/derived_error.h"
#include "errors/store_error.h"
#include "federation/directory/directory.h"
#include "records/content_json.h"
#include "records/detection_json.h"
#include "records/trace_json.h"
#include "store/backend.h"

namespace rodad::detection {

using errors::DerivedError;
using records::CalibrationBundle;
using records::Classifications;
using records::DetectionEvent;
using records::EdgeDetectionEvent;
using records::Features;
using Instant = codec::Instant;

template <class T>
using Derived = std::expected<T, DerivedError>;

// The listing of detection events: the newest rows, at most DETECTION_LIST_ROWS of them, and no
// more rows once the stored bytes of those already listed (canonical bytes, body digest and both
// signatures) reach DETECTION_LIST_BYTES; the first row is always listed. The JSON form of a row
// is about four times its stored bytes, so one call hands back some tens of MiB at the most.
inline constexpr std::int64_t DETECTION_LIST_ROWS = 1000;
inline constexpr std::int64_t DETECTION_LIST_BYTES = 8 * 1024 * 1024;
inline constexpr std::uint64_t EDGE_LIST_DEFAULT_ROWS = 1000;

struct EventFilter {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<Instant> since;
};

struct EdgeEventFilter {
  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> event_type;
  std::optional<Instant> recorded_after;
  std::optional<std::uint64_t> limit;
};

// The filters' JSON forms: an object of optional members (null is absent) or the positional
// array of all of them.
records::Decoded<EventFilter> decode_event_filter(std::string_view text);
records::Decoded<EdgeEventFilter> decode_edge_event_filter(std::string_view text);

// `canonical_bytes` must be a JSON object carrying the record's signed members with the values the
// record holds (compared as values: times as instants, free-form members as held JSON); the
// signing key id and a bundle's current flag are compared when the signed bytes carry them. The
// failure is the invalid-argument kind naming the first member that disagrees.
Derived<void> check_signed_content(const DetectionEvent& e);
Derived<void> check_signed_content(const CalibrationBundle& b);

// The bytes an edge detector signs: the event's members other than `signature`,
// `signature_verified` and `vazariv_row_hash`, as one compact JSON object with its keys in byte
// order, `observed_at` in the engine's UTC form and `evidence` as held (sorted keys, number text
// kept), characters as UTF-8.
std::string edge_signed_bytes(const EdgeDetectionEvent& e);
// Whether `signature` (standard base64 of an Ed25519 signature) verifies over edge_signed_bytes
// with the Ed25519 key the directory holds for `signing_key_id`. An unknown key, a signature that
// does not decode or does not verify is false; only a failed lookup is an error.
Derived<bool> edge_signature_verified(federation::FederationDirectory& dir, const EdgeDetectionEvent& e);

Derived<void> put_detection_event(const store::BackendDispatch& backend, const DetectionEvent& e);
Derived<std::vector<DetectionEvent>> get_detection_events(const store::BackendDispatch& backend,
                                                          const EventFilter& filter);

// A replay of a stored version with the same canonical bytes changes nothing, the current flags
// included; a new version marked current takes the flag from every other bundle in the same
// transaction.
Derived<void> put_calibration_bundle(const store::BackendDispatch& backend, const CalibrationBundle& b);
Derived<std::optional<CalibrationBundle>> get_current_calibration_bundle(const store::BackendDispatch& backend);
Derived<std::optional<CalibrationBundle>> get_calibration_bundle_by_version(const store::BackendDispatch& backend,
                                                                            std::int32_t version);

// Stores the event with the verdict already in `signature_verified`; idempotent by detection_id
// under the same vazariv_row_hash.
Derived<void> put_edge_detection_event(const store::BackendDispatch& backend, const EdgeDetectionEvent& e);
Derived<std::vector<EdgeDetectionEvent>> get_edge_detection_events(const store::BackendDispatch& backend,
                                                                   const EdgeEventFilter& filter);

// The features or classifications of one (trace_id, thought_id) pair: read from any row of the
// pair that holds them, written into every row of the pair (no row: nothing written, no error).
std::expected<std::optional<Features>, errors::StoreError> read_features(const store::BackendDispatch& backend,
                                                                         std::string_view trace_id,
                                                                         std::string_view thought_id);
std::expected<void, errors::StoreError> write_features(const store::BackendDispatch& backend,
                                                       std::string_view trace_id, std::string_view thought_id,
                                                       const Features& f);
std::expected<Classifications, errors::StoreError> read_classifications(const store::BackendDispatch& backend,
                                                                        std::string_view trace_id,
                                                                        std::string_view thought_id);
std::expected<void, errors::StoreError> write_classifications(const store::BackendDispatch& backend,
                                                              std::string_view trace_id, std::string_view thought_id,
                                                              const Classifications& c);

}  // namespace rodad::detection
