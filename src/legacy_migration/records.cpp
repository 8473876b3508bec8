/*
 * Turns loosely typed legacy values into what the graph store accepts, and renders the run's
 * counts as JSON. A schema name is checked before a run reads anything; each row's scope,
 * timestamps, edge id and attributes then go through the normalizers here, which return an error
 * instead of throwing so that a pass can record the row and carry on. The text helpers work on
 * UTF-8 code points through one shared decoder. The only state changed is the caller's stats, by
 * the outcome rule and by the two methods that keep the first error.
 */
#include "legacy_migration/records.h"

#include <array>

#include <fmt/format.h>

#include "common/time.h"
#include "crypto/uuid.h"
#include "graph/records.h"
#include "json/writer.h"
#include "logging/quote.h"

namespace rodad::legacy_migration {
namespace {

using json::Field;
using json::Origin;
using json::Value;
namespace r = errors::record;

LegacyMigrationError invalid(std::string detail) { return r::InvalidArgument{std::move(detail)}; }

std::expected<std::optional<std::uint64_t>, json::DecodeError> read_opt_u64(const Value& v, Origin origin) {
  return json::read_optional(v, origin,
                             [](const Value& x, Origin o) { return json::read_integer<std::uint64_t>(x, "u64", o); });
}

constexpr Field<LegacyMigrationOptions> OPTION_FIELDS[] = {
    {"dry_run", false, json::field<&LegacyMigrationOptions::dry_run, json::read_bool>},
    {"attributes_cap_bytes", false, json::field<&LegacyMigrationOptions::attributes_cap_bytes, read_opt_u64>},
    {"legacy_schema", false, json::field<&LegacyMigrationOptions::legacy_schema, json::read_string>},
    {"stop_after_errors", false, json::field<&LegacyMigrationOptions::stop_after_errors, read_opt_u64>},
};

// One code point of UTF-8 at `at`, with its length; a broken sequence reads as its first byte.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t at) {
  // `at` must lie inside `s`. The lead byte gives the length and `0x7f >> n` keeps its payload
  // bits: for C3 9F, n is 2, the mask is 0x1f, and (0x03 << 6) | 0x1f gives U+00DF.
  const auto b = static_cast<unsigned char>(s[at]);
  const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text also has length 1, so callers that advance by the
  // length always move on and never read past the end.
  if (n == 1 || at + n > s.size()) return {b, 1};
  char32_t cp = b & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
  return {cp, n};
}

// A character between single quotes, escaped like the quoted form of texts.
std::string quoted_char(std::string_view s) {
  if (s.empty()) return "''";
  const auto [cp, n] = code_point_at(s, 0);
  switch (cp) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case 0: return "'\\0'";
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(cp));
  return fmt::format("'{}'", s.substr(0, n));
}

bool lower_ident_start(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool lower_ident_char(char c) { return lower_ident_start(c) || (c >= '0' && c <= '9'); }

// The code points whose full upper-case mapping is made of ASCII letters; every other non-ASCII
// character stays non-ASCII when upper-cased and so can never spell a scope name.
std::string_view ascii_upper_of(char32_t cp) {
  switch (cp) {
    case 0x00df: return "SS";
    case 0x0131: return "I";
    case 0x017f: return "S";
    case 0xfb00: return "FF";
    case 0xfb01: return "FI";
    case 0xfb02: return "FL";
    case 0xfb03: return "FFI";
    case 0xfb04: return "FFL";
    case 0xfb05:
    case 0xfb06: return "ST";
    default: return {};
  }
}

bool unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, n] = code_point_at(s, 0);
    if (!unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // UTF-8 can't be decoded backwards directly, so this skips at most three continuation bytes and
  // decodes forward from there. For a trailing U+3000 (E3 80 80) it steps back two bytes, reads a
  // length of 3 and removes all three.
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
    const auto [cp, n] = code_point_at(s, start);
    // A decoded length that does not end exactly at the end of the text means the tail is not one
    // whole character, and trimming stops there.
    if (start + n != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// The ISO OID namespace of RFC 4122.
constexpr crypto::Uuid UUID_NAMESPACE_OID = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::expected<LegacyMigrationOptions, json::DecodeError> legacy_migration_options_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<LegacyMigrationOptions>(*v, "LegacyMigrationOptions", OPTION_FIELDS, Origin::text);
}

// Writes `outcome` as it stands, so settle_outcome has to run first. The two first-error keys are
// left out when unset, not written as null.
std::string legacy_migration_stats_json(const LegacyMigrationStats& s) {
  json::Writer w(384);
  w.begin_object();
  w.key("outcome").string(s.outcome);
  const std::pair<std::string_view, std::int64_t> counts[] = {
      {"nodes_read", s.nodes_read},
      {"nodes_written", s.nodes_written},
      {"nodes_skipped_already_present", s.nodes_skipped_already_present},
      {"nodes_skipped_too_large", s.nodes_skipped_too_large},
      {"edges_read", s.edges_read},
      {"edges_written", s.edges_written},
      {"edges_skipped_already_present", s.edges_skipped_already_present},
      {"edges_skipped_dangling_fk", s.edges_skipped_dangling_fk},
      {"errors", s.errors},
  };
  for (const auto& [key, n] : counts) w.key(key).integer(n);
  if (s.first_error_at_node_id) w.key("first_error_at_node_id").string(*s.first_error_at_node_id);
  if (s.first_error_message) w.key("first_error_message").string(*s.first_error_message);
  w.end_object();
  return w.take();
}

// Skipped rows are not errors, so a run that skipped everything is still "ok". Once there are
// errors only written nodes count: 1 error with 0 nodes and 5 edges written gives "errors", while
// 1 error with 1 node written gives "partial".
void settle_outcome(LegacyMigrationStats& s) {
  if (s.errors == 0) s.outcome = "ok";
  else s.outcome = s.nodes_written > 0 ? "partial" : "errors";
}

// The PostgreSQL arm splices this name unquoted into its SELECT text, so the accepted alphabet
// must stay this narrow: a lowercase letter or underscore, then those or digits, 1 to 63 bytes.
// "old_graph2" passes; "Old" fails on 'O'.
std::expected<void, LegacyMigrationError> check_pg_schema(std::string_view schema) {
  if (schema.empty() || schema.size() > 63)
    return std::unexpected(
        invalid(fmt::format("legacy_schema length out of range: {} (must be 1..=63)", schema.size())));
  if (!lower_ident_start(schema.front()))
    return std::unexpected(invalid(fmt::format("legacy_schema must start with lowercase letter or underscore (got {})",
                                               quoted_char(schema))));
  // Everything before `i` has passed as ASCII, so `i` is the start of a character, and handing
  // over the rest of the text lets the message show a multi-byte character whole.
  for (size_t i = 1; i < schema.size(); ++i)
    if (!lower_ident_char(schema[i]))
      return std::unexpected(
          invalid(fmt::format("legacy_schema contains invalid character {}", quoted_char(schema.substr(i)))));
  return {};
}

std::expected<void, LegacyMigrationError> check_sqlite_schema(std::string_view schema) {
  if (schema == "public") return {};
  return std::unexpected(invalid(fmt::format(
      "SQLite has no schema namespace; legacy_schema must be \"public\" (got {})", rodad::quoted(schema))));
}

// Matching ignores case by upper-casing first. One character may become several letters (U+00DF
// gives "SS"), so `upper` can outgrow `text`; the error quotes the text as it was stored.
std::expected<GraphScope, LegacyMigrationError> normalize_legacy_scope(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = code_point_at(text, i);
    if (cp >= 'a' && cp <= 'z') upper += static_cast<char>(cp - 'a' + 'A');
    else if (auto ascii = ascii_upper_of(cp); !ascii.empty()) upper += ascii;
    else upper += text.substr(i, n);
    i += n;
  }
  if (auto scope = graph::parse_scope(upper)) return *scope;
  return std::unexpected(invalid(fmt::format("unknown legacy scope: {}", rodad::quoted(text))));
}

// Tries the text as given, then with a bare "+00" completed, then as UTC. "2024-05-01 12:30:00+00"
// becomes "2024-05-01T12:30:00+00:00", and "2024-05-01 12:30:00" becomes "2024-05-01T12:30:00Z".
// Trimming has to come first, or a leading blank would be the one turned into 'T'. The length test
// also guards the access to `s[10]`; a date alone is refused.
std::expected<Instant, LegacyMigrationError> parse_legacy_timestamp(std::string_view text) {
  std::string s(trim_unicode(text));
  if (const auto blank = s.find(' '); blank != std::string::npos) s[blank] = 'T';
  if (auto t = time::parse_rfc3339(s)) return *t;
  if (s.ends_with("+00")) {
    if (auto t = time::parse_rfc3339(s.substr(0, s.size() - 3) + "+00:00")) return *t;
  }
  // Without an offset the time is UTC; a text that carries any offset of its own never parses
  // here, since the added one would follow it.
  if (s.size() >= 19 && s[10] == 'T')
    if (auto t = time::parse_rfc3339(s + "Z")) return *t;
  return std::unexpected(invalid(fmt::format("unparseable legacy timestamp: {}", rodad::quoted(text))));
}

// Text that is not a UUID gets a name-based one, which depends on the text alone. A later run
// therefore derives the same id and can recognise an edge it has already stored.
std::string legacy_edge_id(std::string_view text) {
  if (auto id = graph::parse_edge_uuid(text)) return std::move(*id);
  return crypto::uuid_to_string(crypto::uuid_v5(UUID_NAMESPACE_OID, crypto::as_bytes(text)));
}

// Absent or empty text means no attributes, but malformed JSON is an error here, unlike in the
// PostgreSQL arm's column reader, which falls back to an empty object.
std::expected<json::Value, LegacyMigrationError> decode_legacy_attributes(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Value::object();
  auto v = json::parse(*text);
  if (!v) return std::unexpected(LegacyMigrationError(r::Backend{"attributes JSON decode: " + v.error().to_string()}));
  return graph::normal_value(*v);
}

// Measured on the compact form, so whitespace in the legacy text does not count towards the cap.
std::uint64_t attributes_size(const json::Value& attributes) { return graph::compact_json(attributes).size(); }

std::string displayed(const LegacyMigrationError& e) { return e.message(); }

// Keeps the first failing node only, and does not count the error: callers follow up with
// row_error(). Without a message the text stays unset, so a later edge error can still fill it.
void Tally::first_node_error(std::string_view node_id, std::optional<std::string> message) {
  if (stats_.first_error_at_node_id) return;
  stats_.first_error_at_node_id = std::string(node_id);
  if (message) stats_.first_error_message = std::move(message);
}

// No edge id is recorded, and a message already set by a node error stays.
void Tally::first_edge_error(std::string message) {
  if (!stats_.first_error_message) stats_.first_error_message = std::move(message);
}

}  // namespace rodad::legacy_migration
