/*
 * Converts graph records between JSON text and C++ values, and holds the argument checks and small
 * SQL text helpers that go with them. Incoming text is parsed by from_text and decoded through
 * constexpr tables pairing member names with readers, and attributes take their normal form on the
 * way. Going out, write_node and write_edge append to a Writer owned by the calling function, so
 * one record layout serves several answers. Decoding settles shape and type; ranges, the required
 * scope and text content are left to the check functions, so a decoded record still has to pass
 * those. Nothing is kept between calls.
 */
#include "graph/records.h"
#include "logging/environment.h"

#include <cstdlib>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "json/sorted_members.h"
#include "logging/quote.h"
#include "json/writer.h"

namespace rodad::graph {

namespace {

using json::Field;
using json::Origin;
using json::Value;
using json::Writer;
namespace g = errors::graph;

// Gives the checks below one error kind, so a caller can tell a bad argument from the Backend kind
// used for unreadable stored data.
GraphError invalid(std::string detail) { return g::InvalidArgument{std::move(detail)}; }

// ---------------------------------------------------------------------------------------------
// Field readers

using json::field;

std::expected<GraphScope, DecodeError> read_scope(const Value& v, Origin origin) {
  return codec::read_enum<GraphScope>(v, origin);
}

std::expected<EdgeDirection, DecodeError> read_direction(const Value& v, Origin origin) {
  return codec::read_enum<EdgeDirection>(v, origin);
}

// Normalises while decoding, so attributes that come through a field table are already sorted when
// they are encoded, measured or written. The origin is unused because this reader accepts every
// JSON value and reports no error.
std::expected<Value, DecodeError> read_any(const Value& v, Origin) { return normal_value(v); }

std::expected<std::int32_t, DecodeError> read_i32(const Value& v, Origin origin) {
  return json::read_integer<std::int32_t>(v, "i32", origin);
}

// GraphNode::version is 64 bits wide so that old rows still load, but a caller's JSON is held to
// 32 bits: 2147483647 is read and widened, 2147483648 is refused. Reading straight into 64 bits
// would let such a version in.
std::expected<std::int64_t, DecodeError> read_i32_wide(const Value& v, Origin origin) {
  return read_i32(v, origin);
}

std::expected<std::uint64_t, DecodeError> read_u64(const Value& v, Origin origin) {
  return json::read_integer<std::uint64_t>(v, "u64", origin);
}

// Any JSON number as the nearest double, an integer included.
std::expected<double, DecodeError> read_f64(const Value& v, Origin origin) {
  // A number written as a string, such as "0.5", is a type error; a number for which as_double
  // yields nothing is a value error instead.
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64", origin));
  if (auto d = v.as_double()) return *d;
  return std::unexpected(json::invalid_value(v, "f64", origin));
}

std::expected<std::vector<std::string>, DecodeError> read_strings(const Value& v, Origin origin) {
  return json::read_list(v, origin, json::read_string);
}

// A nested record read by its own field table.
template <class R, auto& Fields, const char* Name>
std::expected<R, DecodeError> read_record(const Value& v, Origin origin) {
  return json::decode_struct<R>(v, Name, Fields, origin);
}

// Shared front half of the JSON readers: a syntax error is returned as the parser gave it, and
// from_value runs only on a complete value. Origin::text tells the readers that the value came
// from text when they build their errors.
template <class R, class FromValue>
std::expected<R, DecodeError> from_text(std::string_view text, FromValue from_value) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return from_value(*v, Origin::text);
}

// The flag after the name marks the members that must be present. The three rows with false have
// somewhere to fall back to in GraphNode: two are optionals and signature_verified starts as
// false.
constexpr Field<GraphNode> NODE_FIELDS[] = {
    {"node_id", true, field<&GraphNode::node_id, json::read_string>},
    {"scope", true, field<&GraphNode::scope, read_scope>},
    {"node_type", true, field<&GraphNode::node_type, json::read_string>},
    {"attributes", true, field<&GraphNode::attributes, read_any>},
    {"version", true, field<&GraphNode::version, read_i32_wide>},
    {"updated_by", true, field<&GraphNode::updated_by, json::read_string>},
    {"updated_at", true, field<&GraphNode::updated_at, codec::read_timestamp>},
    {"created_at", true, field<&GraphNode::created_at, codec::read_timestamp>},
    {"signature", false, field<&GraphNode::signature, json::optional_of<json::read_string>>},
    {"signing_key_id", false, field<&GraphNode::signing_key_id, json::optional_of<json::read_string>>},
    {"signature_verified", false, field<&GraphNode::signature_verified, json::read_bool>},
};

// The row order is part of the input format, because an edge may also be given by position. Moving
// or inserting a row changes what an existing positional edge means.
constexpr Field<GraphEdge> EDGE_FIELDS[] = {
    {"edge_id", true, field<&GraphEdge::edge_id, json::read_string>},
    {"source_node_id", true, field<&GraphEdge::source_node_id, json::read_string>},
    {"target_node_id", true, field<&GraphEdge::target_node_id, json::read_string>},
    {"scope", true, field<&GraphEdge::scope, read_scope>},
    {"relationship", true, field<&GraphEdge::relationship, json::read_string>},
    {"weight", false, field<&GraphEdge::weight, json::optional_of<read_f64>>},
    {"attributes", false, field<&GraphEdge::attributes, read_any>},
    {"created_at", true, field<&GraphEdge::created_at, codec::read_timestamp>},
};

constexpr Field<NodeExcludeRule> EXCLUDE_FIELDS[] = {
    {"node_type", true, field<&NodeExcludeRule::node_type, json::read_string>},
    {"node_id_pattern", true, field<&NodeExcludeRule::node_id_pattern, json::read_string>},
};

// The two lists are optionals, so a missing list stays distinct from an empty one.
constexpr Field<AttributeMatch> MATCH_FIELDS[] = {
    {"path", true, field<&AttributeMatch::path, json::read_string>},
    {"equals_any", false, field<&AttributeMatch::equals_any, json::optional_of<read_strings>>},
    {"array_contains_any", false, field<&AttributeMatch::array_contains_any, json::optional_of<read_strings>>},
};

// These names are arrays with static storage because read_record takes the name as a template
// argument, where a string literal is not allowed.
constexpr char EXCLUDE_NAME[] = "NodeExcludeRule";
constexpr char MATCH_NAME[] = "AttributeMatch";

// No row is required here, not even scope: a filter without one decodes, and check_filter_scope
// then refuses it as an invalid argument rather than a decode error. The exclude and
// attribute_match rows take their tables as template arguments, so EXCLUDE_FIELDS and MATCH_FIELDS
// must be declared above this one.
constexpr Field<NodeFilter> FILTER_FIELDS[] = {
    {"scope", false, field<&NodeFilter::scope, json::optional_of<read_scope>>},
    {"node_type", false, field<&NodeFilter::node_type, json::optional_of<json::read_string>>},
    {"attributes_contains", false, field<&NodeFilter::attributes_contains, json::optional_of<read_any>>},
    {"updated_after", false, field<&NodeFilter::updated_after, json::optional_of<codec::read_timestamp>>},
    {"updated_before", false, field<&NodeFilter::updated_before, json::optional_of<codec::read_timestamp>>},
    {"exclude", false,
     field<&NodeFilter::exclude, json::optional_of<read_record<NodeExcludeRule, EXCLUDE_FIELDS, EXCLUDE_NAME>>>},
    {"attribute_match", false,
     field<&NodeFilter::attribute_match, json::optional_of<read_record<AttributeMatch, MATCH_FIELDS, MATCH_NAME>>>},
};

// per_level_limit may be left out, its member initialiser being 1024. The numbers are read as
// unsigned, so a negative one fails here, while a zero decodes and is caught by check_traversal.
constexpr Field<TraversalConfig> TRAVERSAL_FIELDS[] = {
    {"max_depth", true, field<&TraversalConfig::max_depth, read_u64>},
    {"edge_relationships", true, field<&TraversalConfig::edge_relationships, read_strings>},
    {"direction", true, field<&TraversalConfig::direction, read_direction>},
    {"per_level_limit", false, field<&TraversalConfig::per_level_limit, read_u64>},
};

// ---------------------------------------------------------------------------------------------
// Writers

void write_time(Writer& w, Instant t) { w.string(codec::timestamp_text(t)); }

// Writes one complete object and nothing around it, so it can stand alone, be an element of a
// page, or follow the "node" key of a traversal entry. The names match NODE_FIELDS; a rename has
// to be made in both places or written nodes no longer read back.
void write_node(Writer& w, const GraphNode& n) {
  w.begin_object();
  w.key("node_id").string(n.node_id);
  w.key("scope").string(scope_text(n.scope));
  w.key("node_type").string(n.node_type);
  w.key("attributes").value(n.attributes);
  w.key("version").integer(n.version);
  w.key("updated_by").string(n.updated_by);
  w.key("updated_at");
  write_time(w, n.updated_at);
  w.key("created_at");
  write_time(w, n.created_at);
  // A missing signature or key id leaves its key out altogether instead of writing null, whereas
  // signature_verified is written in either case.
  if (n.signature) w.key("signature").string(*n.signature);
  if (n.signing_key_id) w.key("signing_key_id").string(*n.signing_key_id);
  w.key("signature_verified").boolean(n.signature_verified);
  w.end_object();
}

void write_edge(Writer& w, const GraphEdge& e) {
  w.begin_object();
  w.key("edge_id").string(e.edge_id);
  w.key("source_node_id").string(e.source_node_id);
  w.key("target_node_id").string(e.target_node_id);
  w.key("scope").string(scope_text(e.scope));
  w.key("relationship").string(e.relationship);
  if (e.weight) w.key("weight").number(*e.weight);  // null when not finite
  // Unlike weight, attributes are written even when the caller gave none, and then appear as null.
  w.key("attributes").value(e.attributes);
  w.key("created_at");
  write_time(w, e.created_at);
  w.end_object();
}

// Plain ASCII ranges, independent of the locale and well defined for negative char values, which
// std::isxdigit is not.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view scope_text(GraphScope scope) { return codec::token(scope); }

std::optional<GraphScope> parse_scope(std::string_view text) {
  // The position in names is cast straight to the enumerator, so the names must stay in the order
  // of the enumerator values: a match at index 2 becomes the scope whose value is 2.
  const auto& names = codec::Vocabulary<GraphScope>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<GraphScope>(i);
  return std::nullopt;
}

// Reports Backend and not InvalidArgument, since the text came from a row and the caller's
// arguments are not to blame.
std::expected<GraphScope, GraphError> stored_scope(std::string_view text, std::string_view what) {
  if (auto scope = parse_scope(text)) return *scope;
  return std::unexpected(GraphError(g::Backend{fmt::format("unknown {}: {}", what, text)}));
}

std::expected<GraphNode, DecodeError> graph_node_from_json(std::string_view text) {
  return from_text<GraphNode>(
      text, [](const Value& v, Origin o) { return json::decode_struct<GraphNode>(v, "GraphNode", NODE_FIELDS, o); });
}

std::expected<GraphEdge, DecodeError> graph_edge_from_json(std::string_view text) {
  // Its positional form gives all eight values, the optional ones as null.
  return from_text<GraphEdge>(text, [](const Value& v, Origin o) {
    return json::decode_struct_every_element<GraphEdge>(v, "GraphEdge", EDGE_FIELDS, o);
  });
}

std::expected<NodeFilter, DecodeError> node_filter_from_json(std::string_view text) {
  return from_text<NodeFilter>(text, [](const Value& v, Origin o) {
    return json::decode_struct<NodeFilter>(v, "NodeFilter", FILTER_FIELDS, o);
  });
}

// Decodes only; whether the cursor's version is accepted is decided separately by
// check_cursor_version.
std::expected<ListCursor, DecodeError> list_cursor_from_json(std::string_view text) {
  return codec::agent::cursor_from_json(text, "ListCursor");
}

std::expected<TraversalConfig, DecodeError> traversal_config_from_json(std::string_view text) {
  return from_text<TraversalConfig>(text, [](const Value& v, Origin o) {
    return json::decode_struct<TraversalConfig>(v, "TraversalConfig", TRAVERSAL_FIELDS, o);
  });
}

std::expected<EdgeDirection, DecodeError> edge_direction_from_arg(std::string_view word) {
  // The bare word is wrapped in quotes to make it a JSON string, so both turns into "both" and
  // goes through the same reader as the direction member of a TraversalConfig. The two extra bytes
  // reserved are those quotes.
  std::string text;
  text.reserve(word.size() + 2);
  text.append("\"").append(word).append("\"");
  return from_text<EdgeDirection>(text, read_direction);
}

std::expected<std::vector<std::string>, DecodeError> relationship_filter_from_json(std::string_view text) {
  return from_text<std::vector<std::string>>(text, read_strings);
}

// ---------------------------------------------------------------------------------------------

Value normal_value(const Value& v) {
  // Array order carries meaning and is kept; only the elements are normalised, which reaches
  // objects nested inside them.
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v.items()) out.push_back(normal_value(item));
    return out;
  }
  if (!v.is_object()) {
    Value out = v;
    // The span is reset so that the copy carries no position from the text it was parsed from.
    out.set_span({});
    return out;
  }
  Value::Members members;
  // order holds pointers to members of v, so v must stay unchanged until the loop below has copied
  // them. For {"b":1,"a":2,"b":3} the result is a with 2, then b with 3.
  const auto order = json::sorted_members(v, [](const Value::Member& a, const Value::Member& b) {
    return a.first < b.first;  // char_traits compares as unsigned bytes
  });
  members.reserve(order.size());
  for (const auto* m : order) members.emplace_back(m->first, normal_value(m->second));
  return Value::object(std::move(members));
}

std::string compact_json(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string json_string_array(const std::vector<std::string>& items) {
  Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

// Any defect gives the whole fallback, never a partly read number: "12k" does not become 12. A
// valid "0" is not a defect and returns 0, which as an attribute cap refuses every write that is
// not a bulk import.
std::uint64_t parse_byte_cap(const char* raw, std::uint64_t fallback) {
  if (!raw) return fallback;
  std::string_view s(raw);
  // Removes a single sign. A lone "+" is then empty and falls back, and in "++5" the second sign
  // fails the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t cap = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    // Both steps need the overflow test. 18446744073709551615 is accepted as the largest value;
    // with a final 6 instead, the multiplication still fits and the addition overflows, so the
    // fallback is returned rather than a wrapped, tiny cap.
    if (__builtin_mul_overflow(cap, std::uint64_t{10}, &cap) ||
        __builtin_add_overflow(cap, static_cast<std::uint64_t>(c - '0'), &cap))
      return fallback;
  }
  return cap;
}

std::uint64_t parse_attributes_cap(const char* raw) { return parse_byte_cap(raw, DEFAULT_MAX_ATTRIBUTES_BYTES); }

std::uint64_t read_attributes_cap() {
  // The string stays in this local because parse_attributes_cap receives a bare pointer into it.
  // An unset variable becomes null and so gives the default.
  const auto raw = environment::read("RODAD_OVIZARA_GRAPH_MAX_ATTRIBUTES_BYTES");
  return parse_attributes_cap(raw ? raw->c_str() : nullptr);
}

std::expected<std::string, GraphError> encode_attributes(const Value& attributes, bool bulk_import, std::uint64_t cap) {
  std::string text = compact_json(attributes);
  // The size is that of the encoded text in bytes, not characters, and the cap itself is allowed:
  // with the default, 1048576 bytes pass and 1048577 are refused. A bulk import skips this
  // comparison and nothing else.
  if (!bulk_import && text.size() > cap) return std::unexpected(GraphError(g::AttributesTooLarge{text.size(), cap}));
  return text;
}

std::expected<Value, GraphError> decode_attributes_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(GraphError(g::Backend{"attributes JSON decode: " + v.error().to_string()}));
  // Sorting again is needed because jsonb orders keys by length first: it hands back "b" before
  // "aa", and this restores "aa" before "b".
  return normal_value(*v);
}

std::string postgres_time_text(Instant t) {
  // Truncation comes before formatting because PostgreSQL rounds finer digits instead of cutting
  // them, which could move a time up by a microsecond.
  return time::format_rfc3339(codec::truncate_to_micros(t), time::Suffix::z, time::Fraction::trimmed);
}

std::expected<std::string, std::string> parse_edge_uuid(std::string_view text) {
  std::string_view body = text;
  // The length picks the form before any character is examined: 45 is the 9-character prefix plus
  // 36, and 38 is 36 plus two braces. After this chain body holds exactly 32 or 36 characters,
  // which the code below relies on.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    body = text.substr(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}')
      return std::unexpected(std::string("invalid group structure: a 38-character id must be enclosed in braces"));
    body = text.substr(1, 36);
  } else if (text.size() != 32 && text.size() != 36) {
    return std::unexpected(
        fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
  std::string hex;
  hex.reserve(32);
  if (body.size() == 32) {
    hex.assign(body);
  } else {
    for (size_t i = 0; i < body.size(); ++i) {
      // These are the hyphen offsets of the 8-4-4-4-12 form, counted with the hyphens included.
      // The message counts from 1 within body, so a wrong character at offset 8 is reported as
      // position 9.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (body[i] != '-')
          return std::unexpected(fmt::format("invalid group structure: expected `-` at position {}", i + 1));
        continue;
      }
      // Four of the 36 characters are skipped as hyphens, leaving 32. A hyphen anywhere else is
      // copied and then refused by the digit test.
      hex.push_back(body[i]);
    }
  }
  for (size_t i = 0; i < hex.size(); ++i)
    if (!is_hex(hex[i]))
      return std::unexpected(fmt::format("invalid character: expected a hexadecimal digit, found {}",
                                         rodad::quoted(std::string_view(&hex[i], 1))));
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 32; ++i) {
    // These offsets count digits only, which is why they differ from the ones used for reading:
    // the second hyphen goes before digit 12, though it stands at offset 13 in the finished text.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(lower(hex[i]));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string graph_node_json(const GraphNode& node) {
  Writer w;
  write_node(w, node);
  return w.take();
}

std::string graph_edges_json(const std::vector<GraphEdge>& edges) {
  Writer w;
  w.begin_array();
  for (const auto& e : edges) write_edge(w, e);
  w.end_array();
  return w.take();
}

std::string node_page_json(const std::vector<GraphNode>& nodes, const std::optional<ListCursor>& next) {
  // write_node is handed over as the element writer, so nodes in a page look the same as those
  // from graph_node_json.
  return codec::agent::page_json(nodes, next, write_node);
}

std::string khop_entries_json(const std::vector<KhopEntry>& entries) {
  Writer w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("node");
    write_node(w, e.node);
    w.key("depth").unsigned_integer(e.depth);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string node_type_counts_json(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  Writer w;
  w.begin_object();
  // Members follow the order of the vector; nothing is sorted or merged here, so a type listed
  // twice would be written twice.
  for (const auto& [type, n] : counts) w.key(type).unsigned_integer(n);
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------------------------

std::expected<void, GraphError> check_upsert_versions(std::int32_t expected_version, const GraphNode& node) {
  // The two lower bounds differ: an expected version of 0 is accepted, while the node being
  // written must be at version 1 or higher.
  if (expected_version < 0) return std::unexpected(invalid("expected_version must be >= 0"));
  if (node.version < 1) return std::unexpected(invalid("node.version must be >= 1"));
  return {};
}

// Builds the refusal but does not test anything; the caller decides when a version has reached the
// top.
GraphError version_at_top(std::string_view label, std::string_view node_id, std::string_view scope) {
  return invalid(fmt::format("{}: version of ({}, {}) is {}, the largest a 32-bit version holds; it cannot be raised",
                             label, node_id, scope, MAX_NODE_VERSION));
}

// Leaves max_depth between 1 and 16, at least one relationship, and a per-level limit between 1
// and the signed 64-bit maximum. khop_answer_limit then multiplies two non-zero numbers.
std::expected<void, GraphError> check_traversal(const TraversalConfig& config) {
  if (config.max_depth == 0) return std::unexpected(invalid("max_depth must be >= 1"));
  if (config.max_depth > MAX_KHOP_DEPTH)
    return std::unexpected(
        invalid(fmt::format("max_depth {} exceeds bound MAX_KHOP_DEPTH={}", config.max_depth, MAX_KHOP_DEPTH)));
  if (config.edge_relationships.empty())
    return std::unexpected(invalid("edge_relationships must be non-empty (no wildcard traversal)"));
  if (config.per_level_limit == 0) return std::unexpected(invalid("per_level_limit must be >= 1"));
  // Beyond the signed range the limit would reach the database as a negative number, which
  // PostgreSQL refuses and SQLite reads as no limit at all.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (config.per_level_limit > kMax)
    return std::unexpected(invalid(
        fmt::format("per_level_limit {} exceeds the largest signed 64-bit value {}", config.per_level_limit, kMax)));
  return {};
}

std::expected<void, GraphError> check_filter_scope(const NodeFilter& filter) {
  if (!filter.scope) return std::unexpected(invalid("NodeFilter.scope is required (AV-47)"));
  return {};
}

std::expected<void, GraphError> check_limit(std::int64_t limit) {
  // Both ends are allowed, so 1 and 10000 pass while 0 and 10001 are refused.
  if (limit < 1 || limit > 10000)
    return std::unexpected(invalid(fmt::format("limit must be in [1, 10000], got {}", limit)));
  return {};
}

std::expected<void, GraphError> check_cursor_version(const ListCursor& cursor) {
  // An empty result means that the version is accepted; otherwise it holds the refusal text, to
  // which the expected version is added.
  if (auto refusal = codec::agent::cursor_version_refusal(cursor, "ListCursor"))
    return std::unexpected(invalid(*refusal + " (expected v1)"));
  return {};
}

std::expected<void, GraphError> check_attribute_path(const AttributeMatch& match) {
  if (match.path.empty()) return std::unexpected(invalid("AttributeMatch.path must be non-empty"));
  return {};
}

std::expected<void, GraphError> check_no_nul(std::string_view field, std::string_view text) {
  // The search covers the view's full length, so a NUL in the middle is found and does not end the
  // text as it would in a C string.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(invalid(fmt::format("{} holds a NUL byte", field)));
  return {};
}

namespace {

// The texts an index of the store covers are also held to the one id bound.
std::expected<void, GraphError> check_id_texts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  if (auto refusal = codec::id_length_refusal(ids)) return std::unexpected(invalid(std::move(*refusal)));
  return {};
}

}  // namespace

std::expected<void, GraphError> check_node_texts(const GraphNode& node) {
  // The list holds views only: the texts value_or makes must outlive the loop, not the list's
  // initialiser.
  const std::string signature = node.signature.value_or("");
  const std::string signing_key_id = node.signing_key_id.value_or("");
  for (const auto& [field, text] : {std::pair<std::string_view, std::string_view>{"node_id", node.node_id},
                                    {"node_type", node.node_type},
                                    {"updated_by", node.updated_by},
                                    {"signature", signature},
                                    {"signing_key_id", signing_key_id}})
    if (auto ok = check_no_nul(field, text); !ok) return ok;
  // Only these two members are held to the length bound; the other three texts are checked for NUL
  // bytes alone.
  if (auto ok = check_id_texts({{"node_id", node.node_id}, {"node_type", node.node_type}}); !ok) return ok;
  // A summary node's metric and period are indexed as the attributes' texts.
  if (node.node_type != "tsdb_summary" || !node.attributes.is_object()) return {};
  for (std::string_view member : {"metric_name", "period_start"}) {
    const Value* v = node.attributes.find(member);
    // A missing or null member has no text to measure, so it is skipped rather than refused.
    if (!v || v->is_null()) continue;
    // A value that is not a string is measured by its compact JSON text, so the number 42 counts
    // as the two characters "42".
    const std::string text = v->is_string() ? v->as_string() : compact_json(*v);
    // The list holds views of the formatted name, a temporary that lives until this call has
    // returned; the refusal owns its own text.
    if (auto ok = check_id_texts({{fmt::format("attributes.{}", member), text}}); !ok) return ok;
  }
  return {};
}

std::expected<void, GraphError> check_edge_texts(const GraphEdge& edge) {
  for (const auto& [field, text] : {std::pair<std::string_view, std::string_view>{"edge_id", edge.edge_id},
                                    {"source_node_id", edge.source_node_id},
                                    {"target_node_id", edge.target_node_id},
                                    {"relationship", edge.relationship}})
    if (auto ok = check_no_nul(field, text); !ok) return ok;
  // The edge id is bounded by its UUID form, or is the text a stored edge already holds.
  return check_id_texts({{"source_node_id", edge.source_node_id},
                         {"target_node_id", edge.target_node_id},
                         {"relationship", edge.relationship}});
}

// Stops at the first bad item and names the list as a whole, not the item's position. An empty
// list passes.
std::expected<void, GraphError> check_list_texts(std::string_view field, const std::vector<std::string>& items) {
  for (const auto& s : items)
    if (auto ok = check_no_nul(field, s); !ok) return ok;
  return {};
}

std::expected<void, GraphError> check_filter_texts(const NodeFilter& filter) {
  if (filter.node_type)
    if (auto ok = check_no_nul("node_type", *filter.node_type); !ok) return ok;
  if (filter.exclude) {
    if (auto ok = check_no_nul("exclude.node_type", filter.exclude->node_type); !ok) return ok;
    if (auto ok = check_no_nul("exclude.node_id_pattern", filter.exclude->node_id_pattern); !ok) return ok;
  }
  // A match with neither list still has its path checked.
  if (const auto& m = filter.attribute_match) {
    if (auto ok = check_no_nul("attribute_match.path", m->path); !ok) return ok;
    if (m->equals_any)
      if (auto ok = check_list_texts("attribute_match.equals_any", *m->equals_any); !ok) return ok;
    if (m->array_contains_any)
      if (auto ok = check_list_texts("attribute_match.array_contains_any", *m->array_contains_any); !ok) return ok;
  }
  return {};
}

// No parentheses are added here, so a condition containing OR must bring its own. An empty list
// gives an empty string, and the caller must then not write a bare WHERE.
std::string join_conditions(const std::vector<std::string>& conditions) {
  std::string out;
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conditions[i];
  }
  return out;
}

std::optional<std::string> any_of(const std::vector<std::string>& parts) {
  // No parts means no condition at all, which differs from a condition that matches nothing.
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return parts[0];
  // Parts a and b give "(a OR b)". Joined after c without the parentheses, AND would bind tighter
  // and b alone would let a row through.
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " OR ";
    out += parts[i];
  }
  return out + ")";
}

std::int64_t khop_answer_limit(const TraversalConfig& config) {
  std::uint64_t product = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Two tests are needed. A depth of 2 with the largest signed limit gives 2^64 - 2, which fits
  // the unsigned product but not the signed result, so only the second test catches it; a depth of
  // 16 overflows the multiplication itself. An ordinary 16 by 1024 gives 16384.
  if (__builtin_mul_overflow(config.max_depth, config.per_level_limit, &product) || product > kMax)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(product);
}

}  // namespace rodad::graph
