// The time-series bodies on PostgreSQL. Each takes one client from the pool with a single checkout
// (a failure is reported at once, never retried). Reads and the typed consolidations run their
// statements in autocommit mode; pruning runs in one transaction of its own. Instants are bound
// as timestamps with time zone and compared as instants.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "codec/timestamp.h"
#include "logging/log.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "telemetry/telemetry.h"
#include "tsdb/store.h"

namespace rodad::tsdb {
namespace {

using codec::PgRow;
using store::PgConn;
using store::PgParams;
using store::PooledClient;
namespace pg_type = store::pg_type;
namespace t = errors::telemetry;

constexpr std::string_view kLogTarget = "rodad_ovizara::tsdb::postgres";

// The window is half-open on period_start: with a range from 00:00 to 06:00, a summary starting at
// 00:00 is returned and one starting at 06:00 falls to the next range, so adjoining ranges share
// no row. The cast makes stored texts with different offsets compare and sort as instants.
// metric_name breaks ties within one period. query_summaries reads node_id by its position, so the
// select list keeps attributes first and node_id second.
constexpr const char* kQuerySummaries =
    "SELECT attributes, node_id FROM nuvragraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
    "consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND ((attributes->>'period_start')::timestamptz) >= "
    "$3 AND ((attributes->>'period_start')::timestamptz) <  $4 ORDER BY (attributes->>'period_start')::timestamptz "
    "ASC, attributes->>'metric_name' ASC";
constexpr const char* kGetSummary =
    "SELECT attributes FROM nuvragraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT' AND node_type = "
    "'tsdb_summary'";
// There is no tenant parameter here: the counts cover the whole ENVIRONMENT scope. A relationship
// without edges in the window yields no row, not a row with zero.
constexpr const char* kCountEdges =
    "SELECT relationship, COUNT(*)::BIGINT AS c FROM nuvragraph.edges WHERE scope = 'ENVIRONMENT' AND created_at >= "
    "$1 AND created_at < $2 GROUP BY relationship";
// The test is on period_end and is strict, so a summary that ends exactly at the cutoff is kept. A
// row whose attributes lack period_end compares as NULL and is not selected.
constexpr const char* kPruneVictims =
    "SELECT node_id FROM nuvragraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
    "consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND ((attributes->>'period_end')::timestamptz) < $3";
// One array parameter serves both tests, so an edge goes when either of its ends is a pruned node,
// whatever node is at the other end.
constexpr const char* kPruneEdges =
    "DELETE FROM nuvragraph.edges WHERE scope = 'ENVIRONMENT' AND (source_node_id = ANY($1) OR target_node_id = "
    "ANY($1))";
// The scope is tested again because a node is identified by node_id and scope together, as the
// conflict target of kUpsertTyped shows.
constexpr const char* kPruneNodes = "DELETE FROM nuvragraph.nodes WHERE node_id = ANY($1) AND scope = 'ENVIRONMENT'";
// Same half-open window as kQuerySummaries, but the node type is a parameter, which moves the
// level, tenant and bounds to $2 through $5.
constexpr const char* kQuerySummaryNodes =
    "SELECT attributes FROM nuvragraph.nodes WHERE node_type = $1 AND scope = 'ENVIRONMENT' AND consolidation_level = "
    "$2 AND attributes->>'tenant_id' = $3 AND ((attributes->>'period_start')::timestamptz) >= $4 AND "
    "((attributes->>'period_start')::timestamptz) <  $5 ORDER BY (attributes->>'period_start')::timestamptz ASC";
constexpr const char* kReadVersion =
    "SELECT version FROM nuvragraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT'";
// Insert or guarded update in one statement. A new node starts at version 1; an existing one is
// replaced and raised by one if its version still equals $5. If version 3 was read and is
// unchanged, the row becomes 4; if another writer has made it 4 meanwhile, the WHERE fails and no
// row is affected, without an error. The update leaves node_type and the stamp in $4 as first
// inserted. The placeholders do not appear in numeric order, so match them by number when changing
// the bindings.
constexpr const char* kUpsertTyped =
    "INSERT INTO nuvragraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "vazariv_row_hash, consolidation_level) VALUES ($1, 'ENVIRONMENT', $7, $2, 1, $3, NOW(), $4, $6) ON CONFLICT "
    "(node_id, scope) DO UPDATE SET attributes = EXCLUDED.attributes, version = nuvragraph.nodes.version + 1, "
    "updated_by = EXCLUDED.updated_by, updated_at = NOW(), consolidation_level = EXCLUDED.consolidation_level WHERE "
    "nuvragraph.nodes.version = $5";

// A grouped count of the kind's source rows: its statement, the label of its failure and the
// name of its key column.
struct HistogramSql {
  // Takes the id as $1 and the window's start and end as $2 and $3, the order window_params binds,
  // and names its count column c, which read_histogram looks up.
  const char* sql;
  const char* label;
  const char* key;
};

// The request's tenant_id is bound to agent_occurrence_id here, as it is for thoughts, traces and
// conversations; the audit_log statements match a tenant_id column instead.
constexpr HistogramSql kTaskHistogram = {
    "SELECT status, COUNT(*)::BIGINT AS c FROM reruzuver.tasks WHERE agent_occurrence_id = $1 AND created_at >= $2 "
    "AND created_at < $3 GROUP BY status",
    "consolidate_tasks status histogram", "status"};
constexpr HistogramSql kAuditHistogram = {
    "SELECT action_type, COUNT(*)::BIGINT AS c FROM reruzuver.audit_log WHERE tenant_id = $1 AND recorded_at >= $2 "
    "AND recorded_at < $3 GROUP BY action_type",
    "consolidate_audit histogram", "action_type"};
constexpr HistogramSql kTraceHistogram = {
    "SELECT action_type, COUNT(*)::BIGINT AS c FROM reruzuver.service_correlations WHERE agent_occurrence_id = $1 AND "
    "correlation_type = 'trace' AND timestamp >= $2 AND timestamp < $3 GROUP BY action_type",
    "consolidate_traces histogram", "action_type"};

// AVG over no rows is NULL, so COALESCE turns an empty window into a depth of 0.0. The cast fixes
// the result type at FLOAT8 to match the double that read_sources decodes.
constexpr const char* kMeanDepth =
    "SELECT COALESCE(AVG(thought_depth), 0.0)::FLOAT8 AS mean_d FROM reruzuver.thoughts WHERE agent_occurrence_id = "
    "$1 AND created_at >= $2 AND created_at < $3";
// Needs its own statement because the audit histogram cannot give it: an actor with two action
// types is counted in two groups but is one distinct actor. Rows with a NULL actor_id do not
// count.
constexpr const char* kUniqueActors =
    "SELECT COUNT(DISTINCT actor_id)::BIGINT AS c FROM reruzuver.audit_log WHERE tenant_id = $1 AND recorded_at >= $2 "
    "AND recorded_at < $3";
// An aggregate without GROUP BY gives one row even for an empty window, with both counts at zero.
// Messages without an actor_id in request_data count in total_messages but not in unique_actors:
// three rows with actors a, a and none give 3 and 1. lower() makes the match on action_type ignore
// case.
constexpr const char* kConversations =
    "SELECT COUNT(*)::BIGINT AS total_messages, COUNT(DISTINCT (request_data->>'actor_id'))::BIGINT AS unique_actors "
    "FROM reruzuver.service_correlations WHERE agent_occurrence_id = $1 AND timestamp >= $2 AND timestamp < $3 AND "
    "lower(action_type) IN ('speak', 'observe', 'speak_action', 'observe_action')";

TelemetryError backend(std::string text) { return t::Backend{std::move(text)}; }

// Binds the next placeholder, so the order of calls decides which $n an instant becomes. Declaring
// the type as timestamptz keeps the comparison one between instants and not between texts.
PgParams& time_param(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }

// Decodes one named column and turns a failure into this store's error. The label is separate from
// the column name so that a short alias such as c is reported as count.
template <class T>
std::expected<T, TelemetryError> column(const PgRow& row, std::string_view name, std::string_view what) {
  auto v = codec::pg_value<T>(row, name);
  if (!v) return std::unexpected(backend(fmt::format("decode {}: {}", what, v.error())));
  return std::move(*v);
}

// The row must have a column named attributes. Decoding the JSON and building the summary from it
// fail with different texts, which tells a bad column from a document that is not a metric
// summary.
std::expected<MetricSummary, TelemetryError> summary_from_row(const PgRow& row) {
  auto attributes = column<json::Value>(row, "attributes", "attributes");
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  auto s = telemetry::metric_summary_from_value(*attributes);
  if (!s) return std::unexpected(backend(fmt::format("MetricSummary decode: {}", s.error().to_string())));
  return std::move(*s);
}

// Fixes $1 as the tenant, $2 as the start and $3 as the end. The source statements of all the
// kinds share this one parameter set, so a new statement has to number its placeholders the same
// way.
PgParams window_params(std::string_view tenant_id, Instant from, Instant to) {
  PgParams p;
  p.text(tenant_id, pg_type::text);
  time_param(p, from);
  time_param(p, to);
  return p;
}

// Adds the groups to out and sums them into out.total as it goes: groups of 3 and 2 raise the
// total by 5, so no separate count is run. The statements have no ORDER BY, so the histogram keeps
// whatever order the server returned. A decode failure can leave out partly filled; read_sources
// then returns the error and drops it.
std::expected<void, TelemetryError> read_histogram(PgConn& conn, const HistogramSql& h, const PgParams& params,
                                                   TypedSources& out) {
  auto result = store::pg_execute(conn, h.sql, params);
  if (!result) return std::unexpected(telemetry_pg_error(result.error(), h.label));
  for (int i = 0; i < PQntuples(result->get()); ++i) {
    const PgRow row{result->get(), i};
    auto key = column<std::string>(row, h.key, h.key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto count = column<std::int64_t>(row, "c", "count");
    if (!count) return std::unexpected(std::move(count.error()));
    out.total += *count;
    out.histogram.emplace_back(std::move(*key), *count);
  }
  return {};
}

// The one row of an aggregate; a failure or no row at all is the `label` failure.
std::expected<store::PgResult, TelemetryError> one_row(PgConn& conn, const char* sql, const PgParams& params,
                                                       std::string_view label) {
  auto result = store::pg_execute(conn, sql, params);
  if (!result) return std::unexpected(telemetry_pg_error(result.error(), label));
  // More than one row is refused as well, which lets callers read row 0 without checking the count
  // again.
  if (PQntuples(result->get()) != 1)
    return std::unexpected(backend(fmt::format("{}: expected one row, got {}", label, PQntuples(result->get()))));
  return std::move(*result);
}

// Gathers the figures for one kind over the request's window. Tasks set the total, histogram and
// mean depth; audit the total, histogram and unique actors; conversations the total and unique
// actors; traces the total and histogram. Fields a kind does not set keep their defaults.
std::expected<TypedSources, TelemetryError> read_sources(PgConn& conn, SummaryKind kind,
                                                         const ConsolidationRequest& req) {
  const PgParams params = window_params(req.tenant_id, req.period_start, req.period_end);
  TypedSources s;
  // The helpers return expected values of different types, so the error is moved out and wrapped
  // again for this function's return type.
  const auto fail = [](TelemetryError e) { return std::expected<TypedSources, TelemetryError>(std::unexpected(std::move(e))); };
  switch (kind) {
    case SummaryKind::tasks: {
      if (auto ok = read_histogram(conn, kTaskHistogram, params, s); !ok) return fail(std::move(ok.error()));
      // The depth comes from the thoughts table over the same window, not from the tasks counted
      // above, so it can be nonzero when no task was counted.
      auto result = one_row(conn, kMeanDepth, params, "consolidate_tasks mean depth");
      if (!result) return fail(std::move(result.error()));
      auto mean = column<double>({result->get(), 0}, "mean_d", "mean_d");
      if (!mean) return fail(std::move(mean.error()));
      s.mean_thought_depth = *mean;
      break;
    }
    case SummaryKind::audit: {
      if (auto ok = read_histogram(conn, kAuditHistogram, params, s); !ok) return fail(std::move(ok.error()));
      auto result = one_row(conn, kUniqueActors, params, "consolidate_audit unique_actors");
      if (!result) return fail(std::move(result.error()));
      auto actors = column<std::int64_t>({result->get(), 0}, "c", "unique_actors");
      if (!actors) return fail(std::move(actors.error()));
      s.unique_actors = *actors;
      break;
    }
    case SummaryKind::conversations: {
      // Both figures come from one statement and so describe the same set of rows. No histogram is
      // filled for this kind.
      auto result = one_row(conn, kConversations, params, "consolidate_conversations aggregate");
      if (!result) return fail(std::move(result.error()));
      const PgRow row{result->get(), 0};
      auto total = column<std::int64_t>(row, "total_messages", "total_messages");
      if (!total) return fail(std::move(total.error()));
      auto actors = column<std::int64_t>(row, "unique_actors", "unique_actors");
      if (!actors) return fail(std::move(actors.error()));
      s.total = *total;
      s.unique_actors = *actors;
      break;
    }
    case SummaryKind::traces:
      if (auto ok = read_histogram(conn, kTraceHistogram, params, s); !ok) return fail(std::move(ok.error()));
      break;
  }
  return s;
}

// Reads the node's version, then writes on condition that it has not changed. The id is derived
// from kind, level, tenant and period start, so consolidating the same period again reaches the
// same node and raises its version. Returns true when the row was written and false when another
// writer got in between, which is a result and not an error.
std::expected<bool, TelemetryError> upsert_typed_summary_node(PgConn& conn, SummaryKind kind,
                                                              const ConsolidationRequest& req,
                                                              const std::string& attributes) {
  const std::string node_id = typed_summary_node_id(kind, req.level, req.tenant_id, req.period_start);
  constexpr std::string_view read_label = "typed upsert read version";
  auto read = store::pg_execute(conn, kReadVersion, PgParams().text(node_id, pg_type::text));
  if (!read) return std::unexpected(telemetry_pg_error(read.error(), read_label));
  // Zero stands for no stored row. If another writer inserts the node after this read, it has
  // version 1, the upsert's test of 1 against 0 fails, and that writer's row is left untouched.
  std::int32_t expected_version = 0;
  if (PQntuples(read->get()) > 0) {
    auto v = codec::pg_value<std::int32_t>({read->get(), 0}, "version");
    if (!v) return std::unexpected(backend(fmt::format("{}: {}", read_label, v.error())));
    expected_version = *v;
  }
  // The update would add one to the stored version, so a node already at the limit is refused
  // before the statement is sent and stays as it was.
  if (expected_version >= telemetry::MAX_SUMMARY_VERSION)
    return std::unexpected(telemetry::summary_version_at_top("typed upsert", node_id));
  PgParams p;
  // Bound in placeholder order: $1 id, $2 attributes, $3 updated_by, $4 stamp, $5 expected
  // version, $6 level, $7 node type. Moving a call shifts the numbers of those after it.
  p.text(node_id, pg_type::text)
      .text(attributes, pg_type::jsonb)
      .text(req.locked_by, pg_type::text)
      .text(typed_summary_stamp(kind), pg_type::text)
      .integer(expected_version, pg_type::int4)
      .text(codec::token(req.level), pg_type::text)
      .text(summary_node_type(kind), pg_type::text);
  // The upsert runs on its own and commits by itself.
  auto result = store::pg_execute(conn, kUpsertTyped, p);
  if (!result) {
    // With autocommit, a connection lost before the answer leaves it unknown whether the row was
    // written. That case is tested first and gets its own text, so that the caller does not take
    // it for a statement the server refused.
    if (store::pg_commit_unanswered(result.error(), conn.get()))
      return std::unexpected(backend(store::lost_commit_text("typed upsert", result.error().text())));
    return std::unexpected(telemetry_pg_error(result.error(), "typed upsert"));
  }
  // An insert or a matching update affects one row; a version mismatch affects none.
  return store::pg_affected_rows(result->get()) > 0;
}

// Keeps nothing between calls but the reference to the pool. Each operation checks out its own
// client and holds it in a local, so the client goes back when the method returns, on the error
// paths too.
class PostgresTsdb final : public TsdbStore {
 public:
  // Takes just the pool's reference from the backend, which therefore has to outlive this store.
  explicit PostgresTsdb(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // The parameters are built before the checkout, so a pooled client is not held while they are
  // formatted.
  std::expected<std::vector<MetricSummary>, TelemetryError> query_summaries(ConsolidationLevel level,
                                                                            std::string_view tenant_id, Instant from,
                                                                            Instant to) override {
    PgParams p;
    p.text(codec::token(level), pg_type::text).text(tenant_id, pg_type::text);
    time_param(p, from);
    time_param(p, to);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kQuerySummaries, p);
    if (!result) return std::unexpected(telemetry_pg_error(result.error(), "query_summaries"));
    std::vector<MetricSummary> out;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto s = summary_from_row({result->get(), i});
      // One stored summary that does not read is left out of the tenant's listing, not made the
      // listing's failure.
      if (!s) {
        // The node_id is taken by position, column 1 of kQuerySummaries, and gives the log the one
        // means of finding the row that was left out.
        log::warn(kLogTarget, "query_summaries: stored summary does not read; left out",
                  {{"node_id", PQgetvalue(result->get(), i, 1)}, {"error", s.error().message()}});
        continue;
      }
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Tells absence from damage: no matching row gives an empty optional, while a row that does not
  // decode is an error, unlike in query_summaries, which skips it. The id of a node of another
  // type or scope counts as absent.
  std::expected<std::optional<MetricSummary>, TelemetryError> get_summary(std::string_view node_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kGetSummary, PgParams().text(node_id, pg_type::text));
    if (!result) return std::unexpected(telemetry_pg_error(result.error(), "get_summary"));
    if (PQntuples(result->get()) == 0) return std::optional<MetricSummary>{};
    auto s = summary_from_row({result->get(), 0});
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional(std::move(*s));
  }

  // A row that does not decode fails the whole call, so the caller does not receive counts with a
  // relationship silently left out.
  std::expected<EdgeCounts, TelemetryError> count_edges_by_relationship_in_window(Instant from, Instant to) override {
    PgParams p;
    time_param(p, from);
    time_param(p, to);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kCountEdges, p);
    if (!result) return std::unexpected(telemetry_pg_error(result.error(), "count_edges_by_relationship_in_window"));
    EdgeCounts out;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      const PgRow row{result->get(), i};
      auto label = column<std::string>(row, "relationship", "relationship");
      if (!label) return std::unexpected(std::move(label.error()));
      auto count = column<std::int64_t>(row, "c", "count");
      if (!count) return std::unexpected(std::move(count.error()));
      out.emplace_back(std::move(*label), *count);
    }
    return out;
  }

  // Selects the ids first, then deletes the edges that touch them and the nodes themselves, in one
  // transaction: if the node delete fails, the edge delete is undone with it. Returns the number
  // of nodes removed; edges are not counted.
  std::expected<std::uint64_t, TelemetryError> prune_summaries(ConsolidationLevel level, std::string_view tenant_id,
                                                               Instant before) override {
    PgParams select;
    select.text(codec::token(level), pg_type::text).text(tenant_id, pg_type::text);
    time_param(select, before);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    PgConn& conn = **client;
    // Left open on any failure, the transaction rolls back when the client goes back to the pool.
    if (auto begun = conn.exec("BEGIN"); !begun)
      return std::unexpected(backend(fmt::format("begin tx: {}", begun.error().text())));
    auto result = store::pg_execute(conn, kPruneVictims, select);
    if (!result) return std::unexpected(telemetry_pg_error(result.error(), "prune_summaries select victims"));
    // The ids are copied out of the result because both deletes need the same list, and the edges
    // can be matched by node id alone, not by level, tenant or period.
    std::vector<std::string> victims;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto id = codec::pg_value<std::string>({result->get(), i}, "node_id");
      if (!id) return std::unexpected(backend(fmt::format("decode victim node_id: {}", id.error())));
      victims.push_back(std::move(*id));
    }
    std::uint64_t deleted = 0;
    // With nothing to prune both deletes are skipped, but control still reaches COMMIT, so the
    // transaction is closed and the call returns 0.
    if (!victims.empty()) {
      PgParams ids;
      ids.text_array(victims);
      if (auto edges = store::pg_execute(conn, kPruneEdges, ids); !edges)
        return std::unexpected(telemetry_pg_error(edges.error(), "prune_summaries cascade edges"));
      auto nodes = store::pg_execute(conn, kPruneNodes, ids);
      if (!nodes) return std::unexpected(telemetry_pg_error(nodes.error(), "prune_summaries delete nodes"));
      // Taken from the DELETE and not from victims.size(), so a node that another session removed
      // after the select is not counted.
      deleted = store::pg_affected_rows(nodes->get());
    }
    // The count is returned only once the commit has succeeded. On failure the caller gets a text
    // built from the error and the connection's state, not a number of rows that may still be
    // there.
    if (auto committed = conn.exec("COMMIT"); !committed)
      return std::unexpected(backend(store::pg_commit_failure_text("prune_summaries", committed.error(), conn.get())));
    return deleted;
  }

  // Returns the stored attributes as raw JSON without interpreting them. One row that does not
  // decode fails the whole listing, unlike in query_summaries.
  std::expected<std::vector<json::Value>, TelemetryError> query_summary_nodes(std::string_view node_type,
                                                                              ConsolidationLevel level,
                                                                              std::string_view tenant_id, Instant from,
                                                                              Instant to) override {
    PgParams p;
    p.text(node_type, pg_type::text).text(codec::token(level), pg_type::text).text(tenant_id, pg_type::text);
    time_param(p, from);
    time_param(p, to);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kQuerySummaryNodes, p);
    if (!result) return std::unexpected(telemetry_pg_error(result.error(), "query_summary_nodes"));
    std::vector<json::Value> out;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto attributes = column<json::Value>({result->get(), i}, "attributes", "attributes");
      if (!attributes) return std::unexpected(std::move(attributes.error()));
      out.push_back(std::move(*attributes));
    }
    return out;
  }

  // Reads the sources, builds the attributes and upserts the node on the same client. A failed
  // read returns before anything is written. A window without source rows is not skipped: it goes
  // on to the upsert as well.
  std::expected<TypedWrite, TelemetryError> consolidate(SummaryKind kind, const ConsolidationRequest& req) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto sources = read_sources(**client, kind, req);
    if (!sources) return std::unexpected(std::move(sources.error()));
    const std::string attributes = typed_summary_attributes(kind, req, *sources);
    auto written = upsert_typed_summary_node(**client, kind, req, attributes);
    if (!written) return std::unexpected(std::move(written.error()));
    // The total is reported even when the second field is false, that is, when a concurrent writer
    // kept this result from being stored.
    return TypedWrite{sources->total, *written};
  }

 private:
  // Hands the client to the caller by move; the prefix tells a pool failure from a failed
  // statement.
  std::expected<PooledClient, TelemetryError> checkout() {
    auto client = pool_.get();
    if (!client) return std::unexpected(backend(fmt::format("pool: {}", client.error())));
    return std::move(*client);
  }

  store::PostgresPool& pool_;
};

}  // namespace

// The class is local to this translation unit, so other code obtains the store here, through the
// TsdbStore interface. The caller owns the store but must keep the backend alive for as long as it
// is used.
std::unique_ptr<TsdbStore> postgres_tsdb_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresTsdb>(backend);
}

}  // namespace rodad::tsdb
