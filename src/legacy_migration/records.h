// The one-time conversion of an older agent's graph tables (`graph_nodes`, `graph_edges`) into
// the graph memory: its options and statistics with their JSON forms, the error of the domain,
// the rules that bring loosely typed legacy values into the graph store's types, and the
// bookkeeping both back-ends share (the stop rule, the first-error fields, the outcome).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::legacy_migration {

using codec::GraphScope;
using codec::Instant;
using LegacyMigrationError = errors::RecordErrorOf<errors::RecordDomain::legacy_migration>;

inline constexpr std::uint64_t DEFAULT_ATTRIBUTES_CAP_BYTES = 1'048'576;
inline constexpr std::uint64_t DEFAULT_STOP_AFTER_ERRORS = 100;
inline constexpr std::string_view DEFAULT_UPDATED_BY = "legacy_unattributed";

struct LegacyMigrationOptions {
  bool dry_run = false;
  std::optional<std::uint64_t> attributes_cap_bytes;
  std::string legacy_schema = "public";
  std::optional<std::uint64_t> stop_after_errors;

  std::uint64_t cap() const { return attributes_cap_bytes.value_or(DEFAULT_ATTRIBUTES_CAP_BYTES); }
  std::uint64_t stop_limit() const { return stop_after_errors.value_or(DEFAULT_STOP_AFTER_ERRORS); }
};

// An object (unknown keys ignored, a repeated key refused by name) or an array of the four fields
// in declared order; absent fields take their defaults.
std::expected<LegacyMigrationOptions, json::DecodeError> legacy_migration_options_from_json(std::string_view text);

struct LegacyMigrationStats {
  std::string outcome = "ok";
  std::optional<std::string> first_error_at_node_id;
  std::optional<std::string> first_error_message;
  std::int64_t nodes_read = 0;
  std::int64_t nodes_written = 0;
  std::int64_t nodes_skipped_already_present = 0;
  std::int64_t nodes_skipped_too_large = 0;
  std::int64_t edges_read = 0;
  std::int64_t edges_written = 0;
  std::int64_t edges_skipped_already_present = 0;
  std::int64_t edges_skipped_dangling_fk = 0;
  std::int64_t errors = 0;
  // Not part of the answer: the first upsert whose commit went unanswered, so that its row may be
  // stored though it was counted an error; the run answers this lost commit instead of its counts.
  std::optional<std::string> lost_commit;
};

// Compact JSON; an unset first-error field is left out.
std::string legacy_migration_stats_json(const LegacyMigrationStats& stats);

// "partial" when errors were counted and nodes written, "errors" when errors were counted and no
// node written, else "ok".
void settle_outcome(LegacyMigrationStats& stats);

// The schema name is spliced into the PostgreSQL reads, so it must be a plain lowercase
// identifier; SQLite has no schemas and takes only "public". Both refusals are invalid argument.
std::expected<void, LegacyMigrationError> check_pg_schema(std::string_view schema);
std::expected<void, LegacyMigrationError> check_sqlite_schema(std::string_view schema);

// ---------------------------------------------------------------------------------------------
// Row rules

// Full Unicode upper-casing, then an exact match of one of the four scope names; nothing trimmed.
std::expected<GraphScope, LegacyMigrationError> normalize_legacy_scope(std::string_view text);

// RFC 3339 with an offset after trimming and turning the first blank into 'T'; a trailing "+00"
// completed to "+00:00"; or a time without offset, taken as UTC.
std::expected<Instant, LegacyMigrationError> parse_legacy_timestamp(std::string_view text);

// A UUID in any of its four text forms, in canonical form; any other text maps to the version-5
// UUID of its bytes in the ISO OID namespace, so a second run meets the same ids.
std::string legacy_edge_id(std::string_view text);

// The SQLite attributes text: absent or empty is the empty object; anything else must be one JSON
// value (backend kind, "attributes JSON decode: {}"). The value comes back in the graph's normal
// form.
std::expected<json::Value, LegacyMigrationError> decode_legacy_attributes(const std::optional<std::string>& text);

// The length in bytes of the compact JSON text the node's attributes are measured by.
std::uint64_t attributes_size(const json::Value& attributes);

// The displayed form of an error (its kind's prefix, then the message).
std::string displayed(const LegacyMigrationError& e);

// ---------------------------------------------------------------------------------------------
// Run bookkeeping

class Tally {
 public:
  Tally(LegacyMigrationStats& stats, std::uint64_t stop_after_errors)
      : stats_(stats), limit_(stop_after_errors == 0 ? 1 : stop_after_errors) {}

  // Counts one row failure; true when the pass must end here.
  bool row_error() {
    ++stats_.errors;
    return static_cast<std::uint64_t>(stats_.errors) >= limit_;
  }
  // While no node error was recorded: the node's id and, when given, the message.
  void first_node_error(std::string_view node_id, std::optional<std::string> message);
  // While no message was recorded.
  void first_edge_error(std::string message);

  LegacyMigrationStats& stats() { return stats_; }

 private:
  LegacyMigrationStats& stats_;
  std::uint64_t limit_;
};

}  // namespace rodad::legacy_migration
