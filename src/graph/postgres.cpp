// The graph memory's bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried); single statements run in autocommit
// mode, the two deletions in a transaction of their own.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "graph/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::graph {
namespace {

using codec::PgRow;
using store::DbError;
using store::PgConn;
using store::PgParams;
namespace pg_type = store::pg_type;
namespace g = errors::graph;

GraphError backend(std::string text) { return g::Backend{std::move(text)}; }

// Reads the column called name as T. A value that cannot be read becomes a Backend error worded
// "decode <label>: ...", and label is separate from name so that two records with a column of the
// same name stay apart: a bad scope reads "decode scope" from a node and "decode edge scope" from
// an edge.
template <class T>
std::expected<T, GraphError> column(const PgRow& row, std::string_view name, std::string_view label) {
  auto v = codec::pg_value<T>(row, name);
  if (!v) return std::unexpected(backend(fmt::format("decode {}: {}", label, v.error())));
  return std::move(*v);
}

// Columns are found by name, so a query feeding this function must return everything in
// kNodeColumns under those names; extra columns such as the traversal's depth are ignored here.
// The first column that fails ends the decode, so a caller gets a complete node or an error.
std::expected<GraphNode, GraphError> node_from_row(const PgRow& row) {
  GraphNode n;
  auto scope = column<std::string>(row, "scope", "scope");
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto parsed = stored_scope(*scope, "scope");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  n.scope = *parsed;
  auto id = column<std::string>(row, "node_id", "node_id");
  if (!id) return std::unexpected(std::move(id.error()));
  n.node_id = std::move(*id);
  auto type = column<std::string>(row, "node_type", "node_type");
  if (!type) return std::unexpected(std::move(type.error()));
  n.node_type = std::move(*type);
  auto attributes = column<json::Value>(row, "attributes", "attributes");
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  n.attributes = normal_value(*attributes);
  auto version = column<std::int32_t>(row, "version", "version");
  if (!version) return std::unexpected(std::move(version.error()));
  n.version = *version;
  auto by = column<std::string>(row, "updated_by", "updated_by");
  if (!by) return std::unexpected(std::move(by.error()));
  n.updated_by = std::move(*by);
  auto updated = column<Instant>(row, "updated_at", "updated_at");
  if (!updated) return std::unexpected(std::move(updated.error()));
  n.updated_at = *updated;
  auto created = column<Instant>(row, "created_at", "created_at");
  if (!created) return std::unexpected(std::move(created.error()));
  n.created_at = *created;
  // NULL is a normal value for signature and signing_key_id and comes back as an empty optional.
  // In the columns above it, which are read as plain types, there is no such empty form.
  auto signature = column<std::optional<std::string>>(row, "signature", "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  n.signature = std::move(*signature);
  auto key = column<std::optional<std::string>>(row, "signing_key_id", "signing_key_id");
  if (!key) return std::unexpected(std::move(key.error()));
  n.signing_key_id = std::move(*key);
  auto verified = column<bool>(row, "signature_verified", "signature_verified");
  if (!verified) return std::unexpected(std::move(verified.error()));
  n.signature_verified = *verified;
  return n;
}

// Expects a row selected through kEdgeColumns, where edge_id has already been cast to text. As
// with nodes, the first failing column ends the decode and no partial edge is returned.
std::expected<GraphEdge, GraphError> edge_from_row(const PgRow& row) {
  GraphEdge e;
  auto scope = column<std::string>(row, "scope", "edge scope");
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto parsed = stored_scope(*scope, "edge scope");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  e.scope = *parsed;
  // Each entry gives the column, the word used in a decode error and the field of e to fill. The
  // word can differ from the column: a bad source_node_id is reported as "decode source: ...".
  const std::tuple<const char*, const char*, std::string*> texts[] = {
      {"edge_id", "edge_id", &e.edge_id},
      {"source_node_id", "source", &e.source_node_id},
      {"target_node_id", "target", &e.target_node_id},
      {"relationship", "relationship", &e.relationship}};
  for (const auto& [name, label, into] : texts) {
    auto text = column<std::string>(row, name, label);
    if (!text) return std::unexpected(std::move(text.error()));
    *into = std::move(*text);
  }
  auto weight = column<std::optional<double>>(row, "weight", "weight");
  if (!weight) return std::unexpected(std::move(weight.error()));
  e.weight = *weight;
  auto attributes = column<json::Value>(row, "attributes", "edge attributes");
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  e.attributes = normal_value(*attributes);
  auto created = column<Instant>(row, "created_at", "edge created_at");
  if (!created) return std::unexpected(std::move(created.error()));
  e.created_at = *created;
  return e;
}

// The query must alias its total as count and cast it to BIGINT, since it is read as a signed
// 64-bit value. A negative number becomes 0 before the cast to unsigned, where -1 would otherwise
// turn into 18446744073709551615.
std::expected<std::uint64_t, GraphError> count_of(const PgRow& row) {
  auto n = column<std::int64_t>(row, "count", "count");
  if (!n) return std::unexpected(std::move(n.error()));
  return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

// ---------------------------------------------------------------------------------------------
// Node filters

struct Clauses {
  // The conditions already contain placeholder numbers that point at positions in params, so the
  // two must grow together. Appending a value without its placeholder, or reordering params
  // afterwards, would make later conditions compare against the wrong value.
  std::vector<std::string> conditions;
  PgParams params;
  // The placeholder of the value about to be appended.
  std::string next() const { return fmt::format("${}", params.size() + 1); }
};

// Adds at most one condition to c, built from up to two parts, one for each list that is present
// and not empty. On a refused path it returns before touching c, so no placeholder is left without
// its value.
std::expected<void, GraphError> attribute_match_clause(const AttributeMatch& m, Clauses& c) {
  if (auto ok = check_attribute_path(m); !ok) return ok;
  // The path only ever travels as a parameter, so any key names exactly that top-level key.
  std::vector<std::string> parts;
  // The ->> operator yields the attribute as text, so a stored number 5 matches the string "5".
  // With scope and node_type already bound as $1 and $2, the path becomes $3 and the list $4,
  // giving "(attributes->>$3) = ANY($4::text[])".
  if (m.equals_any && !m.equals_any->empty()) {
    const std::string path = c.next();
    c.params.text(m.path, pg_type::text);
    const std::string list = c.next();
    c.params.text_array(*m.equals_any);
    parts.push_back(fmt::format("(attributes->>{}) = ANY({}::text[])", path, list));
  }
  // The -> operator keeps the attribute as jsonb, which ?| needs: it tests whether at least one of
  // the given strings is an element of the array. Only string elements count, so a stored number 5
  // does not match "5" here. When both lists are given, the path is bound a second time for this
  // part.
  if (m.array_contains_any && !m.array_contains_any->empty()) {
    const std::string path = c.next();
    c.params.text(m.path, pg_type::text);
    const std::string list = c.next();
    c.params.text_array(*m.array_contains_any);
    parts.push_back(fmt::format("(attributes->{}) ?| {}::text[]", path, list));
  }
  if (auto condition = any_of(parts)) c.conditions.push_back(std::move(*condition));
  return {};
}

// Builds the WHERE conditions shared by query_nodes and count_nodes, so that a listing and its
// count select by the same rules. The scope is dereferenced without a test and must be set; the
// callers in graph.cpp run check_filter_scope before they get here.
std::expected<Clauses, GraphError> filter_clauses(const NodeFilter& f) {
  Clauses c;
  // The literal $1 is right only because the scope is the first value bound. Anything placed
  // before it would have to take its number from next() and this line would have to do the same.
  c.conditions.push_back("scope = $1");
  c.params.text(scope_text(*f.scope), pg_type::text);
  if (f.node_type) {
    c.conditions.push_back("node_type = " + c.next());
    c.params.text(*f.node_type, pg_type::text);
  }
  // Containment, not equality: a filter of {"a":1} also finds a node whose attributes are
  // {"a":1,"b":2}.
  if (f.attributes_contains) {
    c.conditions.push_back("attributes @> " + c.next());
    c.params.text(compact_json(*f.attributes_contains), pg_type::jsonb);
  }
  // Both time bounds are inclusive, so a node updated at exactly the given instant is kept by this
  // test and by the one below.
  if (f.updated_after) {
    c.conditions.push_back("updated_at >= " + c.next());
    c.params.text(postgres_time_text(*f.updated_after), pg_type::timestamptz);
  }
  if (f.updated_before) {
    c.conditions.push_back("updated_at <= " + c.next());
    c.params.text(postgres_time_text(*f.updated_before), pg_type::timestamptz);
  }
  // Each placeholder is taken just before its own value is appended. Calling next() twice in a row
  // would return the same number for both. The pattern is matched with LIKE, so % and _ in it act
  // as wildcards, and a node is left out only when its type and its id both match.
  if (f.exclude) {
    const std::string type = c.next();
    c.params.text(f.exclude->node_type, pg_type::text);
    const std::string pattern = c.next();
    c.params.text(f.exclude->node_id_pattern, pg_type::text);
    c.conditions.push_back(fmt::format("NOT (node_type = {} AND node_id LIKE {})", type, pattern));
  }
  if (f.attribute_match)
    if (auto ok = attribute_match_clause(*f.attribute_match, c); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

// ---------------------------------------------------------------------------------------------

constexpr const char* kNodeColumns =
    "node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, signing_key_id, "
    "signature_verified";

// Inserts the node, or updates the held row only when its version equals $13. With expected
// version 3, a row at 3 becomes 4, while a row at 4 is left alone and the statement reports zero
// affected rows. The expected version is not tested on a plain insert, which stores $5. An update
// does not set created_at, so the first value stays. The upper bound keeps version + 1 inside a
// 32-bit integer.
constexpr const char* kUpsertNode =
    "INSERT INTO nuvragraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "created_at, signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10, $11, $12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = EXCLUDED.node_type, "
    "attributes = EXCLUDED.attributes, version = nuvragraph.nodes.version + 1, updated_by = EXCLUDED.updated_by, "
    "updated_at = EXCLUDED.updated_at, signature = EXCLUDED.signature, signing_key_id = EXCLUDED.signing_key_id, "
    "signature_verified = EXCLUDED.signature_verified, vazariv_row_hash = EXCLUDED.vazariv_row_hash "
    "WHERE nuvragraph.nodes.version = $13 AND nuvragraph.nodes.version < 2147483647";

// The id leaves as PostgreSQL writes a UUID: 36 lower-case characters with hyphens.
constexpr const char* kEdgeColumns =
    "SELECT edge_id::text AS edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, "
    "created_at FROM nuvragraph.edges WHERE ";

// The two {} take next and join from DirectionSql. UNION drops repeated rows, but a node met at
// two depths stays twice: in a cycle A to B to A, A appears at 0 and 2. The limit $4 on depth
// therefore ends the recursion, and MIN(depth) with GROUP BY returns A once, at 0. LIMIT $5
// applies to each recursive step and counts joined edges before UNION removes duplicates. An
// unknown start node gives no rows at all.
constexpr const char* kKhopTemplate =
    "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM nuvragraph.nodes WHERE node_id = $1 AND "
    "scope = $2 UNION SELECT next_node_id, $2 AS scope, depth + 1 AS depth FROM (SELECT {} AS next_node_id, "
    "f.depth FROM frontier f JOIN nuvragraph.edges e ON {} WHERE f.depth < $4 LIMIT $5) AS step) SELECT "
    "n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, "
    "n.signature, n.signing_key_id, n.signature_verified, MIN(f.depth) AS depth FROM frontier f JOIN "
    "nuvragraph.nodes n ON n.node_id = f.node_id AND n.scope = f.scope GROUP BY n.node_id, n.scope, n.node_type, "
    "n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, "
    "n.signature_verified ORDER BY depth ASC, n.node_id ASC";

// The fragments share one parameter numbering: $1 is the node id, $2 the scope and $3 the
// relationship list. Queries using them must bind in that order.
struct DirectionSql {
  const char* incident;  // the incident-edge predicate
  const char* next;      // the traversal's next node
  const char* join;      // the traversal's edge join condition
};

// The entries must stand in the order of the EdgeDirection enumerators, because sql_of indexes by
// the enumerator's value. In the last entry the CASE picks the far end of an edge: from A, an edge
// B to A leads to B, and an edge from A to itself leads back to A.
constexpr DirectionSql kDirections[] = {
    {"source_node_id = $1 AND scope = $2", "e.target_node_id",
     "e.source_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])"},
    {"target_node_id = $1 AND scope = $2", "e.source_node_id",
     "e.target_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])"},
    {"(source_node_id = $1 OR target_node_id = $1) AND scope = $2",
     "CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE e.source_node_id END",
     "(e.source_node_id = f.node_id OR e.target_node_id = f.node_id) AND e.scope = $2 AND e.relationship = "
     "ANY($3::text[])"},
};

// The index is not range-checked, so a new EdgeDirection enumerator needs its own entry in
// kDirections before it can be passed here.
const DirectionSql& sql_of(EdgeDirection d) { return kDirections[static_cast<size_t>(d)]; }

// Keeps nothing between calls but a reference to the back-end. Each operation that reaches the
// database checks out its own client, and failures from the server pass through classify_pg_error,
// directly or by way of commit_failure.
class PostgresGraph final : public GraphStore {
 public:
  explicit PostgresGraph(store::PostgresBackend& backend) : backend_(backend) {}

  // A write that changes no row is not a database error, so success is judged by the affected-row
  // count. The values are bound in the order of kUpsertNode's $1 to $13, and adding or dropping
  // one shifts all that follow.
  std::expected<void, GraphError> upsert_node(const GraphNode& node, std::string_view attributes,
                                              std::int32_t expected_version) override {
    PgParams p;
    p.text(node.node_id, pg_type::text)
        .text(scope_text(node.scope), pg_type::text)
        .text(node.node_type, pg_type::text)
        .text(attributes, pg_type::jsonb)
        .integer(node.version, pg_type::int4)
        .text(node.updated_by, pg_type::text)
        .text(postgres_time_text(node.updated_at), pg_type::timestamptz)
        .text(postgres_time_text(node.created_at), pg_type::timestamptz);
    optional_text(p, node.signature);
    optional_text(p, node.signing_key_id);
    p.text(node.signature_verified ? "true" : "false", pg_type::boolean);
    // The signature is bound twice: as $9 for the signature column and here as $12 for
    // vazariv_row_hash. Without this second value, expected_version would no longer land on $13,
    // where the version guard reads it.
    optional_text(p, node.signature);
    p.integer(expected_version, pg_type::int4);
    // The parameters are complete before a client is taken, so the pool's client is not held
    // during the conversion work.
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kUpsertNode, p);
    if (!result) return std::unexpected(commit_failure(result.error(), **client, "upsert_node"));
    if (store::pg_affected_rows(result->get()) == 0) {
      // An update at the top version would leave the column's range: refused as the caller's.
      if (expected_version >= MAX_NODE_VERSION) {
        // This second statement only chooses the error, since nothing was written. The row may
        // have changed since the upsert, so the top-version error is given only if the stored
        // version still equals the expected one. A missing row, another version or an unreadable
        // version falls through to the conflict below.
        auto stored = store::pg_execute(**client, "SELECT version::bigint AS version FROM nuvragraph.nodes WHERE "
                                        "node_id = $1 AND scope = $2", key_params(node.node_id, node.scope));
        if (!stored) return std::unexpected(classify_pg_error(stored.error(), "upsert_node post-check"));
        if (PQntuples(stored->get()) > 0) {
          auto version = column<std::int64_t>({stored->get(), 0}, "version", "version");
          if (version && *version == expected_version)
            return std::unexpected(version_at_top("upsert_node", node.node_id, scope_text(node.scope)));
        }
      }
      return std::unexpected(GraphError(g::Conflict{fmt::format(
          "version mismatch: expected_version={} did not match current row (or insert raced with concurrent writer)",
          expected_version)}));
    }
    return {};
  }

  // A missing node is an empty optional, not an error. The query does not look at the _deleted
  // mark, so a soft-deleted node is still returned, with the mark in its attributes.
  std::expected<std::optional<GraphNode>, GraphError> get_node(std::string_view node_id, GraphScope scope) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string sql =
        fmt::format("SELECT {} FROM nuvragraph.nodes WHERE node_id = $1 AND scope = $2", kNodeColumns);
    auto result = store::pg_execute(**client, sql.c_str(), key_params(node_id, scope));
    if (!result) return std::unexpected(classify_pg_error(result.error(), "get_node"));
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto node = node_from_row({result->get(), 0});
    if (!node) return std::unexpected(std::move(node.error()));
    return std::move(*node);
  }

  // Marks the node instead of removing it, and leaves its edges in place. The result is false when
  // there is no such node. An existing mark is not tested, so deleting the same node twice raises
  // its version twice and returns true both times.
  std::expected<bool, GraphError> soft_delete_node(std::string_view node_id, GraphScope scope) override {
    constexpr std::string_view kLabel = "soft delete_node";
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    PgConn& conn = **client;
    return in_transaction<bool>(conn, kLabel, [&]() -> std::expected<bool, GraphError> {
      // The row lock holds the node as read until the update; only an object can take the mark.
      auto kind = store::pg_execute(
          conn,
          "SELECT jsonb_typeof(attributes) AS kind, version::bigint AS version FROM nuvragraph.nodes WHERE node_id = $1 "
          "AND scope = $2 FOR UPDATE",
          key_params(node_id, scope));
      if (!kind) return std::unexpected(classify_pg_error(kind.error(), kLabel));
      // A missing node is a successful result of false, so in_transaction commits the empty
      // transaction instead of rolling it back.
      if (PQntuples(kind->get()) == 0) return false;
      auto type = column<std::string>({kind->get(), 0}, "kind", "attributes type");
      if (!type) return std::unexpected(std::move(type.error()));
      if (*type != "object")
        return std::unexpected(GraphError(g::InvalidArgument{fmt::format(
            "{}: attributes of ({}, {}) are not a JSON object", kLabel, node_id, scope_text(scope))}));
      auto version = column<std::int64_t>({kind->get(), 0}, "version", "version");
      if (!version) return std::unexpected(std::move(version.error()));
      // The update below adds 1 to the version, which at the top value would overflow the column.
      // The row lock means the version tested here is still the one the update raises.
      if (*version >= MAX_NODE_VERSION) return std::unexpected(version_at_top(kLabel, node_id, scope_text(scope)));
      auto updated = store::pg_execute(conn,
                                       "UPDATE nuvragraph.nodes SET attributes = jsonb_set(attributes, '{_deleted}', "
                                       "'true'::jsonb), version = version + 1, updated_at = NOW() WHERE node_id = $1 "
                                       "AND scope = $2",
                                       key_params(node_id, scope));
      if (!updated) return std::unexpected(classify_pg_error(updated.error(), kLabel));
      return store::pg_affected_rows(updated->get()) != 0;
    });
  }

  // Removes the node together with the edges at either end of it, in one transaction, so a failed
  // step leaves both as they were. The result speaks of the node alone: if only edges were found,
  // they are deleted and committed and the result is still false.
  std::expected<bool, GraphError> hard_delete_node(std::string_view node_id, GraphScope scope) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    PgConn& conn = **client;
    return in_transaction<bool>(conn, "delete_node", [&]() -> std::expected<bool, GraphError> {
      // A reference from another table that would only be checked at commit is checked at the
      // node's own DELETE instead, where its failure names that step.
      if (auto set = conn.exec("SET CONSTRAINTS ALL IMMEDIATE"); !set)
        return std::unexpected(classify_pg_error(set.error(), "delete_node"));
      auto edges = store::pg_execute(
          conn, "DELETE FROM nuvragraph.edges WHERE (source_node_id = $1 OR target_node_id = $1) AND scope = $2",
          key_params(node_id, scope));
      if (!edges) return std::unexpected(classify_pg_error(edges.error(), "delete_node (edges)"));
      auto node = store::pg_execute(conn, "DELETE FROM nuvragraph.nodes WHERE node_id = $1 AND scope = $2",
                                    key_params(node_id, scope));
      if (!node) return std::unexpected(classify_pg_error(node.error(), "delete_node"));
      return store::pg_affected_rows(node->get()) != 0;
    });
  }

  // The first write of an edge id wins. A later write with the same id changes nothing, whatever
  // its other fields hold, and still succeeds, so a caller cannot tell from the result whether a
  // row was added. Unlike node attributes, which arrive already encoded, an edge's attributes are
  // encoded here under the cap.
  std::expected<void, GraphError> upsert_edge(const GraphEdge& edge, bool bulk_import, std::uint64_t cap) override {
    auto attributes = encode_attributes(edge.attributes, bulk_import, cap);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    PgParams p;
    // The id is bound without pg_type::text because its column is a UUID, and PostgreSQL does not
    // assign a value typed as text to such a column.
    p.text(edge.edge_id)
        .text(edge.source_node_id, pg_type::text)
        .text(edge.target_node_id, pg_type::text)
        .text(scope_text(edge.scope), pg_type::text)
        .text(edge.relationship, pg_type::text);
    if (edge.weight) p.real(*edge.weight);
    else p.null(pg_type::float8);
    p.text(*attributes, pg_type::jsonb).text(postgres_time_text(edge.created_at), pg_type::timestamptz);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client,
                                    "INSERT INTO nuvragraph.edges (edge_id, source_node_id, target_node_id, scope, "
                                    "relationship, weight, attributes, created_at) VALUES ($1, $2, $3, $4, $5, $6, "
                                    "$7, $8) ON CONFLICT (edge_id) DO NOTHING",
                                    p);
    if (!result) return std::unexpected(commit_failure(result.error(), **client, "upsert_edge"));
    return {};
  }

  std::expected<std::vector<GraphEdge>, GraphError> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships) override {
    // An empty relationship list means the same as no list: edges of every relationship are
    // returned.
    const bool filtered = relationships && !relationships->empty();
    std::string sql = std::string(kEdgeColumns) + sql_of(direction).incident;
    if (filtered) sql += " AND relationship = ANY($3::text[])";
    sql += " ORDER BY created_at DESC";
    PgParams p = key_params(node_id, scope);
    // The list is bound only when the SQL mentions $3. The server refuses a statement whose
    // parameter count differs from its placeholders, so both tests must stay the same.
    if (filtered) p.text_array(*relationships);
    const std::string_view label = filtered ? "get_edges_for_node (filtered)" : "get_edges_for_node";
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), p);
    if (!result) return std::unexpected(classify_pg_error(result.error(), label));
    std::vector<GraphEdge> edges;
    const int rows = PQntuples(result->get());
    edges.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto edge = edge_from_row({result->get(), i});
      if (!edge) return std::unexpected(std::move(edge.error()));
      edges.push_back(std::move(*edge));
    }
    return edges;
  }

  // A UUID column keeps no separate spellings, so no edge is ever held under a caller's particular
  // text. In graph.cpp's upsert_edge this answer means that an id which does not parse is refused,
  // and one that does is written in its canonical form.
  std::expected<bool, GraphError> edge_stored_as(std::string_view) override { return false; }

  std::expected<std::uint64_t, GraphError> count_edges(GraphScope scope) override {
    return count("SELECT COUNT(*)::BIGINT AS count FROM nuvragraph.edges WHERE scope = $1", scope_param(scope),
                 "count_edges");
  }

  // A type without nodes in the scope has no entry rather than a zero, and the entries come in no
  // set order. Soft-deleted nodes are counted.
  std::expected<TypeCounts, GraphError> count_nodes_by_type(GraphScope scope) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(
        **client,
        "SELECT node_type, COUNT(*)::BIGINT AS count FROM nuvragraph.nodes WHERE scope = $1 GROUP BY node_type",
        scope_param(scope));
    if (!result) return std::unexpected(classify_pg_error(result.error(), "count_nodes_by_type"));
    TypeCounts counts;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      const PgRow row{result->get(), i};
      auto type = column<std::string>(row, "node_type", "node_type");
      if (!type) return std::unexpected(std::move(type.error()));
      auto n = count_of(row);
      if (!n) return std::unexpected(std::move(n.error()));
      counts.emplace_back(std::move(*type), *n);
    }
    return counts;
  }

  // Only the fixed fragments from kDirections are formatted into the SQL; the caller's values
  // travel as $1 to $5. Unlike in get_edges_for_node, an empty relationship list matches no edge,
  // so the query would return just the start node.
  std::expected<std::vector<KhopEntry>, GraphError> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                                   const TraversalConfig& config) override {
    const DirectionSql& d = sql_of(config.direction);
    const std::string sql = fmt::format(fmt::runtime(kKhopTemplate), d.next, d.join);
    PgParams p = key_params(start_node_id, scope);
    p.text_array(config.edge_relationships)
        .integer(static_cast<std::int64_t>(config.max_depth), pg_type::int4)
        .integer(static_cast<std::int64_t>(config.per_level_limit), pg_type::int8);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), p);
    if (!result) return std::unexpected(classify_pg_error(result.error(), "traverse_k_hop"));
    const int rows = PQntuples(result->get());
    std::vector<KhopEntry> entries;
    entries.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      const PgRow row{result->get(), i};
      auto depth = codec::pg_value<std::int32_t>(row, "depth");
      if (!depth) return std::unexpected(backend("decode khop depth: " + depth.error()));
      auto node = node_from_row(row);
      if (!node) return std::unexpected(std::move(node.error()));
      entries.push_back({std::move(*node), static_cast<std::uint64_t>(*depth < 0 ? 0 : *depth)});
    }
    return entries;
  }

  // Pages by key rather than by offset: the cursor holds the last row already given out, and the
  // query continues after it. The filter is bound first, then the cursor's two values, then the
  // limit, each numbered by next().
  std::expected<std::vector<GraphNode>, GraphError> query_nodes(const NodeFilter& filter,
                                                                const std::optional<ListCursor>& cursor,
                                                                std::int64_t limit) override {
    auto clauses = filter_clauses(filter);
    if (!clauses) return std::unexpected(std::move(clauses.error()));
    if (cursor) {
      if (auto ok = check_cursor_version(*cursor); !ok) return std::unexpected(std::move(ok.error()));
      const std::string ts = clauses->next();
      clauses->params.text(postgres_time_text(cursor->last_ts), pg_type::timestamptz);
      const std::string id = clauses->next();
      clauses->params.text(cursor->last_id, pg_type::text);
      // The row comparison uses the same two columns, in the same order, as the ORDER BY. After a
      // last row of (10:00, "b"), the next page can start with (10:00, "a"), which a comparison on
      // time alone would skip, and "b" is not repeated.
      clauses->conditions.push_back(fmt::format("(updated_at, node_id) < ({}, {})", ts, id));
    }
    const std::string limit_param = clauses->next();
    clauses->params.integer(limit, pg_type::int8);
    const std::string sql =
        fmt::format("SELECT {} FROM nuvragraph.nodes WHERE {} ORDER BY updated_at DESC, node_id DESC LIMIT {}",
                    kNodeColumns, join_conditions(clauses->conditions), limit_param);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), clauses->params);
    if (!result) return std::unexpected(classify_pg_error(result.error(), "query_nodes"));
    const int rows = PQntuples(result->get());
    std::vector<GraphNode> nodes;
    nodes.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto node = node_from_row({result->get(), i});
      if (!node) return std::unexpected(std::move(node.error()));
      nodes.push_back(std::move(*node));
    }
    return nodes;
  }

  // Counts the nodes the filter selects over all pages, since neither cursor nor limit takes part.
  std::expected<std::uint64_t, GraphError> count_nodes(const NodeFilter& filter) override {
    auto clauses = filter_clauses(filter);
    if (!clauses) return std::unexpected(std::move(clauses.error()));
    const std::string sql =
        "SELECT COUNT(*)::BIGINT AS count FROM nuvragraph.nodes WHERE " + join_conditions(clauses->conditions);
    return count(sql.c_str(), clauses->params, "count_nodes");
  }

 private:
  std::expected<store::PooledClient, GraphError> checkout() {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(backend("pool: " + client.error()));
    return std::move(*client);
  }

  static void optional_text(PgParams& p, const std::optional<std::string>& v) {
    if (v) p.text(*v, pg_type::text);
    else p.null(pg_type::text);
  }

  static PgParams scope_param(GraphScope scope) {
    PgParams p;
    p.text(scope_text(scope), pg_type::text);
    return p;
  }

  // Binds the node id as $1 and the scope as $2. Statements using it must number them so, and
  // further values start at $3.
  static PgParams key_params(std::string_view node_id, GraphScope scope) {
    PgParams p;
    p.text(node_id, pg_type::text).text(scope_text(scope), pg_type::text);
    return p;
  }

  // One row, one BIGINT column named count.
  std::expected<std::uint64_t, GraphError> count(const char* sql, const PgParams& p, std::string_view label) {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql, p);
    if (!result) return std::unexpected(classify_pg_error(result.error(), label));
    // COUNT without GROUP BY returns exactly one row even when nothing matches, so an empty table
    // gives 0 and any other row count is an error.
    if (PQntuples(result->get()) != 1) return std::unexpected(backend(fmt::format("{}: query returned no row", label)));
    return count_of({result->get(), 0});
  }

  // Runs `body` between BEGIN and COMMIT, rolling back when it fails.
  template <class T, class Body>
  static std::expected<T, GraphError> in_transaction(PgConn& conn, std::string_view label, Body&& body) {
    // When BEGIN fails, the body has not run, so there is nothing to roll back.
    if (auto begun = conn.exec("BEGIN"); !begun)
      return std::unexpected(classify_pg_error(begun.error(), fmt::format("{} begin", label)));
    auto result = body();
    if (!result) {
      (void)conn.exec("ROLLBACK");
      // The outcome of ROLLBACK is ignored so that the caller sees the body's own error, which
      // tells why the transaction ended.
      return result;
    }
    // If the connection is lost before COMMIT is answered, the client cannot know whether the
    // changes were stored. That case gets its own text instead of being classified like an
    // ordinary refusal.
    if (auto done = conn.exec("COMMIT"); !done) {
      if (store::pg_commit_unanswered(done.error(), conn.get()))
        return std::unexpected(GraphError(g::Backend{store::lost_commit_text(label, done.error().text())}));
      return std::unexpected(classify_pg_error(done.error(), fmt::format("{} commit", label)));
    }
    return result;
  }

  // The failure of a write that commits by itself.
  static GraphError commit_failure(const DbError& e, PgConn& conn, std::string_view label) {
    // In autocommit mode the statement's answer is also the commit's answer, so losing it leaves
    // the same doubt as a lost COMMIT and is reported in the same words.
    if (store::pg_commit_unanswered(e, conn.get()))
      return GraphError(g::Backend{store::lost_commit_text(label, e.text())});
    return classify_pg_error(e, label);
  }

  // Not owned: the back-end must outlive this store.
  store::PostgresBackend& backend_;
};

}  // namespace

// Sorts a failure into the caller's error (InvalidArgument), a clash with stored data (Conflict)
// or a fault of the store (Backend). An error without a primary message passes its text on without
// the label. The three integrity codes are matched whole, so another of that class, such as 23502
// for a NULL in a NOT NULL column, ends as Backend; data exceptions match by prefix, as 22P05
// does.
GraphError classify_pg_error(const DbError& error, std::string_view label) {
  if (error.primary.empty()) return g::Backend{error.message};
  const std::string& state = error.sqlstate;
  if (state == "23503") return g::InvalidArgument{fmt::format("{} FK: {}", label, error.primary)};
  if (state == "23505") return g::Conflict{fmt::format("{}: {}", label, error.primary)};
  if (state == "23514") return g::InvalidArgument{fmt::format("{} CHECK: {}", label, error.primary)};
  // A data exception (a value the server cannot hold, such as U+0000 inside jsonb) fails the same
  // way on every try: the input is refused rather than reported as a passing fault of the store.
  if (state.starts_with("22")) return g::InvalidArgument{fmt::format("{}: {}", label, error.primary)};
  return g::Backend{fmt::format("{}: {}", label, error.primary)};
}

// The store keeps a reference to backend and must not be used after it is gone. It is cheap to
// create, as no client is taken until an operation runs, and graph.cpp makes a new one for each
// call.
std::unique_ptr<GraphStore> postgres_graph_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresGraph>(backend);
}

}  // namespace rodad::graph
