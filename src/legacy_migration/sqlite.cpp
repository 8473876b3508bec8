// The SQLite arm. The legacy tables live in the engine's own database; the arm first asks which
// of them exist and works only on those. Every probe, read and snapshot takes the connection lock
// for its one statement and collects all its rows before letting go; each upsert takes it again
// inside the graph store, so other engine calls run between the migration's statements. No
// transaction is open at any time.
//
// A NULL `created_at` is counted as that row's failure, as on PostgreSQL, rather than failing the
// read of the whole table: one bad row must not keep every other row from being carried.
#include <unordered_set>

#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "legacy_migration/legacy_migration.h"
#include "legacy_migration/write.h"
#include "logging/log.h"
#include "store/sqlite_backend.h"

namespace rodad::legacy_migration {
namespace {

using codec::SqliteError;
using codec::SqliteRow;
using codec::StorageClass;
using store::SqliteConn;
using store::SqliteStmt;
namespace r = errors::record;

constexpr std::string_view kTarget = "rodad_ovizara::legacy_migration::sqlite";

LegacyMigrationError backend(std::string_view label, std::string_view detail) {
  return r::Backend{fmt::format("{}: {}", label, detail)};
}

// Scope and timestamps stay as text here, so that a bad value fails only its own row later in
// Passes. A column that cannot be read at all fails read_all, and with it the whole run.
struct NodeRow {
  std::string node_id;
  std::string scope;
  std::string node_type;
  std::optional<std::string> created_at;
  std::optional<std::string> attributes_json;
  std::optional<std::string> updated_by;
  std::optional<std::string> updated_at;
  std::optional<std::int32_t> version;
};

// The weight is the one column whose number is settled while reading; edge_id is still the legacy
// text and becomes a store id only in Passes::edge.
struct EdgeRow {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  std::string scope;
  std::string relationship;
  std::optional<std::string> created_at;
  std::optional<double> weight;
  std::optional<std::string> attributes_json;
};

// Moves a column's value into `into`; false with the failure kept in `failure`.
template <class T>
bool read_into(std::expected<T, SqliteError> v, T& into, std::optional<SqliteError>& failure) {
  if (!v) {
    failure = std::move(v.error());
    return false;
  }
  into = std::move(*v);
  return true;
}

std::expected<NodeRow, SqliteError> node_from_row(const SqliteRow& row) {
  NodeRow n;
  std::optional<SqliteError> failure;
  // The chain stops at the first column that fails, and read_into has filled `failure` by then, so
  // the dereference below has a value.
  if (!read_into(row.text("node_id"), n.node_id, failure) || !read_into(row.text("scope"), n.scope, failure) ||
      !read_into(row.text("node_type"), n.node_type, failure) ||
      !read_into(row.opt_text("created_at"), n.created_at, failure) ||
      !read_into(row.opt_text("attributes_json"), n.attributes_json, failure) ||
      !read_into(row.opt_text("updated_by"), n.updated_by, failure) ||
      !read_into(row.opt_text("updated_at"), n.updated_at, failure))
    return std::unexpected(std::move(*failure));
  // A NULL version leaves the field unset, which Passes::node later turns into 1; any other value
  // must pass i32 or the read fails.
  auto index = row.index_of("version");
  if (!index) return std::unexpected(index.error());
  if (row.storage_class(*index) != StorageClass::Null) {
    auto v = row.i32(*index);
    if (!v) return std::unexpected(v.error());
    n.version = *v;
  }
  return n;
}

std::expected<EdgeRow, SqliteError> edge_from_row(const SqliteRow& row) {
  EdgeRow e;
  std::optional<SqliteError> failure;
  if (!read_into(row.text("edge_id"), e.edge_id, failure) ||
      !read_into(row.text("source_node_id"), e.source_node_id, failure) ||
      !read_into(row.text("target_node_id"), e.target_node_id, failure) ||
      !read_into(row.text("scope"), e.scope, failure) ||
      !read_into(row.text("relationship"), e.relationship, failure) ||
      !read_into(row.opt_text("created_at"), e.created_at, failure) ||
      !read_into(row.opt_text("attributes_json"), e.attributes_json, failure))
    return std::unexpected(std::move(*failure));
  auto index = row.index_of("weight");
  if (!index) return std::unexpected(index.error());
  // SQLite columns are loosely typed, so a weight may arrive as an integer: 3 becomes 3.0. NULL
  // leaves the weight unset, while text or a blob is refused as a wrong column type.
  switch (row.storage_class(*index)) {
    case StorageClass::Null: break;
    case StorageClass::Integer: e.weight = static_cast<double>(*row.i64(*index)); break;
    case StorageClass::Real: e.weight = *row.f64(*index); break;
    default:
      return std::unexpected(SqliteError::invalid_column_type(*index, "weight", row.storage_class(*index)));
  }
  return e;
}

// Every row of `sql`, each decoded by `decode`, under one hold of the connection lock; failures
// carry the three labels of the read.
template <class Row, class Decode>
std::expected<std::vector<Row>, LegacyMigrationError> read_all(store::SqliteBackend& sqlite, std::string_view sql,
                                                               std::string_view table, Decode&& decode) {
  return sqlite.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<Row>, LegacyMigrationError> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(backend(fmt::format("prepare {}", table), s.error()));
    std::vector<Row> rows;
    // Tells a statement that failed on its first step ("query graph_nodes") from one that broke
    // off after yielding rows ("graph_nodes row").
    bool started = false;
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      started = true;
      auto row = decode(SqliteRow(s->get()));
      // One row that cannot be decoded drops the rows collected so far; the caller gets either the
      // full table or an error.
      if (!row) return std::unexpected(backend(fmt::format("{} row", table), row.error().message()));
      rows.push_back(std::move(*row));
    }
    if (rc != SQLITE_DONE)
      return std::unexpected(backend(started ? fmt::format("{} row", table) : fmt::format("query {}", table),
                                     conn.errmsg()));
    return rows;
  });
}

std::expected<bool, LegacyMigrationError> legacy_table_exists(store::SqliteBackend& sqlite, std::string_view name) {
  return sqlite.with_conn([&](SqliteConn& conn) -> std::expected<bool, LegacyMigrationError> {
    // Only real tables count: a view of the same name has another type in sqlite_master and is
    // taken as absent.
    auto s = SqliteStmt::prepare(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1");
    if (!s) return std::unexpected(backend("probe sqlite_master", s.error()));
    s->bind(1, name);
    const int rc = s->step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(backend("probe sqlite_master", conn.errmsg()));
  });
}

// Uses the store's SQLite datetime parser, not parse_legacy_timestamp, so the accepted forms are
// that parser's. Its failure becomes a backend error, whose displayed form goes into the row's
// message.
std::expected<Instant, LegacyMigrationError> parse_time(std::string_view text) {
  auto t = codec::parse_sqlite_datetime_store(text);
  if (!t) return std::unexpected(LegacyMigrationError(r::Backend{std::move(t.error())}));
  return *t;
}

using NodeKeys = std::unordered_set<std::string>;  // node_id, a NUL byte, scope word
using EdgeIds = std::unordered_set<std::string>;

// The NUL keeps the two parts apart: without it, id "a" with scope "bc" and id "ab" with scope "c"
// would both give "abc". It is appended as a character, since the literal "\0" would append
// nothing.
std::string node_key(std::string_view node_id, std::string_view scope) {
  std::string key(node_id);
  key += '\0';
  key += scope;
  return key;
}

// Takes rows already in memory through checks, conversion and upsert, one at a time. It holds only
// references, so the backend, options and tally must outlive it. stats_ is the object the tally
// counts errors in, so both passes share one set of counts and one error limit.
class Passes {
 public:
  Passes(const store::BackendDispatch& backend, const LegacyMigrationOptions& options, Tally& tally)
      : backend_(backend), options_(options), tally_(tally), stats_(tally.stats()) {}

  void nodes(const std::vector<NodeRow>& rows) {
    for (const auto& row : rows)
      if (!node(row)) return;
  }

  void edges(const std::vector<EdgeRow>& rows, const NodeKeys& nodes, const EdgeIds& edges) {
    for (const auto& row : rows)
      if (!edge(row, nodes, edges)) return;
  }

 private:
  // False when the pass must end.
  bool node(const NodeRow& row) {
    // Counted before any check, so skipped and failed rows are included; rows after the one that
    // ended the pass are not.
    ++stats_.nodes_read;
    auto scope = normalize_legacy_scope(row.scope);
    if (!scope) {
      const std::string error = displayed(scope.error());
      return node_failed(row, "scope normalize: " + error, "scope normalize failed", error);
    }
    auto attributes = decode_legacy_attributes(row.attributes_json);
    if (!attributes) {
      const std::string error = displayed(attributes.error());
      return node_failed(row, "attributes parse: " + error, "attributes parse failed", error);
    }
    const std::uint64_t size = attributes_size(*attributes);
    // The cap itself is still allowed: with the default of 1048576 bytes, a node of exactly that
    // size goes on and one of 1048577 is skipped. A skip is no error and does not move the pass
    // towards its stop limit.
    if (size > options_.cap()) {
      ++stats_.nodes_skipped_too_large;
      log::info(kTarget, "legacy node attributes exceed cap, skipping",
                {{"node_id", row.node_id}, {"bytes", std::to_string(size)}, {"cap", std::to_string(options_.cap())}});
      return true;
    }
    // A dry run gets this far so that bad scopes, bad attributes and oversized nodes are still
    // counted. Timestamps are not looked at, and nodes_written stays 0.
    if (options_.dry_run) return true;
    if (!row.created_at)
      return node_failed(row, "created_at is NULL or undecodable", "created_at parse failed", "created_at is NULL");
    auto created = parse_time(*row.created_at);
    if (!created) {
      const std::string error = displayed(created.error());
      return node_failed(row, "created_at parse: " + error, "created_at parse failed", error);
    }
    // updated_at is optional: when it is NULL or does not parse, created_at stands in and no error
    // is counted.
    Instant updated = *created;
    if (row.updated_at)
      if (auto t = parse_time(*row.updated_at)) updated = *t;
    graph::GraphNode n;
    n.node_id = row.node_id;
    n.scope = *scope;
    n.node_type = row.node_type;
    n.attributes = std::move(*attributes);
    // NULL, zero, negative numbers and 1 all become version 1; a legacy version of 7 stays 7.
    n.version = row.version && *row.version >= 2 ? *row.version : 1;
    // Only NULL takes the default; an empty string is carried as it is.
    n.updated_by = row.updated_by.value_or(std::string(DEFAULT_UPDATED_BY));
    n.updated_at = updated;
    n.created_at = *created;
    n.signature_verified = false;
    auto refused = write_node(backend_, n, stats_);
    // An empty result covers both a new node and one the store already held; write_node has moved
    // the matching counter.
    if (!refused) return true;
    const std::string error = refused->message();
    return node_failed(row, "node upsert: " + error, "legacy node upsert failed", error);
  }

  bool edge(const EdgeRow& row, const NodeKeys& nodes, const EdgeIds& edges) {
    ++stats_.edges_read;
    // In a dry run edges are only counted as read; their scope, endpoints and attributes are not
    // examined.
    if (options_.dry_run) return true;
    // The lookup and the stored edge use this converted id, while log lines and error messages
    // keep the legacy text, so a failure can be traced back to its row.
    const std::string edge_id = legacy_edge_id(row.edge_id);
    auto scope = normalize_legacy_scope(row.scope);
    if (!scope) {
      const std::string error = displayed(scope.error());
      return edge_failed(row, "edge scope normalize: " + error, "edge scope normalize failed", error);
    }
    const std::string_view word = codec::token(*scope);
    // Both endpoints must exist under the edge's own scope; a node with the right id in another
    // scope does not count. The normalized scope word is used, so a legacy scope that differs only
    // in case still matches.
    if (!nodes.contains(node_key(row.source_node_id, word)) || !nodes.contains(node_key(row.target_node_id, word))) {
      ++stats_.edges_skipped_dangling_fk;
      return true;
    }
    // This comes after the endpoint check, so a stored edge with a missing endpoint counts as
    // dangling. The set is not updated during the pass: when two legacy rows map to one new id,
    // both get past here and the second is left to the store's answer in write_edge.
    if (edges.contains(edge_id)) {
      ++stats_.edges_skipped_already_present;
      return true;
    }
    // Edge attributes are not measured against the cap, which applies to nodes alone.
    auto attributes = decode_legacy_attributes(row.attributes_json);
    if (!attributes) {
      const std::string error = displayed(attributes.error());
      return edge_failed(row, "edge attributes parse: " + error, "edge attributes parse failed", error);
    }
    if (!row.created_at)
      return edge_failed(row, "edge created_at is NULL or undecodable", "edge created_at parse failed",
                         "created_at is NULL");
    auto created = parse_time(*row.created_at);
    if (!created) {
      const std::string error = displayed(created.error());
      return edge_failed(row, "edge created_at parse: " + error, "edge created_at parse failed", error);
    }
    graph::GraphEdge e;
    e.edge_id = edge_id;
    e.source_node_id = row.source_node_id;
    e.target_node_id = row.target_node_id;
    e.scope = *scope;
    e.relationship = row.relationship;
    e.weight = row.weight;
    e.attributes = std::move(*attributes);
    e.created_at = *created;
    auto refused = write_edge(backend_, e, stats_);
    if (!refused) return true;
    const std::string error = refused->message();
    return edge_failed(row, fmt::format("edge upsert ({}): {}", row.edge_id, error), "legacy edge upsert failed",
                       error);
  }

  // A counted row failure: the WARN `event`, the first-error fields filled with `message`, then
  // the stop check.
  bool node_failed(const NodeRow& row, std::string message, std::string_view event, const std::string& error) {
    log::warn(kTarget, event, {{"node_id", row.node_id}, {"error", error}});
    tally_.first_node_error(row.node_id, std::move(message));
    // Turns the tally's "stop" into the "go on" that the loops test. With a limit of 3, the first
    // two failures return true and the third returns false.
    return !tally_.row_error();
  }

  bool edge_failed(const EdgeRow& row, std::string message, std::string_view event, const std::string& error) {
    log::warn(kTarget, event, {{"edge_id", row.edge_id}, {"error", error}});
    // Fills the message but no node id, and leaves a message recorded by the node pass in place.
    tally_.first_edge_error(std::move(message));
    return !tally_.row_error();
  }

  const store::BackendDispatch& backend_;
  const LegacyMigrationOptions& options_;
  Tally& tally_;
  LegacyMigrationStats& stats_;
};

// There is no ORDER BY, so the row order, and with it which failure is recorded first, is up to
// SQLite. Columns are decoded by name, so each name node_from_row asks for must stay in this list.
constexpr std::string_view kReadNodes =
    "SELECT node_id, scope, node_type, attributes_json, version, updated_by, updated_at, created_at FROM graph_nodes";
constexpr std::string_view kReadEdges =
    "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes_json, created_at FROM "
    "graph_edges";

}  // namespace

// Runs the node pass, then takes snapshots of the graph store's keys, then runs the edge pass. The
// backend must hold a SQLite store, as its pointer is dereferenced unchecked. Settling the outcome
// and acting on lost_commit are left to the caller.
std::expected<LegacyMigrationStats, LegacyMigrationError> run_legacy_migration_sqlite(
    const store::BackendDispatch& backend, const LegacyMigrationOptions& options) {
  if (auto ok = check_sqlite_schema(options.legacy_schema); !ok) return std::unexpected(std::move(ok.error()));
  store::SqliteBackend& sqlite = *backend.sqlite;
  LegacyMigrationStats stats;
  auto has_nodes = legacy_table_exists(sqlite, "graph_nodes");
  if (!has_nodes) return std::unexpected(std::move(has_nodes.error()));
  auto has_edges = legacy_table_exists(sqlite, "graph_edges");
  if (!has_edges) return std::unexpected(std::move(has_edges.error()));
  // With neither legacy table there is nothing to convert, and the zero counts with outcome "ok"
  // are the answer.
  if (!*has_nodes && !*has_edges) return stats;
  Tally tally(stats, options.stop_limit());
  Passes passes(backend, options, tally);
  if (*has_nodes) {
    // The whole table is in memory before the first upsert, because the upserts need the
    // connection lock that read_all holds while reading.
    auto rows = read_all<NodeRow>(sqlite, kReadNodes, "graph_nodes", node_from_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Reaching the error limit ends only this pass. The edge pass still starts, but as the tally
    // carries over, its first failed row ends it: 100 node errors under a limit of 100 leave no
    // room for another.
    passes.nodes(*rows);
  }
  if (!*has_edges) return stats;
  auto rows = read_all<EdgeRow>(sqlite, kReadEdges, "graph_edges", edge_from_row);
  // From here on an error replaces the counts, yet the nodes written above stay stored, since no
  // transaction spans the run.
  if (!rows) return std::unexpected(std::move(rows.error()));
  NodeKeys nodes;
  // This snapshot must follow the node pass: taken earlier, it would miss the nodes just written
  // and their edges would count as dangling. If the table does not exist, the set stays empty and
  // no edge finds its endpoints.
  auto has_node_table = legacy_table_exists(sqlite, "nuvragraph_nodes");
  if (!has_node_table) return std::unexpected(std::move(has_node_table.error()));
  if (*has_node_table) {
    auto keys = read_all<std::string>(sqlite, "SELECT node_id, scope FROM nuvragraph_nodes", "nuvragraph_nodes",
                                      [](const SqliteRow& row) -> std::expected<std::string, SqliteError> {
                                        auto id = row.text(0);
                                        if (!id) return std::unexpected(id.error());
                                        auto scope = row.text(1);
                                        if (!scope) return std::unexpected(scope.error());
                                        return node_key(*id, *scope);
                                      });
    if (!keys) return std::unexpected(std::move(keys.error()));
    nodes.reserve(keys->size());
    for (auto& k : *keys) nodes.insert(std::move(k));
  }
  // Ids are compared as exact text with what legacy_edge_id returns. Without the table the set is
  // empty, and no edge is skipped as present before its upsert.
  EdgeIds edges;
  auto has_edge_table = legacy_table_exists(sqlite, "nuvragraph_edges");
  if (!has_edge_table) return std::unexpected(std::move(has_edge_table.error()));
  if (*has_edge_table) {
    auto ids = read_all<std::string>(sqlite, "SELECT edge_id FROM nuvragraph_edges", "nuvragraph_edges",
                                     [](const SqliteRow& row) { return row.text(0); });
    if (!ids) return std::unexpected(std::move(ids.error()));
    edges.reserve(ids->size());
    for (auto& id : *ids) edges.insert(std::move(id));
  }
  passes.edges(*rows, nodes, edges);
  return stats;
}

}  // namespace rodad::legacy_migration
