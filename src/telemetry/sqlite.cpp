// The telemetry store's bodies on SQLite. Every body runs inline on the calling thread and holds
// the engine's connection lock for its whole operation; statements are prepared afresh on each
// use. Observation times and window bounds are stored and bound as RFC 3339 text with exactly six
// fraction digits and "Z", so that text order is time order; summary bounds inside node
// attributes have the shorter JSON form and are compared through julianday().
//
// A roll-up runs inside BEGIN IMMEDIATE: its aggregation, summary upserts, edges and the deletion
// of the raw rows it aggregated commit together or not at all, and no writer of another process
// can slip a raw row in between what it aggregates and what it deletes.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "common/time.h"
#include "crypto/uuid.h"
#include "errors/lost_commit.h"
#include "graph/records.h"
#include "logging/log.h"
#include "store/keyset.h"
#include "store/sqlite_backend.h"
#include "store/sqlite_json.h"
#include "store/uuid_spellings.h"
#include "telemetry/store.h"

namespace rodad::telemetry {
namespace {

using codec::SqliteRow;
using codec::StorageClass;
using store::SqliteConn;
using store::SqliteStmt;
namespace t = errors::telemetry;

constexpr std::string_view kLogTarget = "rodad_ovizara::telemetry::sqlite";

// Reads the code and message from the connection, which holds only those of its latest call, so
// this must run before any other statement does.
TelemetryError failed(const SqliteConn& conn, std::string_view label) {
  return telemetry_sqlite_error(conn.errcode(), conn.errmsg(), label);
}

// For a failure whose message was already captured, such as a prepare or a COMMIT; the code still
// comes from the connection and needs the same promptness.
TelemetryError failed(const SqliteConn& conn, std::string_view label, std::string_view text) {
  return telemetry_sqlite_error(conn.errcode(), text, label);
}

// Fills ?1 onwards in list order. A statement with values that are not text binds those by number
// afterwards, so its leading parameters must be the text ones.
void bind_texts(SqliteStmt& stmt, std::initializer_list<std::string_view> values) {
  int i = 1;
  for (std::string_view v : values) stmt.bind(i++, v);
}

// Runs a write to its end under `label`; the rows it changed.
template <class Bind>
std::expected<std::int64_t, TelemetryError> changed(SqliteConn& conn, std::string_view sql, std::string_view label,
                                                    Bind bind) {
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(failed(conn, label, stmt.error()));
  bind(*stmt);
  // A statement that returns rows would stop here with SQLITE_ROW and be reported as failed, so
  // the lock statements with RETURNING go through first_text instead.
  if (stmt->step() != SQLITE_DONE) return std::unexpected(failed(conn, label));
  // Zero is a success with nothing changed: an upsert whose WHERE did not hold, an insert that met
  // DO NOTHING or a delete without a match. Callers tell these cases apart by the count.
  return conn.changes();
}

// The first column of the first row, none without a row; the statement runs to its end.
std::expected<std::optional<std::string>, TelemetryError> first_text(SqliteConn& conn, std::string_view sql,
                                                                     std::string_view label,
                                                                     std::initializer_list<std::string_view> params) {
  // Also runs the lock statements, which write and return a row. Outside a transaction such a
  // write commits as the statement finishes, so stepping on to SQLITE_DONE is what makes a failed
  // commit show up as an error.
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(failed(conn, label, stmt.error()));
  bind_texts(*stmt, params);
  std::optional<std::string> out;
  int rc;
  while ((rc = stmt->step()) == SQLITE_ROW)
    if (!out) out = stmt->text(0);
  if (rc != SQLITE_DONE) return std::unexpected(failed(conn, label));
  return out;
}

// A REAL column that may also hold an INTEGER; NULL (a non-finite value written as null) is NaN.
std::expected<double, codec::SqliteError> real_column(const SqliteRow& row, int index) {
  switch (row.storage_class(index)) {
    case StorageClass::Null: return std::numeric_limits<double>::quiet_NaN();
    case StorageClass::Integer: return static_cast<double>(*row.i64(index));
    default: return row.f64(index);
  }
}

// ---------------------------------------------------------------------------------------------
// Recording

constexpr std::string_view kInsert =
    "INSERT INTO nuvragraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
    "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Binds all seven parameters of kInsert, so the same prepared statement can be filled again for
// each observation of a batch.
void bind_observation(SqliteStmt& stmt, const PreparedObservation& p) {
  const MetricObservation& o = *p.observation;
  bind_texts(stmt, {p.id_text, o.metric_name, o.tenant_id});
  stmt.bind(4, o.value);
  stmt.bind(5, std::string_view(p.labels_text));
  stmt.bind(6, std::string_view(store::sqlite_time_text(o.observed_at)));
  // The id and the expiry come from the prepared record, not from the observation, whose own two
  // members are optional.
  stmt.bind(7, std::string_view(store::sqlite_time_text(p.expires_at)));
}

// A metric_id already stored under another spelling of its UUID is the same id, as it is on
// PostgreSQL, so it is refused as a repeat is; `seen` holds the ids written before in this call.
std::expected<void, TelemetryError> refuse_taken_id(SqliteConn& conn, const PreparedObservation& p,
                                                    std::string_view label, std::set<std::string>& seen) {
  // Compares the UUID and not the text given, and comes before the query, so a repeat within one
  // call is refused without a lookup.
  if (!seen.insert(p.uuid).second) return std::unexpected(already_stored_error(label));
  // Needs p.uuid to parse, as the result is used directly. The answer holds only while no other
  // writer can insert, so callers run this inside the same immediate transaction as their insert.
  auto stored =
      store::stored_uuid_spellings(conn, store::UuidColumn::metric_id, *crypto::uuid_parse(p.uuid), p.id_text);
  if (!stored) return std::unexpected(failed(conn, label, stored.error()));
  if (!stored->empty()) return std::unexpected(already_stored_error(label));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Listing

struct ListStatement {
  // Joined with AND later. The parameter numbers inside the texts refer to positions in params, so
  // entries may be appended but not removed or reordered.
  std::vector<std::string> conditions;
  std::vector<std::string> params;  // all text, from ?1; the limit follows them
  // The number the next pushed value will get, so call it before the push: with only the tenant
  // pushed it gives "?2".
  std::string next() const { return fmt::format("?{}", params.size() + 1); }
};

// Adds one condition per member, all of which must hold. An empty object adds none and so filters
// nothing.
std::expected<void, TelemetryError> label_conditions(const json::Value& contains, ListStatement& s) {
  if (!contains.is_object())
    return std::unexpected(TelemetryError(t::InvalidArgument{"labels_contains must be a JSON object"}));
  // The members are held in ascending key order; key and value travel as parameters only.
  for (const auto& [key, value] : contains.members()) {
    // Taken before either push, because key and value occupy n and n + 1. With tenant and metric
    // name already pushed, n is 3: the key is ?3 and its value ?4.
    const size_t n = s.params.size() + 1;
    s.params.push_back(key);
    json::Writer w;
    // The value is compared as JSON text, so a string keeps its quotes and differs from a number
    // with the same digits.
    codec::agent::write_json(w, value);
    s.params.push_back(w.take());
    s.conditions.push_back(store::sqlite_member_equals("labels", n, n + 1));
  }
  return {};
}

// The column numbers follow the SELECT list in list_metrics and must change with it. One
// unreadable column fails the row, and with it the whole listing, rather than being skipped.
std::expected<MetricObservation, TelemetryError> observation_from_row(const SqliteRow& row) {
  const auto decode = [](std::string_view column, const codec::SqliteError& e) {
    return backend_error(fmt::format("decode {}: {}", column, e.message()));
  };
  MetricObservation o;
  // Columns are checked in a fixed order that is not the column order: labels and the two time
  // texts first, the parsing of the times last. When several are bad, this order decides which
  // error the caller sees.
  auto labels = row.text(4);
  if (!labels) return std::unexpected(decode("labels", labels.error()));
  auto parsed = json::parse(*labels);
  if (!parsed) return std::unexpected(backend_error(fmt::format("labels JSON decode: {}", parsed.error().to_string())));
  o.labels = graph::normal_value(*parsed);
  auto observed = row.text(5);
  if (!observed) return std::unexpected(decode("observed_at", observed.error()));
  auto expires = row.text(6);
  if (!expires) return std::unexpected(decode("expires_at", expires.error()));
  auto id = row.text(0);
  if (!id) return std::unexpected(decode("metric_id", id.error()));
  o.metric_id = std::move(*id);
  auto name = row.text(1);
  if (!name) return std::unexpected(decode("metric_name", name.error()));
  o.metric_name = std::move(*name);
  auto tenant = row.text(2);
  if (!tenant) return std::unexpected(decode("tenant_id", tenant.error()));
  o.tenant_id = std::move(*tenant);
  auto value = real_column(row, 3);
  if (!value) return std::unexpected(decode("value", value.error()));
  o.value = *value;
  auto observed_at = codec::parse_sqlite_datetime_store(*observed);
  if (!observed_at) return std::unexpected(backend_error(std::move(observed_at.error())));
  o.observed_at = *observed_at;
  auto expires_at = codec::parse_sqlite_datetime_store(*expires);
  if (!expires_at) return std::unexpected(backend_error(std::move(expires_at.error())));
  o.expires_at = *expires_at;
  return o;
}

// ---------------------------------------------------------------------------------------------
// Consolidation

// A worker's own lock is its to take back: one left by a call cut off (a killed process) would
// otherwise turn its holder away until it went stale.
constexpr std::string_view kLockInsert =
    "INSERT INTO nuvragraph_consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
    "VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (period_start, tenant_id) DO UPDATE "
    "SET locked_at = excluded.locked_at WHERE nuvragraph_consolidation_locks.locked_by = excluded.locked_by "
    "RETURNING locked_at";

// julianday() reads both the column's own form and any other a row may hold.
const std::string kTakeOver = fmt::format(
    "UPDATE nuvragraph_consolidation_locks SET locked_by = ?1, locked_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
    "WHERE period_start = ?2 AND tenant_id = ?3 AND julianday(locked_at) < julianday('now', '-{} seconds') "
    "RETURNING locked_at",
    STALE_LOCK_SECONDS);

// Only the holder releases: a worker whose stale lock was taken over leaves the new holder's row.
constexpr std::string_view kRelease =
    "DELETE FROM nuvragraph_consolidation_locks WHERE period_start = ?1 AND tenant_id = ?2 AND locked_by = ?3 AND "
    "locked_at = ?4";

// The window takes its start and leaves out its end, so a row observed exactly at the end belongs
// to the next window and none is counted twice. DISTINCT compares the stored label text, so it
// counts different texts.
constexpr std::string_view kAggregateBasic =
    "SELECT metric_name, SUM(value) AS sum_v, MIN(value) AS min_v, MAX(value) AS max_v, AVG(value) AS avg_v, "
    "COUNT(*) AS count_v, COUNT(DISTINCT labels) AS unique_labels FROM nuvragraph_telemetry_metrics WHERE tenant_id "
    "= ?1 AND observed_at >= ?2 AND observed_at < ?3 GROUP BY metric_name";

// Takes only lower summaries lying wholly inside the window; one may end exactly at its end, since
// a summary's own end is exclusive. The average stays NULL because averaging averages would ignore
// how many values each one covers, and the column keeps both aggregates in one layout. Label
// counts are added: two summaries with the same 3 combinations give 6.
constexpr std::string_view kAggregateHigher =
    "SELECT json_extract(attributes, '$.metric_name') AS metric_name, "
    "SUM(CAST(json_extract(attributes, '$.sum') AS REAL)) AS sum_v, "
    "MIN(CAST(json_extract(attributes, '$.min') AS REAL)) AS min_v, "
    "MAX(CAST(json_extract(attributes, '$.max') AS REAL)) AS max_v, NULL AS avg_v, "
    "SUM(CAST(json_extract(attributes, '$.count') AS INTEGER)) AS count_v, "
    "SUM(CAST(json_extract(attributes, '$.unique_label_combinations') AS INTEGER)) AS unique_labels "
    "FROM nuvragraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = ?1 "
    "AND json_extract(attributes, '$.tenant_id') = ?2 "
    "AND julianday(json_extract(attributes, '$.period_start')) >= julianday(?3) "
    "AND julianday(json_extract(attributes, '$.period_end')) <= julianday(?4) "
    "GROUP BY json_extract(attributes, '$.metric_name')";

// At most one row can match, since kUpsertSummary relies on (node_id, scope) being unique.
constexpr std::string_view kReadSummary =
    "SELECT version, attributes FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'";

// A new node starts at version 1 and each update adds 1, but only while the stored version is
// still ?6, the one read earlier; otherwise no row changes. With ?6 at 0 for a node not found, a
// row that exists after all has version 1 or more and is left alone. The value bound to ?5 is
// written on insert and kept by updates.
constexpr std::string_view kUpsertSummary =
    "INSERT INTO nuvragraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "vazariv_row_hash, consolidation_level) VALUES (?1, 'ENVIRONMENT', 'tsdb_summary', ?2, 1, ?3, ?4, ?5, ?7) "
    "ON CONFLICT (node_id, scope) DO UPDATE SET attributes = excluded.attributes, version = nuvragraph_nodes.version "
    "+ 1, updated_by = excluded.updated_by, updated_at = excluded.updated_at, consolidation_level = "
    "excluded.consolidation_level WHERE nuvragraph_nodes.version = ?6";

// The strict comparison keeps a summary from being its own predecessor. The latest earlier start
// wins whatever the gap: for a window at 06:00 with stored starts 18:00 the day before and 00:00,
// it is 00:00. ?4 keeps each level in a chain of its own.
constexpr std::string_view kPriorSummary =
    "SELECT node_id FROM nuvragraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
    "consolidation_level = ?4 AND json_extract(attributes, '$.metric_name') = ?1 AND json_extract(attributes, "
    "'$.tenant_id') = ?2 AND julianday(json_extract(attributes, '$.period_start')) < julianday(?3) ORDER BY "
    "julianday(json_extract(attributes, '$.period_start')) DESC LIMIT 1";

// Linking the same pair again meets the existing edge_id and reports zero changed rows, so the
// edge is not counted a second time.
constexpr std::string_view kInsertEdge =
    "INSERT INTO nuvragraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes) "
    "VALUES (?1, ?2, ?3, 'ENVIRONMENT', 'TEMPORAL_NEXT', NULL, ?4) ON CONFLICT (edge_id) DO NOTHING";

// A metric left raw (its statistics are not finite) keeps its rows: ?4 is the JSON array of their
// names.
constexpr std::string_view kDeleteRaw =
    "DELETE FROM nuvragraph_telemetry_metrics WHERE tenant_id = ?1 AND observed_at >= ?2 AND observed_at < ?3 AND "
    "metric_name NOT IN (SELECT value FROM json_each(?4))";

constexpr std::string_view kSummaryVersion = "tsdb_summary_v0.8.6";

struct Window {
  // A reference, so the request must outlive the window; consolidate_period keeps both for the
  // length of one call.
  const ConsolidationRequest& request;
  std::string start;  // the fixed six-digit form
  std::string end;
};

// Reads either aggregate by position: the name in column 0, the reals in 1 to 4 and the counts in
// 5 and 6. Both queries have to keep that layout.
std::expected<AggregateRow, TelemetryError> aggregate_row(const SqliteRow& row) {
  const auto decode = [](std::string_view column, const codec::SqliteError& e) {
    return backend_error(fmt::format("decode {}: {}", column, e.message()));
  };
  AggregateRow r;
  auto name = row.text(0);
  if (!name) return std::unexpected(decode("metric_name", name.error()));
  r.metric_name = std::move(*name);
  const std::pair<const char*, double*> reals[] = {{"sum_v", &r.sum}, {"min_v", &r.min}, {"max_v", &r.max},
                                                   {"avg_v", &r.avg}};
  for (int i = 0; i < 4; ++i) {
    auto v = real_column(row, i + 1);
    if (!v) return std::unexpected(decode(reals[i].first, v.error()));
    *reals[i].second = *v;
  }
  const std::pair<const char*, std::int64_t*> counts[] = {{"count_v", &r.count}, {"unique_labels", &r.unique_labels}};
  for (int i = 0; i < 2; ++i) {
    // SUM over nothing but NULLs is NULL, which can happen in the higher tier; the field then
    // keeps the value it had. COUNT in the basic query is never NULL.
    if (row.storage_class(i + 5) == StorageClass::Null) continue;
    auto v = row.i64(i + 5);
    if (!v) return std::unexpected(decode(counts[i].first, v.error()));
    *counts[i].second = *v;
  }
  return r;
}

// Gives one row per metric found in the window. An empty window has no groups and returns an empty
// list, which is a success that leads to no summaries.
std::expected<std::vector<AggregateRow>, TelemetryError> aggregate(SqliteConn& conn, const Window& w) {
  const bool basic = w.request.level == ConsolidationLevel::basic;
  const std::string_view prefix = basic ? "rollup aggregate" : "rollup higher tier";
  auto stmt = SqliteStmt::prepare(conn, basic ? kAggregateBasic : kAggregateHigher);
  if (!stmt) return std::unexpected(failed(conn, fmt::format("{} prepare", prefix), stmt.error()));
  if (basic) {
    bind_texts(*stmt, {w.request.tenant_id, w.start, w.end});
  } else {
    // Each level is built from the one just beneath it: weekly has index 2, so this picks index 1,
    // daily. Basic has index 0 and never gets here, so the subtraction cannot wrap.
    const auto below = codec::variant_at<ConsolidationLevel>(static_cast<std::size_t>(w.request.level) - 1);
    // The higher query has the level as ?1, so tenant, start and end each sit one place later than
    // in the basic query.
    bind_texts(*stmt, {codec::token(below), w.request.tenant_id, w.start, w.end});
  }
  std::vector<AggregateRow> rows;
  int rc;
  while ((rc = stmt->step()) == SQLITE_ROW) {
    auto row = aggregate_row(SqliteRow(stmt->get()));
    if (!row) return std::unexpected(std::move(row.error()));
    // All rows are gathered before any summary is written. In the higher tier the writes go to the
    // very table this statement reads, and they should not start while it is still being stepped.
    rows.push_back(std::move(*row));
  }
  // The label tells how far the query got: "query" when it failed before the first row, "collect"
  // when some rows had already come.
  if (rc != SQLITE_DONE)
    return std::unexpected(failed(conn, fmt::format("{} {}", prefix, rows.empty() ? "query" : "collect")));
  return rows;
}

// Version 0 stands for a node that does not exist, as kUpsertSummary numbers stored ones from 1.
struct StoredSummary {
  std::int64_t version = 0;
  std::optional<std::string> attributes;
};

std::expected<StoredSummary, TelemetryError> read_summary(SqliteConn& conn, std::string_view node_id) {
  constexpr std::string_view label = "rollup read summary version";
  auto stmt = SqliteStmt::prepare(conn, kReadSummary);
  if (!stmt) return std::unexpected(failed(conn, label, stmt.error()));
  stmt->bind(1, node_id);
  const int rc = stmt->step();
  // No row is a normal answer, the first consolidation of this window, and is not an error.
  if (rc == SQLITE_DONE) return StoredSummary{};
  if (rc != SQLITE_ROW) return std::unexpected(failed(conn, label));
  SqliteRow row(stmt->get());
  auto version = row.i64(0);
  if (!version) return std::unexpected(backend_error(fmt::format("{}: {}", label, version.error().message())));
  return StoredSummary{*version, stmt->text(1)};
}

// The summary to store: a basic window consolidated before takes the new rows in.
std::expected<MetricSummary, TelemetryError> summary_to_store(const AggregateRow& row, const ConsolidationRequest& req,
                                                              const StoredSummary& stored, std::string_view node_id) {
  MetricSummary fresh = summary_of(row, req);
  // A basic window seen before has lost its raw rows: if 10 were summarised and 3 arrive late, the
  // fresh summary covers just the 3, and storing it alone would drop the 10. Higher levels are
  // computed again from lower summaries that are all still there, so merging would count them
  // twice.
  if (req.level != ConsolidationLevel::basic || stored.version == 0 || !stored.attributes) return fresh;
  // The stored summary is the only record of rows already deleted, so one that does not read stops
  // the run instead of being overwritten.
  auto earlier = deserialize_metric_summary(*stored.attributes);
  if (!earlier)
    return std::unexpected(backend_error(
        fmt::format("rollup read summary version: stored summary {} does not read: {}", node_id,
                    earlier.error().to_string())));
  return merge_summary(*earlier, fresh);
}

// What a run wrote, and the metrics it left raw.
struct RollupResult {
  RollupCounts counts;
  std::vector<std::string> left_raw;
};

// The summary as stored, read back: a row that would not read is never what the raw rows are
// deleted for.
std::expected<void, TelemetryError> check_read_back(SqliteConn& conn, std::string_view node_id) {
  // Runs in the transaction that wrote the node, so it sees the row before the commit, and an
  // error here undoes that write along with the rest.
  auto stored = read_summary(conn, node_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto refused = [&](std::string why) {
    return std::unexpected(backend_error(
        fmt::format("rollup upsert summary node: summary node {} does not read back: {}", node_id, why)));
  };
  if (!stored->attributes) return refused("no attributes");
  auto back = deserialize_metric_summary(*stored->attributes);
  if (!back) return refused(back.error().to_string());
  // Checked again although the summary was finite before writing, since what counts now is the
  // value that comes back from the stored text.
  if (!summary_is_finite(*back)) return refused("a statistic is not finite");
  return {};
}

// Handles the metrics one after another: read the stored node, merge, write, read back, then link
// to the predecessor. Any error ends the loop, and the caller's transaction takes back the
// summaries already written.
std::expected<RollupResult, TelemetryError> write_summaries(SqliteConn& conn, const Window& w,
                                                            const std::vector<AggregateRow>& rows) {
  const ConsolidationRequest& req = w.request;
  RollupResult result;
  RollupCounts& counts = result.counts;
  // Taken once, so all nodes written by one run carry the same updated_at.
  const std::string now = store::sqlite_time_text(time::now());
  const std::string_view level = codec::token(req.level);
  for (const auto& row : rows) {
    const std::string node_id = summary_node_id(req.level, req.tenant_id, row.metric_name, req.period_start);
    auto stored = read_summary(conn, node_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto summary = summary_to_store(row, req, *stored, node_id);
    if (!summary) return std::unexpected(std::move(summary.error()));
    if (!summary_is_finite(*summary)) {
      // The name is what spares the metric's raw rows in kDeleteRaw. Skipping before the counters
      // keeps the metric out of the totals, and an earlier summary of the window stays as it was.
      result.left_raw.push_back(row.metric_name);
      continue;
    }
    constexpr std::string_view upsert_label = "rollup upsert summary node";
    // The update adds 1 to the version, so a node at the top is refused before the write and not
    // counted past it.
    if (stored->version >= MAX_SUMMARY_VERSION) return std::unexpected(summary_version_at_top(upsert_label, node_id));
    // Counts what this run took in, not the merged total: 3 late rows joining a summary of 10 add
    // 3. In a higher tier it is the sum of the lower summaries' counts.
    counts.metrics_consolidated += row.count;
    const std::string attributes = write_metric_summary_json(*summary);
    auto upserted = changed(conn, kUpsertSummary, upsert_label, [&](SqliteStmt& s) {
      bind_texts(s, {node_id, attributes, req.locked_by, now, kSummaryVersion});
      // bind_texts has filled ?1 to ?5; the version must go in as an integer, and the level,
      // though text, follows it as ?7.
      s.bind(6, stored->version);
      s.bind(7, level);
    });
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    // A node changed under the run would lose this window's statistics if the raw rows went on
    // to be deleted: the run fails and rolls back instead.
    if (*upserted == 0)
      return std::unexpected(backend_error(
          fmt::format("{}: summary node {} was changed by another writer", upsert_label, node_id)));
    // Has to come before the raw rows go, which rollup_period deletes only after this function has
    // succeeded for every metric.
    if (auto ok = check_read_back(conn, node_id); !ok) return std::unexpected(std::move(ok.error()));
    ++counts.summaries_written;
    auto prior = first_text(conn, kPriorSummary, "rollup find prior summary",
                            {row.metric_name, req.tenant_id, w.start, level});
    if (!prior) return std::unexpected(std::move(prior.error()));
    // The first summary of a metric at this level has no predecessor, so it is stored without an
    // edge.
    if (!*prior) continue;
    const std::string edge_id = temporal_edge_id(**prior, node_id);
    const std::string edge_attributes = temporal_edge_attributes(row.metric_name, req.tenant_id, w.start);
    auto inserted = changed(conn, kInsertEdge, "rollup write TEMPORAL_NEXT", [&](SqliteStmt& s) {
      bind_texts(s, {edge_id, **prior, node_id, edge_attributes});
    });
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Adds 1 for a new edge and 0 when the pair was linked by an earlier run.
    counts.edges_created += *inserted;
  }
  return result;
}

// An empty list gives "[]", for which json_each yields no rows; NOT IN then holds for each metric,
// and the delete takes the whole window.
std::string names_json(const std::vector<std::string>& names) {
  json::Writer w;
  w.begin_array();
  for (const auto& n : names) w.string(n);
  w.end_array();
  return w.take();
}

// The body issues its own COMMIT as the last step, so each earlier return leaves the transaction
// uncommitted and hands back an error.
std::expected<RollupResult, TelemetryError> rollup_period(SqliteConn& conn, const Window& w) {
  return store::immediate_transaction(
      conn, [&](const std::string& text) { return failed(conn, "rollup begin", text); },
      [&]() -> std::expected<RollupResult, TelemetryError> {
        auto rows = aggregate(conn, w);
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto result = write_summaries(conn, w, *rows);
        if (!result) return result;
        // Only a basic run consumes its input. A higher level reads summaries, and those stay
        // stored, so it can be run again over the same window.
        if (w.request.level == ConsolidationLevel::basic) {
          const std::string kept = names_json(result->left_raw);
          // Uses the same tenant and bounds as kAggregateBasic within the same transaction, so the
          // rows deleted are those aggregated, less the metrics left raw. Changing one condition
          // without the other would lose rows or count them again.
          auto deleted = changed(conn, kDeleteRaw, "rollup delete raw",
                                 [&](SqliteStmt& s) { bind_texts(s, {w.request.tenant_id, w.start, w.end, kept}); });
          if (!deleted) return std::unexpected(std::move(deleted.error()));
          result->counts.raw_metrics_deleted = *deleted;
        }
        // A failed COMMIT is reported as a failed roll-up, so the counts are returned only for
        // work that is stored.
        if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(failed(conn, "rollup commit", c.error()));
        return result;
      });
}

// Holds nothing but a reference to the backend; locks, versions and rows all live in the database,
// and with_conn lends the connection for each call.
class SqliteTelemetry final : public TelemetryStore {
 public:
  explicit SqliteTelemetry(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, TelemetryError> record_metric(const PreparedObservation& p) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(
          conn, [&](const std::string& text) { return failed(conn, "record_metric begin", text); },
          [&]() -> std::expected<void, TelemetryError> {
            // Empty for a single observation, so here only the lookup of stored ids can refuse.
            std::set<std::string> seen;
            if (auto free = refuse_taken_id(conn, p, "record_metric", seen); !free) return free;
            // An id the lookup did not find can still meet a unique constraint, and
            // telemetry_sqlite_error gives that the same already-stored error.
            auto done = changed(conn, kInsert, "record_metric", [&](SqliteStmt& s) { bind_observation(s, p); });
            if (!done) return std::unexpected(std::move(done.error()));
            if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(failed(conn, "record_metric commit", c.error()));
            return {};
          });
    });
  }

  // All or nothing: the first refused or failing observation ends the call before the COMMIT, so
  // no part of the batch is kept. An empty batch commits and returns 0.
  std::expected<std::uint64_t, TelemetryError> record_metrics_batch(
      const std::vector<PreparedObservation>& observations) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(
          conn, [&](const std::string& text) { return failed(conn, "record_metrics_batch begin", text); },
          [&]() -> std::expected<std::uint64_t, TelemetryError> {
            std::uint64_t count = 0;
            {
              // Prepared once for the whole batch. The inner block ends its life before the
              // COMMIT, so no insert statement is open when the transaction closes.
              auto stmt = SqliteStmt::prepare(conn, kInsert);
              if (!stmt) return std::unexpected(failed(conn, "record_metrics_batch prepare", stmt.error()));
              // Shared by the whole loop, so an id given twice in one batch is refused at its
              // second appearance.
              std::set<std::string> seen;
              for (const auto& p : observations) {
                if (auto free = refuse_taken_id(conn, p, "record_metrics_batch insert", seen); !free)
                  return std::unexpected(std::move(free.error()));
                bind_observation(*stmt, p);
                if (stmt->step() != SQLITE_DONE) return std::unexpected(failed(conn, "record_metrics_batch insert"));
                // SQLite refuses to bind new values to a statement that has been stepped and not
                // reset, so this must come before the next observation.
                stmt->reset();
                ++count;
              }
            }
            if (auto c = conn.exec("COMMIT"); !c)
              return std::unexpected(failed(conn, "record_metrics_batch commit", c.error()));
            return count;
          });
    });
  }

  // Builds and checks the query before asking for the connection, so bad labels or a refused
  // cursor return without waiting for the lock.
  std::expected<std::vector<MetricObservation>, TelemetryError> list_metrics(const MetricFilter& filter,
                                                                              const std::optional<MetricCursor>& cursor,
                                                                              std::int64_t limit) override {
    ListStatement s;
    // Always present, so a listing never crosses tenants and the WHERE clause is never empty.
    s.conditions.push_back("tenant_id = ?1");
    s.params.push_back(filter.tenant_id);
    if (filter.metric_name) {
      s.conditions.push_back("metric_name = " + s.next());
      s.params.push_back(*filter.metric_name);
    }
    // The after bound is inclusive and the before bound exclusive, as in the roll-up windows, so
    // adjoining ranges share no row.
    if (filter.observed_after) {
      s.conditions.push_back("observed_at >= " + s.next());
      s.params.push_back(store::sqlite_time_text(*filter.observed_after));
    }
    if (filter.observed_before) {
      s.conditions.push_back("observed_at < " + s.next());
      s.params.push_back(store::sqlite_time_text(*filter.observed_before));
    }
    if (filter.labels_contains)
      if (auto ok = label_conditions(*filter.labels_contains, s); !ok) return std::unexpected(std::move(ok.error()));
    if (cursor) {
      if (auto refusal = codec::agent::cursor_version_refusal(*cursor, "MetricCursor"))
        return std::unexpected(TelemetryError(t::InvalidArgument{std::move(*refusal)}));
      const std::string ts = s.next();
      s.params.push_back(store::sqlite_time_text(cursor->last_ts));
      // Asked for only after the timestamp is pushed; asking for both numbers first would give the
      // same one twice.
      const std::string id = s.next();
      s.params.push_back(cursor->last_id);
      // Compares as a pair, in step with the descending order below. After a page ending at time T
      // with id "m5", the next holds "m3" at T and everything older, while "m7" at T was already
      // listed. Comparing time alone would skip or repeat rows that share T.
      s.conditions.push_back(fmt::format("(observed_at, metric_id) < ({}, {})", ts, id));
    }
    std::string where;
    for (const auto& c : s.conditions) where += (where.empty() ? "" : " AND ") + c;
    // Only fixed fragments and parameter numbers enter the text; the filter's values are bound.
    // The limit takes the number after the last of params.
    const std::string sql = fmt::format(
        "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at FROM "
        "nuvragraph_telemetry_metrics WHERE {} ORDER BY observed_at DESC, metric_id DESC LIMIT {}",
        where, s.next());
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<MetricObservation>, TelemetryError> {
      auto stmt = SqliteStmt::prepare(conn, sql);
      if (!stmt) return std::unexpected(failed(conn, "list_metrics prepare", stmt.error()));
      for (size_t i = 0; i < s.params.size(); ++i) stmt->bind(static_cast<int>(i + 1), std::string_view(s.params[i]));
      // Bound by number and as an integer, since params holds text only. SQLite reads a negative
      // LIMIT as no limit at all.
      if (sqlite3_bind_int64(stmt->get(), static_cast<int>(s.params.size() + 1), limit) != SQLITE_OK)
        return std::unexpected(failed(conn, "list_metrics query"));
      std::vector<MetricObservation> rows;
      int rc;
      while ((rc = stmt->step()) == SQLITE_ROW) {
        auto row = observation_from_row(SqliteRow(stmt->get()));
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
      }
      if (rc != SQLITE_DONE) return std::unexpected(failed(conn, "list_metrics row"));
      return rows;
    });
  }

  // Takes the lock row, rolls the window up and releases the lock. The lock statements stand
  // outside the roll-up's transaction and commit by themselves, so other processes see the lock
  // while the work runs. Its key is start and tenant without the level, so a daily and a weekly
  // run that start together exclude each other.
  std::expected<ConsolidationOutcome, TelemetryError> consolidate_period(const ConsolidationRequest& req) override {
    const Window w{req, store::sqlite_time_text(req.period_start), store::sqlite_time_text(req.period_end)};
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<ConsolidationOutcome, TelemetryError> {
      // Returns the lock's timestamp when the row was free or already this worker's, and nothing
      // when another worker holds it.
      auto held = first_text(conn, kLockInsert, "consolidate_period lock insert",
                             {w.start, w.end, req.tenant_id, req.locked_by});
      if (!held) return std::unexpected(std::move(held.error()));
      ConsolidationOutcome outcome;
      if (!*held) {
        // Succeeds only if the other worker's lock is old enough at this moment. Check and change
        // are one statement, so of two workers trying at once just one gets it: the first renews
        // locked_at.
        held = first_text(conn, kTakeOver, "consolidate_period stale-break", {req.locked_by, w.start, req.tenant_id});
        if (!held) return std::unexpected(std::move(held.error()));
        if (!*held) return outcome;  // a live lock of another worker
        outcome.broke_stale_lock = true;
        log::warn(kLogTarget, fmt::format("consolidate_period (sqlite): broke stale lock (>{}s)", STALE_LOCK_SECONDS),
                  {{"tenant_id", req.tenant_id}, {"period_start", w.start}});
      }
      // The result is kept and not returned at once, so that the lock is released after a failed
      // roll-up as well.
      auto counts = rollup_period(conn, w);
      // Matches the timestamp obtained above as well as the worker. If another call under the same
      // locked_by has renewed the lock since, its row has a newer locked_at and stays.
      auto released = changed(conn, kRelease, "consolidate_period lock release",
                              [&](SqliteStmt& s) { bind_texts(s, {w.start, req.tenant_id, req.locked_by, **held}); });
      // When both the roll-up and the release failed, the roll-up's error is the one returned, as
      // it decides whether anything was stored.
      if (!counts) return std::unexpected(std::move(counts.error()));
      // The roll-up is committed by now: a release that fails leaves it stored.
      if (!released)
        return std::unexpected(
            TelemetryError(t::Backend{errors::after_commit_text("rollup", released.error().message())}));
      // The work is committed and valid, so this is only logged and the outcome still counts as a
      // run.
      if (*released == 0)
        log::warn(kLogTarget, "consolidate_period (sqlite): lock was taken over before release; left to its holder",
                  {{"tenant_id", req.tenant_id}, {"period_start", w.start}});
      outcome.counts = counts->counts;
      outcome.metrics_left_raw = std::move(counts->left_raw);
      // Set on this path alone, which is how a caller tells a finished run, even one that found
      // nothing, from a window held by another worker.
      outcome.ran = true;
      return outcome;
    });
  }

 private:
  // Not owned: the backend must outlive this store.
  store::SqliteBackend& backend_;
};

}  // namespace

TelemetryError telemetry_sqlite_error(int extended_code, std::string_view text, std::string_view label) {
  // Needs SQLite's extended codes; the primary code is the same for every constraint, so a failed
  // NOT NULL could not be told from a repeated id.
  if (extended_code == SQLITE_CONSTRAINT_PRIMARYKEY || extended_code == SQLITE_CONSTRAINT_UNIQUE)
    return already_stored_error(label);
  return t::Backend{fmt::format("{}: {}", label, text)};
}

// The returned store keeps a reference to the backend, so destroy the store first.
std::unique_ptr<TelemetryStore> sqlite_telemetry_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteTelemetry>(backend);
}

}  // namespace rodad::telemetry
