// The maintenance bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried) and runs its statements in autocommit
// mode; the database's NOW() is the clock of every time comparison.
#include <chrono>

#include <fmt/format.h>

#include "codec/pg_column.h"
#include "maintenance/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_store.h"

namespace rodad::maintenance {
namespace {

using store::DbError;
using store::PgConn;
using store::PgParams;
using codec::PgRow;
namespace pg_type = store::pg_type;
namespace m = errors::maintenance;
namespace r = errors::record;

MaintenanceLockError locks_pg_error(std::string_view context, const DbError& e) {
  if (e.sqlstate == "23505") return r::Conflict{fmt::format("{} UNIQUE: {}", context, e.text())};
  if (e.sqlstate == "23514") return r::InvalidArgument{fmt::format("{} CHECK: {}", context, e.text())};
  return r::Backend{fmt::format("{}: {}", context, e.text())};
}

MaintenanceError maintenance_pg_error(std::string_view label, const DbError& e) {
  return m::Backend{fmt::format("{}: {}", label, e.text())};
}

MaintenanceError pool_error(std::string_view prefix, std::string_view text) {
  return m::Backend{fmt::format("{}: {}", prefix, text)};
}

constexpr const char* kUpsertLock =
    "INSERT INTO reruzuver.maintenance_locks (lock_key, locked_by, locked_at, lock_timeout_seconds, metadata) "
    "VALUES ($1, $2, NOW(), $3, $4) ON CONFLICT (lock_key) DO UPDATE SET locked_by = EXCLUDED.locked_by, "
    "locked_at = EXCLUDED.locked_at, lock_timeout_seconds = EXCLUDED.lock_timeout_seconds, "
    "metadata = EXCLUDED.metadata WHERE reruzuver.maintenance_locks.locked_by IS NULL "
    "OR reruzuver.maintenance_locks.locked_at IS NULL "
    "OR reruzuver.maintenance_locks.locked_by = EXCLUDED.locked_by "
    "OR reruzuver.maintenance_locks.locked_at + (reruzuver.maintenance_locks.lock_timeout_seconds * "
    "interval '1 second') < NOW() "
    "RETURNING lock_key, locked_by, locked_at, lock_timeout_seconds, metadata";

std::expected<MaintenanceLock, MaintenanceLockError> lock_from_row(const PgRow& row) {
  const auto fail = [](std::string_view column, const std::string& text) {
    return std::unexpected(MaintenanceLockError(r::Backend{fmt::format("decode {}: {}", column, text)}));
  };
  MaintenanceLock lock;
  auto key = codec::pg_value<std::string>(row, "lock_key");
  if (!key) return fail("lock_key", key.error());
  lock.lock_key = std::move(*key);
  auto by = codec::pg_value<std::optional<std::string>>(row, "locked_by");
  if (!by) return fail("locked_by", by.error());
  lock.locked_by = std::move(*by);
  auto at = codec::pg_value<std::optional<time::Instant>>(row, "locked_at");
  if (!at) return fail("locked_at", at.error());
  lock.locked_at = *at;
  auto timeout = codec::pg_value<int32_t>(row, "lock_timeout_seconds");
  if (!timeout) return fail("lock_timeout_seconds", timeout.error());
  lock.lock_timeout_seconds = *timeout;
  auto metadata = codec::pg_value<std::optional<json::Value>>(row, "metadata");
  if (!metadata) return fail("metadata", metadata.error());
  if (*metadata) {
    auto value = normal_metadata(**metadata);
    if (!value) return fail("metadata", value.error());
    lock.metadata = std::move(*value);
  }
  return lock;
}

// The first row of a lock query, none when it returned no row.
std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> first_lock(const store::PgResult& result) {
  if (PQntuples(result.get()) == 0) return std::nullopt;
  auto lock = lock_from_row({result.get(), 0});
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::move(*lock);
}

// Reads the five policy columns by name; the error names the column.
std::expected<RetentionPolicy, std::string> policy_from_row(const PgRow& row) {
  const auto fail = [](const char* column, const std::string& text) {
    return std::unexpected(fmt::format("error retrieving column {}: {}", column, text));
  };
  RetentionPolicy p;
  auto column = codec::pg_value<std::string>(row, "time_column");
  if (!column) return fail("time_column", column.error());
  p.time_column = std::move(*column);
  auto keep = codec::pg_value<int64_t>(row, "min_keep_secs");
  if (!keep) return fail("min_keep_secs", keep.error());
  p.min_keep_secs = stored_count(*keep);
  auto trigger = codec::pg_value<std::optional<int64_t>>(row, "pressure_trigger_bytes");
  if (!trigger) return fail("pressure_trigger_bytes", trigger.error());
  if (*trigger) p.pressure_trigger_bytes = stored_count(**trigger);
  auto target = codec::pg_value<std::optional<int64_t>>(row, "pressure_target_bytes");
  if (!target) return fail("pressure_target_bytes", target.error());
  if (*target) p.pressure_target_bytes = stored_count(**target);
  auto interval = codec::pg_value<int64_t>(row, "interval_secs");
  if (!interval) return fail("interval_secs", interval.error());
  p.interval_secs = stored_count(*interval);
  return p;
}

PgParams& stored(PgParams& params, const std::optional<uint64_t>& v) {
  if (!v) return params.null(pg_type::int8);
  return params.integer(static_cast<int64_t>(*v), pg_type::int8);
}

// The DELETE binds the cutoff as a timestamptz; a timestamp or a date (a domain counts as its
// base type) holds no offset and is compared with the cutoff read in UTC, never in the session's
// TimeZone; a column of any other type fails that comparison at every run.
constexpr std::string_view kTimeColumns = "a timestamp with time zone, a timestamp or a date column";

// What a relation kind other than a table is called in a refusal.
std::string relation_kind(std::string_view relkind) {
  if (relkind == "v") return "view";
  if (relkind == "m") return "materialized view";
  if (relkind == "S") return "sequence";
  if (relkind == "i" || relkind == "I") return "index";
  if (relkind == "c") return "composite type";
  return fmt::format("relation of kind '{}'", relkind);
}

// Checks a policy's names against the catalogue (check_time_column), the table resolved as the
// DELETE resolves it (the search path for a plain name). A qualified column ("table.column") is
// looked up by its last part.
std::expected<ColumnType, MaintenanceError> check_column_kind(PgConn& conn, std::string_view step,
                                                              std::string_view table_name,
                                                              std::string_view time_column) {
  const std::string_view column = time_column.substr(time_column.rfind('.') + 1);
  auto result = store::pg_execute(
      conn,
      "SELECT c.relkind::text AS relkind, (n.nspname = 'information_schema' OR n.nspname LIKE 'pg\\_%') AS system, "
      "format_type(b.oid, NULL) AS type_name, b.oid IN ('timestamptz'::regtype, 'timestamp'::regtype, "
      "'date'::regtype) AS holds_time, b.oid <> 'timestamptz'::regtype AS without_zone "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "LEFT JOIN (pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
      "JOIN pg_type b ON b.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END) "
      "ON a.attrelid = c.oid AND a.attname = $2 AND a.attnum > 0 AND NOT a.attisdropped "
      "WHERE c.oid = to_regclass($1)",
      PgParams().text(table_name).text(column));
  if (!result) return std::unexpected(maintenance_pg_error(step, result.error()));
  PolicyTarget target;
  if (PQntuples(result->get()) > 0) {
    const PgRow row{result->get(), 0};
    auto relkind = codec::pg_value<std::string>(row, "relkind");
    if (!relkind) return std::unexpected(maintenance_pg_error(step, {relkind.error(), {}}));
    auto system = codec::pg_value<bool>(row, "system");
    if (!system) return std::unexpected(maintenance_pg_error(step, {system.error(), {}}));
    if (*system) target.table = PolicyTarget::Table::system;
    else if (*relkind == "r" || *relkind == "p" || *relkind == "f") target.table = PolicyTarget::Table::table;
    else target = {PolicyTarget::Table::other, relation_kind(*relkind), std::nullopt, std::nullopt};
    auto type = codec::pg_value<std::optional<std::string>>(row, "type_name");
    if (!type) return std::unexpected(maintenance_pg_error(step, {type.error(), {}}));
    if (*type) {
      auto holds_time = codec::pg_value<bool>(row, "holds_time");
      if (!holds_time) return std::unexpected(maintenance_pg_error(step, {holds_time.error(), {}}));
      auto without_zone = codec::pg_value<bool>(row, "without_zone");
      if (!without_zone) return std::unexpected(maintenance_pg_error(step, {without_zone.error(), {}}));
      target.column = ColumnType{std::move(**type), *holds_time, *without_zone};
    }
  }
  if (target.table == PolicyTarget::Table::table) {
    auto columns = store::pg_execute(
        conn,
        "SELECT attname::text AS name FROM pg_attribute WHERE attrelid = to_regclass($1) AND attnum > 0 AND NOT "
        "attisdropped ORDER BY attnum",
        PgParams().text(table_name));
    if (!columns) return std::unexpected(maintenance_pg_error(step, columns.error()));
    for (int i = 0; i < PQntuples(columns->get()) && !target.signed_column; ++i) {
      auto name = codec::pg_value<std::string>({columns->get(), i}, "name");
      if (!name) return std::unexpected(maintenance_pg_error(step, {name.error(), {}}));
      if (holds_signed_rows(*name)) target.signed_column = std::move(*name);
    }
  }
  return check_time_column(table_name, time_column, target, kTimeColumns);
}

class PostgresSweep final : public SweepSession {
 public:
  explicit PostgresSweep(PgConn& conn) : conn_(conn) {}

  std::expected<uint64_t, MaintenanceError> database_size() override {
    auto result = store::pg_execute(conn_, "SELECT pg_database_size(current_database())");
    if (!result) return std::unexpected(maintenance_pg_error("pg_database_size", result.error()));
    if (PQntuples(result->get()) != 1)
      return std::unexpected(maintenance_pg_error("pg_database_size", {"query returned other than one row", {}}));
    auto size = codec::pg_value<int64_t>({result->get(), 0}, "pg_database_size");
    if (!size) return std::unexpected(maintenance_pg_error("pg_database_size", {size.error(), {}}));
    return stored_count(*size);
  }

  std::expected<ColumnType, MaintenanceError> check_target(std::string_view table,
                                                           std::string_view column) override {
    return check_column_kind(conn_, "run_retention", table, column);
  }

  std::expected<uint64_t, MaintenanceError> delete_before(std::string_view table, std::string_view column,
                                                          const ColumnType& type, const Cutoff& cutoff) override {
    const std::string sql =
        type.without_zone ? fmt::format("DELETE FROM {} WHERE {} < ($1 AT TIME ZONE 'UTC')", table, column)
                          : fmt::format("DELETE FROM {} WHERE {} < $1", table, column);
    PgParams params;
    params.text(cutoff.postgres_text(), pg_type::timestamptz);
    // The DELETE commits by itself: without the server's answer, the rows may be gone.
    auto result = store::pg_execute(conn_, sql.c_str(), params);
    if (!result)
      return std::unexpected(MaintenanceError(
          m::Backend{store::pg_commit_statement_text("run_retention DELETE", result.error(), conn_.get())}));
    return store::pg_affected_rows(result->get());
  }

 private:
  PgConn& conn_;
};

// In ARCHIVE_STEPS order; telemetry alone reads another column under a caller's window.
constexpr std::array<ArchiveSql, ARCHIVE_STEPS.size()> kArchiveSql = {{
    {"DELETE FROM nuvragraph.telemetry_metrics m WHERE m.expires_at < NOW()",
     "DELETE telemetry",
     "DELETE FROM nuvragraph.telemetry_metrics m WHERE m.observed_at < NOW() - make_interval(secs => $1)",
     "DELETE telemetry (custom)"},
    {"DELETE FROM reruzuver_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1)",
     "DELETE secrets access_log"},
    {"DELETE FROM reruzuver.incident_records WHERE state = 'closed' AND last_seen_at < NOW() - "
     "make_interval(secs => $1)",
     "DELETE incidents"},
    {"DELETE FROM reruzuver.federation_keys WHERE valid_until IS NOT NULL AND valid_until < NOW() - "
     "make_interval(secs => $1)",
     "DELETE federation_keys"},
}};

// The expired keys, each deleted alone in its own implicit transaction; a key a stored row still
// refers to (the server refuses its deletion as a foreign-key violation) is left in `left`.
std::expected<uint64_t, MaintenanceError> expired_keys_one_by_one(store::PgConn& conn, std::string_view label,
                                                                  const PgParams& age,
                                                                  std::vector<std::string>& left) {
  const auto fail = [&](const store::DbError& e) {
    return MaintenanceError(m::Backend{store::pg_commit_statement_text(label, e, conn.get())});
  };
  auto listed = store::pg_execute(conn,
                                  "SELECT key_id, scrub_key_id FROM reruzuver.federation_keys WHERE valid_until IS NOT "
                                  "NULL AND valid_until < NOW() - make_interval(secs => $1) ORDER BY key_id",
                                  age);
  if (!listed) return std::unexpected(fail(listed.error()));
  std::vector<ExpiredKey> keys;
  for (int i = 0, n = PQntuples(listed->get()); i < n; ++i)
    keys.push_back({PQgetvalue(listed->get(), i, 0), PQgetvalue(listed->get(), i, 1)});
  return delete_keys_one_by_one(
      keys, left, [&](const std::string& id) -> std::expected<std::optional<uint64_t>, MaintenanceError> {
        PgParams params = age;
        params.text(id);
        auto done = store::pg_execute(conn,
                                      "DELETE FROM reruzuver.federation_keys WHERE key_id = $2 AND valid_until IS "
                                      "NOT NULL AND valid_until < NOW() - make_interval(secs => $1)",
                                      params);
        if (done) return store::pg_affected_rows(done->get());
        if (done.error().sqlstate == "23503") return std::nullopt;
        return std::unexpected(fail(done.error()));
      });
}

class PostgresMaintenance final : public MaintenanceStore {
 public:
  explicit PostgresMaintenance(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> try_acquire_lock(
      const LockClaim& claim) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(MaintenanceLockError(r::Backend{fmt::format("pool: {}", client.error())}));
    PgParams params;
    params.text(claim.lock_key).text(claim.locked_by).integer(claim.timeout_seconds, pg_type::int4);
    if (claim.metadata) params.text(*claim.metadata, pg_type::jsonb);
    else params.null(pg_type::jsonb);
    auto result = store::pg_write(**client, kUpsertLock, params, "try_acquire_lock", locks_pg_error);
    if (!result) return std::unexpected(std::move(result.error()));
    return first_lock(*result);
  }

  std::expected<bool, MaintenanceLockError> release_lock(std::string_view lock_key,
                                                         std::string_view locked_by) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(MaintenanceLockError(r::Backend{fmt::format("pool: {}", client.error())}));
    auto result = store::pg_write(
        **client,
        "UPDATE reruzuver.maintenance_locks SET locked_by = NULL, locked_at = NULL WHERE lock_key = $1 AND "
        "locked_by = $2",
        PgParams().text(lock_key).text(locked_by), "release_lock", locks_pg_error);
    if (!result) return std::unexpected(std::move(result.error()));
    return store::pg_affected_rows(result->get()) != 0;
  }

  std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> get_lock(std::string_view lock_key) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(MaintenanceLockError(r::Backend{fmt::format("pool: {}", client.error())}));
    auto result = store::pg_execute(**client,
                                    "SELECT lock_key, locked_by, locked_at, lock_timeout_seconds, metadata "
                                    "FROM reruzuver.maintenance_locks WHERE lock_key = $1",
                                    PgParams().text(lock_key));
    if (!result) return std::unexpected(locks_pg_error("get_lock", result.error()));
    return first_lock(*result);
  }

  std::expected<void, MaintenanceError> set_retention(const RetentionPolicyRow& row) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(pool_error("retention pool", client.error()));
    const RetentionPolicy& p = row.policy;
    if (auto kind = check_column_kind(**client, "set_retention", row.table_name, p.time_column); !kind)
      return std::unexpected(std::move(kind.error()));
    PgParams params;
    params.text(row.table_name).text(p.time_column).integer(static_cast<int64_t>(p.min_keep_secs), pg_type::int8);
    stored(params, p.pressure_trigger_bytes);
    stored(params, p.pressure_target_bytes);
    params.integer(static_cast<int64_t>(p.interval_secs), pg_type::int8);
    auto result = store::pg_execute(
        **client,
        "INSERT INTO reruzuver.retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
        "pressure_target_bytes, interval_secs, updated_at) VALUES ($1, $2, $3, $4, $5, $6, now()) "
        "ON CONFLICT (table_name) DO UPDATE SET time_column = EXCLUDED.time_column, "
        "min_keep_secs = EXCLUDED.min_keep_secs, pressure_trigger_bytes = EXCLUDED.pressure_trigger_bytes, "
        "pressure_target_bytes = EXCLUDED.pressure_target_bytes, interval_secs = EXCLUDED.interval_secs, "
        "updated_at = now()",
        params);
    if (!result)
      return std::unexpected(
          MaintenanceError(m::Backend{store::pg_commit_statement_text("set_retention", result.error(), (*client)->get())}));
    return {};
  }

  std::expected<std::optional<RetentionPolicy>, MaintenanceError> get_retention(
      std::string_view table_name) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(pool_error("retention pool", client.error()));
    auto result = store::pg_execute(**client,
                                    "SELECT time_column, min_keep_secs, pressure_trigger_bytes, "
                                    "pressure_target_bytes, interval_secs FROM reruzuver.retention_policies "
                                    "WHERE table_name = $1",
                                    PgParams().text(table_name));
    if (!result) return std::unexpected(maintenance_pg_error("get_retention", result.error()));
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto policy = policy_from_row({result->get(), 0});
    if (!policy) return std::unexpected(MaintenanceError(m::Backend{"get_retention: " + policy.error()}));
    return std::move(*policy);
  }

  std::expected<std::vector<RetentionPolicyRow>, MaintenanceError> list_retention() override {
    auto client = pool_.get();
    if (!client) return std::unexpected(pool_error("retention pool", client.error()));
    auto result = store::pg_execute(**client,
                                    "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
                                    "pressure_target_bytes, interval_secs FROM reruzuver.retention_policies "
                                    "ORDER BY table_name");
    if (!result) return std::unexpected(maintenance_pg_error("list_retention", result.error()));
    std::vector<RetentionPolicyRow> rows;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      const PgRow row{result->get(), i};
      auto table = codec::pg_value<std::string>(row, "table_name");
      if (!table)
        return std::unexpected(MaintenanceError(
            m::Backend{fmt::format("list_retention: error retrieving column table_name: {}", table.error())}));
      auto policy = policy_from_row(row);
      if (!policy) return std::unexpected(MaintenanceError(m::Backend{"list_retention: " + policy.error()}));
      rows.push_back({std::move(*table), std::move(*policy)});
    }
    return rows;
  }

  std::expected<void, SweepError> sweep(const SweepPass& pass) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(pool_error("retention pool", client.error()));
    PostgresSweep session(**client);
    return pass(session);
  }

  std::expected<VacuumReport, MaintenanceError> vacuum() override {
    auto client = pool_.get();
    if (!client) return std::unexpected(pool_error("vacuum pool", client.error()));
    const auto started = std::chrono::steady_clock::now();
    // A simple query: VACUUM refuses to run inside a transaction block, which the extended
    // protocol's implicit one would be.
    if (auto done = (*client)->exec("VACUUM ANALYZE"); !done)
      return std::unexpected(maintenance_pg_error("VACUUM ANALYZE", done.error()));
    return VacuumReport{"postgres", elapsed_ms(std::chrono::steady_clock::now() - started)};
  }

  std::expected<ArchiveReport, MaintenanceError> archive_expired(const ArchiveWindow& window) override {
    auto client = pool_.get();
    if (!client) return std::unexpected(pool_error("archive pool", client.error()));
    std::vector<std::string> keys_left;
    auto report = run_archive_steps(kArchiveSql, window, [&](const char* sql, std::string_view label,
                                                             std::optional<uint64_t> seconds)
                                                             -> std::expected<uint64_t, MaintenanceError> {
      PgParams params;
      if (seconds) params.real(static_cast<double>(*seconds));
      auto result = store::pg_execute(**client, sql, params);
      if (!result && label == kArchiveSql.back().label && result.error().sqlstate == "23503")
        return expired_keys_one_by_one(**client, label, params, keys_left);
      if (!result)
        return std::unexpected(
            MaintenanceError(m::Backend{store::pg_commit_statement_text(label, result.error(), (*client)->get())}));
      return store::pg_affected_rows(result->get());
    });
    if (report) report->federation_keys_left = std::move(keys_left);
    return report;
  }

 private:
  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<MaintenanceStore> postgres_maintenance_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresMaintenance>(backend);
}

}  // namespace rodad::maintenance
