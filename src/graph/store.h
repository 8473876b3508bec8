// The one interface behind which each back-end keeps the graph memory's SQL: sqlite.cpp
// implements it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL
// pool. Checks that do not depend on the dialect run before these bodies (graph.cpp); a body
// assumes its arguments passed them and runs the dialect's own checks first (the edge id form on
// PostgreSQL, the attribute path and containment rules on SQLite), before any database work.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation; the PostgreSQL bodies take
// one pool client with a single checkout (no retry) and hold no other at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/records.h"
#include "store/backend.h"
#include "store/migrations.h"

namespace rodad::graph {

using TypeCounts = std::vector<std::pair<std::string, std::uint64_t>>;

class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // `attributes` is the encoded text of the node's attributes.
  virtual std::expected<void, GraphError> upsert_node(const GraphNode& node, std::string_view attributes,
                                                      std::int32_t expected_version) = 0;
  virtual std::expected<std::optional<GraphNode>, GraphError> get_node(std::string_view node_id, GraphScope scope) = 0;
  // Marks the node deleted inside its attributes, which must be an object; whether it existed.
  virtual std::expected<bool, GraphError> soft_delete_node(std::string_view node_id, GraphScope scope) = 0;
  // Removes the node's edges in its scope and the node in one transaction; whether the node existed.
  virtual std::expected<bool, GraphError> hard_delete_node(std::string_view node_id, GraphScope scope) = 0;
  // Inserts the edge unless its id is stored already (on SQLite, a UUID id under any of its
  // spellings); encodes the attributes under `cap`.
  virtual std::expected<void, GraphError> upsert_edge(const GraphEdge& edge, bool bulk_import, std::uint64_t cap) = 0;
  // Whether an edge is stored under exactly this id text. Only SQLite can hold an id that is no
  // UUID (one stored before ids had one spelling); PostgreSQL's id column holds UUIDs alone.
  virtual std::expected<bool, GraphError> edge_stored_as(std::string_view edge_id) = 0;
  // Newest first; an empty or absent list means every relationship.
  virtual std::expected<std::vector<GraphEdge>, GraphError> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships) = 0;
  virtual std::expected<std::uint64_t, GraphError> count_edges(GraphScope scope) = 0;
  virtual std::expected<TypeCounts, GraphError> count_nodes_by_type(GraphScope scope) = 0;
  // The config passed check_traversal.
  virtual std::expected<std::vector<KhopEntry>, GraphError> traverse_k_hop(std::string_view start_node_id,
                                                                           GraphScope scope,
                                                                           const TraversalConfig& config) = 0;
  // The filter has its scope and the limit its range; translates the filter, checks the cursor's
  // version, then reads exactly `limit` rows at most.
  virtual std::expected<std::vector<GraphNode>, GraphError> query_nodes(const NodeFilter& filter,
                                                                        const std::optional<ListCursor>& cursor,
                                                                        std::int64_t limit) = 0;
  virtual std::expected<std::uint64_t, GraphError> count_nodes(const NodeFilter& filter) = 0;
};

std::unique_ptr<GraphStore> sqlite_graph_store(store::SqliteBackend& backend);
std::unique_ptr<GraphStore> postgres_graph_store(store::PostgresBackend& backend);

// The failure of a statement at the step `label` names, sorted into a kind: on PostgreSQL by its
// SQLSTATE (foreign key and CHECK violations and data exceptions refuse the input, a unique
// violation conflicts, anything else is the back-end's); on SQLite by the primary result code
// (any constraint conflicts, a type mismatch refuses the input, anything else is the back-end's).
GraphError classify_pg_error(const store::DbError& error, std::string_view label);
GraphError classify_sqlite_error(int extended_code, std::string_view text, std::string_view label);

}  // namespace rodad::graph
