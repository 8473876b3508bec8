// The graph memory's records and their forms other than the store itself: the node as the
// results carry it (`GraphNode`), the query filter (`NodeFilter` with its `NodeExcludeRule` and
// `AttributeMatch`), the edge (`GraphEdge`), the k-hop entry and the node page with its
// `ListCursor`. The scope vocabulary is `codec::GraphScope`, written in capitals.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "json/json.h"

namespace rodad::graph {

using Instant = codec::Instant;
using codec::GraphScope;

struct GraphNode {
  std::string node_id;
  GraphScope scope = GraphScope::LOCAL;
  std::string node_type;
  json::Value attributes;
  std::int32_t version = 0;
  std::string updated_by;
  Instant updated_at{};
  Instant created_at{};
  std::optional<std::string> signature;
  std::optional<std::string> signing_key_id;
  bool signature_verified = false;
};

// A node is left out when its type is `node_type` and its id matches the SQL LIKE pattern.
struct NodeExcludeRule {
  std::string node_type;
  std::string node_id_pattern;
};

// Selects nodes whose top-level attribute `path` equals one of `equals_any`, or is an array
// holding one of `array_contains_any`.
struct AttributeMatch {
  std::string path;
  std::optional<std::vector<std::string>> equals_any;
  std::optional<std::vector<std::string>> array_contains_any;
};

struct NodeFilter {
  std::optional<GraphScope> scope;  // the record accepts none; the queries refuse it
  std::optional<std::string> node_type;
  std::optional<json::Value> attributes_contains;
  std::optional<Instant> updated_after;
  std::optional<Instant> updated_before;
  std::optional<NodeExcludeRule> exclude;
  std::optional<AttributeMatch> attribute_match;
};

struct GraphEdge {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  GraphScope scope = GraphScope::LOCAL;
  std::string relationship;
  std::optional<double> weight;
  json::Value attributes;  // absent reads as JSON null, which is then present
  Instant created_at{};
};

using ListCursor = codec::agent::RecordCursor;

// Readers of text; errors carry the reader's message with its position.
std::expected<NodeFilter, json::DecodeError> deserialize_node_filter(std::string_view text);
std::expected<GraphEdge, json::DecodeError> deserialize_graph_edge(std::string_view text);
std::expected<ListCursor, json::DecodeError> list_cursor_from_json(std::string_view text);

// Appends the member `key` with the scope's word to an object being written.
void serialize_graph_scope(json::Writer& w, std::string_view key, GraphScope scope);

void write_graph_node(json::Writer& w, const GraphNode& node);
std::string write_graph_edges_json(const std::vector<GraphEdge>& edges);
// One entry per reached node with the fewest hops at which it was reached, in the order given.
std::string write_khop_entries_json(const std::vector<std::pair<GraphNode, std::uint32_t>>& entries);
std::string write_graph_node_page_json(const std::vector<GraphNode>& nodes, const std::optional<ListCursor>& next);

}  // namespace rodad::graph
