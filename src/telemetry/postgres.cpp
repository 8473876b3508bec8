// The telemetry store's bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried) and runs every statement of its
// operation on it; a consolidation keeps the client from its lock insert to its release.
//
// A roll-up runs in one transaction. At level basic the raw rows are deleted and aggregated by
// the same statement (DELETE ... RETURNING under the aggregate), so exactly the rows that are
// summarised go, whatever other sessions insert meanwhile; a later failure rolls the deletion back
// with the summaries and edges.
#include <limits>

#include <fmt/format.h>

#include "codec/pg_column.h"
#include "common/time.h"
#include "crypto/uuid.h"
#include "graph/records.h"
#include "logging/log.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "telemetry/store.h"

namespace rodad::telemetry {
namespace {

using codec::PgRow;
using store::DbError;
using store::PgConn;
using store::PgParams;
namespace pg_type = store::pg_type;
namespace t = errors::telemetry;

constexpr std::string_view kLogTarget = "rodad_ovizara::telemetry::postgres";

// A decoding failure carries the column's name, and callers pass it up unchanged. Where NULL is a
// legitimate answer, T has to be a std::optional, as in aggregate_row.
template <class T>
std::expected<T, TelemetryError> column(const PgRow& row, std::string_view name) {
  auto v = codec::pg_value<T>(row, name);
  if (!v) return std::unexpected(backend_error(fmt::format("decode {}: {}", name, v.error())));
  return std::move(*v);
}

// For reads and for statements inside a transaction, where a lost answer leaves nothing committed
// by the statement itself. A statement that commits on its own goes through write instead.
std::expected<store::PgResult, TelemetryError> run(PgConn& conn, const char* sql, const PgParams& params,
                                                   std::string_view label) {
  auto result = store::pg_execute(conn, sql, params);
  if (!result) return std::unexpected(telemetry_pg_error(result.error(), label));
  return std::move(*result);
}

// One statement that commits by itself (outside a transaction): without the server's answer it
// may have, and the failure says the write may be stored.
std::expected<store::PgResult, TelemetryError> write(PgConn& conn, const char* sql, const PgParams& params,
                                                     std::string_view label) {
  auto result = store::pg_execute(conn, sql, params);
  if (!result) {
    if (store::pg_commit_unanswered(result.error(), conn.get()))
      return std::unexpected(TelemetryError(t::Backend{store::lost_commit_text(label, result.error().text())}));
    return std::unexpected(telemetry_pg_error(result.error(), label));
  }
  return std::move(*result);
}

// Parameters are numbered by the order in which they are added, so the place of this call among
// the others decides which $n the time fills.
PgParams& time_param(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }

// ---------------------------------------------------------------------------------------------
// Recording

constexpr const char* kInsert =
    "INSERT INTO nuvragraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// The seven columns travel as text arrays walked in step, so a batch is one statement.
constexpr const char* kInsertBatch =
    "INSERT INTO nuvragraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
    "expires_at) SELECT u.id::uuid, u.name, u.tenant, u.value::float8, u.labels::jsonb, u.observed::timestamptz, "
    "u.expires::timestamptz FROM UNNEST($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
    "$7::text[]) AS u(id, name, tenant, value, labels, observed, expires)";

// ---------------------------------------------------------------------------------------------
// Listing

std::expected<MetricObservation, TelemetryError> observation_from_row(const PgRow& row) {
  // Columns are found by name, so their order in the SELECT does not matter. The first column that
  // does not decode ends the reading, and no half-filled observation is returned.
  MetricObservation o;
  auto id = column<std::string>(row, "metric_id");
  if (!id) return std::unexpected(std::move(id.error()));
  o.metric_id = std::move(*id);
  auto expires = column<Instant>(row, "expires_at");
  if (!expires) return std::unexpected(std::move(expires.error()));
  o.expires_at = *expires;
  auto name = column<std::string>(row, "metric_name");
  if (!name) return std::unexpected(std::move(name.error()));
  o.metric_name = std::move(*name);
  auto tenant = column<std::string>(row, "tenant_id");
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  o.tenant_id = std::move(*tenant);
  auto value = column<double>(row, "value");
  if (!value) return std::unexpected(std::move(value.error()));
  o.value = *value;
  auto labels = column<json::Value>(row, "labels");
  if (!labels) return std::unexpected(std::move(labels.error()));
  o.labels = graph::normal_value(*labels);
  auto observed = column<Instant>(row, "observed_at");
  if (!observed) return std::unexpected(std::move(observed.error()));
  o.observed_at = *observed;
  return o;
}

// ---------------------------------------------------------------------------------------------
// Consolidation

// A worker's own lock is its to take back: one whose answer was lost, or whose release failed,
// would otherwise turn its holder away until it went stale.
constexpr const char* kLockInsert =
    "INSERT INTO nuvragraph.consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) VALUES "
    "($1, $2, $3, $4, NOW()) ON CONFLICT (period_start, tenant_id) DO UPDATE SET locked_at = EXCLUDED.locked_at "
    "WHERE nuvragraph.consolidation_locks.locked_by = EXCLUDED.locked_by RETURNING locked_at::text";

// Both the stamp and the age test use the server's NOW(), so differing worker clocks do not
// matter. When two workers try to break the same lock, the second waits for the first, then tests
// the refreshed locked_at and gets no row back.
const std::string kTakeOver = fmt::format(
    "UPDATE nuvragraph.consolidation_locks SET locked_by = $1, locked_at = NOW() WHERE period_start = $2 AND "
    "tenant_id = $3 AND locked_at < NOW() - INTERVAL '{} seconds' RETURNING locked_at::text",
    STALE_LOCK_SECONDS);

// Only the holder releases: a worker whose stale lock was taken over leaves the new holder's row.
constexpr const char* kRelease =
    "DELETE FROM nuvragraph.consolidation_locks WHERE period_start = $1 AND tenant_id = $2 AND locked_by = $3 AND "
    "locked_at = $4::timestamptz";

// The window is half open: a row observed exactly at $3 is left for the window that starts there.
// Values 2, 4 and 9 of one metric give sum 15, min 2, max 9, mean 5 and count 3; if two of the
// rows share their labels, unique_labels is 2.
constexpr const char* kAggregateBasic =
    "WITH consolidated AS (DELETE FROM nuvragraph.telemetry_metrics WHERE tenant_id = $1 AND observed_at >= $2 AND "
    "observed_at < $3 RETURNING metric_name, value, labels) SELECT metric_name, SUM(value) AS sum_v, MIN(value) AS "
    "min_v, MAX(value) AS max_v, SUM(value) / COUNT(*) AS avg_v, COUNT(*) AS count_v, COUNT(DISTINCT labels) AS unique_labels "
    "FROM consolidated GROUP BY metric_name";

// The same aggregation for one metric ($4 basic, $5 higher), run only where the window as a whole
// holds a metric whose statistics a double cannot hold.
const std::string kAggregateBasicOne = [] {
  // The 16 is the length of the text searched for, which has to occur in kAggregateBasic: replace
  // throws when find returns npos. The condition lands inside the DELETE, so rows of other metrics
  // are neither deleted nor summed.
  std::string sql = kAggregateBasic;
  sql.replace(sql.find("observed_at < $3"), 16, "observed_at < $3 AND metric_name = $4");
  return sql;
}();
// Takes the same $1 to $3 as kAggregateBasic, because plan passes one parameter list to both. It
// has to run after the rollback to the savepoint, when the rows deleted by the first attempt are
// visible again.
constexpr const char* kMetricNamesBasic =
    "SELECT DISTINCT metric_name FROM nuvragraph.telemetry_metrics WHERE tenant_id = $1 AND observed_at >= $2 AND "
    "observed_at < $3";
// Numbered like kAggregateHigher for the same reason. A summary counts when its whole period lies
// within the window. A node without a metric_name attribute yields NULL here, which plan skips.
constexpr const char* kMetricNamesHigher =
    "SELECT DISTINCT attributes->>'metric_name' AS metric_name FROM nuvragraph.nodes WHERE node_type = "
    "'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND "
    "((attributes->>'period_start')::timestamptz) >= $3 AND ((attributes->>'period_end')::timestamptz) <= $4";

// Reads the summaries of the tier below and deletes nothing, so a repeated run sees the same input
// again. The mean is left NULL and reaches aggregate_row as NaN. Distinct label sets are added up:
// periods with 3 and 2 give 5 even where they share a set. SUM over bigint yields numeric in
// PostgreSQL, hence the outer casts back to bigint.
constexpr const char* kAggregateHigher =
    "SELECT attributes->>'metric_name' AS metric_name, SUM((attributes->>'sum')::float8) AS sum_v, "
    "MIN((attributes->>'min')::float8) AS min_v, MAX((attributes->>'max')::float8) AS max_v, NULL::float8 AS avg_v, "
    "SUM((attributes->>'count')::bigint)::bigint AS count_v, "
    "SUM((attributes->>'unique_label_combinations')::bigint)::bigint AS unique_labels FROM nuvragraph.nodes WHERE "
    "node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = $1 AND attributes->>'tenant_id' "
    "= $2 AND ((attributes->>'period_start')::timestamptz) >= $3 AND ((attributes->>'period_end')::timestamptz) <= "
    "$4 GROUP BY attributes->>'metric_name'";
const std::string kAggregateHigherOne = [] {
  std::string sql = kAggregateHigher;
  // The 9 is the length of " GROUP BY". The metric's name is $5 because the level, the tenant and
  // the two window bounds take the first four places.
  sql.replace(sql.find(" GROUP BY"), 9, " AND attributes->>'metric_name' = $5 GROUP BY");
  return sql;
}();

// The row stays locked until the run commits, so no writer changes it between the read and the
// upsert.
constexpr const char* kReadSummary =
    "SELECT version, attributes FROM nuvragraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT' FOR UPDATE";

// The update goes through only while the node still has the version that was read ($5). Read at 3,
// it is stored as 4. For a node that was absent $5 is 0; if another writer has inserted it
// meanwhile at version 1, then 1 is not 0, no row is affected, and the caller sees the conflict.
// The row lock of kReadSummary cannot cover that case, since there was no row to lock.
constexpr const char* kUpsertSummary =
    "INSERT INTO nuvragraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "vazariv_row_hash, consolidation_level) VALUES ($1, 'ENVIRONMENT', 'tsdb_summary', $2, 1, $3, NOW(), $4, $6) ON "
    "CONFLICT (node_id, scope) DO UPDATE SET attributes = EXCLUDED.attributes, version = nuvragraph.nodes.version + "
    "1, updated_by = EXCLUDED.updated_by, updated_at = NOW(), consolidation_level = EXCLUDED.consolidation_level "
    "WHERE nuvragraph.nodes.version = $5";

// Finds the latest earlier summary of the same tier, metric and tenant. The comparison is strict,
// so the summary just written for this period is not its own predecessor. With summaries at 00:00
// and 06:00, a run for 12:00 finds 06:00; without the 06:00 one it finds 00:00.
constexpr const char* kPriorSummary =
    "SELECT node_id FROM nuvragraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
    "consolidation_level = $3 AND attributes @> $1 AND (attributes->>'period_start')::timestamptz < $2 ORDER BY "
    "(attributes->>'period_start')::timestamptz DESC LIMIT 1";

// An edge whose id is already stored is kept as it is and affects no row, so a repeated run
// neither fails on it nor counts it as created.
constexpr const char* kInsertEdge =
    "INSERT INTO nuvragraph.edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes) "
    "VALUES ($1, $2, $3, 'ENVIRONMENT', 'TEMPORAL_NEXT', NULL, $4) ON CONFLICT (edge_id) DO NOTHING";

constexpr std::string_view kSummaryVersion = "tsdb_summary_v0.8.2";

// Reads the result of both tiers' aggregations, which is why the two statements give their columns
// the same names and types.
std::expected<AggregateRow, TelemetryError> aggregate_row(const PgRow& row) {
  AggregateRow r;
  auto name = column<std::string>(row, "metric_name");
  if (!name) return std::unexpected(std::move(name.error()));
  r.metric_name = std::move(*name);
  const std::pair<std::string_view, double*> reals[] = {
      {"sum_v", &r.sum}, {"min_v", &r.min}, {"max_v", &r.max}, {"avg_v", &r.avg}};
  for (const auto& [name, into] : reals) {
    // NULL is an expected answer, as avg_v is NULL above the basic tier. It becomes NaN, which
    // cannot be mistaken for a measured 0.
    auto v = column<std::optional<double>>(row, name);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = v->value_or(std::numeric_limits<double>::quiet_NaN());
  }
  const std::pair<std::string_view, std::int64_t*> counts[] = {{"count_v", &r.count},
                                                               {"unique_labels", &r.unique_labels}};
  for (const auto& [name, into] : counts) {
    // A sum over summaries that all lack the attribute is NULL, and counts as 0 here.
    auto v = column<std::optional<std::int64_t>>(row, name);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = v->value_or(0);
  }
  return r;
}

// Keeps nothing but a reference to the pool. Whatever an operation needs lives in its own locals
// and in the client it borrows, so operations share no state through this object.
class PostgresTelemetry final : public TelemetryStore {
 public:
  explicit PostgresTelemetry(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // The parameters are added in the order of kInsert's columns, $1 to $7. The client is borrowed
  // once they are complete, so it is not held while values are being formatted.
  std::expected<void, TelemetryError> record_metric(const PreparedObservation& p) override {
    const MetricObservation& o = *p.observation;
    PgParams params;
    params.text(p.uuid, pg_type::uuid).text(o.metric_name, pg_type::text).text(o.tenant_id, pg_type::text);
    params.real(o.value).text(p.labels_text, pg_type::jsonb);
    time_param(params, o.observed_at);
    time_param(params, p.expires_at);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = write(**client, kInsert, params, "record_metric");
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  // Builds one array per column, where entry i of all seven arrays forms row i; a push missing
  // from one array would shift its values against the others. Being one statement, the batch is
  // stored whole or not at all: a single bad value or duplicate id refuses every row. Two
  // observations make arrays of two entries each and a result of 2.
  std::expected<std::uint64_t, TelemetryError> record_metrics_batch(
      const std::vector<PreparedObservation>& observations) override {
    std::vector<std::string> columns[7];
    for (auto& c : columns) c.reserve(observations.size());
    for (const auto& p : observations) {
      const MetricObservation& o = *p.observation;
      columns[0].push_back(p.uuid);
      columns[1].push_back(o.metric_name);
      columns[2].push_back(o.tenant_id);
      // With {} fmt writes the shortest decimal that reads back as the same double, so the cast to
      // float8 in the statement loses nothing.
      columns[3].push_back(fmt::format("{}", o.value));
      columns[4].push_back(p.labels_text);
      columns[5].push_back(store::pg_time_text(o.observed_at));
      columns[6].push_back(store::pg_time_text(p.expires_at));
    }
    PgParams params;
    for (const auto& c : columns) params.text_array(c);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = write(**client, kInsertBatch, params, "record_metrics_batch");
    if (!result) return std::unexpected(std::move(result.error()));
    return store::pg_affected_rows(result->get());
  }

  std::expected<std::vector<MetricObservation>, TelemetryError> list_metrics(const MetricFilter& filter,
                                                                              const std::optional<MetricCursor>& cursor,
                                                                              std::int64_t limit) override {
    std::vector<std::string> conditions;
    PgParams params;
    // Names the placeholder for the next parameter to be added, so it has to be called before that
    // parameter is pushed. With a metric name and observed_before set, the tenant is $1, the name
    // $2, the upper bound $3 and the limit $4.
    const auto next = [&] { return fmt::format("${}", params.size() + 1); };
    // The tenant condition is added whatever the filter holds, so the WHERE clause is never empty
    // and a listing stays within one tenant.
    conditions.push_back("tenant_id = $1");
    params.text(filter.tenant_id, pg_type::text);
    if (filter.metric_name) {
      conditions.push_back("metric_name = " + next());
      params.text(*filter.metric_name, pg_type::text);
    }
    if (filter.observed_after) {
      conditions.push_back("observed_at >= " + next());
      time_param(params, *filter.observed_after);
    }
    if (filter.observed_before) {
      conditions.push_back("observed_at < " + next());
      time_param(params, *filter.observed_before);
    }
    // Containment, not equality: a filter of {"a":1} also matches a row labelled {"a":1,"b":2}.
    if (filter.labels_contains) {
      conditions.push_back("labels @> " + next());
      params.text(graph::compact_json(*filter.labels_contains), pg_type::jsonb);
    }
    // The cursor's version and id are both checked before a client is borrowed, so a bad cursor is
    // an invalid argument rather than an error from the server.
    if (cursor) {
      if (auto refusal = codec::agent::cursor_version_refusal(*cursor, "MetricCursor"))
        return std::unexpected(TelemetryError(t::InvalidArgument{std::move(*refusal)}));
      auto id = crypto::uuid_parse(cursor->last_id);
      if (!id) return std::unexpected(TelemetryError(t::InvalidArgument{fmt::format("last_id parse: {}", id.error())}));
      // The timestamp must be bound before next() is called again, or both placeholders would get
      // the same number. The row comparison continues the descending order: after a cursor at
      // 10:00 with id X, rows at 10:00 with a smaller id and all earlier rows qualify, while the
      // cursor's own row does not.
      const std::string ts = next();
      time_param(params, cursor->last_ts);
      const std::string last = next();
      params.text(crypto::uuid_to_string(*id), pg_type::uuid);
      conditions.push_back(fmt::format("(observed_at, metric_id) < ({}, {})", ts, last));
    }
    std::string where;
    for (const auto& c : conditions) where += (where.empty() ? "" : " AND ") + c;
    // The ORDER BY uses the same two columns as the cursor comparison. If one changes without the
    // other, pages would skip or repeat rows.
    const std::string sql = fmt::format(
        "SELECT metric_id::text AS metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at FROM "
        "nuvragraph.telemetry_metrics WHERE {} ORDER BY observed_at DESC, metric_id DESC LIMIT {}",
        where, next());
    params.integer(limit, pg_type::int8);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = run(**client, sql.c_str(), params, "list_metrics");
    if (!result) return std::unexpected(std::move(result.error()));
    std::vector<MetricObservation> rows;
    // One row that does not decode fails the whole page, so the caller is not given a listing with
    // a silent gap.
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto row = observation_from_row({result->get(), i});
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    return rows;
  }

  // Takes the lock for the period and tenant, runs the roll-up in its transaction, and releases
  // the lock whether or not the roll-up succeeded. If another worker holds a live lock, the
  // outcome is returned as it was initialised and nothing is rolled up. The lock statements commit
  // by themselves, outside the transaction, so other workers see the lock while the roll-up is
  // still running.
  std::expected<ConsolidationOutcome, TelemetryError> consolidate_period(const ConsolidationRequest& req) override {
    ConsolidationOutcome outcome;
    // These outlive the block below because the client goes back to the pool at its end. The
    // second release attempt borrows a client of its own, and doing that inside the block would
    // need two at once. The string is the locked_at text returned when the lock was taken.
    std::optional<std::string> held;
    std::expected<RollupCounts, TelemetryError> counts;
    std::expected<store::PgResult, TelemetryError> released;
    {
      auto client = checkout();
      if (!client) return std::unexpected(std::move(client.error()));
      PgConn& conn = **client;
      PgParams lock;
      time_param(lock, req.period_start);
      time_param(lock, req.period_end);
      lock.text(req.tenant_id, pg_type::text).text(req.locked_by, pg_type::text);
      // A row comes back when the lock was free or already belonged to this worker, and then its
      // locked_at identifies this hold. No row means that another worker's name is on it.
      auto inserted = first_text(conn, kLockInsert, lock, "consolidate_period lock insert", write);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      held = std::move(*inserted);
      if (!held) {
        // A separate list, because kTakeOver numbers its parameters differently: the worker first,
        // then the period start and the tenant, with no period end.
        PgParams take;
        take.text(req.locked_by, pg_type::text);
        time_param(take, req.period_start);
        take.text(req.tenant_id, pg_type::text);
        auto taken = first_text(conn, kTakeOver.c_str(), take, "consolidate_period stale-break", write);
        if (!taken) return std::unexpected(std::move(taken.error()));
        held = std::move(*taken);
        if (!held) return outcome;  // a live lock of another worker
        outcome.broke_stale_lock = true;
        log::warn(kLogTarget,
                  fmt::format("consolidate_period: broke stale lock (>{}s); prior worker may have crashed",
                              STALE_LOCK_SECONDS),
                  {{"tenant_id", req.tenant_id}, {"period_start", store::pg_time_text(req.period_start)}});
      }
      // The result is not examined yet. Returning here on an error would leave the lock in place
      // until it went stale.
      counts = rollup_period(conn, req, outcome.metrics_left_raw);
      released = release_lock(conn, req, *held);
    }
    // A roll-up cut off takes its session with it, and a release sent on that session never ran:
    // the release goes again on a session of its own, so the lock does not wait out the
    // stale-lock rule for the other workers. The answer stays the first release's.
    if (!released)
      if (auto client = checkout(); client) (void)release_lock(**client, req, *held);
    // When both the roll-up and the release failed, the roll-up's error is the one reported.
    if (!counts) return std::unexpected(std::move(counts.error()));
    // The roll-up is committed by now: a release that fails leaves it stored.
    if (!released)
      return std::unexpected(
          TelemetryError(t::Backend{store::after_commit_text("rollup", released.error().message())}));
    // No row matched this worker's name and locked_at, so the lock has changed hands. The roll-up
    // is already committed, and the call still succeeds with a warning.
    if (store::pg_affected_rows(released->get()) == 0)
      log::warn(kLogTarget, "consolidate_period: lock was taken over before release; left to its holder",
                {{"tenant_id", req.tenant_id}, {"period_start", store::pg_time_text(req.period_start)}});
    outcome.counts = *counts;
    outcome.ran = true;
    return outcome;
  }

 private:
  std::expected<store::PooledClient, TelemetryError> checkout() {
    auto client = pool_.get();
    if (!client) return std::unexpected(backend_error(fmt::format("pool: {}", client.error())));
    return std::move(*client);
  }

  // Matches on the locked_at of this hold as well as the worker's name. If the same worker has
  // taken the lock again since, the stamp differs and the newer hold is not deleted.
  static std::expected<store::PgResult, TelemetryError> release_lock(PgConn& conn, const ConsolidationRequest& req,
                                                                     const std::string& locked_at) {
    PgParams release;
    time_param(release, req.period_start);
    release.text(req.tenant_id, pg_type::text).text(req.locked_by, pg_type::text).text(locked_at);
    return write(conn, kRelease, release, "consolidate_period lock release");
  }

  // The first column of the first row as text, none without a row; `send` is `write` for a
  // statement that commits by itself.
  static std::expected<std::optional<std::string>, TelemetryError> first_text(PgConn& conn, const char* sql,
                                                                              const PgParams& params,
                                                                              std::string_view label,
                                                                              decltype(&run) send = &run) {
    auto result = send(conn, sql, params, label);
    if (!result) return std::unexpected(std::move(result.error()));
    // A row whose first column is NULL is treated like no row at all.
    if (PQntuples(result->get()) == 0 || PQgetisnull(result->get(), 0, 0)) return std::nullopt;
    // The pointer belongs to the result, which is freed on return, so the text is copied out.
    return std::string(PQgetvalue(result->get(), 0, 0));
  }

  // Opens and ends the transaction around rollup_in_transaction. The counts are handed back only
  // after COMMIT succeeds. When the work fails, the result of the ROLLBACK is ignored so that the
  // original error is the one returned.
  static std::expected<RollupCounts, TelemetryError> rollup_period(PgConn& conn, const ConsolidationRequest& req,
                                                                   std::vector<std::string>& left_raw) {
    if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(telemetry_pg_error(begun.error(), "rollup begin"));
    auto counts = rollup_in_transaction(conn, req, left_raw);
    if (!counts) {
      (void)conn.exec("ROLLBACK");
      return counts;
    }
    // A failed COMMIT has two readings. Without the server's answer the roll-up may be stored, and
    // the message says so; with an answer the error is reported as it stands.
    if (auto done = conn.exec("COMMIT"); !done) {
      if (store::pg_commit_unanswered(done.error(), conn.get()))
        return std::unexpected(
            TelemetryError(t::Backend{store::lost_commit_text("rollup commit", done.error().text())}));
      // A session still inside a transaction must leave it before the client returns to the pool,
      // or the next borrower's statements would run inside it.
      if (!conn.idle()) (void)conn.exec("ROLLBACK");
      return std::unexpected(telemetry_pg_error(done.error(), "rollup commit"));
    }
    return counts;
  }

  // The order fixes the numbering in the aggregation and name statements. Basic takes tenant,
  // start and end as $1 to $3; a higher tier puts the level below in front and so uses $1 to $4.
  // The metric's name that plan appends thus becomes $4 or $5.
  static PgParams window_params(const ConsolidationRequest& req) {
    PgParams params;
    if (req.level != ConsolidationLevel::basic) {
      // Relies on the levels being declared from the lowest tier upwards. Basic has no tier below
      // it and must stay outside this branch, as the subtraction would leave the range.
      const auto below = codec::variant_at<ConsolidationLevel>(static_cast<std::size_t>(req.level) - 1);
      params.text(codec::token(below), pg_type::text);
    }
    params.text(req.tenant_id, pg_type::text);
    time_param(params, req.period_start);
    time_param(params, req.period_end);
    return params;
  }

  // One metric's summary as the run would store it, with the version it was read at.
  struct Planned {
    AggregateRow row;
    std::string node_id;
    // 0 means that no node was stored when the run read it, and kUpsertSummary then inserts it at
    // version 1.
    std::int64_t version = 0;
    MetricSummary summary;
  };

  // What a run will write, and the names of the metrics it passes over. The second list is empty
  // when the single aggregation of the window was enough.
  struct Plan {
    std::vector<Planned> metrics;
    std::vector<std::string> left_raw;
  };

  // The aggregation (at basic, the deletion of the rows it aggregates) and the summaries it makes.
  // `out_of_range` is set, and nothing returned, where a sum overflows in the server.
  static std::expected<std::vector<Planned>, TelemetryError> plan_from(PgConn& conn, const ConsolidationRequest& req,
                                                                       const char* sql, const PgParams& params,
                                                                       bool& out_of_range) {
    // Sets out_of_range but does not clear it, so the caller passes in a flag that is false.
    const bool basic = req.level == ConsolidationLevel::basic;
    auto result = store::pg_execute(conn, sql, params);
    if (!result) {
      // 22003 is PostgreSQL's code for a numeric value out of range; two values of 1e308 bring it
      // about, as their sum exceeds the largest double. The error also aborts the transaction, so
      // the caller must go back to its savepoint before it sends anything else.
      if (result.error().sqlstate == "22003") {
        out_of_range = true;
        return std::vector<Planned>{};
      }
      return std::unexpected(telemetry_pg_error(result.error(), basic ? "rollup aggregate" : "rollup aggregate higher tier"));
    }
    std::vector<Planned> planned;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto row = aggregate_row({result->get(), i});
      if (!row) return std::unexpected(std::move(row.error()));
      Planned p{std::move(*row), {}, 0, {}};
      // The period's start is part of the id and its end is not, so a later run for the same start
      // addresses the same node.
      p.node_id = summary_node_id(req.level, req.tenant_id, p.row.metric_name, req.period_start);
      auto summary = summary_to_store(conn, p.row, req, p.node_id);
      if (!summary) return std::unexpected(std::move(summary.error()));
      p.version = summary->first;
      p.summary = std::move(summary->second);
      planned.push_back(std::move(p));
    }
    return planned;
  }

  static std::expected<void, TelemetryError> exec(PgConn& conn, const char* sql, std::string_view label) {
    if (auto done = conn.exec(sql); !done) return std::unexpected(telemetry_pg_error(done.error(), label));
    return {};
  }

  // A window whose every metric has finite statistics takes one aggregation. Otherwise the window
  // is taken again metric by metric, each under a savepoint, and a metric whose sum or mean a
  // double cannot hold is rolled back to what was stored: its raw rows stay and it is named.
  static std::expected<Plan, TelemetryError> plan(PgConn& conn, const ConsolidationRequest& req) {
    const bool basic = req.level == ConsolidationLevel::basic;
    const PgParams params = window_params(req);
    // Needed for both ways the first attempt can fall short: a server error leaves the transaction
    // unusable until it is rolled back to here, and at basic the aggregation has already deleted
    // the raw rows.
    if (auto ok = exec(conn, "SAVEPOINT rollup_window", "rollup aggregate"); !ok) return std::unexpected(ok.error());
    bool out_of_range = false;
    auto whole = plan_from(conn, req, basic ? kAggregateBasic : kAggregateHigher, params, out_of_range);
    if (!whole) return std::unexpected(std::move(whole.error()));
    // The test is on the summary to be stored, which at basic may already include an earlier run's
    // figures, and not only on the fresh aggregate.
    if (!out_of_range && std::ranges::all_of(*whole, [](const Planned& p) { return summary_is_finite(p.summary); }))
      return Plan{std::move(*whole), {}};
    // Brings back the deleted raw rows and releases the node locks taken since the savepoint. The
    // pass by metric reads and locks the nodes again.
    if (auto ok = exec(conn, "ROLLBACK TO SAVEPOINT rollup_window", "rollup aggregate"); !ok)
      return std::unexpected(ok.error());
    auto names = run(conn, basic ? kMetricNamesBasic : kMetricNamesHigher, params, "rollup aggregate");
    if (!names) return std::unexpected(std::move(names.error()));
    Plan out;
    for (int i = 0; i < PQntuples(names->get()); ++i) {
      auto name = column<std::optional<std::string>>({names->get(), i}, "metric_name");
      if (!name) return std::unexpected(std::move(name.error()));
      // A metric without a name cannot be selected by name in the statements below.
      if (!*name) continue;
      // A fresh copy for each metric keeps the name in the last place; appending to the shared
      // list would move it on with every round.
      PgParams one = params;
      one.text(**name, pg_type::text);
      // The name is reused in each round. PostgreSQL rolls back to the newest savepoint of that
      // name, so metrics planned in earlier rounds keep their deletions.
      if (auto ok = exec(conn, "SAVEPOINT rollup_metric", "rollup aggregate"); !ok) return std::unexpected(ok.error());
      bool overflowed = false;
      auto metric = plan_from(conn, req, basic ? kAggregateBasicOne.c_str() : kAggregateHigherOne.c_str(), one,
                              overflowed);
      if (!metric) return std::unexpected(std::move(metric.error()));
      // The server may refuse the sum, or it may return figures that are not finite once they are
      // made into a summary. With metrics A and B where only B overflows, A is planned and its
      // rows are deleted, while B's deletion is undone and B is listed in left_raw.
      if (overflowed ||
          !std::ranges::all_of(*metric, [](const Planned& p) { return summary_is_finite(p.summary); })) {
        if (auto ok = exec(conn, "ROLLBACK TO SAVEPOINT rollup_metric", "rollup aggregate"); !ok)
          return std::unexpected(ok.error());
        out.left_raw.push_back(**name);
        continue;
      }
      // The statement groups by a single name, so there is at most one summary here. There is none
      // if the metric's rows have gone since the names were read.
      for (auto& p : *metric) out.metrics.push_back(std::move(p));
    }
    return out;
  }

  // The summary to store: a basic window consolidated before takes the new rows in.
  static std::expected<std::pair<std::int64_t, MetricSummary>, TelemetryError> summary_to_store(
      PgConn& conn, const AggregateRow& row, const ConsolidationRequest& req, const std::string& node_id) {
    constexpr std::string_view label = "rollup read current node version";
    auto result = run(conn, kReadSummary, PgParams().text(node_id, pg_type::text), label);
    if (!result) return std::unexpected(std::move(result.error()));
    MetricSummary fresh = summary_of(row, req);
    // Version 0 tells the upsert to expect no node.
    if (PQntuples(result->get()) == 0) return std::pair{std::int64_t{0}, fresh};
    const PgRow stored{result->get(), 0};
    auto version = column<std::int32_t>(stored, "version");
    if (!version) return std::unexpected(std::move(version.error()));
    // A higher tier replaces what was stored: its inputs are not deleted, so the fresh aggregate
    // covers the whole window again and merging would count it twice. At basic the inputs are
    // gone: if the first run took 10 rows and 3 arrived late, the fresh summary covers only those
    // 3 and has to be merged with the stored one.
    if (req.level != ConsolidationLevel::basic) return std::pair{std::int64_t{*version}, fresh};
    auto attributes = column<json::Value>(stored, "attributes");
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    // A stored summary that cannot be read fails the run instead of being overwritten, since the
    // raw rows behind it no longer exist. The rollback then restores the rows of this run.
    auto earlier = metric_summary_from_value(*attributes);
    if (!earlier)
      return std::unexpected(backend_error(
          fmt::format("{}: stored summary {} does not read: {}", label, node_id, earlier.error().to_string())));
    return std::pair{std::int64_t{*version}, merge_summary(*earlier, fresh)};
  }

  // The summary as stored, read back: a row that would not read is never what the raw rows are
  // deleted for.
  static std::expected<void, TelemetryError> check_read_back(PgConn& conn, const std::string& node_id) {
    // Runs in the same transaction, so it sees the upsert before it is committed. A refusal here
    // makes rollup_period roll back, which restores the raw rows too.
    auto result = run(conn, kReadSummary, PgParams().text(node_id, pg_type::text), "rollup upsert summary node");
    if (!result) return std::unexpected(std::move(result.error()));
    const auto refused = [&](std::string why) {
      return std::unexpected(backend_error(
          fmt::format("rollup upsert summary node: summary node {} does not read back: {}", node_id, why)));
    };
    if (PQntuples(result->get()) == 0) return refused("no row");
    auto attributes = column<json::Value>({result->get(), 0}, "attributes");
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    auto back = metric_summary_from_value(*attributes);
    if (!back) return refused(back.error().to_string());
    if (!summary_is_finite(*back)) return refused("a statistic is not finite");
    return {};
  }

  // Plans all metrics first, then writes each summary and links it to its predecessor. An error at
  // any metric goes up to rollup_period, which rolls back the metrics already written as well, so
  // the counts never describe a partial run.
  static std::expected<RollupCounts, TelemetryError> rollup_in_transaction(PgConn& conn,
                                                                           const ConsolidationRequest& req,
                                                                           std::vector<std::string>& left_raw) {
    auto planned = plan(conn, req);
    if (!planned) return std::unexpected(std::move(planned.error()));
    left_raw = std::move(planned->left_raw);
    RollupCounts counts;
    const std::string_view level = codec::token(req.level);
    const std::string period_start =
        time::format_rfc3339(req.period_start, time::Suffix::plus_zero, time::Fraction::grouped);
    for (const auto& [row, node_id, version, summary] : planned->metrics) {
      constexpr std::string_view upsert_label = "rollup upsert summary node";
      // Tested before the upsert, which would raise the version by one more.
      if (version >= MAX_SUMMARY_VERSION) return std::unexpected(summary_version_at_top(upsert_label, node_id));
      // Adds the count of this run's aggregate, not that of the merged summary: 3 late rows
      // joining a summary of 10 add 3. That is why the sum can also stand for the number of
      // deleted raw rows at basic.
      counts.metrics_consolidated += row.count;
      PgParams upsert;
      // The order follows $1 to $6 of kUpsertSummary: node id, attributes, worker, the fixed
      // version text, the version read, and the level. The version is an integer among texts and
      // must stay fifth, where the conflict test reads it.
      upsert.text(node_id, pg_type::text).text(write_metric_summary_json(summary), pg_type::jsonb);
      upsert.text(req.locked_by, pg_type::text).text(kSummaryVersion, pg_type::text);
      upsert.integer(version, pg_type::int4).text(level, pg_type::text);
      auto upserted = run(conn, kUpsertSummary, upsert, upsert_label);
      if (!upserted) return std::unexpected(std::move(upserted.error()));
      // A node changed under the run would lose this window's statistics once the raw rows are
      // gone: the run fails and rolls back instead.
      if (store::pg_affected_rows(upserted->get()) == 0)
        return std::unexpected(backend_error(
            fmt::format("{}: summary node {} was changed by another writer", upsert_label, node_id)));
      if (auto ok = check_read_back(conn, node_id); !ok) return std::unexpected(std::move(ok.error()));
      ++counts.summaries_written;
      // An object with just these two keys, so that the jsonb containment test in kPriorSummary
      // matches summaries whatever other attributes they hold. The writer takes care of quoting in
      // metric and tenant names.
      json::Writer key;
      key.begin_object().key("metric_name").string(row.metric_name).key("tenant_id").string(req.tenant_id).end_object();
      PgParams prior_params;
      prior_params.text(key.take(), pg_type::jsonb);
      time_param(prior_params, req.period_start);
      prior_params.text(level, pg_type::text);
      auto prior = first_text(conn, kPriorSummary, prior_params, "rollup find prior summary");
      if (!prior) return std::unexpected(std::move(prior.error()));
      // The first summary of a metric has nothing before it. It is already written and counted,
      // and only the edge is left out.
      if (!*prior) continue;
      PgParams edge;
      // The edge runs from the earlier summary to the one just written, and its id is made from
      // both node ids in that order.
      edge.text(temporal_edge_id(**prior, node_id), pg_type::uuid).text(**prior, pg_type::text);
      edge.text(node_id, pg_type::text);
      edge.text(temporal_edge_attributes(row.metric_name, req.tenant_id, period_start), pg_type::jsonb);
      auto inserted = run(conn, kInsertEdge, edge, "rollup write TEMPORAL_NEXT edge");
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      // Adds 0 when the edge was stored before, so the count covers new edges only.
      counts.edges_created += static_cast<std::int64_t>(store::pg_affected_rows(inserted->get()));
    }
    // The aggregation deleted exactly the rows it summarised.
    if (req.level == ConsolidationLevel::basic) counts.raw_metrics_deleted = counts.metrics_consolidated;
    return counts;
  }

  // Not owned: the back-end that holds the pool must outlive this store.
  store::PostgresPool& pool_;
};

}  // namespace

TelemetryError telemetry_pg_error(const DbError& error, std::string_view label) {
  // 23505 is PostgreSQL's code for a unique violation. It gets an error of its own, so a caller
  // can tell a duplicate from a back-end that failed.
  if (error.sqlstate == "23505") return already_stored_error(label);
  return t::Backend{fmt::format("{}: {}", label, error.text())};
}

// The store refers to the back-end's pool and does not keep the back-end alive, so the caller must
// drop the store first.
std::unique_ptr<TelemetryStore> postgres_telemetry_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresTelemetry>(backend);
}

}  // namespace rodad::telemetry
