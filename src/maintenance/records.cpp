#include "maintenance/records.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "codec/timestamp.h"
#include "json/nul.h"
#include "json/sorted_members.h"
#include "json/writer.h"
#include "logging/quote.h"

namespace rodad::maintenance {
namespace {

using errors::record::InvalidArgument;
namespace m = errors::maintenance;

constexpr int64_t kMaxStored = std::numeric_limits<int64_t>::max();

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The quoted form of the error texts, with a NUL written as \0.
std::string quoted_identifier(std::string_view text) {
  std::string out = "\"";
  for (size_t start = 0;;) {
    const size_t nul = text.find('\0', start);
    const std::string piece = quoted(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    out.append(piece, 1, piece.size() - 2);
    if (nul == std::string_view::npos) break;
    out += "\\0";
    start = nul + 1;
  }
  out += '"';
  return out;
}

bool identifier_part(std::string_view part) {
  if (part.empty()) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!lower(part[0]) && part[0] != '_') return false;
  return std::all_of(part.begin(), part.end(), [&](char c) { return lower(c) || digit(c) || c == '_'; });
}

// The table part of each table whose rows are evidence or keys, in the SQLite spelling and the
// PostgreSQL one.
constexpr auto kEvidenceTables = std::to_array<std::string_view>({
    // The audit chain, its archives and the transparency log over it.
    "reruzuver_audit_log",
    "audit_log",
    "reruzuver_audit_archives",
    "audit_archives",
    "merkle_leaves",
    "merkle_sth_log",
    "federation_stream_sth",
    // The record of every read of a secret: the archive alone ages it, under its own window.
    "reruzuver_secrets_access_log",
    "access_log",
    // Keys, wrapped keys and the key epochs: a lost row is content that no one can open again,
    // a master the vault no longer finds, or a removed member's old key back in force.
    "reruzuver_secrets_master_key_meta",
    "master_key_meta",
    "federation_content_master",
    "federation_content_kem_identity",
    "federation_blob_key_grants",
    "federation_community_dek",
    "federation_community_dek_epoch",
    "federation_community_dek_member_grants",
    "federation_keys",
    "accord_public_keys",
    "reruzuver_wa_cert",
    "wa_cert",
    // Revocations, withdrawals and their tombstones: a lost row is a grant or role back in force.
    "federation_revocations",
    "federation_erased_key_revocations",
    "federation_revocation_quorum_state",
    "federation_community_membership_revocations",
    "federation_family_membership_revocations",
    "federation_identity_occurrence_revocations",
    "reruzuver_revoked_service_tokens",
    "revoked_service_tokens",
    "canonical_role_withdrawal",
    "federation_pending_withdrawals",
    "federation_trust_grants",
    "federation_trust_grants_of_long_fields",
    // Signed statements that bind or end others: attestations (ownership and other bindings, and
    // the withdrawals stored beside them), the bindings of keys to a canonical identity and of
    // occurrences to their identity, the organisation, membership and partner records that carry
    // their own withdrawal, and slashing verdicts with the reconsiderations that reverse them. A
    // lost row lets the statement it ended, or a rival to the one it bound, be admitted again.
    "federation_attestations",
    "identity_canonical_binding",
    "federation_identity_occurrences",
    "federation_organizations",
    "federation_org_memberships",
    "federation_partner_records",
    "nuvranode_slashing_attestations",
    "slashing_attestations",
    "nuvranode_reconsideration_attestations",
    "reconsideration_attestations",
    // Signed acknowledgements, and the quorum's nonces, votes and decisions: a lost nonce can be
    // replayed, a lost vote or decision no longer shows why a halt or roster change stands.
    "federation_stream_delivery_receipts",
    "accord_issued_nonce",
    "accord_proposal",
    "accord_participation",
    "accord_decision",
    "schema_history",
    "rodad_ovizara_schema_history",
    // The state a signed act set, which carries no signature of its own: a quorum's halt (a lost
    // row lifts it), the node-governance ledgers and watches that admitted contributions, votes
    // and notices set, and the storage budget a signed install put in force.
    "accord_active_halt",
    "nuvranode_credits_ledger",
    "credits_ledger",
    "nuvranode_expertise_ledger",
    "expertise_ledger",
    "nuvranode_consent_sla_watch",
    "nuvranode_revocation_promotion_watch",
    "nuvranode_scheduled_takedown_actions",
    "scheduled_takedown_actions",
    "storage_budget_installed",
    // Rows that signed statements bind by their hashes: a stream's chunks and the Merkle tree over
    // them that its signed tree heads and chunk-DAG manifest name, the symbols and aggregates a
    // fountain manifest lists, and the blobs holder claims announce (eviction withdraws the claim
    // before it deletes; a sweep by age would leave the claim standing over bytes that are gone).
    "federation_stream_chunks",
    "federation_stream_merkle_nodes",
    "federation_stream_merkle_state",
    "content_symbols",
    "content_aggregation",
    "federation_scope_blobs",
    "federation_blobs",
});

// Tables with a signature or row-hash column that are still the callers' own records, which
// retention is for: the traces (the telemetry the sweep ages), the agent records that may carry
// their author's signature (tasks, incidents, certificates), the graph memory's nodes, goals and
// blackhole rules (row-hashed, signed by no key). No stored statement ends or binds by these rows.
// Both spellings of each: the SQLite table and the PostgreSQL table part.
constexpr auto kAgedSignedTables = std::to_array<std::string_view>({
    "trace_events", "reruzuver_tasks", "tasks", "reruzuver_incident_records", "incident_records",
    "reruzuver_wa_cert", "wa_cert", "nuvragraph_nodes", "nodes", "goals", "blackhole_rules"});

std::expected<void, MaintenanceError> check_budget(std::string_view name, uint64_t value) {
  if (value > static_cast<uint64_t>(kMaxStored))
    return std::unexpected(
        MaintenanceError(m::InvalidArgument{fmt::format("{} must be at most {}, got {}", name, kMaxStored, value)}));
  return {};
}

void write_policy(json::Writer& w, const RetentionPolicy& p) {
  w.begin_object();
  w.key("min_keep_secs").unsigned_integer(p.min_keep_secs);
  w.key("time_column").string(p.time_column);
  if (p.pressure_trigger_bytes) w.key("pressure_trigger_bytes").unsigned_integer(*p.pressure_trigger_bytes);
  if (p.pressure_target_bytes) w.key("pressure_target_bytes").unsigned_integer(*p.pressure_target_bytes);
  w.key("interval_secs").unsigned_integer(p.interval_secs);
  w.end_object();
}

void write_vacuum(json::Writer& w, const VacuumReport& r) {
  w.begin_object();
  w.key("dialect").string(r.dialect);
  w.key("elapsed_ms").unsigned_integer(r.elapsed_ms);
  w.end_object();
}

void write_archive(json::Writer& w, const ArchiveReport& r) {
  w.begin_object();
  w.key("per_module").begin_object();
  for (size_t i = 0; i < ARCHIVE_STEPS.size(); ++i) w.key(ARCHIVE_STEPS[i].module).unsigned_integer(r.removed[i]);
  w.end_object();
  w.key("total_removed").unsigned_integer(r.total_removed());
  if (!r.federation_keys_left.empty()) {
    w.key("federation_keys_left").begin_array();
    for (const auto& id : r.federation_keys_left) w.string(id);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Named locks

std::expected<json::Value, std::string> normal_metadata(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null_:
    case json::Kind::boolean:
      return v;
    case json::Kind::string:
      if (holds_nul(v.as_string())) return std::unexpected(json::nul_refusal_detail("metadata"));
      return json::Value::from_string(v.as_string());
    case json::Kind::number:
      if (auto i = v.as_int64()) return json::Value::from_int(*i);
      if (auto u = v.as_uint64()) return json::Value::from_uint(*u);
      // PostgreSQL's numeric has no negative zero; writing 0.0 keeps both back-ends alike.
      if (auto d = v.as_double()) return json::Value::from_double(*d == 0 ? 0.0 : *d);
      return std::unexpected(std::string("number out of range"));
    case json::Kind::array: {
      json::Value out = json::Value::array();
      for (const auto& item : v.items()) {
        auto n = normal_metadata(item);
        if (!n) return n;
        out.push_back(std::move(*n));
      }
      return out;
    }
    case json::Kind::object: {
      json::Value::Members members;
      for (const auto* m : json::sorted_members(v, [](const auto& a, const auto& b) { return a.first < b.first; })) {
        if (holds_nul(m->first)) return std::unexpected(json::nul_refusal_detail("metadata"));
        auto n = normal_metadata(m->second);
        if (!n) return n;
        members.emplace_back(m->first, std::move(*n));
      }
      return json::Value::object(std::move(members));
    }
  }
  return v;
}

std::expected<json::Value, std::string> decode_metadata(std::string_view metadata_json) {
  auto parsed = json::parse(metadata_json);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (auto path = json::nul_path(*parsed, "metadata")) return std::unexpected(json::nul_refusal_detail(*path));
  return normal_metadata(*parsed);
}

std::expected<void, MaintenanceLockError> check_lock_key(std::string_view lock_key) {
  if (lock_key.empty()) return std::unexpected(MaintenanceLockError(InvalidArgument{"lock_key required"}));
  if (holds_nul(lock_key)) return std::unexpected(MaintenanceLockError(InvalidArgument{"lock_key holds a NUL byte"}));
  if (auto refusal = codec::id_length_refusal("lock_key", lock_key))
    return std::unexpected(MaintenanceLockError(InvalidArgument{std::move(*refusal)}));
  return {};
}

std::expected<void, MaintenanceLockError> check_locked_by(std::string_view locked_by) {
  if (locked_by.empty()) return std::unexpected(MaintenanceLockError(InvalidArgument{"locked_by required"}));
  if (holds_nul(locked_by))
    return std::unexpected(MaintenanceLockError(InvalidArgument{"locked_by holds a NUL byte"}));
  if (auto refusal = codec::id_length_refusal("locked_by", locked_by))
    return std::unexpected(MaintenanceLockError(InvalidArgument{std::move(*refusal)}));
  return {};
}

std::expected<void, MaintenanceLockError> check_timeout(int32_t timeout_seconds) {
  if (timeout_seconds <= 0)
    return std::unexpected(
        MaintenanceLockError(InvalidArgument{fmt::format("timeout_seconds must be > 0, got {}", timeout_seconds)}));
  return {};
}

std::expected<time::Instant, std::string> parse_stored_lock_time(std::string_view raw) {
  return codec::parse_sqlite_datetime_store(raw);
}

std::string lock_json(const MaintenanceLock& lock) {
  json::Writer w;
  w.begin_object();
  w.key("lock_key").string(lock.lock_key);
  if (lock.locked_by) w.key("locked_by").string(*lock.locked_by);
  if (lock.locked_at)
    w.key("locked_at").string(time::format_rfc3339(*lock.locked_at, time::Suffix::z, time::Fraction::grouped));
  w.key("lock_timeout_seconds").integer(lock.lock_timeout_seconds);
  if (lock.metadata) w.key("metadata").value(*lock.metadata);
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Retention

std::expected<void, MaintenanceError> validate_sql_identifier(std::string_view text) {
  const size_t dot = text.find('.');
  const bool ok = dot == std::string_view::npos
                      ? identifier_part(text)
                      : identifier_part(text.substr(0, dot)) && identifier_part(text.substr(dot + 1));
  if (ok) return {};
  return std::unexpected(MaintenanceError(m::InvalidArgument{fmt::format(
      "invalid SQL identifier {} (expected snake_case `table` or `schema.table`)", quoted_identifier(text))}));
}

namespace {

// The database's own tables: SQLite reserves every name that begins with sqlite_, and PostgreSQL
// keeps its catalogue, its TOAST and temporary schemas under pg_ and the standard's views and
// tables under information_schema.
bool names_a_system_table(std::string_view schema, std::string_view table) {
  return table.starts_with("sqlite_") || schema.starts_with("pg_") || schema == "information_schema";
}

MaintenanceError never_deleted(std::string_view table_name) {
  return m::InvalidArgument{
      fmt::format("table {} holds records that retention never deletes", quoted_identifier(table_name))};
}

}  // namespace

std::expected<void, MaintenanceError> check_retention_target(std::string_view table_name) {
  const size_t dot = table_name.rfind('.');
  const std::string_view table = dot == std::string_view::npos ? table_name : table_name.substr(dot + 1);
  const std::string_view schema = dot == std::string_view::npos ? std::string_view{} : table_name.substr(0, dot);
  if (std::find(kEvidenceTables.begin(), kEvidenceTables.end(), table) == kEvidenceTables.end() &&
      !names_a_system_table(schema, table))
    return {};
  return std::unexpected(never_deleted(table_name));
}

bool holds_signed_rows(std::string_view c) {
  if (c == "vazariv_row_hash" || c == "original_content_hash") return true;
  return c == "signature" || c.starts_with("signature_") || c.ends_with("_signature") || c.ends_with("_signatures") ||
         c.find("_signature_") != std::string_view::npos || c.ends_with("_sig");
}

std::expected<ColumnType, MaintenanceError> check_time_column(std::string_view table_name,
                                                             std::string_view time_column,
                                                             const PolicyTarget& target,
                                                             std::string_view time_columns) {
  const auto refused = [](std::string text) { return std::unexpected(MaintenanceError(m::InvalidArgument{std::move(text)})); };
  switch (target.table) {
    case PolicyTarget::Table::missing:
      return refused(fmt::format("table {} does not exist", quoted_identifier(table_name)));
    case PolicyTarget::Table::system:
      return std::unexpected(never_deleted(table_name));
    case PolicyTarget::Table::other:
      return refused(fmt::format("{} is a {}, not a table", quoted_identifier(table_name), target.kind));
    case PolicyTarget::Table::table:
      break;
  }
  if (target.signed_column) {
    const size_t dot = table_name.rfind('.');
    const std::string_view table = dot == std::string_view::npos ? table_name : table_name.substr(dot + 1);
    if (std::find(kAgedSignedTables.begin(), kAgedSignedTables.end(), table) == kAgedSignedTables.end())
      return std::unexpected(never_deleted(table_name));
  }
  if (!target.column)
    return refused(fmt::format("time column {} of table {} does not exist", quoted_identifier(time_column),
                               quoted_identifier(table_name)));
  const ColumnType& column = *target.column;
  if (column.holds_time) return column;
  return refused(fmt::format(
      "time column {} of table {} is {}, not a time column (retention ages rows by {})",
      quoted_identifier(time_column), quoted_identifier(table_name),
      column.type.empty() ? std::string("of no declared type") : column.type, time_columns));
}

std::string policy_prefix(std::string_view table_name) {
  return fmt::format("policy {}: ", quoted_identifier(table_name));
}

std::expected<void, MaintenanceError> check_policy_names(std::string_view table_name, std::string_view time_column) {
  if (auto r = validate_sql_identifier(table_name); !r) return r;
  if (auto r = validate_sql_identifier(time_column); !r) return r;
  for (const auto& [field, name] : {std::pair{"table_name", table_name}, std::pair{"time_column", time_column}})
    if (auto refusal = codec::id_length_refusal(field, name))
      return std::unexpected(MaintenanceError(m::InvalidArgument{std::move(*refusal)}));
  return check_retention_target(table_name);
}

std::expected<void, MaintenanceError> check_policy(const RetentionPolicyRow& row) {
  const RetentionPolicy& p = row.policy;
  if (auto r = check_policy_names(row.table_name, p.time_column); !r) return r;
  if (auto r = check_budget("min_keep_secs", p.min_keep_secs); !r) return r;
  if (p.pressure_trigger_bytes)
    if (auto r = check_budget("pressure_trigger_bytes", *p.pressure_trigger_bytes); !r) return r;
  if (p.pressure_target_bytes)
    if (auto r = check_budget("pressure_target_bytes", *p.pressure_target_bytes); !r) return r;
  return check_budget("interval_secs", p.interval_secs);
}

std::string retention_policy_json(const RetentionPolicy& policy) {
  json::Writer w;
  write_policy(w, policy);
  return w.take();
}

std::string retention_policy_rows_json(const std::vector<RetentionPolicyRow>& rows) {
  json::Writer w;
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object();
    w.key("table_name").string(row.table_name);
    w.key("policy");
    write_policy(w, row.policy);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string sweep_report_json(const std::vector<RetentionReport>& reports) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : reports) {
    w.begin_object();
    w.key("table_name").string(r.table_name);
    w.key("swept").boolean(r.swept);
    w.key("rows_deleted").unsigned_integer(r.rows_deleted);
    w.key("db_size_bytes").unsigned_integer(r.db_size_bytes);
    w.key("exhausted").boolean(r.exhausted);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string Cutoff::sqlite_text() const {
  return time::format_rfc3339(second, subsecond, time::Suffix::plus_zero, time::Fraction::grouped);
}

std::string Cutoff::postgres_text() const {
  return time::format_rfc3339(second, std::chrono::floor<std::chrono::microseconds>(subsecond),
                              time::Suffix::plus_zero, time::Fraction::grouped);
}

std::expected<Cutoff, std::string> retention_cutoff(time::Instant now, uint64_t min_keep_secs) {
  using namespace std::chrono;
  if (min_keep_secs > MAX_MIN_KEEP_SECS)
    return std::unexpected(fmt::format("min_keep_secs {} is out of bounds for a duration", min_keep_secs));
  const auto now_second = floor<seconds>(now);
  // 0001-01-01T00:00:00Z: the first instant RFC 3339 and both back-ends write alike.
  constexpr sys_seconds kEarliest = sys_days{year{1} / January / 1};
  const sys_seconds cutoff = sys_seconds{now_second} - seconds{static_cast<int64_t>(min_keep_secs)};
  if (cutoff < kEarliest)
    return std::unexpected(fmt::format("subtracting {} s from {} overflowed the date range", min_keep_secs,
                                       time::format_rfc3339(now)));
  return Cutoff{cutoff, duration_cast<nanoseconds>(now - now_second)};
}

// ---------------------------------------------------------------------------------------------
// Vacuum, archive, prune, maintain

uint32_t elapsed_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(ms);
}

std::expected<void, MaintenanceError> check_archive_window(const ArchiveWindow& window) {
  if (window.custom_seconds && *window.custom_seconds > MAX_ARCHIVE_WINDOW_SECONDS)
    return std::unexpected(MaintenanceError(m::InvalidArgument{fmt::format(
        "window_seconds must be at most {}, got {}", MAX_ARCHIVE_WINDOW_SECONDS, *window.custom_seconds)}));
  return {};
}

std::optional<uint64_t> archive_seconds(const ArchiveWindow& window, size_t step) {
  if (window.custom_seconds) return window.custom_seconds;
  if (ARCHIVE_STEPS[step].default_seconds == 0) return std::nullopt;
  return ARCHIVE_STEPS[step].default_seconds;
}

uint64_t ArchiveReport::total_removed() const {
  uint64_t total = 0;
  for (uint64_t n : removed) total += n;
  return total;
}

std::string vacuum_report_json(const VacuumReport& report) {
  json::Writer w;
  write_vacuum(w, report);
  return w.take();
}

std::string archive_report_json(const ArchiveReport& report) {
  json::Writer w;
  write_archive(w, report);
  return w.take();
}

std::string prune_report_json(const PruneReport& report) {
  json::Writer w;
  w.begin_object();
  w.key("entries_removed").unsigned_integer(report.entries_removed);
  w.key("new_anchor_id");
  if (report.new_anchor_id) w.string(*report.new_anchor_id);
  else w.null();
  w.end_object();
  return w.take();
}

std::string maintenance_report_json(const MaintenanceReport& report) {
  json::Writer w;
  w.begin_object();
  w.key("vacuum");
  write_vacuum(w, report.vacuum);
  w.key("archive");
  write_archive(w, report.archive);
  w.key("started_at").string(time::format_rfc3339(report.started_at, time::Suffix::z, time::Fraction::grouped));
  w.key("elapsed_ms").unsigned_integer(report.elapsed_ms);
  w.end_object();
  return w.take();
}

}  // namespace rodad::maintenance
