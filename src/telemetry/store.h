// The one interface behind which each back-end keeps the telemetry store's SQL: sqlite.cpp
// implements it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL
// pool. The checks of telemetry.cpp run before these bodies; a body runs the dialect's own checks
// first (label conditions on SQLite, the cursor id on PostgreSQL), before any database work.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (a consolidation from its lock
// insert to its release); the PostgreSQL bodies take one pool client with a single checkout and
// run every statement of the operation on it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "store/migrations.h"
#include "telemetry/telemetry.h"

namespace rodad::telemetry {

class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;

  virtual std::expected<void, TelemetryError> record_metric(const PreparedObservation& observation) = 0;
  // All rows or none.
  virtual std::expected<std::uint64_t, TelemetryError> record_metrics_batch(
      const std::vector<PreparedObservation>& observations) = 0;
  // At most `limit` rows (already in range), newest first by (observed_at, metric_id).
  virtual std::expected<std::vector<MetricObservation>, TelemetryError> list_metrics(
      const MetricFilter& filter, const std::optional<MetricCursor>& cursor, std::int64_t limit) = 0;
  // The request passed its checks: takes the lock, rolls the window up, releases the lock.
  virtual std::expected<ConsolidationOutcome, TelemetryError> consolidate_period(
      const ConsolidationRequest& request) = 0;
};

std::unique_ptr<TelemetryStore> sqlite_telemetry_store(store::SqliteBackend& backend);
std::unique_ptr<TelemetryStore> postgres_telemetry_store(store::PostgresBackend& backend);

// A failed database step: "{label}: {detail}", the backend kind, except a second row for a key
// that is stored already (a repeated metric_id), which retrying cannot mend: that refuses the
// input. PostgreSQL tells it by SQLSTATE 23505, SQLite by its extended result code.
TelemetryError telemetry_pg_error(const store::DbError& error, std::string_view label);
TelemetryError telemetry_sqlite_error(int extended_code, std::string_view text, std::string_view label);

// The refusal of a key that is stored already, in the same words on both back-ends: the
// databases' own texts name their indexes and quote the key in their own forms.
// "record_metrics_batch insert" and "record_metrics_batch" both give
// "record_metrics_batch: metric_id already stored".
TelemetryError already_stored_error(std::string_view label);

// The backend kind with a ready text ("pool: ...", "decode sum_v: ...").
TelemetryError backend_error(std::string text);

}  // namespace rodad::telemetry
