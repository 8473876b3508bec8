// The one interface behind which each back-end keeps the time-series SQL: sqlite.cpp implements
// it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The checks
// that do not depend on the dialect run before these bodies (tsdb.cpp); a body assumes they passed.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The SQLite
// bodies hold the connection lock for their whole operation; the PostgreSQL bodies take one pool
// client with a single checkout (no retry) and hold no other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "tsdb/tsdb.h"

namespace rodad::tsdb {

using EdgeCounts = std::vector<std::pair<std::string, std::int64_t>>;

struct TypedWrite {
  std::int64_t source_rows = 0;
  bool summary_written = false;
};

class TsdbStore {
 public:
  virtual ~TsdbStore() = default;

  virtual std::expected<std::vector<MetricSummary>, TelemetryError> query_summaries(ConsolidationLevel level,
                                                                                    std::string_view tenant_id,
                                                                                    Instant from, Instant to) = 0;
  virtual std::expected<std::optional<MetricSummary>, TelemetryError> get_summary(std::string_view node_id) = 0;
  virtual std::expected<EdgeCounts, TelemetryError> count_edges_by_relationship_in_window(Instant from,
                                                                                          Instant to) = 0;
  virtual std::expected<std::uint64_t, TelemetryError> prune_summaries(ConsolidationLevel level,
                                                                       std::string_view tenant_id,
                                                                       Instant before) = 0;
  virtual std::expected<std::vector<json::Value>, TelemetryError> query_summary_nodes(std::string_view node_type,
                                                                                      ConsolidationLevel level,
                                                                                      std::string_view tenant_id,
                                                                                      Instant from, Instant to) = 0;
  // The kind's source statements, then the versioned upsert of its node, on one connection.
  virtual std::expected<TypedWrite, TelemetryError> consolidate(SummaryKind kind, const ConsolidationRequest& req) = 0;
};

std::unique_ptr<TsdbStore> sqlite_tsdb_store(store::SqliteBackend& backend);
std::unique_ptr<TsdbStore> postgres_tsdb_store(store::PostgresBackend& backend);

// The stamp a typed summary node is inserted with.
std::string typed_summary_stamp(SummaryKind kind);

}  // namespace rodad::tsdb
