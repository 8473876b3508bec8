// The PostgreSQL arm. Each of its four reads takes one client with a single pool request, runs
// one statement, collects every row and gives the client back before any upsert; each graph-store
// upsert then takes a client of its own, so a pool of one client is enough for the whole run.
//
// The legacy columns are loosely typed. The two legacy reads run with the session's time zone set
// to UTC (inside a read-only transaction, so the pooled connection keeps its own setting), so that
// a timestamptz column prints with an offset the timestamp rule completes whatever zone the
// database was given; `edge_id` is read through a cast to text, so a uuid column carries; `weight`
// is read from any numeric column and `version` from any integer column, clamped into the graph's
// 32-bit range, so that no row is lost to a column type the older schema happened to use.
#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "codec/pg_column.h"
#include "legacy_migration/legacy_migration.h"
#include "legacy_migration/write.h"
#include "logging/log.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::legacy_migration {
namespace {

using store::DbError;
using store::PgConn;
namespace r = errors::record;

constexpr std::string_view kTarget = "rodad_ovizara::legacy_migration::postgres";

// Type OIDs of the columns the reads accept.
constexpr Oid kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kNumeric = 1700, kJsonb = 3802;

LegacyMigrationError backend_error(std::string detail) { return r::Backend{std::move(detail)}; }

// A failed client call at `step`: the server's own message when it sent one, else the client's.
LegacyMigrationError legacy_backend_error(const DbError& e, std::string_view step) {
  return backend_error(fmt::format("{}: {}", step, e.text()));
}

struct PgHash {
  size_t operator()(const std::pair<std::string, std::string>& k) const {
    return std::hash<std::string>()(k.first) * 31 + std::hash<std::string>()(k.second);
  }
};
using NodeKeys = std::unordered_set<std::pair<std::string, std::string>, PgHash>;
using EdgeIds = std::unordered_set<std::string>;

// One column of one fetched row, read by name.
class Cell {
 public:
  Cell(const PGresult* result, int row, const char* name)
      : result_(result), row_(row), name_(name), col_(PQfnumber(result, name)) {}

  bool null() const { return col_ < 0 || PQgetisnull(result_, row_, col_); }
  Oid type() const { return col_ < 0 ? 0 : PQftype(result_, col_); }
  std::string_view raw() const {
    return {PQgetvalue(result_, row_, col_), static_cast<size_t>(PQgetlength(result_, row_, col_))};
  }

  // A text, varchar, char or name column; NULL and any other type are failures.
  std::expected<std::string, std::string> text() const {
    if (col_ < 0) return std::unexpected(fmt::format("no column named {}", name_));
    if (PQgetisnull(result_, row_, col_)) return std::unexpected(fmt::format("column {} is NULL", name_));
    const Oid t = type();
    if (t != kText && t != kVarchar && t != kBpchar && t != kName)
      return std::unexpected(fmt::format("column {} has type oid {}, which is not text", name_, t));
    return std::string(raw());
  }
  std::optional<std::string> opt_text() const {
    auto v = text();
    return v ? std::optional(std::move(*v)) : std::nullopt;
  }

  // A json or jsonb column's value in the graph's normal form; anything else, NULL included, is
  // the empty object.
  json::Value attributes() const {
    if (null() || (type() != kJson && type() != kJsonb)) return json::Value::object();
    auto v = json::parse(raw());
    if (!v) return json::Value::object();
    return graph::normal_value(*v);
  }

  // Any integer column, NULL none.
  std::optional<std::int64_t> integer() const {
    if (null() || (type() != kInt2 && type() != kInt4 && type() != kInt8)) return std::nullopt;
    std::int64_t v = 0;
    const auto s = raw();
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) return std::nullopt;
    return v;
  }

  // Any numeric column as the nearest double, NULL none.
  std::optional<double> real() const {
    if (null()) return std::nullopt;
    const Oid t = type();
    if (t != kFloat4 && t != kFloat8 && t != kNumeric && t != kInt2 && t != kInt4 && t != kInt8) return std::nullopt;
    const std::string s(raw());
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
  }

 private:
  const PGresult* result_;
  int row_;
  const char* name_;
  int col_;
};

std::expected<store::PooledClient, LegacyMigrationError> checkout(const store::BackendDispatch& backend) {
  auto client = backend.postgres->pool().get();
  if (!client) return std::unexpected(backend_error("pool: " + client.error()));
  return std::move(*client);
}


// One legacy read: every row of `sql`, with the session's time zone UTC for its span.
std::expected<store::PgResult, LegacyMigrationError> read_legacy(const store::BackendDispatch& backend,
                                                                 const std::string& sql, std::string_view step) {
  auto client = checkout(backend);
  if (!client) return std::unexpected(std::move(client.error()));
  PgConn& conn = **client;
  if (auto begun = conn.exec("BEGIN READ ONLY"); !begun)
    return std::unexpected(legacy_backend_error(begun.error(), step));
  if (auto zone = conn.exec("SET LOCAL TIME ZONE 'UTC'"); !zone)
    return std::unexpected(legacy_backend_error(zone.error(), step));
  auto rows = store::pg_execute(conn, sql.c_str());
  if (!rows) return std::unexpected(legacy_backend_error(rows.error(), step));
  if (auto done = conn.exec("COMMIT"); !done) return std::unexpected(legacy_backend_error(done.error(), step));
  return std::move(*rows);
}

// Whether the legacy table `schema`.`table` is read: a schema without it has nothing of it to
// convert, as on SQLite, rather than a read that fails on every attempt. A schema that does not
// exist is read all the same, so its read fails naming the relation: a misspelt name is the
// operator's to see, never an empty migration.
std::expected<bool, LegacyMigrationError> legacy_table_exists_pg(const store::BackendDispatch& backend,
                                                                 std::string_view schema, std::string_view table) {
  auto client = checkout(backend);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string name = fmt::format("{}.{}", schema, table);
  auto found = store::pg_execute(**client, "SELECT to_regclass($1) IS NOT NULL OR to_regnamespace($2) IS NULL",
                                 store::PgParams().text(name).text(schema));
  if (!found) return std::unexpected(legacy_backend_error(found.error(), fmt::format("look up legacy {}", table)));
  const char* v = PQgetvalue(found->get(), 0, 0);
  return v != nullptr && v[0] == 't';
}

// A snapshot read of the graph memory, decoded by `add` row by row.
template <class Add>
std::expected<void, LegacyMigrationError> read_snapshot(const store::BackendDispatch& backend, const char* sql,
                                                        std::string_view step, Add&& add) {
  auto client = checkout(backend);
  if (!client) return std::unexpected(std::move(client.error()));
  auto rows = store::pg_execute(**client, sql);
  if (!rows) return std::unexpected(legacy_backend_error(rows.error(), step));
  const int n = PQntuples(rows->get());
  for (int i = 0; i < n; ++i)
    if (auto ok = add(codec::PgRow{rows->get(), i}, n); !ok) return ok;
  return {};
}

std::expected<std::string, LegacyMigrationError> snapshot_text(const codec::PgRow& row, std::string_view column) {
  auto v = codec::pg_value<std::string>(row, column);
  if (!v) return std::unexpected(backend_error(fmt::format("snapshot decode {}: {}", column, v.error())));
  return std::move(*v);
}

// The legacy version inside the graph's range: at least 1, at most the largest 32-bit version.
std::int32_t node_version(std::optional<std::int64_t> legacy) {
  const std::int64_t v = legacy.value_or(1);
  if (v < 1) return 1;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// The two passes over the fetched legacy rows; each row step returns false when the pass must end.
class Passes {
 public:
  Passes(const store::BackendDispatch& backend, const LegacyMigrationOptions& options, Tally& tally)
      : backend_(backend), options_(options), tally_(tally), stats_(tally.stats()) {}

  void nodes(const PGresult* rows) {
    for (int i = 0, n = PQntuples(rows); i < n; ++i)
      if (!node(rows, i)) return;
  }

  void edges(const PGresult* rows, const NodeKeys& nodes, const EdgeIds& edges) {
    nodes_ = &nodes;
    edges_ = &edges;
    for (int i = 0, n = PQntuples(rows); i < n; ++i)
      if (!edge(rows, i)) return;
  }

 private:
  // False when the pass must end.
  bool node(const PGresult* rows, int i) {
    ++stats_.nodes_read;
    auto id = Cell(rows, i, "node_id").text();
    if (!id) {
      tally_.first_node_error(fmt::format("<decode failure: {}>", id.error()), std::nullopt);
      return !tally_.row_error();
    }
    const std::string& node_id = *id;
    auto scope_text = Cell(rows, i, "scope").text();
    if (!scope_text) return node_failed(node_id, std::nullopt, "legacy scope decode failed", scope_text.error());
    auto scope = normalize_legacy_scope(*scope_text);
    if (!scope) return node_failed(node_id, std::nullopt, "legacy scope normalize failed", displayed(scope.error()));
    json::Value attributes = Cell(rows, i, "attributes_json").attributes();
    const std::uint64_t size = attributes_size(attributes);
    if (size > options_.cap()) {
      ++stats_.nodes_skipped_too_large;
      log::info(kTarget, "legacy node attributes exceed cap, skipping",
                {{"node_id", node_id}, {"bytes", std::to_string(size)}, {"cap", std::to_string(options_.cap())}});
      return true;
    }
    auto node_type = Cell(rows, i, "node_type").text();
    if (!node_type) return node_failed(node_id, std::nullopt, "decode node_type failed", node_type.error());
    const std::int32_t version = node_version(Cell(rows, i, "version").integer());
    std::string updated_by = Cell(rows, i, "updated_by").opt_text().value_or(std::string(DEFAULT_UPDATED_BY));
    auto created_text = Cell(rows, i, "created_at").text();
    if (!created_text) {
      log::warn(kTarget, "decode created_at failed", {{"node_id", node_id}});
      tally_.first_node_error(node_id, "created_at is NULL or undecodable");
      return !tally_.row_error();
    }
    auto created = parse_legacy_timestamp(*created_text);
    if (!created) {
      const std::string error = displayed(created.error());
      return node_failed(node_id, fmt::format("created_at parse: {} (raw={})", error, *created_text),
                         "parse created_at failed", error);
    }
    Instant updated = *created;
    if (auto updated_text = Cell(rows, i, "updated_at").opt_text())
      if (auto t = parse_legacy_timestamp(*updated_text)) updated = *t;
    if (options_.dry_run) return true;
    graph::GraphNode node;
    node.node_id = node_id;
    node.scope = *scope;
    node.node_type = std::move(*node_type);
    node.attributes = std::move(attributes);
    node.version = version;
    node.updated_by = std::move(updated_by);
    node.updated_at = updated;
    node.created_at = *created;
    node.signature_verified = false;
    auto refused = write_node(backend_, node, stats_);
    if (!refused) return true;
    const std::string error = refused->message();
    return node_failed(node_id, "node upsert: " + error, "legacy node upsert failed", error);
  }

  bool node_failed(const std::string& node_id, std::optional<std::string> message, std::string_view event,
                   const std::string& error) {
    log::warn(kTarget, event, {{"node_id", node_id}, {"error", error}});
    tally_.first_node_error(node_id, std::move(message));
    return !tally_.row_error();
  }

  bool edge(const PGresult* rows, int i) {
    ++stats_.edges_read;
    auto legacy_id = Cell(rows, i, "edge_id").text();
    if (!legacy_id) {
      log::warn(kTarget, "legacy edge_id decode failed", {{"error", legacy_id.error()}});
      tally_.first_edge_error("edge_id decode: " + legacy_id.error());
      return !tally_.row_error();
    }
    const std::string edge_id = legacy_edge_id(*legacy_id);
    if (options_.dry_run) return true;
    auto source = Cell(rows, i, "source_node_id").text();
    if (!source) return edge_failed(edge_id, std::nullopt, "decode source failed", source.error());
    auto target = Cell(rows, i, "target_node_id").text();
    if (!target) return edge_failed(edge_id, std::nullopt, "decode target failed", target.error());
    auto scope_text = Cell(rows, i, "scope").text();
    if (!scope_text) return edge_failed(edge_id, std::nullopt, "decode scope failed", scope_text.error());
    auto scope = normalize_legacy_scope(*scope_text);
    if (!scope) return edge_failed(edge_id, std::nullopt, "edge scope normalize failed", displayed(scope.error()));
    const std::string word(codec::token(*scope));
    if (!nodes_->contains({*source, word}) || !nodes_->contains({*target, word})) {
      ++stats_.edges_skipped_dangling_fk;
      return true;
    }
    if (edges_->contains(edge_id)) {
      ++stats_.edges_skipped_already_present;
      return true;
    }
    auto relationship = Cell(rows, i, "relationship").text();
    if (!relationship) return edge_failed(edge_id, std::nullopt, "decode relationship failed", relationship.error());
    graph::GraphEdge edge;
    edge.weight = Cell(rows, i, "weight").real();
    edge.attributes = Cell(rows, i, "attributes_json").attributes();
    auto created_text = Cell(rows, i, "created_at").text();
    if (!created_text) {
      log::warn(kTarget, "decode created_at failed", {{"edge_id", edge_id}});
      tally_.first_edge_error("edge created_at is NULL or undecodable");
      return !tally_.row_error();
    }
    auto created = parse_legacy_timestamp(*created_text);
    if (!created) {
      const std::string error = displayed(created.error());
      return edge_failed(edge_id, fmt::format("edge created_at parse: {} (raw={})", error, *created_text),
                  "parse created_at failed", error);
    }
    edge.edge_id = edge_id;
    edge.source_node_id = std::move(*source);
    edge.target_node_id = std::move(*target);
    edge.scope = *scope;
    edge.relationship = std::move(*relationship);
    edge.created_at = *created;
    auto refused = write_edge(backend_, edge, stats_);
    if (!refused) return true;
    const std::string error = refused->message();
    return edge_failed(edge_id, fmt::format("edge upsert ({}): {}", *legacy_id, error), "legacy edge upsert failed",
                       error);
  }

  bool edge_failed(const std::string& edge_id, std::optional<std::string> message, std::string_view event,
                   const std::string& error) {
    log::warn(kTarget, event, {{"edge_id", edge_id}, {"error", error}});
    if (message) tally_.first_edge_error(std::move(*message));
    return !tally_.row_error();
  }

  const store::BackendDispatch& backend_;
  const LegacyMigrationOptions& options_;
  Tally& tally_;
  LegacyMigrationStats& stats_;
  const NodeKeys* nodes_ = nullptr;
  const EdgeIds* edges_ = nullptr;
};

std::expected<void, LegacyMigrationError> legacy_edge_pass_pg(const store::BackendDispatch& backend,
                                                              std::string_view schema,
                                                              const LegacyMigrationOptions& options, Tally& tally) {
  auto rows = read_legacy(backend,
                          fmt::format("SELECT edge_id::text AS edge_id, source_node_id, target_node_id, scope, "
                                      "relationship, weight, attributes_json, created_at::text AS created_at FROM "
                                      "{}.graph_edges",
                                      schema),
                          "read legacy graph_edges");
  if (!rows) return std::unexpected(std::move(rows.error()));
  NodeKeys nodes;
  auto node_snapshot = read_snapshot(
      backend, "SELECT node_id, scope FROM nuvragraph.nodes", "snapshot nuvragraph.nodes",
      [&](const codec::PgRow& row, int count) -> std::expected<void, LegacyMigrationError> {
        if (nodes.empty()) nodes.reserve(static_cast<size_t>(count));
        auto id = snapshot_text(row, "node_id");
        if (!id) return std::unexpected(std::move(id.error()));
        auto scope = snapshot_text(row, "scope");
        if (!scope) return std::unexpected(std::move(scope.error()));
        nodes.emplace(std::move(*id), std::move(*scope));
        return {};
      });
  if (!node_snapshot) return node_snapshot;
  EdgeIds edges;
  auto edge_snapshot = read_snapshot(
      backend, "SELECT edge_id::text AS edge_id FROM nuvragraph.edges", "snapshot nuvragraph.edges",
      [&](const codec::PgRow& row, int count) -> std::expected<void, LegacyMigrationError> {
        if (edges.empty()) edges.reserve(static_cast<size_t>(count));
        auto id = snapshot_text(row, "edge_id");
        if (!id) return std::unexpected(std::move(id.error()));
        edges.insert(std::move(*id));
        return {};
      });
  if (!edge_snapshot) return edge_snapshot;
  Passes(backend, options, tally).edges(rows->get(), nodes, edges);
  return {};
}

std::expected<void, LegacyMigrationError> legacy_node_pass_pg(const store::BackendDispatch& backend,
                                                              const LegacyMigrationOptions& options, Tally& tally) {
  // The schema name passed the identifier rule, which is what makes splicing it safe.
  auto nodes = read_legacy(backend,
                           fmt::format("SELECT node_id, scope, node_type, attributes_json, version, updated_by, "
                                       "updated_at::text AS updated_at, created_at::text AS created_at FROM "
                                       "{}.graph_nodes",
                                       options.legacy_schema),
                           "read legacy graph_nodes");
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  Passes(backend, options, tally).nodes(nodes->get());
  return {};
}

}  // namespace

std::expected<LegacyMigrationStats, LegacyMigrationError> run_legacy_migration_pg(
    const store::BackendDispatch& backend, const LegacyMigrationOptions& options) {
  if (auto ok = check_pg_schema(options.legacy_schema); !ok) return std::unexpected(std::move(ok.error()));
  LegacyMigrationStats stats;
  auto has_nodes = legacy_table_exists_pg(backend, options.legacy_schema, "graph_nodes");
  if (!has_nodes) return std::unexpected(std::move(has_nodes.error()));
  auto has_edges = legacy_table_exists_pg(backend, options.legacy_schema, "graph_edges");
  if (!has_edges) return std::unexpected(std::move(has_edges.error()));
  if (!*has_nodes && !*has_edges) return stats;
  Tally tally(stats, options.stop_limit());
  if (*has_nodes) {
    if (auto nodes = legacy_node_pass_pg(backend, options, tally); !nodes) return std::unexpected(std::move(nodes.error()));
  }
  if (!*has_edges) return stats;
  if (auto edges = legacy_edge_pass_pg(backend, options.legacy_schema, options, tally); !edges)
    return std::unexpected(std::move(edges.error()));
  return stats;
}

}  // namespace rodad::legacy_migration
