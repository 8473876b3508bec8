// The registry statements on PostgreSQL, each alone in its own transaction on one pooled client
// (a single checkout, never retried). Times are bound as TIMESTAMPTZ from the engine's clock, so
// the liveness test compares instants; metadata is bound as JSONB.
#include <fmt/format.h>

#include "codec/agent_record.h"
#include "codec/record_rows.h"
#include "occurrence_registry/registry.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::occurrence_registry {
namespace {

using namespace store::pg_record_names;

// The upsert method appends its parameters in this column order, since the placeholders match by
// position. A conflict also overwrites registered_at, so registering an id again restarts its
// registration time and can move the id to another identity.
constexpr const char* kUpsert =
    "INSERT INTO reruzuver.occurrence_registry (occurrence_id, identity, registered_at, last_heartbeat, expires_at, "
    "metadata) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (occurrence_id) DO UPDATE SET identity = "
    "EXCLUDED.identity, registered_at = EXCLUDED.registered_at, last_heartbeat = EXCLUDED.last_heartbeat, "
    "expires_at = EXCLUDED.expires_at, metadata = EXCLUDED.metadata";
// There is no condition on expires_at, so a late heartbeat brings an expired row back to life.
// identity, registered_at and metadata keep what the last registration wrote.
constexpr const char* kRenew =
    "UPDATE reruzuver.occurrence_registry SET last_heartbeat = $2, expires_at = $3 WHERE occurrence_id = $1";
constexpr const char* kRemove = "DELETE FROM reruzuver.occurrence_registry WHERE occurrence_id = $1";
// The comparison is strict: a row registered at 12:00:00 for 60 seconds is listed at 12:00:59 and
// gone at 12:01:00 exactly. Ordering by the conflict key gives a repeatable order.
constexpr const char* kLive =
    "SELECT occurrence_id, identity, registered_at, last_heartbeat, expires_at, metadata FROM "
    "reruzuver.occurrence_registry WHERE identity = $1 AND expires_at > $2 ORDER BY occurrence_id";

// Has the shape that run hands to pg_changed as its error mapper, so writes and the listing turn
// database errors into occurrence errors in the same way.
OccurrenceError pg_error(std::string_view label, const store::DbError& e) {
  return store::record_pg_error<OccurrenceError>(label, e, store::ForeignKeyIs::backend);
}

// Returns the same parameter list, so calls can be nested; the innermost call appends first and
// takes the lowest placeholder.
PgParams& time_param(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }

std::expected<OccurrenceRecord, OccurrenceError> record_from_row(const PgRow& row) {
  codec::PgRecordRow<OccurrenceError> rd(row);
  OccurrenceRecord o;
  o.occurrence_id = rd.get<std::string>("occurrence_id");
  o.identity = rd.get<std::string>("identity");
  o.registered_at = rd.get<Instant>("registered_at");
  o.last_heartbeat = rd.get<Instant>("last_heartbeat");
  o.expires_at = rd.get<Instant>("expires_at");
  o.metadata = rd.get<std::optional<json::Value>>("metadata");
  // One test after all the reads covers every column, so a record with a column that failed to
  // decode is dropped whole and never returned half filled.
  if (rd.failed()) return std::unexpected(rd.take());
  return o;
}

// Keeps only a reference to the backend's pool, so an instance must not outlive that backend.
class PostgresRegistry final : public RegistryStore {
 public:
  explicit PostgresRegistry(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, OccurrenceError> upsert(std::string_view occurrence_id, std::string_view identity, Instant now,
                                              Instant expires_at, const std::optional<json::Value>& metadata) override {
    PgParams p;
    p.text(occurrence_id).text(identity);
    // Evaluated from the inside out: now becomes $3 and again $4, then expires_at becomes $5. A
    // fresh registration therefore has equal registered_at and last_heartbeat.
    time_param(time_param(time_param(p, now), now), expires_at);
    // Either branch must append a parameter, or $6 would have no value. Absent metadata becomes an
    // SQL NULL, which also clears what an earlier registration stored.
    if (metadata) p.text(*codec::agent::encode_json_column(metadata), pg_type::jsonb);
    else p.null(pg_type::jsonb);
    // Only the error matters here; whether a row was inserted or replaced is not reported to the
    // caller.
    auto n = run(kUpsert, p, "register_occurrence");
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }

  std::expected<bool, OccurrenceError> renew(std::string_view occurrence_id, Instant now, Instant expires_at) override {
    PgParams p;
    p.text(occurrence_id);
    time_param(time_param(p, now), expires_at);
    return run(kRenew, p, "heartbeat_occurrence");
  }

  std::expected<bool, OccurrenceError> remove(std::string_view occurrence_id) override {
    return run(kRemove, PgParams().text(occurrence_id), "deregister_occurrence");
  }

  std::expected<std::vector<OccurrenceRecord>, OccurrenceError> live(std::string_view identity, Instant now) override {
    auto client = store::record_checkout<OccurrenceError>(pool_);
    if (!client) return std::unexpected(std::move(client.error()));
    PgParams p;
    p.text(identity);
    time_param(p, now);
    auto result = store::pg_execute(**client, kLive, p);
    if (!result) return std::unexpected(pg_error("list_live_occurrences", result.error()));
    // The rows are decoded into owned records while the result and the borrowed client are still
    // in scope.
    return store::pg_rows<OccurrenceRecord, OccurrenceError>(
        *result, [](const PGresult* res, int i) { return record_from_row({res, i}); });
  }

 private:
  // Whether the statement changed a row.
  std::expected<bool, OccurrenceError> run(const char* sql, const PgParams& params, std::string_view label) {
    return store::pg_changed<OccurrenceError>(pool_, sql, params, label, pg_error);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<RegistryStore> postgres_registry_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresRegistry>(backend);
}

}  // namespace rodad::occurrence_registry
