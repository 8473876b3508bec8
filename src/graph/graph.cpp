#include "graph/graph.h"

namespace rodad::graph {
namespace {

std::unique_ptr<GraphStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_graph_store(*backend.postgres);
  return sqlite_graph_store(*backend.sqlite);
}

}  // namespace

std::expected<void, GraphError> upsert_node(const store::BackendDispatch& backend, const GraphNode& node,
                                            std::int32_t expected_version, bool bulk_import, std::uint64_t cap) {
  if (auto ok = check_upsert_versions(expected_version, node); !ok) return ok;
  auto attributes = encode_attributes(node.attributes, bulk_import, cap);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  if (auto ok = check_node_texts(node); !ok) return ok;
  auto store = store_of(backend);
  if (node.node_id.empty()) {
    // An empty id names no node a caller can mean; a node stored under it before the rule stays
    // updatable.
    auto held = store->get_node(node.node_id, node.scope);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return std::unexpected(GraphError(errors::graph::InvalidArgument{"node_id must be non-empty"}));
  }
  // The engine verifies no node signature itself, so none is stored as verified, whatever the
  // writer claims about its own node.
  GraphNode stored = node;
  stored.signature_verified = false;
  return store->upsert_node(stored, *attributes, expected_version);
}

std::expected<std::optional<GraphNode>, GraphError> get_node(const store::BackendDispatch& backend,
                                                             std::string_view node_id, GraphScope scope) {
  if (auto ok = check_no_nul("node_id", node_id); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->get_node(node_id, scope);
}

std::expected<bool, GraphError> delete_node(const store::BackendDispatch& backend, std::string_view node_id,
                                            GraphScope scope, bool hard) {
  if (auto ok = check_no_nul("node_id", node_id); !ok) return std::unexpected(std::move(ok.error()));
  auto store = store_of(backend);
  return hard ? store->hard_delete_node(node_id, scope) : store->soft_delete_node(node_id, scope);
}

std::expected<void, GraphError> upsert_edge(const store::BackendDispatch& backend, const GraphEdge& edge,
                                            bool bulk_import, std::uint64_t cap) {
  if (auto ok = check_edge_texts(edge); !ok) return ok;
  // PostgreSQL keeps the id as a UUID; SQLite writes the same lower-case hyphenated text, and
  // finds an edge it already holds under another spelling of the UUID, so one edge written in two
  // spellings is one edge on both.
  auto store = store_of(backend);
  auto id = parse_edge_uuid(edge.edge_id);
  if (!id) {
    // An edge stored before ids had one spelling keeps the text it was stored under.
    auto stored = store->edge_stored_as(edge.edge_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(GraphError(errors::graph::InvalidArgument{"edge_id parse: " + id.error()}));
    return store->upsert_edge(edge, bulk_import, cap);
  }
  GraphEdge canonical = edge;
  canonical.edge_id = std::move(*id);
  if (canonical.edge_id != edge.edge_id) {
    // A SQLite store may keep several edges under spellings of one UUID: the one stored under the
    // caller's very text is the edge this write names, whatever the others are.
    auto exact = store->edge_stored_as(edge.edge_id);
    if (!exact) return std::unexpected(std::move(exact.error()));
    if (*exact) return store->upsert_edge(edge, bulk_import, cap);
  }
  return store->upsert_edge(canonical, bulk_import, cap);
}

std::expected<std::vector<GraphEdge>, GraphError> get_edges_for_node(
    const store::BackendDispatch& backend, std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationships) {
  if (auto ok = check_no_nul("node_id", node_id); !ok) return std::unexpected(std::move(ok.error()));
  if (relationships)
    if (auto ok = check_list_texts("relationship_filter", *relationships); !ok)
      return std::unexpected(std::move(ok.error()));
  return store_of(backend)->get_edges_for_node(node_id, scope, direction, relationships);
}

std::expected<std::uint64_t, GraphError> count_edges(const store::BackendDispatch& backend, GraphScope scope) {
  return store_of(backend)->count_edges(scope);
}

std::expected<TypeCounts, GraphError> count_nodes_by_type(const store::BackendDispatch& backend, GraphScope scope) {
  return store_of(backend)->count_nodes_by_type(scope);
}

std::expected<std::vector<KhopEntry>, GraphError> traverse_k_hop(const store::BackendDispatch& backend,
                                                                 std::string_view start_node_id, GraphScope scope,
                                                                 const TraversalConfig& config) {
  if (auto ok = check_traversal(config); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_no_nul("start_node_id", start_node_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_list_texts("edge_relationships", config.edge_relationships); !ok)
    return std::unexpected(std::move(ok.error()));
  return store_of(backend)->traverse_k_hop(start_node_id, scope, config);
}

std::expected<NodePage, GraphError> query_nodes(const store::BackendDispatch& backend, const NodeFilter& filter,
                                                const std::optional<ListCursor>& cursor, std::int64_t limit) {
  if (auto ok = check_filter_scope(filter); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_limit(limit); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_filter_texts(filter); !ok) return std::unexpected(std::move(ok.error()));
  if (cursor)
    if (auto ok = check_no_nul("ListCursor.last_id", cursor->last_id); !ok)
      return std::unexpected(std::move(ok.error()));
  auto nodes = store_of(backend)->query_nodes(filter, cursor, limit);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  NodePage page{std::move(*nodes), std::nullopt};
  // A full page names its last row; the page after it may come back empty.
  if (!page.items.empty() && page.items.size() == static_cast<size_t>(limit))
    page.next_cursor = ListCursor{"v1", page.items.back().updated_at, page.items.back().node_id};
  return page;
}

std::expected<std::uint64_t, GraphError> count_nodes(const store::BackendDispatch& backend, const NodeFilter& filter) {
  if (auto ok = check_filter_scope(filter); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_filter_texts(filter); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->count_nodes(filter);
}

}  // namespace rodad::graph
