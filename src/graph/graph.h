// The graph memory as the engine's methods reach it: versioned node upserts, point reads, soft
// and hard deletion, idempotent edge upserts, incident edges, counts, bounded k-hop traversal
// and filtered, keyset-paged node queries, each within one scope.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. The attribute cap is read by the caller (the
// method's entry, with the interpreter lock held) and handed in.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "graph/store.h"
#include "store/backend.h"

namespace rodad::graph {

std::expected<void, GraphError> upsert_node(const store::BackendDispatch& backend, const GraphNode& node,
                                            std::int32_t expected_version, bool bulk_import, std::uint64_t cap);
std::expected<std::optional<GraphNode>, GraphError> get_node(const store::BackendDispatch& backend,
                                                             std::string_view node_id, GraphScope scope);
std::expected<bool, GraphError> delete_node(const store::BackendDispatch& backend, std::string_view node_id,
                                            GraphScope scope, bool hard);
std::expected<void, GraphError> upsert_edge(const store::BackendDispatch& backend, const GraphEdge& edge,
                                            bool bulk_import, std::uint64_t cap);
std::expected<std::vector<GraphEdge>, GraphError> get_edges_for_node(
    const store::BackendDispatch& backend, std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationships);
std::expected<std::uint64_t, GraphError> count_edges(const store::BackendDispatch& backend, GraphScope scope);
std::expected<TypeCounts, GraphError> count_nodes_by_type(const store::BackendDispatch& backend, GraphScope scope);
std::expected<std::vector<KhopEntry>, GraphError> traverse_k_hop(const store::BackendDispatch& backend,
                                                                 std::string_view start_node_id, GraphScope scope,
                                                                 const TraversalConfig& config);

struct NodePage {
  std::vector<GraphNode> items;
  std::optional<ListCursor> next_cursor;  // when the page came back full
};
std::expected<NodePage, GraphError> query_nodes(const store::BackendDispatch& backend, const NodeFilter& filter,
                                                const std::optional<ListCursor>& cursor, std::int64_t limit);
std::expected<std::uint64_t, GraphError> count_nodes(const store::BackendDispatch& backend, const NodeFilter& filter);

}  // namespace rodad::graph
