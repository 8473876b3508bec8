// Method rows of the graph memory. Each entry parses its scope and decodes its JSON arguments
// while it still holds the interpreter lock (a failure is a ValueError before any store work),
// reads the attribute cap there too, then releases the lock for the store operation and the
// writing of its JSON answer.
#include <fmt/format.h>

#include "ffi/errors_py.h"
#include "ffi/json_arguments.h"
#include "ffi/types.h"
#include "graph/graph.h"

namespace rodad::ffi {

// The specialization stands ahead of the bodies because C++ requires it to be declared before the
// first use that would instantiate it. It is also kept out of the unnamed namespace, since it
// specializes a template of rodad::ffi.
template <>
struct ErrorConverter<errors::GraphError> {
  // The exception class follows from the error's code and its text from the message, so a
  // GraphError returned by a store operation needs no handling of its own in the bodies.
  static PyObject* raise(errors::GraphError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::GraphError held_invalid_input(int);

using errors::GraphError;
using graph::GraphScope;

// "unknown GraphScope: {}" for the node and edge reads, "unknown scope: {}" for the counts.
std::optional<GraphScope> scope_arg(const std::string& text, std::string_view prefix) {
  // An empty result means that the Python exception is already set. Callers must return nullptr at
  // once and must not raise another, and they must hold the interpreter lock when they call this.
  // With the node prefix and the text abc the message reads "unknown GraphScope: abc".
  auto scope = graph::parse_scope(text);
  if (!scope) raise(PyExc_ValueError, fmt::format("{}: {}", prefix, text));
  return scope;
}

// The prefix is part of the message callers see. count_edges and count_nodes_by_type use kScope;
// the other bodies that take a scope argument use kGraphScope.
constexpr std::string_view kGraphScope = "unknown GraphScope";
constexpr std::string_view kScope = "unknown scope";

// The expected version travels apart from the version inside node_json, and it is the argument
// that states which stored version may be replaced. For example, expected_version 3 replaces a
// node stored at 3 and leaves it at 4, while a node stored at 5 raises Conflict.
PyObject* upsert_node_body(EngineObject* self, std::string node_json, int32_t expected_version, Flag bulk_import) {
  auto node = graph::graph_node_from_json(node_json);
  if (!decoded(node, "GraphNode")) return nullptr;
  // The cap is handed down together with the bulk_import flag. This body does not drop it for a
  // bulk import; the store operation weighs the two.
  const uint64_t cap = graph::read_attributes_cap();
  // The handle reference is taken before the lock is released, so the lambda works with h and C++
  // locals and does not reach through the Python object. Its captures refer to this stack frame,
  // so the work must be finished before run_released returns.
  const engine::Handle& h = *self->handle;
  return run_released(h,
                      [&] { return graph::upsert_node(h.backend, *node, expected_version, bulk_import.value, cap); });
}

// A scope that does not parse is an error, whereas a valid scope without the node gives None, so
// callers can tell a wrong argument from an absent node.
PyObject* get_node_body(EngineObject* self, std::string node_id, std::string scope_text) {
  auto scope = scope_arg(scope_text, kGraphScope);
  if (!scope) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return map_ok(graph::get_node(h.backend, node_id, *scope), [](const std::optional<graph::GraphNode>& node) {
      // The text is wrapped in std::optional because a plain string and std::nullopt have no
      // common type for the conditional expression. The empty case is what becomes None.
      return node ? std::optional(graph::graph_node_json(*node)) : std::nullopt;
    });
  });
}

// The scope is checked before anything is deleted, so a misspelt scope cannot be mistaken for the
// False that stands for an absent node. The hard flag goes down as given; this body does not treat
// the two kinds of deletion differently.
PyObject* delete_node_body(EngineObject* self, std::string node_id, std::string scope_text, Flag hard) {
  auto scope = scope_arg(scope_text, kGraphScope);
  if (!scope) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return graph::delete_node(h.backend, node_id, *scope, hard.value); });
}

// Edges take no expected version, because a stored edge is not replaced. Sending the same edge_id
// again with another weight or other attributes leaves the first edge as it is, so this call
// cannot be used to update one.
PyObject* upsert_edge_body(EngineObject* self, std::string edge_json, Flag bulk_import) {
  auto edge = graph::graph_edge_from_json(edge_json);
  if (!decoded(edge, "GraphEdge")) return nullptr;
  const uint64_t cap = graph::read_attributes_cap();
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return graph::upsert_edge(h.backend, *edge, bulk_import.value, cap); });
}

// Arguments are checked in the order scope, direction, relationship filter, and the first bad one
// sets the exception. Each check has to return before the next, or a second exception could
// replace the first.
PyObject* get_edges_for_node_body(EngineObject* self, std::string node_id, std::string scope_text,
                                  std::string direction_text, std::optional<std::string> relationship_filter_json) {
  auto scope = scope_arg(scope_text, kGraphScope);
  if (!scope) return nullptr;
  auto direction = graph::edge_direction_from_arg(direction_text);
  if (!decoded(direction, "EdgeDirection")) return nullptr;
  // None and an empty JSON array stay distinct: None leaves the optional empty, meaning no
  // restriction, while an array gives a list, even one with no names. Merging the two would change
  // what the caller asked for.
  std::optional<std::vector<std::string>> relationships;
  if (relationship_filter_json) {
    auto list = graph::relationship_filter_from_json(*relationship_filter_json);
    if (!decoded(list, "relationship_filter")) return nullptr;
    // The decoded list ends with this block, so its contents are moved into the outer variable,
    // which the released lambda refers to.
    relationships = std::move(*list);
  }
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return map_ok(graph::get_edges_for_node(h.backend, node_id, *scope, *direction, relationships),
                  [](const std::vector<graph::GraphEdge>& edges) { return graph::graph_edges_json(edges); });
  });
}

// The count is returned as it comes, with no map_ok step, because a number needs no JSON writing;
// the caller gets an int.
PyObject* count_edges_body(EngineObject* self, std::string scope_text) {
  auto scope = scope_arg(scope_text, kScope);
  if (!scope) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return graph::count_edges(h.backend, *scope); });
}

// Unlike the edge count, the answer here is a table, so it is written as JSON text and the caller
// has to parse the string.
PyObject* count_nodes_by_type_body(EngineObject* self, std::string scope_text) {
  auto scope = scope_arg(scope_text, kScope);
  if (!scope) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return map_ok(graph::count_nodes_by_type(h.backend, *scope),
                  [](const graph::TypeCounts& counts) { return graph::node_type_counts_json(counts); });
  });
}

// Neither the depth in the config nor the existence of the start node is tested in this body; both
// are left to the config decoder and the traversal. Only a scope or a config that fails to parse
// stops the call before the store.
PyObject* traverse_k_hop_body(EngineObject* self, std::string start_node_id, std::string scope_text,
                              std::string config_json) {
  auto scope = scope_arg(scope_text, kGraphScope);
  if (!scope) return nullptr;
  auto config = graph::traversal_config_from_json(config_json);
  if (!decoded(config, "TraversalConfig")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return map_ok(graph::traverse_k_hop(h.backend, start_node_id, *scope, *config),
                  [](const std::vector<graph::KhopEntry>& entries) { return graph::khop_entries_json(entries); });
  });
}

// There is no separate scope argument because the scope is a required member of the filter, so
// scope_arg is not used and a filter that fails to decode is reported under the NodeFilter name.
PyObject* query_nodes_body(EngineObject* self, std::string filter_json, std::optional<std::string> cursor_json,
                           int64_t limit) {
  auto filter = graph::node_filter_from_json(filter_json);
  if (!decoded(filter, "NodeFilter")) return nullptr;
  // An empty cursor asks for the first page. With limit 2 and five matching nodes the pages hold
  // 2, 2 and 1, and the last has no next_cursor because it is not full. With four nodes the second
  // page is full and still carries a cursor, so one more call returns an empty page; callers
  // should go on until next_cursor is absent.
  std::optional<graph::ListCursor> cursor;
  if (cursor_json) {
    auto c = graph::list_cursor_from_json(*cursor_json);
    if (!decoded(c, "ListCursor")) return nullptr;
    cursor = std::move(*c);
  }
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    return map_ok(graph::query_nodes(h.backend, *filter, cursor, limit), [](const graph::NodePage& page) {
      return graph::node_page_json(page.items, page.next_cursor);
    });
  });
}

// The filter goes through the same decoder as in query_nodes, so one filter text means the same to
// both. With no cursor and no limit, the number covers all pages of that query and not just one.
PyObject* count_nodes_body(EngineObject* self, std::string filter_json) {
  auto filter = graph::node_filter_from_json(filter_json);
  if (!decoded(filter, "NodeFilter")) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return graph::count_nodes(h.backend, *filter); });
}

}  // namespace

// The text after each parameter list is the return annotation and must agree with what the body
// gives back: "str | None" for the optional JSON of get_node, "int" for the bare counts, "bool"
// for deletion. The NodeFilter description appears under both query_nodes and count_nodes, and as
// both use one decoder, a change to the filter's members has to be made in both texts.
std::vector<PyMethodDef> engine_graph_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, nuvragraph_upsert_node, "$self, node_json, expected_version, bulk_import=False",
                   "None",
                   "Create a node (expected_version 0) or replace the content of the stored one whose version is "
                   "expected_version, raising its version by one; a mismatch raises Conflict and changes nothing. "
                   "A stored version of 2147483647 cannot be raised: the write is refused (Permanent \"invalid "
                   "argument: upsert_node: version of (…, …) is 2147483647, the largest a 32-bit version holds; "
                   "it cannot be raised\") and nothing is written. "
                   "bulk_import lifts the attribute size cap."
                   "\n\nnode_json: a GraphNode object — required: node_id, scope, node_type, attributes, "
                   "version, updated_by, updated_at, created_at; optional: signature, signing_key_id, "
                   "signature_verified.",
                   upsert_node_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_get_node, "$self, node_id, scope", "str | None",
                   "The node's JSON, or None when the scope holds no node with that id.", get_node_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_delete_node, "$self, node_id, scope, hard", "bool",
                   "Soft deletion marks the node's attributes with _deleted and raises its version; hard deletion "
                   "removes the node and its edges in that scope together. True when the node was there, False "
                   "when the scope holds no node with that id. A soft deletion of a node at version 2147483647 is "
                   "refused as nuvragraph_upsert_node refuses raising it (\"invalid argument: soft delete_node: "
                   "version of … is 2147483647, …\").",
                   delete_node_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_upsert_edge, "$self, edge_json, bulk_import=False", "None",
                   "Write a directed edge unless an edge with its edge_id is stored already, which stays as it is."
                   "\n\nedge_json: a GraphEdge object — required: edge_id (a UUID), source_node_id, "
                   "target_node_id, scope, relationship, created_at; optional: weight, attributes.",
                   upsert_edge_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_get_edges_for_node,
                   "$self, node_id, scope, direction, relationship_filter_json",
                   "str",
                   "The node's edges in the scope (direction: outgoing, incoming or both), newest first, optionally "
                   "only those whose relationship is in the JSON array given; a JSON array of edges."
                   "\n\nrelationship_filter_json: a JSON array of relationship names, or None for every "
                   "relationship.",
                   get_edges_for_node_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_count_edges, "$self, scope", "int",
                   "The number of edges the scope holds.",
                   count_edges_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_count_nodes_by_type, "$self, scope", "str",
                   "A JSON object mapping each node type of the scope to its number of nodes (in no fixed order).",
                   count_nodes_by_type_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_traverse_k_hop, "$self, start_node_id, scope, config_json", "str",
                   "Every node reached from the start node within max_depth hops (at most 16) along the named "
                   "relationships, with the least depth at which it was reached; a JSON array, start node first."
                   "\n\nconfig_json: a TraversalConfig object — required: max_depth, edge_relationships, "
                   "direction; optional: per_level_limit.",
                   traverse_k_hop_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_query_nodes, "$self, filter_json, cursor_json, limit", "str",
                   "One page of the scope's nodes matching the filter, newest first; a full page carries "
                   "next_cursor, which the next call passes back as cursor_json (None for the first page)."
                   "\n\nfilter_json: a NodeFilter object — required: scope; optional: node_type, "
                   "attributes_contains (each of its keys one top-level attribute key, taken as text: a dot, "
                   "bracket or quote in it is part of the key), updated_after, updated_before, exclude (a "
                   "NodeExcludeRule object — "
                   "required: node_type, node_id_pattern), attribute_match (an AttributeMatch object — "
                   "required: path; optional: equals_any, array_contains_any). "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   query_nodes_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvragraph_count_nodes, "$self, filter_json", "int",
                   "The number of nodes matching the filter."
                   "\n\nfilter_json: a NodeFilter object — required: scope; optional: node_type, "
                   "attributes_contains (each of its keys one top-level attribute key, taken as text: a dot, "
                   "bracket or quote in it is part of the key), updated_after, updated_before, exclude (a "
                   "NodeExcludeRule object — "
                   "required: node_type, node_id_pattern), attribute_match (an AttributeMatch object — "
                   "required: path; optional: equals_any, array_contains_any). "
                   "Other members are ignored: a misspelt one filters nothing.",
                   count_nodes_body, checked),
  };
}

}  // namespace rodad::ffi
