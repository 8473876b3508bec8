// The one interface behind which each back-end keeps its detection SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The checks
// that do not depend on the dialect run before (detection.cpp); what both dialects share (column
// lists, the composition of the filtered reads, the labels) is written once here.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their statements; the PostgreSQL bodies take one
// pool client (the retrying checkout) and hold no other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "detection/detection.h"

namespace rodad::detection {

inline constexpr std::string_view EVENT_COLUMNS =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "vidi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts";
inline constexpr std::string_view BUNDLE_COLUMNS =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, calibration_corpus_n, "
    "sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, is_current, canonical_bytes, "
    "ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at";
inline constexpr std::string_view EDGE_COLUMNS =
    "detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
    "signing_key_id, signature_verified, vazariv_row_hash";

// A column list with one column read through a cast ("x" becomes "x::text AS x").
std::string with_cast(std::string_view columns, std::string_view column, std::string_view cast);

// "VALUES (?1, ?2, ...)" or "($1, ...)" for n parameters.
std::string value_list(char placeholder, int n);

// A filtered read: its statement text and its parameters in number order (texts, and the one
// time bound as the instant the dialect compares).
struct FilteredQuery {
  std::string sql;
  std::vector<std::string> texts;  // parameters 1..n except the time
  std::optional<Instant> time;     // the last parameter, when given
};

// The newest detection events that match, within the row and byte bounds, tombstoned rows
// left out; `table` and `placeholder` are the dialect's.
// `id_cast` follows the id column in the select list (PostgreSQL reads its UUID as text).
FilteredQuery detection_events_query(const EventFilter& f, std::string_view table, char placeholder,
                                     std::string_view id_cast = "");
// The edge events that match, ascending by (tenant_id, observed_at, detection_id), at most the
// filter's limit (1000 without one) written into the text as a literal. A limit beyond what
// either database holds as an integer means every row, on both back-ends alike.
FilteredQuery edge_events_query(const EdgeEventFilter& f, std::string_view table, char placeholder);

// The pipeline columns of the trace-event table; the names come from this list only.
enum class PipelineColumn : std::uint8_t { extracted_features, classifications };
std::string_view column_name(PipelineColumn c);

// A stored pipeline value as the dialect gives it: the JSONB value (PostgreSQL) or the text
// (SQLite).
using StoredColumn = std::variant<json::Value, std::string>;

// The time text SQLite keeps for this family: the UTC form with the fewest of 0, 3, 6 or 9
// fraction digits and "+00:00", so text order is time order.
std::string sqlite_instant_text(Instant t);
// A free-form member as a compact text column (keys in byte order, number text kept), and back.
std::string held_json_text(const json::Value& v);
std::expected<json::Value, std::string> held_json_from_text(std::string_view text);

class DetectionStore {
 public:
  virtual ~DetectionStore() = default;

  virtual Derived<void> put_event(const DetectionEvent& e) = 0;
  virtual Derived<std::vector<DetectionEvent>> events(const EventFilter& f) = 0;
  virtual Derived<void> put_bundle(const CalibrationBundle& b) = 0;
  // The bundle of `version`, or the current one.
  virtual Derived<std::optional<CalibrationBundle>> bundle(std::optional<std::int32_t> version) = 0;
  virtual Derived<void> put_edge(const EdgeDetectionEvent& e) = 0;
  // Whether an edge event is stored under exactly this id text. Only SQLite can hold an id in
  // another spelling (one stored before ids had one form); PostgreSQL's uuid column holds one alone.
  virtual Derived<bool> edge_stored_as(std::string_view detection_id) = 0;
  virtual Derived<std::vector<EdgeDetectionEvent>> edges(const EdgeEventFilter& f) = 0;

  // `label` names the operation in the failure ("read_features: {}").
  virtual std::expected<std::optional<StoredColumn>, errors::StoreError> read_column(PipelineColumn c,
                                                                                    std::string_view label,
                                                                                    std::string_view trace_id,
                                                                                    std::string_view thought_id) = 0;
  // `json_text` is compact JSON; PostgreSQL keeps it as JSONB.
  virtual std::expected<void, errors::StoreError> write_column(PipelineColumn c, std::string_view label,
                                                               std::string_view trace_id, std::string_view thought_id,
                                                               const std::string& json_text) = 0;
};

std::unique_ptr<DetectionStore> sqlite_detection_store(store::SqliteBackend& backend);
std::unique_ptr<DetectionStore> postgres_detection_store(store::PostgresBackend& backend);

// Failures both dialects word alike.
inline DerivedError derived_backend(std::string text) { return DerivedError(errors::derived::Backend{std::move(text)}); }
inline DerivedError derived_backend(std::string_view label, std::string_view detail) {
  return derived_backend(fmt::format("{}: {}", label, detail));
}
DerivedError event_conflict(const DetectionEvent& e);
DerivedError bundle_conflict(std::int32_t version);
DerivedError edge_conflict(const EdgeDetectionEvent& e);
// A stored vocabulary word outside its vocabulary: "unknown {what} in DB: {word}".
template <class E>
Derived<E> stored_token(std::string_view what, const std::string& word) {
  if (auto v = codec::identify_name<E>(word)) return *v;
  return std::unexpected(derived_backend(fmt::format("unknown {} in DB: {}", what, word)));
}

}  // namespace rodad::detection
