// The telemetry store as the engine's methods reach it: recording raw metric observations (one,
// or a batch that goes in whole or not at all), listing one tenant's observations page by page,
// and consolidating one tenant's window into summary nodes of the graph memory under a lock row.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind (store.h). The checks, the labels cap, the ids and
// the summary arithmetic that do not depend on the dialect live here once.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
// read_labels_cap() reads the process environment at each call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "errors/telemetry_error.h"
#include "store/backend.h"
#include "telemetry/records.h"

namespace rodad::telemetry {

using errors::TelemetryError;

// ---------------------------------------------------------------------------------------------
// Recording

inline constexpr std::uint64_t DEFAULT_MAX_LABELS_BYTES = 4096;
// RODAD_OVIZARA_TELEMETRY_MAX_LABELS_BYTES when it is a whole unsigned decimal, else 4096.
std::uint64_t read_labels_cap();

// Raw observations live a day unless the caller says otherwise.
inline constexpr auto DEFAULT_OBSERVATION_LIFETIME = std::chrono::seconds(86'400);

// An observation that passed its checks, with what the insert binds.
struct PreparedObservation {
  const MetricObservation* observation = nullptr;
  std::string labels_text;  // compact, keys in byte order, numbers as given
  std::string id_text;      // the caller's metric_id exactly as given, or the generated one
  std::string uuid;         // the same id in lower-case hyphenated form
  Instant expires_at{};
};

std::expected<void, TelemetryError> record_metric(const store::BackendDispatch& backend,
                                                  const MetricObservation& observation);
std::expected<std::uint64_t, TelemetryError> record_metrics_batch(const store::BackendDispatch& backend,
                                                                  std::span<const MetricObservation> observations);

// ---------------------------------------------------------------------------------------------
// Listing

struct MetricFilter {
  std::string tenant_id;
  std::optional<std::string> metric_name;
  std::optional<Instant> observed_after;   // inclusive
  std::optional<Instant> observed_before;  // exclusive
  std::optional<json::Value> labels_contains;
};

using MetricCursor = codec::agent::RecordCursor;

struct MetricListPage {
  std::vector<MetricObservation> items;  // every item has its metric_id and expires_at
  std::optional<MetricCursor> next_cursor;
};

std::expected<MetricFilter, json::DecodeError> metric_filter_from_json(std::string_view text);
std::expected<MetricCursor, json::DecodeError> metric_cursor_from_json(std::string_view text);

std::expected<MetricListPage, TelemetryError> list_metrics(const store::BackendDispatch& backend,
                                                           const MetricFilter& filter,
                                                           const std::optional<MetricCursor>& cursor, std::int64_t limit);
std::string metric_list_page_json(const MetricListPage& page);

// ---------------------------------------------------------------------------------------------
// Consolidation

// A lock row older than this is taken over by the next caller.
inline constexpr int STALE_LOCK_SECONDS = 3600;

struct RollupCounts {
  std::int64_t metrics_consolidated = 0;
  std::int64_t summaries_written = 0;
  std::int64_t edges_created = 0;
  std::int64_t raw_metrics_deleted = 0;
};

struct ConsolidationOutcome {
  RollupCounts counts;
  bool ran = false;
  bool broke_stale_lock = false;
  // Metrics of the window whose statistics a double cannot hold: no summary is written for them
  // and their raw rows (or lower summaries) stay. The result names them only when there are any.
  std::vector<std::string> metrics_left_raw;
};

std::expected<ConsolidationOutcome, TelemetryError> consolidate_period(const store::BackendDispatch& backend,
                                                                       const ConsolidationRequest& request);
std::string consolidation_outcome_json(const ConsolidationOutcome& outcome);

// One metric's statistics as the aggregation returns them.
struct AggregateRow {
  std::string metric_name;
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_labels = 0;
};

// The summary a row makes for the request: bounds cut to the microsecond; the average of the
// higher levels is the sum over the count (0 without any count).
MetricSummary summary_of(const AggregateRow& row, const ConsolidationRequest& request);

// A `basic` window consolidated before has since received raw observations: the stored summary
// takes them in instead of being replaced by them. The label count adds up, as it does between
// levels (distinct sets across the two runs are not known).
MetricSummary merge_summary(const MetricSummary& stored, const MetricSummary& fresh);

// Whether every statistic of the summary is a finite double: a sum or mean that overflowed is
// never stored, since no reader of a summary could take it back.
bool summary_is_finite(const MetricSummary& s);

// The refusal of a roll-up that would raise a summary node's version past the 32-bit range of the
// node table's column: nothing of the run is kept.
TelemetryError summary_version_at_top(std::string_view label, std::string_view node_id);
inline constexpr std::int64_t MAX_SUMMARY_VERSION = 2147483647;

// The attributes of a TEMPORAL_NEXT edge as SQLite stores them: compact, keys in byte order.
std::string temporal_edge_attributes(std::string_view metric_name, std::string_view tenant_id,
                                     std::string_view period_start);

}  // namespace rodad::telemetry
