// The records of the graph memory (nodes, edges, node filters, list cursors, traversal settings
// and their answers), their JSON readers and writers, and the rules that do not depend on the
// back-end: scope names, the normal form of attribute values, the attribute size cap, the time
// text the SQLite tables keep, the UUID forms PostgreSQL takes as an edge id, and the argument
// checks every operation runs before it touches the store.
//
// Attribute values are held in one normal form: object members in ascending byte order of their
// keys, a repeated key resolved to its last value, numbers in the exact text they were given.
// Everything the store writes back out is in that form, whatever order the caller or PostgreSQL's
// jsonb chose.
//
// Thread-safety: plain values and pure functions; read_attributes_cap() reads the process
// environment and is meant for the thread that holds the interpreter lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/agent_record.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "errors/graph_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "store/keyset.h"

namespace rodad::graph {

using codec::GraphScope;
using codec::Instant;
using errors::GraphError;
using json::DecodeError;

enum class EdgeDirection : std::uint8_t { outgoing, incoming, both };

}  // namespace rodad::graph

template <>
struct rodad::codec::Vocabulary<rodad::graph::EdgeDirection> {
  static constexpr std::string_view type_name = "EdgeDirection";
  static constexpr std::array<std::string_view, 3> names = {"outgoing", "incoming", "both"};
};

namespace rodad::graph {

// ---------------------------------------------------------------------------------------------
// Scopes

std::string_view scope_text(GraphScope scope);
// Exact, case-sensitive match of one of the four names; no trimming.
std::optional<GraphScope> parse_scope(std::string_view text);
// A scope name read back from a row: any other text is the backend kind, "unknown {what}: {text}".
std::expected<GraphScope, GraphError> stored_scope(std::string_view text, std::string_view what);

// ---------------------------------------------------------------------------------------------
// Records

struct GraphNode {
  std::string node_id;
  GraphScope scope = GraphScope::LOCAL;
  std::string node_type;
  json::Value attributes;  // normal form
  // A caller writes versions in the 32-bit range; a row stored before writes were held to it may
  // be above, and still reads.
  std::int64_t version = 0;
  std::string updated_by;
  Instant updated_at{};
  Instant created_at{};
  std::optional<std::string> signature;
  std::optional<std::string> signing_key_id;
  bool signature_verified = false;
};

struct GraphEdge {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  GraphScope scope = GraphScope::LOCAL;
  std::string relationship;
  std::optional<double> weight;
  json::Value attributes;  // normal form; JSON null when the caller gave none
  Instant created_at{};
};

struct NodeExcludeRule {
  std::string node_type;
  std::string node_id_pattern;  // an SQL LIKE pattern
};

struct AttributeMatch {
  std::string path;  // one top-level key of the attributes
  std::optional<std::vector<std::string>> equals_any;
  std::optional<std::vector<std::string>> array_contains_any;
};

struct NodeFilter {
  std::optional<GraphScope> scope;
  std::optional<std::string> node_type;
  std::optional<json::Value> attributes_contains;  // as given; absent when null
  std::optional<Instant> updated_after;
  std::optional<Instant> updated_before;
  std::optional<NodeExcludeRule> exclude;
  std::optional<AttributeMatch> attribute_match;
};

// The keyset cursor every listing of the engine shares.
using ListCursor = codec::agent::RecordCursor;

inline constexpr std::uint64_t MAX_KHOP_DEPTH = 16;
inline constexpr std::uint64_t DEFAULT_PER_LEVEL_LIMIT = 1024;

struct TraversalConfig {
  std::uint64_t max_depth = 0;
  std::vector<std::string> edge_relationships;
  EdgeDirection direction = EdgeDirection::outgoing;
  std::uint64_t per_level_limit = DEFAULT_PER_LEVEL_LIMIT;
};

struct KhopEntry {
  GraphNode node;
  std::uint64_t depth = 0;
};

// ---------------------------------------------------------------------------------------------
// Readers of the callers' JSON texts; errors end with " at line {} column {}".

std::expected<GraphNode, DecodeError> graph_node_from_json(std::string_view text);
std::expected<GraphEdge, DecodeError> graph_edge_from_json(std::string_view text);
std::expected<NodeFilter, DecodeError> node_filter_from_json(std::string_view text);
std::expected<ListCursor, DecodeError> list_cursor_from_json(std::string_view text);
std::expected<TraversalConfig, DecodeError> traversal_config_from_json(std::string_view text);
// A direction argument: the word is read as the content of a JSON string, escapes included.
std::expected<EdgeDirection, DecodeError> edge_direction_from_arg(std::string_view word);
// A JSON array of strings.
std::expected<std::vector<std::string>, DecodeError> relationship_filter_from_json(std::string_view text);

// ---------------------------------------------------------------------------------------------
// JSON values

// The normal form described above.
json::Value normal_value(const json::Value& v);
// Compact text of a value in normal form.
std::string compact_json(const json::Value& v);
// A compact JSON array of strings, as the SQLite statements take a list.
std::string json_string_array(const std::vector<std::string>& items);

// The size cap on encoded attributes: RODAD_OVIZARA_GRAPH_MAX_ATTRIBUTES_BYTES when it is a whole
// unsigned decimal (an optional '+', then digits, nothing else) within 64 bits, else 1 MiB.
inline constexpr std::uint64_t DEFAULT_MAX_ATTRIBUTES_BYTES = 1'048'576;
// The same reading of any byte cap taken from the environment, `fallback` for a missing or
// malformed value.
std::uint64_t parse_byte_cap(const char* raw, std::uint64_t fallback);
std::uint64_t parse_attributes_cap(const char* raw);
std::uint64_t read_attributes_cap();

// The compact text of the attributes, refused when it is longer than `cap` and the write is not
// a bulk import.
std::expected<std::string, GraphError> encode_attributes(const json::Value& attributes, bool bulk_import,
                                                         std::uint64_t cap);

// A stored attribute text parsed back, in normal form; a failure is the backend kind.
std::expected<json::Value, GraphError> decode_attributes_json(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Times and ids

// The one text form of an instant in the SQLite tables: "2026-03-01T12:00:00.123456Z", exactly
// six fraction digits, finer digits dropped; text order is time order.
using store::sqlite_time_text;
// The instant as PostgreSQL receives it: cut to whole microseconds, which is all it keeps.
std::string postgres_time_text(Instant t);

// An edge id as PostgreSQL takes it: 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in
// braces or after "urn:uuid:", either case. Returns the lower-case hyphenated form, or why not.
std::expected<std::string, std::string> parse_edge_uuid(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writers

std::string graph_node_json(const GraphNode& node);
std::string graph_edges_json(const std::vector<GraphEdge>& edges);
std::string node_page_json(const std::vector<GraphNode>& nodes, const std::optional<ListCursor>& next);
std::string khop_entries_json(const std::vector<KhopEntry>& entries);
std::string node_type_counts_json(const std::vector<std::pair<std::string, std::uint64_t>>& counts);

// ---------------------------------------------------------------------------------------------
// Checks shared by both back-ends, each the invalid-argument kind

std::expected<void, GraphError> check_upsert_versions(std::int32_t expected_version, const GraphNode& node);

// The refusal of a write that would raise a stored version past the 32-bit range, in the same
// words on both back-ends; nothing is written.
inline constexpr std::int64_t MAX_NODE_VERSION = 2147483647;
GraphError version_at_top(std::string_view label, std::string_view node_id, std::string_view scope);
std::expected<void, GraphError> check_traversal(const TraversalConfig& config);
std::expected<void, GraphError> check_filter_scope(const NodeFilter& filter);
std::expected<void, GraphError> check_limit(std::int64_t limit);
std::expected<void, GraphError> check_cursor_version(const ListCursor& cursor);
std::expected<void, GraphError> check_attribute_path(const AttributeMatch& match);

// PostgreSQL cannot take a NUL byte in a text parameter; the store refuses such a text on both
// back-ends alike, naming the field, before any database work.
std::expected<void, GraphError> check_no_nul(std::string_view field, std::string_view text);
std::expected<void, GraphError> check_node_texts(const GraphNode& node);
std::expected<void, GraphError> check_edge_texts(const GraphEdge& edge);
std::expected<void, GraphError> check_filter_texts(const NodeFilter& filter);
std::expected<void, GraphError> check_list_texts(std::string_view field, const std::vector<std::string>& items);

// Node filter conditions: joined by " AND " into a statement's WHERE; an attribute match's parts
// (none, one, or its equality and containment tests) as one condition, parenthesised when it is
// an alternative so that the join cannot split it.
std::string join_conditions(const std::vector<std::string>& conditions);
std::optional<std::string> any_of(const std::vector<std::string>& parts);

// The limit of the SQLite traversal's answer: max_depth × per_level_limit, saturating.
std::int64_t khop_answer_limit(const TraversalConfig& config);

}  // namespace rodad::graph
