// The time-series bodies on SQLite. Each holds the engine's connection lock for its whole
// operation and runs on the calling thread. Instants are bound as fixed-width UTC text (six
// fraction digits and Z), the form every engine writer stores its time columns in, so that text
// order is time order.
//
// The period bounds inside summary attributes are written with the fewest fraction digits that
// hold them ("06:00:00Z", "06:00:00.5Z"); compared as they stand, a whole second would sort after
// every fraction of itself. The summary reads therefore widen them to the fixed form in the
// statement before comparing or ordering. Edge times come in whatever form their writer chose, and
// are compared through julianday(), to the millisecond.
#include <fmt/format.h>

#include <sqlite3.h>

#include "codec/timestamp.h"
#include "logging/log.h"
#include "store/keyset.h"
#include "store/sqlite_backend.h"
#include "telemetry/telemetry.h"
#include "tsdb/store.h"

namespace rodad::tsdb {
namespace {

using store::SqliteConn;
using store::SqliteStmt;
namespace t = errors::telemetry;

constexpr std::string_view kLogTarget = "rodad_ovizara::tsdb::sqlite";

// The attribute-form instant `expr` as fixed-width text: the date and time, then the fraction cut
// or padded to six digits, then Z.
std::string fixed_time(std::string_view expr) {
  // The result is text the database evaluates per row. For "2024-01-01T06:00:00.5Z" the first 19
  // characters are kept, character 20 is a dot, and length minus 21 takes "5" without the closing
  // Z, which pads to ".500000Z". For "2024-01-01T06:00:00Z" character 20 is the Z, so the fraction
  // is empty and becomes ".000000Z". The input must be UTC text with a single closing character. A
  // missing attribute gives NULL, which meets no comparison, so such a row drops out of every read
  // built on this.
  return fmt::format(
      "(substr({0}, 1, 19) || '.' || substr(CASE WHEN substr({0}, 20, 1) = '.' THEN substr({0}, 21, length({0}) - "
      "21) ELSE '' END || '000000', 1, 6) || 'Z')",
      expr);
}

// These two are built at start-up in the order they stand here, and the statements further down
// format them in, so they must stay above those statements in this file.
const std::string kPeriodStart = fixed_time("json_extract(attributes, '$.period_start')");
const std::string kPeriodEnd = fixed_time("json_extract(attributes, '$.period_end')");

// The inner select names the widened start so that the outer WHERE and ORDER BY can use it without
// repeating the expression. The window takes in ?3 and leaves out ?4, so adjoining windows never
// return one summary twice. Metric name settles the order of summaries that share a start. The
// node id is selected only so that query_summaries can name a row it leaves out.
const std::string kQuerySummaries = fmt::format(
    "SELECT attributes, node_id FROM (SELECT attributes, node_id, {} AS period_start, json_extract(attributes, '$.metric_name') AS "
    "metric_name FROM nuvragraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
    "consolidation_level = ?1 AND json_extract(attributes, '$.tenant_id') = ?2) WHERE period_start >= ?3 AND "
    "period_start < ?4 ORDER BY period_start ASC, metric_name ASC",
    kPeriodStart);

// The node type is part of the condition, so the id of some other kind of node is answered as not
// found instead of being decoded as a summary.
constexpr const char* kGetSummary =
    "SELECT attributes FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT' AND node_type = "
    "'tsdb_summary'";

// Both bounds pass through julianday() as the column does, so numbers are compared with numbers. A
// created_at that SQLite cannot read as a time gives NULL and is not counted.
constexpr const char* kCountEdges =
    "SELECT relationship, COUNT(*) FROM nuvragraph_edges WHERE scope = 'ENVIRONMENT' AND julianday(created_at) >= "
    "julianday(?1) AND julianday(created_at) < julianday(?2) GROUP BY relationship";

// The test is on the end of the period and is strict: with a cutoff of 06:00:00, a summary ending
// at exactly 06:00:00 stays and one ending at 05:59:59.999999 goes.
const std::string kPruneVictims = fmt::format(
    "SELECT node_id FROM nuvragraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
    "consolidation_level = ?1 AND json_extract(attributes, '$.tenant_id') = ?2 AND {} < ?3",
    kPeriodEnd);
// One parameter serves both ends of the edge. SQLite reports the highest parameter index as the
// count, which is 1 here, so bind_texts accepts a single id.
constexpr const char* kPruneEdges =
    "DELETE FROM nuvragraph_edges WHERE scope = 'ENVIRONMENT' AND (source_node_id = ?1 OR target_node_id = ?1)";
constexpr const char* kPruneNode = "DELETE FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'";

// Unlike kQuerySummaries, the node type is a parameter and period start is the sole sort key, so
// nodes with equal starts come in no promised order.
const std::string kQuerySummaryNodes = fmt::format(
    "SELECT attributes FROM (SELECT attributes, {} AS period_start FROM nuvragraph_nodes WHERE node_type = ?1 AND "
    "scope = 'ENVIRONMENT' AND consolidation_level = ?2 AND json_extract(attributes, '$.tenant_id') = ?3) WHERE "
    "period_start >= ?4 AND period_start < ?5 ORDER BY period_start ASC",
    kPeriodStart);

// The version read here is what the upsert below compares against, which is how a change between
// the two statements is noticed.
constexpr const char* kReadVersion = "SELECT version FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'";
// A new node starts at version 1. An existing one is rewritten only while its version still equals
// ?6: stored 3 with ?6 at 3 becomes 4, while stored 4 with ?6 at 3 matches nothing and changes no
// row, without an error. The parameters are numbered out of reading order, so callers bind by
// number. On conflict node_type and vazariv_row_hash keep their inserted values.
constexpr const char* kUpsertTyped =
    "INSERT INTO nuvragraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "vazariv_row_hash, consolidation_level) VALUES (?1, 'ENVIRONMENT', ?8, ?2, 1, ?3, ?4, ?5, ?7) ON CONFLICT "
    "(node_id, scope) DO UPDATE SET attributes = excluded.attributes, version = nuvragraph_nodes.version + 1, "
    "updated_by = excluded.updated_by, updated_at = excluded.updated_at, consolidation_level = "
    "excluded.consolidation_level WHERE nuvragraph_nodes.version = ?6";

// A grouped count of the kind's source rows, and the labels of its steps.
struct HistogramSql {
  // Each statement must return the group key as text in column 0 and its count in column 1, and
  // take the window as ?1 to ?3, because read_histogram relies on those positions.
  const char* sql;
  const char* prepare;
  const char* query;
  const char* row;
};

// The window's tenant id is bound to agent_occurrence_id here, and the times are compared as plain
// text, which is right only for columns stored in the fixed-width form.
constexpr HistogramSql kTaskHistogram = {
    "SELECT status, COUNT(*) AS c FROM reruzuver_tasks WHERE agent_occurrence_id = ?1 AND created_at >= ?2 AND "
    "created_at < ?3 GROUP BY status",
    "consolidate_tasks histogram prepare", "consolidate_tasks histogram query", "consolidate_tasks histogram row"};
constexpr HistogramSql kAuditHistogram = {
    "SELECT action_type, COUNT(*) AS c FROM reruzuver_audit_log WHERE tenant_id = ?1 AND recorded_at >= ?2 AND "
    "recorded_at < ?3 GROUP BY action_type",
    "consolidate_audit histogram prepare", "consolidate_audit histogram query", "consolidate_audit histogram row"};
// The type condition keeps other correlations out of the counts; the conversation query reads the
// same table by action type instead.
constexpr HistogramSql kTraceHistogram = {
    "SELECT action_type, COUNT(*) AS c FROM reruzuver_service_correlations WHERE agent_occurrence_id = ?1 AND "
    "correlation_type = 'trace' AND timestamp >= ?2 AND timestamp < ?3 GROUP BY action_type",
    "consolidate_traces histogram prepare", "consolidate_traces histogram query", "consolidate_traces histogram row"};

// AVG over no rows is NULL, so COALESCE turns an empty window into a mean of 0.0, which the reader
// accepts as a number.
constexpr const char* kMeanDepth =
    "SELECT COALESCE(AVG(thought_depth), 0.0) AS mean_d FROM reruzuver_thoughts WHERE agent_occurrence_id = ?1 AND "
    "created_at >= ?2 AND created_at < ?3";
// COUNT(DISTINCT) passes over NULL, so entries without an actor add to the audit histogram's total
// but not to this figure.
constexpr const char* kUniqueActors =
    "SELECT COUNT(DISTINCT actor_id) FROM reruzuver_audit_log WHERE tenant_id = ?1 AND recorded_at >= ?2 AND "
    "recorded_at < ?3";
// Both figures come from one pass over the same rows. Four matching rows with actors a, a, b and
// none give a total of 4 and 2 distinct actors, since a missing actor_id extracts as NULL. The
// action type is lowered first, so its letter case does not matter.
constexpr const char* kConversations =
    "SELECT COUNT(*), COUNT(DISTINCT json_extract(request_data, '$.actor_id')) FROM reruzuver_service_correlations "
    "WHERE agent_occurrence_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 AND lower(action_type) IN ('speak', "
    "'observe', 'speak_action', 'observe_action')";

std::string bound(Instant t) { return store::sqlite_time_text(t); }

// The connection keeps only the message of its latest call, so this must run straight after the
// failing call, before anything else uses the connection.
TelemetryError failed(std::string_view label, const SqliteConn& conn) {
  return telemetry_sqlite_error(label, conn.errmsg());
}

// The label goes into the error as the name of the step that failed, so each caller passes its
// own.
std::expected<SqliteStmt, TelemetryError> prepare(SqliteConn& conn, std::string_view sql, std::string_view label) {
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(telemetry_sqlite_error(label, stmt.error()));
  return std::move(*stmt);
}

// Binds the texts as ?1, ?2, ...; the statement must take exactly that many.
std::expected<void, TelemetryError> bind_texts(SqliteConn& conn, SqliteStmt& stmt,
                                               std::initializer_list<std::string_view> texts, std::string_view label) {
  // SQLite leaves an unbound parameter as NULL, and a comparison with NULL is never true, so a
  // missing value would look like an empty result. The count check turns that mistake into an
  // error.
  const int wanted = sqlite3_bind_parameter_count(stmt.get());
  if (wanted != static_cast<int>(texts.size()))
    return std::unexpected(telemetry_sqlite_error(
        label, fmt::format("statement takes {} parameters, {} given", wanted, texts.size())));
  int n = 1;
  for (std::string_view text : texts) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers pass views of locals
    // and temporaries that may be gone before the statement is stepped.
    if (sqlite3_bind_text(stmt.get(), n++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return std::unexpected(failed(label, conn));
  }
  return {};
}

std::expected<std::string, TelemetryError> text_column(const SqliteStmt& stmt, int col, std::string_view label) {
  // The stored type is checked before the value is fetched, because SQLite would otherwise convert
  // it silently. A NULL counts as not text, so a NULL group key in a histogram is a failure and
  // not an empty name.
  if (sqlite3_column_type(stmt.get(), col) != SQLITE_TEXT)
    return std::unexpected(telemetry_sqlite_error(label, fmt::format("column {} is not text", col)));
  return stmt.text(col);
}

std::expected<std::int64_t, TelemetryError> integer_column(const SqliteStmt& stmt, int col, std::string_view label) {
  // Without this check SQLite would turn NULL or non-numeric text into 0, which could pass for a
  // real count or version.
  if (sqlite3_column_type(stmt.get(), col) != SQLITE_INTEGER)
    return std::unexpected(telemetry_sqlite_error(label, fmt::format("column {} is not an integer", col)));
  return stmt.int64(col);
}

// Steps through every row, handing each to `read`; a failed step is the `row_label` failure.
template <class Read>
std::expected<void, TelemetryError> each_row(SqliteConn& conn, SqliteStmt& stmt, std::string_view row_label,
                                             Read read) {
  int rc;
  // An error from the callback ends the loop at once and is returned as it is, so rows already
  // handed over may have left partial results with the caller.
  while ((rc = stmt.step()) == SQLITE_ROW)
    if (auto ok = read(); !ok) return ok;
  if (rc != SQLITE_DONE) return std::unexpected(failed(row_label, conn));
  return {};
}

// The one row of an aggregate; every failure, none included, is the `label` failure.
std::expected<void, TelemetryError> one_row(SqliteConn& conn, SqliteStmt& stmt, std::string_view label) {
  // On success the statement is left standing on its row, so the caller must read the columns
  // before stepping again. An aggregate without GROUP BY yields one row even over no input, which
  // is why an immediate end is treated as an error.
  const int rc = stmt.step();
  if (rc == SQLITE_ROW) return {};
  if (rc == SQLITE_DONE) return std::unexpected(telemetry_sqlite_error(label, "no row returned"));
  return std::unexpected(failed(label, conn));
}

// The stored text is put in the error, so a summary that fails to decode can be identified from
// the message alone.
std::expected<MetricSummary, TelemetryError> decode_summary(const std::string& raw) {
  auto s = telemetry::deserialize_metric_summary(raw);
  if (!s) return std::unexpected(t::Backend{fmt::format("MetricSummary decode: {} (raw={})", s.error().to_string(), raw)});
  return std::move(*s);
}

// The values bound as ?1, ?2 and ?3 of every source query. Both times are fixed-width text; `from`
// is inside the window and `to` is outside it.
struct Window {
  std::string tenant_id;
  std::string from;
  std::string to;
};

std::expected<void, TelemetryError> read_histogram(SqliteConn& conn, const HistogramSql& h, const Window& w,
                                                   TypedSources& out) {
  auto stmt = prepare(conn, h.sql, h.prepare);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = bind_texts(conn, *stmt, {w.tenant_id, w.from, w.to}, h.query); !ok) return ok;
  return each_row(conn, *stmt, h.row, [&]() -> std::expected<void, TelemetryError> {
    auto key = text_column(*stmt, 0, h.row);
    if (!key) return std::unexpected(std::move(key.error()));
    auto count = integer_column(*stmt, 1, h.row);
    if (!count) return std::unexpected(std::move(count.error()));
    // The total is the sum over the groups: counts of 3 and 5 add 8. The statements have no ORDER
    // BY, so the histogram's order is whatever SQLite produces.
    out.total += *count;
    out.histogram.emplace_back(std::move(*key), *count);
    return {};
  });
}

// An aggregate of one row under one label, its statement bound with the window.
template <class Read>
std::expected<void, TelemetryError> read_aggregate(SqliteConn& conn, const char* sql, const Window& w,
                                                   std::string_view label, Read read) {
  auto stmt = prepare(conn, sql, label);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = bind_texts(conn, *stmt, {w.tenant_id, w.from, w.to}, label); !ok) return ok;
  if (auto ok = one_row(conn, *stmt, label); !ok) return ok;
  // The callback runs while the statement is alive and on its row, so it must copy out what it
  // needs.
  return read(*stmt);
}

// Each kind fills only the fields its queries supply, and the rest of TypedSources keeps its
// initial values. If a read fails, the partly filled value is dropped and only the error is
// returned.
std::expected<TypedSources, TelemetryError> read_sources(SqliteConn& conn, SummaryKind kind, const Window& w) {
  TypedSources s;
  std::expected<void, TelemetryError> ok;
  switch (kind) {
    case SummaryKind::tasks:
      ok = read_histogram(conn, kTaskHistogram, w, s);
      // The second query runs only if the first succeeded; otherwise its result would overwrite
      // the earlier failure in `ok`. The audit case follows the same pattern.
      if (ok) {
        constexpr std::string_view label = "consolidate_tasks mean depth";
        ok = read_aggregate(conn, kMeanDepth, w, label, [&](SqliteStmt& stmt) -> std::expected<void, TelemetryError> {
          const int type = sqlite3_column_type(stmt.get(), 0);
          // The average is normally a float, but an integer converts without harm. NULL and text
          // are refused, because sqlite3_column_double would read them as some number anyway.
          if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
            return std::unexpected(telemetry_sqlite_error(label, "column 0 is not a number"));
          s.mean_thought_depth = sqlite3_column_double(stmt.get(), 0);
          return {};
        });
      }
      break;
    case SummaryKind::audit:
      ok = read_histogram(conn, kAuditHistogram, w, s);
      if (ok) {
        constexpr std::string_view label = "consolidate_audit unique_actors";
        ok = read_aggregate(conn, kUniqueActors, w, label, [&](SqliteStmt& stmt) -> std::expected<void, TelemetryError> {
          auto n = integer_column(stmt, 0, label);
          if (!n) return std::unexpected(std::move(n.error()));
          s.unique_actors = *n;
          return {};
        });
      }
      break;
    case SummaryKind::conversations: {
      constexpr std::string_view label = "consolidate_conversations aggregate";
      ok = read_aggregate(conn, kConversations, w, label, [&](SqliteStmt& stmt) -> std::expected<void, TelemetryError> {
        auto total = integer_column(stmt, 0, label);
        if (!total) return std::unexpected(std::move(total.error()));
        auto actors = integer_column(stmt, 1, label);
        if (!actors) return std::unexpected(std::move(actors.error()));
        // There is no histogram for this kind, so the total is taken directly from COUNT(*)
        // instead of being summed over groups.
        s.total = *total;
        s.unique_actors = *actors;
        return {};
      });
      break;
    }
    case SummaryKind::traces:
      ok = read_histogram(conn, kTraceHistogram, w, s);
      break;
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

// Reads the current version, then writes on condition that it has not moved. True means a row was
// inserted or updated; false means the stored version differed by the time of the write and that
// node was left alone. Errors are kept for failures of SQLite, unreadable versions and a version
// at its limit.
std::expected<bool, TelemetryError> upsert_typed_summary_node(SqliteConn& conn, SummaryKind kind,
                                                              const ConsolidationRequest& req,
                                                              const std::string& attributes) {
  // The id is derived from kind, level, tenant and period start, so consolidating the same period
  // again addresses the same node. The period end plays no part in it.
  const std::string node_id = typed_summary_node_id(kind, req.level, req.tenant_id, req.period_start);
  constexpr std::string_view read_label = "typed upsert read version";
  auto read = prepare(conn, kReadVersion, read_label);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = bind_texts(conn, *read, {node_id}, read_label); !ok) return std::unexpected(std::move(ok.error()));
  // Zero stands for no stored node. If another writer inserts one at version 1 before the upsert
  // runs, 1 does not equal 0 and the write is declined instead of replacing it.
  std::int64_t expected_version = 0;
  const int rc = read->step();
  if (rc == SQLITE_ROW) {
    auto v = integer_column(*read, 0, read_label);
    if (!v) return std::unexpected(std::move(v.error()));
    expected_version = *v;
  } else if (rc != SQLITE_DONE) {
    return std::unexpected(failed(read_label, conn));
  }

  constexpr std::string_view label = "typed upsert";
  // The update adds one to the version, so a node already at the maximum is refused before the
  // statement is prepared.
  if (expected_version >= telemetry::MAX_SUMMARY_VERSION)
    return std::unexpected(telemetry::summary_version_at_top(label, node_id));
  auto stmt = prepare(conn, kUpsertTyped, label);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::string now = store::sqlite_time_text(time::now());
  const std::string stamp = typed_summary_stamp(kind);
  // The text form only fills the sixth place, so that bind_texts finds the eight values it insists
  // on; the integer bind further down replaces it before the statement runs.
  const std::string version = std::to_string(expected_version);
  // The list order is the parameter numbering, not the column order of the INSERT: the level goes
  // to ?7 and the node type to ?8.
  if (auto ok = bind_texts(conn, *stmt,
                           {node_id, attributes, req.locked_by, now, stamp, version, codec::token(req.level),
                            summary_node_type(kind)},
                           label);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // The version travels as an integer, so the comparison with the column is numeric.
  sqlite3_bind_int64(stmt->get(), 6, expected_version);
  if (stmt->step() != SQLITE_DONE) return std::unexpected(failed(label, conn));
  // An upsert whose version condition fails still finishes normally, so the number of changed rows
  // is the only sign of it. It must be read before another write on this connection.
  return conn.changes() > 0;
}

// Each operation enters the connection through with_conn and prepares its own statements there, so
// the object keeps no state between calls beyond the backend reference.
class SqliteTsdb final : public TsdbStore {
 public:
  explicit SqliteTsdb(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::vector<MetricSummary>, TelemetryError> query_summaries(ConsolidationLevel level,
                                                                            std::string_view tenant_id, Instant from,
                                                                            Instant to) override {
    // The bounds are formatted before with_conn is entered and outlive the lambda that captures
    // them by reference.
    const std::string lo = bound(from), hi = bound(to);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<MetricSummary>, TelemetryError> {
      auto stmt = prepare(conn, kQuerySummaries, "query_summaries prepare");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto ok = bind_texts(conn, *stmt, {codec::token(level), tenant_id, lo, hi}, "query_summaries query"); !ok)
        return std::unexpected(std::move(ok.error()));
      std::vector<MetricSummary> out;
      auto ok = each_row(conn, *stmt, "query_summaries row", [&]() -> std::expected<void, TelemetryError> {
        // Leniency covers decoding alone: a failed step or an attributes column that is not text
        // still fails the whole listing.
        auto raw = text_column(*stmt, 0, "query_summaries row");
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto s = decode_summary(*raw);
        // One stored summary that does not read is left out of the tenant's listing, not made
        // the listing's failure.
        if (!s) {
          log::warn(kLogTarget, "query_summaries: stored summary does not read; left out",
                    {{"node_id", stmt->text(1)}, {"error", s.error().message()}});
          return {};
        }
        out.push_back(std::move(*s));
        return {};
      });
      if (!ok) return std::unexpected(std::move(ok.error()));
      return out;
    });
  }

  // No such summary is a success holding an empty optional. Unlike the listing, a stored summary
  // that does not decode is an error here, since there is nothing else to return and the caller
  // must be able to tell it from absence.
  std::expected<std::optional<MetricSummary>, TelemetryError> get_summary(std::string_view node_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<MetricSummary>, TelemetryError> {
      constexpr std::string_view label = "get_summary";
      auto stmt = prepare(conn, kGetSummary, label);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto ok = bind_texts(conn, *stmt, {node_id}, label); !ok) return std::unexpected(std::move(ok.error()));
      const int rc = stmt->step();
      if (rc == SQLITE_DONE) return std::optional<MetricSummary>{};
      if (rc != SQLITE_ROW) return std::unexpected(failed(label, conn));
      auto raw = text_column(*stmt, 0, label);
      if (!raw) return std::unexpected(std::move(raw.error()));
      auto s = decode_summary(*raw);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::optional(std::move(*s));
    });
  }

  // A relationship with no edges in the window is absent from the result, not present with a zero,
  // and the entries come in no set order.
  std::expected<EdgeCounts, TelemetryError> count_edges_by_relationship_in_window(Instant from, Instant to) override {
    const std::string lo = bound(from), hi = bound(to);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<EdgeCounts, TelemetryError> {
      constexpr std::string_view row = "count_edges_by_relationship_in_window row";
      auto stmt = prepare(conn, kCountEdges, "count_edges_by_relationship_in_window prepare");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto ok = bind_texts(conn, *stmt, {lo, hi}, "count_edges_by_relationship_in_window query"); !ok)
        return std::unexpected(std::move(ok.error()));
      EdgeCounts out;
      auto ok = each_row(conn, *stmt, row, [&]() -> std::expected<void, TelemetryError> {
        auto label = text_column(*stmt, 0, row);
        if (!label) return std::unexpected(std::move(label.error()));
        auto count = integer_column(*stmt, 1, row);
        if (!count) return std::unexpected(std::move(count.error()));
        out.emplace_back(std::move(*label), *count);
        return {};
      });
      if (!ok) return std::unexpected(std::move(ok.error()));
      return out;
    });
  }

  std::expected<std::uint64_t, TelemetryError> prune_summaries(ConsolidationLevel level, std::string_view tenant_id,
                                                               Instant before) override {
    const std::string bound_text = bound(before);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::uint64_t, TelemetryError> {
      // The victims decide the deletes, so the write lock is taken before they are read.
      return store::immediate_transaction(
          conn, [](const std::string& text) { return telemetry_sqlite_error("prune_summaries begin", text); },
          [&]() -> std::expected<std::uint64_t, TelemetryError> {
            // The ids are gathered in full and the select statement is destroyed at the end of the
            // inner block, so the deletes do not alter the table under an open scan.
            std::vector<std::string> victims;
            {
              auto stmt = prepare(conn, kPruneVictims, "prune_summaries select prepare");
              if (!stmt) return std::unexpected(std::move(stmt.error()));
              if (auto ok = bind_texts(conn, *stmt, {codec::token(level), tenant_id, bound_text}, "prune_summaries select");
                  !ok)
                return std::unexpected(std::move(ok.error()));
              auto ok = each_row(conn, *stmt, "prune_summaries row", [&]() -> std::expected<void, TelemetryError> {
                auto id = text_column(*stmt, 0, "prune_summaries row");
                if (!id) return std::unexpected(std::move(id.error()));
                victims.push_back(std::move(*id));
                return {};
              });
              if (!ok) return std::unexpected(std::move(ok.error()));
            }
            std::uint64_t deleted = 0;
            // Edges go before their node, within the same transaction, so no committed state keeps
            // an edge to a pruned node. An edge joining two victims is removed with the first, and
            // finding none for the second is no error.
            for (const auto& id : victims) {
              if (auto ok = run_delete(conn, kPruneEdges, id, "prune_summaries cascade edges"); !ok)
                return std::unexpected(std::move(ok.error()));
              auto n = run_delete(conn, kPruneNode, id, "prune_summaries delete node");
              if (!n) return std::unexpected(std::move(n.error()));
              // Only nodes are counted; the number of edges removed is checked for failure and
              // then ignored.
              deleted += *n;
            }
            // The body commits for itself, so the count is returned only once the deletes have
            // been committed. A failed commit is reported as an error, not as a count.
            if (auto c = conn.exec("COMMIT"); !c)
              return std::unexpected(telemetry_sqlite_error("prune_summaries commit", c.error()));
            return deleted;
          });
    });
  }

  // Returns the attributes as parsed JSON without decoding them into a summary type. One row that
  // does not parse fails the whole call, where query_summaries would log it and carry on.
  std::expected<std::vector<json::Value>, TelemetryError> query_summary_nodes(std::string_view node_type,
                                                                              ConsolidationLevel level,
                                                                              std::string_view tenant_id, Instant from,
                                                                              Instant to) override {
    const std::string lo = bound(from), hi = bound(to);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<json::Value>, TelemetryError> {
      constexpr std::string_view row = "query_summary_nodes row";
      auto stmt = prepare(conn, kQuerySummaryNodes, "query_summary_nodes prepare");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto ok = bind_texts(conn, *stmt, {node_type, codec::token(level), tenant_id, lo, hi},
                               "query_summary_nodes query");
          !ok)
        return std::unexpected(std::move(ok.error()));
      std::vector<json::Value> out;
      auto ok = each_row(conn, *stmt, row, [&]() -> std::expected<void, TelemetryError> {
        auto raw = text_column(*stmt, 0, row);
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto v = json::parse(*raw);
        if (!v)
          return std::unexpected(
              t::Backend{fmt::format("attributes decode: {} (raw={})", v.error().to_string(), *raw)});
        out.push_back(std::move(*v));
        return {};
      });
      if (!ok) return std::unexpected(std::move(ok.error()));
      return out;
    });
  }

  // Gathers the sources, builds the attributes from them and stores the node, all within one hold
  // of the connection. A window without source rows is not a special case and still reaches the
  // upsert. The result pairs the source total with whether the node was written, so a declined
  // write still reports its total.
  std::expected<TypedWrite, TelemetryError> consolidate(SummaryKind kind, const ConsolidationRequest& req) override {
    const Window w{req.tenant_id, bound(req.period_start), bound(req.period_end)};
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<TypedWrite, TelemetryError> {
      auto sources = read_sources(conn, kind, w);
      if (!sources) return std::unexpected(std::move(sources.error()));
      const std::string attributes = typed_summary_attributes(kind, req, *sources);
      auto written = upsert_typed_summary_node(conn, kind, req, attributes);
      if (!written) return std::unexpected(std::move(written.error()));
      return TypedWrite{sources->total, *written};
    });
  }

 private:
  // Rows a one-parameter DELETE removed.
  static std::expected<std::uint64_t, TelemetryError> run_delete(SqliteConn& conn, const char* sql,
                                                                 std::string_view id, std::string_view label) {
    auto stmt = prepare(conn, sql, label);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = bind_texts(conn, *stmt, {id}, label); !ok) return std::unexpected(std::move(ok.error()));
    // The change count belongs to the latest finished statement, so it is read only after the step
    // has reported completion. An id that matches nothing gives 0.
    if (stmt->step() != SQLITE_DONE) return std::unexpected(failed(label, conn));
    return static_cast<std::uint64_t>(conn.changes());
  }

  // Held by reference and not owned, so the backend must outlive this store.
  store::SqliteBackend& backend_;
};

}  // namespace

// The caller owns the returned store but must keep the backend alive for as long as it is used.
std::unique_ptr<TsdbStore> sqlite_tsdb_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteTsdb>(backend);
}

}  // namespace rodad::tsdb
