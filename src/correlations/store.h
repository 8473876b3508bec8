// The one interface behind which each back-end keeps its correlation SQL: sqlite.cpp implements
// it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The
// argument checks are made outside (correlations.cpp); the bodies assume they passed.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation; the PostgreSQL bodies take
// one pool client with a single checkout and hold no other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "correlations/records.h"
#include "errors/record_error.h"
#include "store/backend.h"
#include "store/keyset.h"

namespace rodad::correlations {

using CorrelationError = errors::RecordErrorOf<errors::RecordDomain::correlations>;

// The twenty columns in table order; every statement that reads or writes whole rows lists them
// so.
inline constexpr std::string_view CORRELATION_COLUMNS =
    "correlation_id, service_type, handler_name, action_type, request_data, response_data, status, created_at, "
    "updated_at, correlation_type, timestamp, metric_name, metric_value, log_level, trace_id, span_id, "
    "parent_span_id, tags, retention_policy, agent_occurrence_id";

// The query's conditions in the order they enter it.
enum class QueryCondition : std::size_t {
  service_type,
  correlation_type,
  trace_id,
  metric_name,
  agent_occurrence_id,
  retention_policy,
  timestamp_after,
  timestamp_before,
  updated_after,
  updated_before,
};
inline constexpr std::size_t QUERY_CONDITION_COUNT = 10;

class CorrelationStore {
 public:
  virtual ~CorrelationStore() = default;

  // Inserts unless the id is taken; a taken id leaves the stored row as it is.
  virtual std::expected<void, CorrelationError> record(const Correlation& c) = 0;
  virtual std::expected<std::optional<Correlation>, CorrelationError> get(std::string_view correlation_id) = 0;
  // Sets status and updated_at and, when given, replaces response_data; false when no row has
  // the id.
  virtual std::expected<bool, CorrelationError> update_status(std::string_view correlation_id,
                                                              CorrelationStatus status, Instant now,
                                                              const std::optional<json::Value>& response) = 0;
  // Newest first by (updated_at, correlation_id), at most `query.limit` rows.
  virtual std::expected<std::vector<Correlation>, CorrelationError> query(const store::KeysetQuery& query) = 0;
};

std::unique_ptr<CorrelationStore> sqlite_correlation_store(store::SqliteBackend& backend);
std::unique_ptr<CorrelationStore> postgres_correlation_store(store::PostgresBackend& backend);

}  // namespace rodad::correlations
