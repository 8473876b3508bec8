#include "graph/records.h"

#include "codec/record_members.h"

namespace rodad::graph {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using json::DecodeError;
using json::Origin;
using json::Value;

constexpr json::Field<NodeExcludeRule> EXCLUDE_FIELDS[] = {
    {"node_type", true, agent::text<&NodeExcludeRule::node_type>},
    {"node_id_pattern", true, agent::text<&NodeExcludeRule::node_id_pattern>},
};

constexpr json::Field<AttributeMatch> MATCH_FIELDS[] = {
    {"path", true, agent::text<&AttributeMatch::path>},
    {"equals_any", false, agent::opt_texts<&AttributeMatch::equals_any>},
    {"array_contains_any", false, agent::opt_texts<&AttributeMatch::array_contains_any>},
};

std::expected<NodeExcludeRule, DecodeError> read_exclude(const Value& v, Origin origin) {
  return json::decode_struct<NodeExcludeRule>(v, "NodeExcludeRule", EXCLUDE_FIELDS, origin);
}

std::expected<AttributeMatch, DecodeError> read_match(const Value& v, Origin origin) {
  return json::decode_struct<AttributeMatch>(v, "AttributeMatch", MATCH_FIELDS, origin);
}

constexpr json::Field<NodeFilter> FILTER_FIELDS[] = {
    {"scope", false, agent::opt_word<&NodeFilter::scope, GraphScope>},
    {"node_type", false, agent::opt_text<&NodeFilter::node_type>},
    {"attributes_contains", false, agent::opt_json<&NodeFilter::attributes_contains>},
    {"updated_after", false, agent::opt_time<&NodeFilter::updated_after>},
    {"updated_before", false, agent::opt_time<&NodeFilter::updated_before>},
    {"exclude", false, json::field<&NodeFilter::exclude, &json::optional_of<&read_exclude>>},
    {"attribute_match", false, json::field<&NodeFilter::attribute_match, &json::optional_of<&read_match>>},
};

constexpr json::Field<GraphEdge> EDGE_FIELDS[] = {
    {"edge_id", true, agent::text<&GraphEdge::edge_id>},
    {"source_node_id", true, agent::text<&GraphEdge::source_node_id>},
    {"target_node_id", true, agent::text<&GraphEdge::target_node_id>},
    {"scope", true, agent::word<&GraphEdge::scope, GraphScope>},
    {"relationship", true, agent::text<&GraphEdge::relationship>},
    {"weight", false, agent::opt_float64<&GraphEdge::weight>},
    {"attributes", false, agent::any_json<&GraphEdge::attributes>},
    {"created_at", true, agent::time<&GraphEdge::created_at>},
};

void write_edge(json::Writer& w, const GraphEdge& e) {
  w.begin_object();
  w.key("edge_id").string(e.edge_id);
  w.key("source_node_id").string(e.source_node_id);
  w.key("target_node_id").string(e.target_node_id);
  serialize_graph_scope(w, "scope", e.scope);
  w.key("relationship").string(e.relationship);
  if (e.weight) agent::write_float(w.key("weight"), *e.weight);
  agent::write_json(w.key("attributes"), e.attributes);
  w.key("created_at").string(codec::timestamp_text(e.created_at));
  w.end_object();
}

}  // namespace

std::expected<NodeFilter, DecodeError> deserialize_node_filter(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  // The scope may be left out of an object but not off an array, whose first element it is.
  if (v->is_array() && v->items().empty())
    return std::unexpected(json::invalid_length(
        0, json::detail::struct_length_expected({"NodeFilter", std::size(FILTER_FIELDS)}),
        json::detail::array_last_before_end(*v, Origin::text)));
  return json::decode_struct<NodeFilter>(*v, "NodeFilter", FILTER_FIELDS, Origin::text);
}

std::expected<GraphEdge, DecodeError> deserialize_graph_edge(std::string_view text) {
  return agent::record_from_text<GraphEdge>(text, "GraphEdge", EDGE_FIELDS);
}

std::expected<ListCursor, DecodeError> list_cursor_from_json(std::string_view text) {
  return agent::cursor_from_json(text, "ListCursor");
}

void serialize_graph_scope(json::Writer& w, std::string_view key, GraphScope scope) {
  w.key(key).string(codec::token(scope));
}

void write_graph_node(json::Writer& w, const GraphNode& n) {
  w.begin_object();
  members::TextSink s(w);
  s.text("node_id", n.node_id);
  serialize_graph_scope(w, "scope", n.scope);
  s.text("node_type", n.node_type);
  s.json("attributes", n.attributes);
  s.integer("version", n.version);
  s.text("updated_by", n.updated_by);
  s.time("updated_at", n.updated_at);
  s.time("created_at", n.created_at);
  members::opt_text(s, "signature", n.signature);
  members::opt_text(s, "signing_key_id", n.signing_key_id);
  s.boolean("signature_verified", n.signature_verified);
  w.end_object();
}

std::string write_graph_edges_json(const std::vector<GraphEdge>& edges) { return agent::list_json(edges, write_edge); }

std::string write_khop_entries_json(const std::vector<std::pair<GraphNode, std::uint32_t>>& entries) {
  return agent::list_json(entries, [](json::Writer& w, const std::pair<GraphNode, std::uint32_t>& entry) {
    w.begin_object();
    w.key("node");
    write_graph_node(w, entry.first);
    w.key("depth").unsigned_integer(entry.second);
    w.end_object();
  });
}

std::string write_graph_node_page_json(const std::vector<GraphNode>& nodes, const std::optional<ListCursor>& next) {
  return agent::page_json(nodes, next, write_graph_node);
}

}  // namespace rodad::graph
