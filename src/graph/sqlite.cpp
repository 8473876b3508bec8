// The graph memory's bodies on SQLite. Every body runs inline on the calling thread and holds the
// engine's connection lock for its whole operation; statements are prepared afresh on each use.
// Times are stored as RFC 3339 text with exactly six fraction digits and "Z", so that text order
// is time order among the rows the engine writes; incident edges are ordered through julianday()
// first, because rows that took a column default carry a blank where that form has a 'T'.
#include <variant>

#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "graph/store.h"
#include "json/utf8.h"
#include "logging/quote.h"
#include "store/sqlite_backend.h"
#include "store/sqlite_json.h"
#include "store/uuid_spellings.h"

namespace rodad::graph {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;
namespace g = errors::graph;

// Skips classify_sqlite_error, so a stored value that cannot be decoded is reported as Backend,
// whatever SQLite code lies behind it.
GraphError backend(std::string text) { return g::Backend{std::move(text)}; }

// Reads the connection's last error, which later calls on that connection can replace. Build the
// result right after the failing call, before a ROLLBACK or another statement runs.
GraphError failed(const SqliteConn& conn, std::string_view label) {
  return classify_sqlite_error(conn.errcode(), conn.errmsg(), label);
}

// For a failed column read the code and text come from the error value itself, not from the
// connection's last error.
GraphError failed(const codec::SqliteError& e, std::string_view label) {
  return classify_sqlite_error(e.extended_code(), e.message(), label);
}

// Binds every parameter as text, in order from ?1.
int bind_texts(SqliteStmt& s, const std::vector<std::string>& values) {
  // SQLite numbers parameters from 1, so values[0] goes to ?1. The first bind that fails ends the
  // loop and its code is returned; the later parameters are then unbound.
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may pass a
    // temporary vector, as count_nodes_by_type does. The length is passed explicitly, so no
    // terminator is relied on.
    const int rc = sqlite3_bind_text(s.get(), static_cast<int>(i + 1), values[i].data(),
                                     static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Numbers that SQL compares must be bound as integers. SQLite sorts an integer below any text, so
// a depth limit bound as text would make `f.depth < ?4` in the walk true at each level.
int bind_i64(SqliteStmt& s, int index, std::int64_t v) { return sqlite3_bind_int64(s.get(), index, v); }

// ---------------------------------------------------------------------------------------------
// Row decoding

GraphError decode_error(std::string_view column, const codec::SqliteError& e) {
  return backend(fmt::format("decode {}: {}", column, e.message()));
}

// Where a stored attribute value stops being UTF-8, shown with its surroundings.
std::string utf8_diagnostic(std::string_view node_id, std::string_view s, json::utf8::Fault fault,
                            const codec::SqliteError& text_error) {
  const auto [at, length] = fault;
  // The window reaches 32 bytes to either side of the fault and is cut at the ends of the value.
  // The test before the subtraction keeps the unsigned offset from wrapping: at = 40 gives from =
  // 8, at = 10 gives from = 0.
  const size_t from = at > 32 ? at - 32 : 0;
  const size_t to = std::min(s.size(), at + length + 32);
  std::string hex, ascii;
  for (size_t i = from; i < to; ++i) {
    // The closing bracket takes the place of the blank after the last bad byte. Bytes 61 ff 62
    // with at = 1 and length = 1 come out as "61 [ff]62 ".
    if (i == at) hex += '[';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
    hex += i == at + length - 1 ? ']' : ' ';
    // Works byte by byte, so a multi-byte character appears as several bullets and the two dumps
    // cover the same bytes.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 32 && c <= 126) ascii += static_cast<char>(c);
    else ascii += "\u2022";
  }
  return fmt::format(
      "decode attributes: node_id={}: invalid UTF-8 at byte {} (sequence length {}); attributes column is {} bytes "
      "total. hex (±32 around failure, [] = invalid bytes): {}. ascii context (• = non-printable): {}. original "
      "error: {}",
      node_id, at, length, s.size(), hex, ascii, text_error.message());
}

// The attribute text: a text value, or a blob whose bytes are UTF-8.
std::expected<std::string, GraphError> attributes_text(const SqliteRow& row, std::string_view node_id) {
  // A failed text read is not yet an error. Its message is kept and quoted in the diagnostic if
  // the raw bytes turn out not to be UTF-8; if the raw read fails as well, only that second
  // failure is reported.
  auto text = row.text("attributes");
  if (text) return std::move(*text);
  auto raw = row.blob("attributes");
  if (!raw)
    return std::unexpected(backend(fmt::format("decode attributes: node_id={}: raw read failed: {}", node_id,
                                               raw.error().message())));
  const std::string_view s(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (const auto fault = json::utf8::first_fault(s))
    return std::unexpected(backend(utf8_diagnostic(node_id, s, *fault, text.error())));
  return std::string(s);
}

// Shared by get_node, traverse_k_hop and query_nodes. Columns are found by name, so a SELECT may
// order them freely and add others, such as the walk's depth, but it must carry each name read
// here. The first column that fails ends the decoding, so the order of the steps decides which
// error a damaged row reports.
std::expected<GraphNode, GraphError> node_from_row(const SqliteRow& row) {
  GraphNode n;
  auto scope = row.text("scope");
  if (!scope) return std::unexpected(decode_error("scope", scope.error()));
  auto parsed = stored_scope(*scope, "scope");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  n.scope = *parsed;
  auto id = row.text("node_id");
  if (!id) return std::unexpected(decode_error("node_id", id.error()));
  n.node_id = std::move(*id);
  // Must come after node_id has been read, because the attribute errors name the node they belong
  // to.
  auto attributes = attributes_text(row, n.node_id);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  // Only the text of the two times is fetched here; it is parsed further down. A time column that
  // cannot be read is therefore reported ahead of broken attribute JSON, and a malformed time
  // after it.
  auto updated_at = row.text("updated_at");
  if (!updated_at) return std::unexpected(decode_error("updated_at", updated_at.error()));
  auto created_at = row.text("created_at");
  if (!created_at) return std::unexpected(decode_error("created_at", created_at.error()));
  auto type = row.text("node_type");
  if (!type) return std::unexpected(decode_error("node_type", type.error()));
  n.node_type = std::move(*type);
  auto value = decode_attributes_json(*attributes);
  if (!value) return std::unexpected(std::move(value.error()));
  n.attributes = std::move(*value);
  auto version = row.i64("version");
  if (!version) return std::unexpected(decode_error("version", version.error()));
  n.version = *version;
  auto by = row.text("updated_by");
  if (!by) return std::unexpected(decode_error("updated_by", by.error()));
  n.updated_by = std::move(*by);
  auto updated = codec::parse_sqlite_datetime_store(*updated_at);
  if (!updated) return std::unexpected(backend(std::move(updated.error())));
  n.updated_at = *updated;
  auto created = codec::parse_sqlite_datetime_store(*created_at);
  if (!created) return std::unexpected(backend(std::move(created.error())));
  n.created_at = *created;
  auto signature = row.opt_text("signature");
  if (!signature) return std::unexpected(decode_error("signature", signature.error()));
  n.signature = std::move(*signature);
  auto key = row.opt_text("signing_key_id");
  if (!key) return std::unexpected(decode_error("signing_key_id", key.error()));
  n.signing_key_id = std::move(*key);
  auto verified = row.i64("signature_verified");
  if (!verified) return std::unexpected(decode_error("signature_verified", verified.error()));
  // Stored as a number; upsert_node writes 1 or 0, and any value other than 0 reads as verified.
  n.signature_verified = *verified != 0;
  return n;
}

// Reads by column name from a row selected with kEdgeColumns. The labels for scope, attributes and
// created_at start with "edge" because node rows have columns of the same names, and the error
// text should tell the two apart.
std::expected<GraphEdge, GraphError> edge_from_row(const SqliteRow& row) {
  GraphEdge e;
  auto scope = row.text("scope");
  if (!scope) return std::unexpected(decode_error("edge scope", scope.error()));
  auto parsed = stored_scope(*scope, "edge scope");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  e.scope = *parsed;
  auto attributes = row.text("attributes");
  if (!attributes) return std::unexpected(decode_error("edge attributes", attributes.error()));
  auto created_at = row.text("created_at");
  if (!created_at) return std::unexpected(decode_error("edge created_at", created_at.error()));
  // Column to read, label for the error text, and the field to fill. The pointers refer to the
  // local `e`, so they are only good within this function.
  const std::tuple<const char*, const char*, std::string*> texts[] = {
      {"edge_id", "edge_id", &e.edge_id},
      {"source_node_id", "source", &e.source_node_id},
      {"target_node_id", "target", &e.target_node_id},
      {"relationship", "relationship", &e.relationship}};
  for (const auto& [column, label, into] : texts) {
    auto text = row.text(column);
    if (!text) return std::unexpected(decode_error(label, text.error()));
    *into = std::move(*text);
  }
  // A weight may come back as an integer where SQLite kept a whole number that way.
  auto index = row.index_of("weight");
  if (!index) return std::unexpected(decode_error("weight", index.error()));
  // The storage class belongs to the value, not the column, so it is looked up for each row. NULL
  // leaves the weight empty, which is how upsert_edge stores an edge without one. The unchecked
  // reads below rely on the class just tested; text and blob values are refused.
  switch (row.storage_class(*index)) {
    case codec::StorageClass::Null: break;
    case codec::StorageClass::Integer: e.weight = static_cast<double>(*row.i64(*index)); break;
    case codec::StorageClass::Real: e.weight = *row.f64(*index); break;
    default:
      return std::unexpected(decode_error(
          "weight", codec::SqliteError::invalid_column_type(*index, "weight", row.storage_class(*index))));
  }
  auto value = decode_attributes_json(*attributes);
  if (!value) return std::unexpected(std::move(value.error()));
  e.attributes = std::move(*value);
  auto created = codec::parse_sqlite_datetime_store(*created_at);
  if (!created) return std::unexpected(backend(std::move(created.error())));
  e.created_at = *created;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Node filters

struct Clauses {
  // Conditions with a bare "?" take their number from their position in the finished statement, so
  // a condition and its values have to be appended together and in the same order.
  std::vector<std::string> conditions;
  std::vector<std::string> params;  // all bound as text, from ?1
};

// Writes `count` placeholders starting at ?from: numbered(3, 2) gives "?3, ?4". A count of 0 gives
// an empty string; attribute_match_clause avoids that by skipping empty lists.
std::string numbered(size_t from, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("?{}", from + i);
  }
  return out;
}

// Accepts ASCII letters, digits and underscore, with the ranges written out so that no locale
// plays a part. A dot is refused, so "a.b" fails and an accepted path names a single top-level
// member. An empty path passes this test.
bool plain_path(std::string_view path) {
  for (char c : path)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Appends to `c` at most one condition, made from the parts of the two lists. It must run when
// c.params already holds the values of all earlier conditions, since its placeholders are numbered
// from that size.
std::expected<void, GraphError> attribute_match_clause(const AttributeMatch& m, Clauses& c) {
  if (auto ok = check_attribute_path(m); !ok) return ok;
  // The path is written into the statement text; only these characters can neither end the
  // quoted literal nor change what the path names.
  if (!plain_path(m.path))
    return std::unexpected(GraphError(g::InvalidArgument{
        fmt::format("AttributeMatch.path must be alphanumeric/underscore (got {})", rodad::quoted(m.path))}));
  const std::string json_path = "$." + m.path;
  std::vector<std::string> parts;
  // The first number is taken before the values are inserted, so it belongs to the first new
  // value. With two parameters already present, a list of two yields "?3, ?4" and leaves four
  // parameters.
  const auto append = [&](const std::vector<std::string>& list) {
    const size_t from = c.params.size() + 1;
    c.params.insert(c.params.end(), list.begin(), list.end());
    return numbered(from, list.size());
  };
  // The candidates are bound as text and json_extract gives a JSON string as text, so string
  // members can match. A JSON number comes out as an SQL number and does not equal a text such as
  // '5'.
  if (m.equals_any && !m.equals_any->empty())
    parts.push_back(fmt::format("json_extract(attributes, '{}') IN ({})", json_path, append(*m.equals_any)));
  // The json_type test restricts this part to arrays: json_extract returns a string member as bare
  // text, which json_each could not parse as JSON. When the path is missing, json_type is NULL and
  // the part does not match.
  if (m.array_contains_any && !m.array_contains_any->empty())
    parts.push_back(fmt::format(
        "(json_type(attributes, '{0}') = 'array' AND EXISTS (SELECT 1 FROM json_each(json_extract(attributes, "
        "'{0}')) WHERE value IN ({1})))",
        json_path, append(*m.array_contains_any)));
  if (auto condition = any_of(parts)) c.conditions.push_back(std::move(*condition));
  return {};
}

// Used by both query_nodes and count_nodes, so a count and a listing with the same filter select
// by the same rules. The filter's scope has to be set, as it is dereferenced without a test. The
// conditions are collected in parameter order; query_nodes may add its cursor condition after
// them.
std::expected<Clauses, GraphError> filter_clauses(const NodeFilter& f) {
  Clauses c;
  c.conditions.push_back("scope = ?");
  c.params.emplace_back(scope_text(*f.scope));
  if (f.node_type) {
    c.conditions.push_back("node_type = ?");
    c.params.push_back(*f.node_type);
  }
  if (f.attributes_contains) {
    if (!f.attributes_contains->is_object())
      return std::unexpected(GraphError(g::InvalidArgument{"attributes_contains must be a JSON object"}));
    // One condition per top-level member, so a node may hold further members and still match. An
    // empty object adds no condition.
    for (const auto& [key, value] : f.attributes_contains->members()) {
      // These numbers are explicit, yet they have to agree with the bare "?" around them. With
      // scope as ?1 and node_type as ?2, the first member's key is ?3 and its value ?4. SQLite
      // numbers the next bare "?" one above the highest so far, giving ?5, which is where the next
      // pushed value sits.
      const size_t n = c.params.size() + 1;
      c.params.push_back(key);
      c.params.push_back(compact_json(value));
      c.conditions.push_back(store::sqlite_member_equals("attributes", n, n + 1));
    }
  }
  if (f.updated_after) {
    // Both time bounds are inclusive: a node updated exactly at either one is kept. The comparison
    // is between texts, so the bound has to be written by sqlite_time_text in the same form as the
    // rows.
    c.conditions.push_back("updated_at >= ?");
    c.params.push_back(sqlite_time_text(*f.updated_after));
  }
  if (f.updated_before) {
    c.conditions.push_back("updated_at <= ?");
    c.params.push_back(sqlite_time_text(*f.updated_before));
  }
  if (f.exclude) {
    // Drops a node only if both halves hold; one of the same type whose id does not fit the
    // pattern stays. In LIKE, % stands for any run of characters and _ for a single one, and ASCII
    // letters match without regard to case by default.
    c.conditions.push_back("NOT (node_type = ? AND node_id LIKE ?)");
    c.params.push_back(f.exclude->node_type);
    c.params.push_back(f.exclude->node_id_pattern);
  }
  if (f.attribute_match)
    if (auto ok = attribute_match_clause(*f.attribute_match, c); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

// ---------------------------------------------------------------------------------------------

constexpr const char* kSelectNode =
    "SELECT node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
    "signing_key_id, signature_verified FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = ?2";

// Inserts a new key with the version in ?5, or updates an existing row if its version equals ?13.
// Stored version 4 with ?13 = 4 becomes 5; stored 5 with ?13 = 4 changes nothing, which
// upsert_node sees as zero changes. On update the version is counted up from the stored one, ?5 is
// ignored, and created_at keeps its first value. The upper bound keeps the version within 32
// signed bits. A new key is inserted without looking at ?13.
constexpr const char* kUpsertNode =
    "INSERT INTO nuvragraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "created_at, signature, signing_key_id, signature_verified, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = excluded.node_type, "
    "attributes = excluded.attributes, version = nuvragraph_nodes.version + 1, updated_by = excluded.updated_by, "
    "updated_at = excluded.updated_at, signature = excluded.signature, signing_key_id = excluded.signing_key_id, "
    "signature_verified = excluded.signature_verified, vazariv_row_hash = excluded.vazariv_row_hash "
    "WHERE nuvragraph_nodes.version = ?13 AND nuvragraph_nodes.version < 2147483647";

// Ends in an open WHERE, so a predicate must be appended, such as one from kDirections.
// edge_from_row looks these columns up by name.
constexpr const char* kEdgeColumns =
    "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, created_at "
    "FROM nuvragraph_edges WHERE ";

// The walk, one level at a time: level k holds the distinct next nodes of at most ?5 edge matches
// from level k - 1, as PostgreSQL's recursion bounds each step, so the work of a call is bounded by
// its depth and its limit, never by the size of the graph. SQLite's own recursion takes one row at
// a time and its LIMIT counts the whole walk, so the levels are written out (MAX_KHOP_DEPTH of
// them, those past ?4 empty) and each is materialised once.
std::string khop_sql(const char* next, const char* join) {
  // The start node has to exist in the scope. If it does not, level 0 is empty, and so are all
  // later levels and the result.
  std::string levels = "WITH l0(node_id, depth) AS (SELECT node_id, 0 FROM nuvragraph_nodes WHERE node_id = ?1 AND "
                       "scope = ?2)";
  std::string walk = "SELECT node_id, depth FROM l0";
  // With ?4 = 2, l1 and l2 are filled from depths 0 and 1, while l3 reads rows of depth 2, fails
  // `2 < 2` and stays empty, as do the levels after it. The LIMIT sits inside the DISTINCT, so two
  // edges to the same node use up two of the ?5 places. No order is given there, so SQLite chooses
  // which matches fill them.
  for (std::uint64_t k = 1; k <= MAX_KHOP_DEPTH; ++k) {
    levels += fmt::format(
        ", l{0}(node_id, depth) AS MATERIALIZED (SELECT DISTINCT next_node_id, {0} FROM (SELECT {2} AS next_node_id "
        "FROM l{1} f {3} WHERE f.depth < ?4 LIMIT ?5))",
        k, k - 1, next, join);
    walk += fmt::format(" UNION ALL SELECT node_id, depth FROM l{}", k);
  }
  // Levels do not leave out nodes seen before, so a node can turn up at several depths; grouping
  // keeps one row with the smallest. For edges A-B, B-A, A-C and B-C followed outward from A to
  // depth 2, level 1 is {B, C} and level 2 is {A, C}, giving A at 0, B and C at 1. The join drops
  // ids that have no node row in the scope, although the walk still passes through them. The start
  // node itself is part of the result.
  return levels + fmt::format(
                      ", frontier(node_id, depth) AS ({}) SELECT n.node_id, n.scope, n.node_type, n.attributes, "
                      "n.version, n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, "
                      "n.signature_verified, MIN(f.depth) AS depth FROM frontier f JOIN nuvragraph_nodes n ON "
                      "n.node_id = f.node_id AND n.scope = ?2 GROUP BY n.node_id, n.scope, n.node_type, "
                      "n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, n.signature, "
                      "n.signing_key_id, n.signature_verified ORDER BY depth ASC, n.node_id ASC",
                      walk);
}

// SQL fragments tied to the statements they are pasted into. In both, ?1 is the node id, ?2 the
// scope and ?3 the JSON array of relationships. `next` and `join` also depend on the aliases
// khop_sql uses: f for the previous level and e for the edge.
struct DirectionSql {
  const char* incident;  // the incident-edge predicate
  const char* next;      // the traversal's next node
  const char* join;      // the traversal's edge join
};

// Indexed by the numeric value of EdgeDirection, so the rows have to stay in the order of its
// enumerators: along the edge, against it, then either way. In the last row the CASE picks the end
// that is not the current node; for an edge from a node to itself it gives that node again.
constexpr DirectionSql kDirections[] = {
    {"source_node_id = ?1 AND scope = ?2", "e.target_node_id",
     "JOIN nuvragraph_edges e ON e.source_node_id = f.node_id AND e.scope = ?2 AND e.relationship IN "
     "(SELECT value FROM json_each(?3))"},
    {"target_node_id = ?1 AND scope = ?2", "e.source_node_id",
     "JOIN nuvragraph_edges e ON e.target_node_id = f.node_id AND e.scope = ?2 AND e.relationship IN "
     "(SELECT value FROM json_each(?3))"},
    {"(source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2",
     "CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE e.source_node_id END",
     "JOIN nuvragraph_edges e ON (e.source_node_id = f.node_id OR e.target_node_id = f.node_id) AND e.scope = ?2 "
     "AND e.relationship IN (SELECT value FROM json_each(?3))"},
};

const DirectionSql& sql_of(EdgeDirection d) { return kDirections[static_cast<size_t>(d)]; }

// Runs `body` inside BEGIN IMMEDIATE, committing when it succeeds and rolling back otherwise.
template <class T, class Body>
std::expected<T, GraphError> in_transaction(SqliteConn& conn, std::string_view label, Body&& body) {
  // IMMEDIATE takes SQLite's write lock at the start, so what a body reads, such as a version or a
  // stored spelling, cannot be changed by another connection before the body writes. If it fails,
  // the body is not run.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(failed(conn, fmt::format("{} begin", label)));
  auto result = body();
  // Any value counts as success, including `false` for a node that was not found, and is
  // committed. A failed COMMIT replaces the body's value with an error, whose text is taken before
  // the rollback below can overwrite it.
  if (result) {
    if (auto done = conn.exec("COMMIT"); !done) result = std::unexpected(failed(conn, fmt::format("{} commit", label)));
  }
  // Covers a failed body and a COMMIT that left the transaction open. The test is needed because
  // SQLite ends the transaction by itself after some errors, and a second ROLLBACK would then
  // fail. The rollback's own outcome is dropped so that the first error reaches the caller.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return result;
}

// Holds nothing but a reference to the backend, so all graph state lives in the database. The
// methods share one shape: they run their statements inside with_conn and hand back copies, not
// views into a row.
class SqliteGraph final : public GraphStore {
 public:
  explicit SqliteGraph(store::SqliteBackend& backend) : backend_(backend) {}

  // The attributes arrive as finished JSON text, and that text is what gets stored;
  // node.attributes is not read here. `expected_version` is the version the caller last saw and
  // matters only if the key already exists.
  std::expected<void, GraphError> upsert_node(const GraphNode& node, std::string_view attributes,
                                              std::int32_t expected_version) override {
    const std::string scope(scope_text(node.scope));
    const std::string updated_at = sqlite_time_text(node.updated_at);
    const std::string created_at = sqlite_time_text(node.created_at);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, GraphError> {
      auto s = SqliteStmt::prepare(conn, kUpsertNode);
      if (!s) return std::unexpected(failed(conn, "upsert_node"));
      s->bind(1, node.node_id);
      s->bind(2, scope);
      s->bind(3, node.node_type);
      s->bind(4, attributes);
      s->bind(5, int64_t{node.version});
      s->bind(6, node.updated_by);
      s->bind(7, updated_at);
      s->bind(8, created_at);
      s->bind(9, node.signature);
      s->bind(10, node.signing_key_id);
      s->bind(11, int64_t{node.signature_verified ? 1 : 0});
      // The same signature goes into two columns: ?9 is signature and ?12 is vazariv_row_hash.
      s->bind(12, node.signature);
      s->bind(13, int64_t{expected_version});
      // An update turned down by the statement's WHERE still ends in SQLITE_DONE, so this test
      // finds real failures only. The number of changed rows tells whether the write took place.
      if (s->step() != SQLITE_DONE) return std::unexpected(failed(conn, "upsert_node"));
      if (conn.changes() != 0) return {};
      // Nothing changed: the key is stored at another version. The lock keeps every other
      // operation of this engine out between the write and this look.
      auto check =
          SqliteStmt::prepare(conn, "SELECT version FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = ?2");
      if (!check) return std::unexpected(failed(conn, "upsert_node post-check"));
      check->bind(1, node.node_id);
      check->bind(2, scope);
      const int rc = check->step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failed(conn, "upsert_node post-check"));
      // If the stored version is the expected one, the write was stopped by the version ceiling
      // and not by a mismatch, so it gets an error of its own. The column is read only after
      // SQLITE_ROW. All other outcomes, including a row that is no longer there, become a
      // Conflict.
      if (rc == SQLITE_ROW && sqlite3_column_int64(check->get(), 0) == expected_version &&
          expected_version >= MAX_NODE_VERSION)
        return std::unexpected(version_at_top("upsert_node", node.node_id, scope));
      return std::unexpected(GraphError(g::Conflict{fmt::format(
          "version mismatch: expected_version={} did not match current row for ({}, {})", expected_version,
          node.node_id, scope)}));
    });
  }

  std::expected<std::optional<GraphNode>, GraphError> get_node(std::string_view node_id, GraphScope scope) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<GraphNode>, GraphError> {
      auto s = SqliteStmt::prepare(conn, kSelectNode);
      if (!s) return std::unexpected(failed(conn, "get_node prepare"));
      s->bind(1, node_id);
      s->bind(2, scope_text(scope));
      const int rc = s->step();
      // A missing node is an empty optional, not an error. node_id and scope together are the key,
      // so at most one row can come back.
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(failed(conn, "get_node"));
      auto node = node_from_row(SqliteRow(s->get()));
      if (!node) return std::unexpected(std::move(node.error()));
      return std::move(*node);
    });
  }

  // Keeps the row and its edges and sets `_deleted` to true inside the attributes. Returns false
  // if there is no such node. Marking a node a second time succeeds as well and raises the version
  // once more.
  std::expected<bool, GraphError> soft_delete_node(std::string_view node_id, GraphScope scope) override {
    constexpr std::string_view kLabel = "soft delete_node";
    return backend_.with_conn([&](SqliteConn& conn) {
      const std::string now = sqlite_time_text(time::now());
      return in_transaction<bool>(conn, kLabel, [&]() -> std::expected<bool, GraphError> {
        // The mark can only be placed inside an object; any other value is refused before the
        // version moves.
        auto kind = SqliteStmt::prepare(
            conn, "SELECT json_type(attributes), version FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = ?2");
        if (!kind) return std::unexpected(failed(conn, kLabel));
        kind->bind(1, node_id);
        kind->bind(2, scope_text(scope));
        const int rc = kind->step();
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) return std::unexpected(failed(conn, kLabel));
        if (kind->text(0) != "object")
          return std::unexpected(GraphError(g::InvalidArgument{fmt::format(
              "{}: attributes of ({}, {}) are not a JSON object", kLabel, node_id, scope_text(scope))}));
        // The UPDATE below has no version bound in its WHERE, so this check alone stops the
        // version from passing the maximum. It stays valid because both statements run in one
        // transaction.
        if (sqlite3_column_int64(kind->get(), 1) >= MAX_NODE_VERSION)
          return std::unexpected(version_at_top(kLabel, node_id, scope_text(scope)));
        // json('true') stores the JSON literal true; a plain 'true' would be stored as a string.
        auto s = SqliteStmt::prepare(conn,
                                     "UPDATE nuvragraph_nodes SET attributes = json_set(attributes, '$._deleted', "
                                     "json('true')), version = version + 1, updated_at = ?1 WHERE node_id = ?2 "
                                     "AND scope = ?3");
        if (!s) return std::unexpected(failed(conn, kLabel));
        s->bind(1, now);
        s->bind(2, node_id);
        s->bind(3, scope_text(scope));
        if (s->step() != SQLITE_DONE) return std::unexpected(failed(conn, kLabel));
        return conn.changes() != 0;
      });
    });
  }

  // Removes the node and the edges that start or end at it within the scope, in one transaction,
  // so a failure on the node also brings the edges back. No version is compared.
  std::expected<bool, GraphError> hard_delete_node(std::string_view node_id, GraphScope scope) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return in_transaction<bool>(conn, "delete_node", [&]() -> std::expected<bool, GraphError> {
        auto edges = SqliteStmt::prepare(
            conn, "DELETE FROM nuvragraph_edges WHERE (source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2");
        if (!edges) return std::unexpected(failed(conn, "delete_node (edges)"));
        edges->bind(1, node_id);
        edges->bind(2, scope_text(scope));
        if (edges->step() != SQLITE_DONE) return std::unexpected(failed(conn, "delete_node (edges)"));
        auto node = SqliteStmt::prepare(conn, "DELETE FROM nuvragraph_nodes WHERE node_id = ?1 AND scope = ?2");
        if (!node) return std::unexpected(failed(conn, "delete_node"));
        node->bind(1, node_id);
        node->bind(2, scope_text(scope));
        if (node->step() != SQLITE_DONE) return std::unexpected(failed(conn, "delete_node"));
        // changes() reports on the latest statement, here the node's DELETE. The result is
        // therefore false when the node was absent, even if edges naming it were removed, and that
        // removal is still committed.
        return conn.changes() != 0;
      });
    });
  }

  // Writes an edge only if its id is new. An edge already stored is left as it is and the call
  // still succeeds, so the caller cannot tell the two cases apart from the result.
  std::expected<void, GraphError> upsert_edge(const GraphEdge& edge, bool bulk_import, std::uint64_t cap) override {
    // Done before the connection is taken, so attributes that are refused cost neither the lock
    // nor a transaction.
    auto attributes = encode_attributes(edge.attributes, bulk_import, cap);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    const std::string created_at = sqlite_time_text(edge.created_at);
    // A UUID id may be stored under another of its spellings (before ids had one spelling, or
    // written beside the engine); that stored edge is this one and its first write stays.
    const auto canonical = parse_edge_uuid(edge.edge_id);
    // True only if the id is a UUID already in its canonical spelling. Any other id skips the
    // search for spellings and relies on the exact match of ON CONFLICT.
    const bool uuid = canonical && *canonical == edge.edge_id;
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, GraphError> {
      auto done = in_transaction<std::monostate>(conn, "upsert_edge", [&]() -> std::expected<std::monostate, GraphError> {
        if (uuid) {
          auto stored = store::stored_uuid_spellings(conn, store::UuidColumn::graph_edge_id,
                                                     *crypto::uuid_parse(edge.edge_id), edge.edge_id);
          if (!stored) return std::unexpected(failed(conn, "upsert_edge (stored spelling)"));
          // Several different edges kept under spellings of the UUID, none under this one: which
          // of them this write would be is not the engine's to choose.
          if (stored->size() > 1)
            return std::unexpected(GraphError(g::InvalidArgument{fmt::format(
                "edge_id {} is a spelling of the UUID of several edges, stored as {}", edge.edge_id,
                fmt::join(*stored, ", "))}));
          // One stored spelling is enough to end here: the INSERT compares ids as exact text and
          // would add a second row for the same UUID.
          if (!stored->empty()) return std::monostate{};
        }
        auto s = SqliteStmt::prepare(conn,
                                     "INSERT INTO nuvragraph_edges (edge_id, source_node_id, target_node_id, scope, "
                                     "relationship, weight, attributes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                     "?7, ?8) ON CONFLICT (edge_id) DO NOTHING");
        if (!s) return std::unexpected(failed(conn, "upsert_edge"));
        s->bind(1, edge.edge_id);
        s->bind(2, edge.source_node_id);
        s->bind(3, edge.target_node_id);
        s->bind(4, scope_text(edge.scope));
        s->bind(5, edge.relationship);
        // An edge without a weight is stored as NULL, not 0, so that edge_from_row can return it
        // without one.
        if (edge.weight) sqlite3_bind_double(s->get(), 6, *edge.weight);
        else s->bind_null(6);
        s->bind(7, *attributes);
        s->bind(8, created_at);
        if (s->step() != SQLITE_DONE) return std::unexpected(failed(conn, "upsert_edge"));
        return std::monostate{};
      });
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    });
  }

  std::expected<std::vector<GraphEdge>, GraphError> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships) override {
    // An absent list and an empty one both mean no filter here. This differs from traverse_k_hop,
    // where the relationship test is part of each join.
    const bool filtered = relationships && !relationships->empty();
    std::string sql = std::string(kEdgeColumns) + sql_of(direction).incident;
    if (filtered) sql += " AND relationship IN (SELECT value FROM json_each(?3))";
    // julianday() works to the millisecond, so times ending in .000100Z and .000200Z tie there;
    // the text, with its six digits, then settles their order.
    sql += " ORDER BY julianday(created_at) DESC, created_at DESC";
    // The relationships travel as one JSON array in ?3, so the statement text does not change with
    // the length of the list.
    const std::string filter = filtered ? json_string_array(*relationships) : std::string();
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<GraphEdge>, GraphError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(failed(conn, "get_edges_for_node prepare"));
      std::vector<std::string> params{std::string(node_id), std::string(scope_text(scope))};
      // Bound only if the statement contains ?3; binding a parameter that does not exist fails
      // with SQLITE_RANGE.
      if (filtered) params.push_back(filter);
      if (bind_texts(*s, params) != SQLITE_OK) return std::unexpected(failed(conn, "get_edges_for_node query"));
      std::vector<GraphEdge> edges;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto edge = edge_from_row(SqliteRow(s->get()));
        // One edge that cannot be decoded fails the whole call; the edges already read are
        // dropped, not returned as a partial list.
        if (!edge) return std::unexpected(std::move(edge.error()));
        edges.push_back(std::move(*edge));
      }
      // The loop also ends when a step fails. Without this test a read that broke off would pass
      // for a complete list.
      if (rc != SQLITE_DONE) return std::unexpected(failed(conn, "get_edges_for_node row"));
      return edges;
    });
  }

  // Compares the id as exact text, so another spelling of the same UUID does not count. No scope
  // is needed, as edge_id alone is the key that upsert_edge's ON CONFLICT uses.
  std::expected<bool, GraphError> edge_stored_as(std::string_view edge_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, GraphError> {
      auto s = SqliteStmt::prepare(conn, "SELECT 1 FROM nuvragraph_edges WHERE edge_id = ?1");
      if (!s) return std::unexpected(failed(conn, "upsert_edge (stored id)"));
      s->bind(1, edge_id);
      const int rc = s->step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failed(conn, "upsert_edge (stored id)"));
      return rc == SQLITE_ROW;
    });
  }

  std::expected<std::uint64_t, GraphError> count_edges(GraphScope scope) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::uint64_t, GraphError> {
      auto s = SqliteStmt::prepare(conn, "SELECT COUNT(*) FROM nuvragraph_edges WHERE scope = ?1");
      if (!s) return std::unexpected(failed(conn, "count_edges"));
      s->bind(1, scope_text(scope));
      // COUNT(*) yields one row even if no edge matches, so anything but SQLITE_ROW is a failure
      // here.
      if (s->step() != SQLITE_ROW) return std::unexpected(failed(conn, "count_edges"));
      auto n = SqliteRow(s->get()).i64(0);
      if (!n) return std::unexpected(failed(n.error(), "count_edges"));
      return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    });
  }

  // Types with no node in the scope are missing from the result instead of counted as 0, and no
  // order is set. Only the scope is tested, so nodes marked by soft_delete_node are counted too.
  std::expected<TypeCounts, GraphError> count_nodes_by_type(GraphScope scope) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<TypeCounts, GraphError> {
      auto s = SqliteStmt::prepare(
          conn, "SELECT node_type, COUNT(*) FROM nuvragraph_nodes WHERE scope = ?1 GROUP BY node_type");
      if (!s) return std::unexpected(failed(conn, "count_nodes_by_type prepare"));
      if (bind_texts(*s, {std::string(scope_text(scope))}) != SQLITE_OK)
        return std::unexpected(failed(conn, "count_nodes_by_type query"));
      TypeCounts counts;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        const SqliteRow row(s->get());
        auto type = row.text(0);
        if (!type) return std::unexpected(failed(type.error(), "count_nodes_by_type row"));
        auto n = row.i64(1);
        if (!n) return std::unexpected(failed(n.error(), "count_nodes_by_type row"));
        counts.emplace_back(std::move(*type), *n < 0 ? 0 : static_cast<std::uint64_t>(*n));
      }
      if (rc != SQLITE_DONE) return std::unexpected(failed(conn, "count_nodes_by_type row"));
      return counts;
    });
  }

  // Returns the start node at depth 0 followed by the nodes reached, nearest first and by id
  // within a depth. A max_depth of 0 gives the start node alone; one above MAX_KHOP_DEPTH reaches
  // no further than that constant, as no more levels are written.
  std::expected<std::vector<KhopEntry>, GraphError> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                                   const TraversalConfig& config) override {
    const DirectionSql& d = sql_of(config.direction);
    const std::string sql = khop_sql(d.next, d.join);
    // An empty array makes the IN test match no edge, so without relationships only the start node
    // comes back.
    const std::string rels = json_string_array(config.edge_relationships);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<KhopEntry>, GraphError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(failed(conn, "traverse_k_hop prepare"));
      if (bind_texts(*s, {std::string(start_node_id), std::string(scope_text(scope)), rels}) != SQLITE_OK ||
          bind_i64(*s, 4, static_cast<std::int64_t>(config.max_depth)) != SQLITE_OK ||
          bind_i64(*s, 5, static_cast<std::int64_t>(config.per_level_limit)) != SQLITE_OK)
        return std::unexpected(failed(conn, "traverse_k_hop query"));
      std::vector<KhopEntry> entries;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        const SqliteRow row(s->get());
        // This column exists only in the walk's statement, which is why it is read here and not in
        // node_from_row.
        auto depth = row.i64("depth");
        if (!depth) return std::unexpected(failed(depth.error(), "khop row"));
        auto node = node_from_row(row);
        if (!node) return std::unexpected(std::move(node.error()));
        entries.push_back({std::move(*node), static_cast<std::uint64_t>(*depth)});
      }
      if (rc != SQLITE_DONE) return std::unexpected(failed(conn, "khop row"));
      return entries;
    });
  }

  // Returns one page, newest first. The cursor holds the time and id of the last node already
  // seen, so paging needs no offset.
  std::expected<std::vector<GraphNode>, GraphError> query_nodes(const NodeFilter& filter,
                                                                const std::optional<ListCursor>& cursor,
                                                                std::int64_t limit) override {
    auto clauses = filter_clauses(filter);
    if (!clauses) return std::unexpected(std::move(clauses.error()));
    if (cursor) {
      if (auto ok = check_cursor_version(*cursor); !ok) return std::unexpected(std::move(ok.error()));
      // The pair must use the same columns and direction as the ORDER BY. After a last row (T2,
      // "m"), the next page may hold (T2, "k") or (T1, "z") but not (T2, "p"). The id separates
      // nodes that share a time, so none is repeated or skipped at a page border.
      clauses->conditions.push_back("(updated_at, node_id) < (?, ?)");
      clauses->params.push_back(sqlite_time_text(cursor->last_ts));
      clauses->params.push_back(cursor->last_id);
    }
    const std::string sql = fmt::format(
        "SELECT node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
        "signing_key_id, signature_verified FROM nuvragraph_nodes WHERE {} ORDER BY updated_at DESC, node_id DESC "
        "LIMIT ?",
        join_conditions(clauses->conditions));
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<GraphNode>, GraphError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(failed(conn, "query_nodes prepare"));
      // The limit is the last "?" in the text, so its number is one past the text parameters:
      // scope, type and a cursor make four, and LIMIT is ?5. SQLite takes a negative limit as no
      // limit.
      if (bind_texts(*s, clauses->params) != SQLITE_OK ||
          bind_i64(*s, static_cast<int>(clauses->params.size() + 1), limit) != SQLITE_OK)
        return std::unexpected(failed(conn, "query_nodes query"));
      std::vector<GraphNode> nodes;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto node = node_from_row(SqliteRow(s->get()));
        if (!node) return std::unexpected(std::move(node.error()));
        nodes.push_back(std::move(*node));
      }
      if (rc != SQLITE_DONE) return std::unexpected(failed(conn, "query_nodes row"));
      return nodes;
    });
  }

  // Counts what query_nodes would list for the same filter over all pages, as neither cursor nor
  // limit applies.
  std::expected<std::uint64_t, GraphError> count_nodes(const NodeFilter& filter) override {
    auto clauses = filter_clauses(filter);
    if (!clauses) return std::unexpected(std::move(clauses.error()));
    const std::string sql = "SELECT COUNT(*) FROM nuvragraph_nodes WHERE " + join_conditions(clauses->conditions);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::uint64_t, GraphError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(failed(conn, "count_nodes"));
      if (bind_texts(*s, clauses->params) != SQLITE_OK) return std::unexpected(failed(conn, "count_nodes"));
      if (s->step() != SQLITE_ROW) return std::unexpected(failed(conn, "count_nodes"));
      auto n = SqliteRow(s->get()).i64(0);
      if (!n) return std::unexpected(failed(n.error(), "count_nodes"));
      return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    });
  }

 private:
  // Not owned: the backend has to outlive this object.
  store::SqliteBackend& backend_;
};

}  // namespace

// The low byte of an extended code is the primary code, so the variants of one error fall
// together: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Codes
// other than the two named, such as SQLITE_BUSY, become Backend.
GraphError classify_sqlite_error(int extended_code, std::string_view text, std::string_view label) {
  std::string detail = fmt::format("{}: {}", label, text);
  switch (extended_code & 0xff) {
    case SQLITE_CONSTRAINT: return g::Conflict{std::move(detail)};
    case SQLITE_MISMATCH: return g::InvalidArgument{std::move(detail)};
    default: return g::Backend{std::move(detail)};
  }
}

// The caller owns the returned store, which refers to `backend` and must be destroyed before it.
std::unique_ptr<GraphStore> sqlite_graph_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteGraph>(backend);
}

}  // namespace rodad::graph
