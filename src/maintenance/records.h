// The records of storage maintenance (named locks, retention policies and their sweep reports,
// vacuum, archive, prune and the umbrella report), their JSON forms, and the rules that do not
// depend on the back-end: the argument checks of the lock methods, the identifier rule that
// guards every name formatted into SQL, the tables retention may never touch, and the reading of
// stored lock times and metadata.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "errors/maintenance_error.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::maintenance {

using errors::MaintenanceError;
using MaintenanceLockError = errors::RecordErrorOf<errors::RecordDomain::maintenance_locks>;

// ---------------------------------------------------------------------------------------------
// Named locks

struct MaintenanceLock {
  std::string lock_key;
  std::optional<std::string> locked_by;
  std::optional<time::Instant> locked_at;
  int32_t lock_timeout_seconds = 0;
  std::optional<json::Value> metadata;  // held in its normal form (see normal_metadata)
};

// An acquire, its arguments checked: `metadata` is the compact text of the normal form, absent
// when the caller gave none.
struct LockClaim {
  std::string lock_key;
  std::string locked_by;
  int32_t timeout_seconds = 0;
  std::optional<std::string> metadata;
};

// The normal form of lock metadata, the one both back-ends store and return: object keys in
// ascending byte order (a repeated key keeps its last value), integers within the 64-bit range
// as integers and every other number as the nearest double (a negative zero as 0.0, which is
// all PostgreSQL's numeric keeps of it). A number beyond the double range
// has no such form and is refused, as is U+0000 anywhere (PostgreSQL's jsonb cannot hold it,
// and a refusal on one back-end only would split their behaviour).
std::expected<json::Value, std::string> normal_metadata(const json::Value& value);

// Parses `metadata_json` into its normal form; the error is the text for "metadata_json decode: {}".
std::expected<json::Value, std::string> decode_metadata(std::string_view metadata_json);

// The argument rules every lock body applies before it touches the store, in this order.
std::expected<void, MaintenanceLockError> check_lock_key(std::string_view lock_key);
std::expected<void, MaintenanceLockError> check_locked_by(std::string_view locked_by);
std::expected<void, MaintenanceLockError> check_timeout(int32_t timeout_seconds);

// A stored `locked_at` text: RFC 3339 when it holds a 'T', else SQLite's own "date time" form in
// UTC. The error is the detail "datetime parse: {} (raw={})".
std::expected<time::Instant, std::string> parse_stored_lock_time(std::string_view text);

// The compact JSON of a lock, absent fields left out.
std::string lock_json(const MaintenanceLock& lock);

// ---------------------------------------------------------------------------------------------
// Retention

struct RetentionPolicy {
  uint64_t min_keep_secs = 0;
  std::string time_column;
  std::optional<uint64_t> pressure_trigger_bytes;
  std::optional<uint64_t> pressure_target_bytes;
  uint64_t interval_secs = 0;

  // Both halves of the pressure pair set; one alone counts as a flat policy.
  bool pressure_gated() const { return pressure_trigger_bytes && pressure_target_bytes; }
};

struct RetentionPolicyRow {
  std::string table_name;
  RetentionPolicy policy;
};

struct RetentionReport {
  std::string table_name;
  bool swept = false;
  uint64_t rows_deleted = 0;
  uint64_t db_size_bytes = 0;
  bool exhausted = false;
};

// The stored columns are signed; a negative value, which only another writer can leave, reads as 0.
inline uint64_t stored_count(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Plain `table` or `schema.table`, each part [a-z_][a-z0-9_]*.
std::expected<void, MaintenanceError> validate_sql_identifier(std::string_view text);

// Tables whose rows are evidence or keys (the audit chain and its archives, the Merkle leaves and
// tree heads, the record of secret reads, master, content and community keys, federation keys,
// revocations, withdrawals, trust grants, delivery receipts, the quorum's record, the schema
// history), tables whose signed rows bind or end other signed statements (attestations, bindings
// of keys to identities and occurrences, the signed organisation records that carry their own
// withdrawal, slashing verdicts and their reversals), the state a signed act set and the rows
// signed statements bind by hash (a quorum's halt, a stream's chunks), and the database's own
// catalogue (SQLite's
// sqlite_ tables, PostgreSQL's pg_ schemas and information_schema): a retention DELETE on them
// would break chains and proofs that other rows and peers rely on, lose keys, or let a signed
// statement that was ended be admitted again. Matched on the table part of the name, so no schema
// prefix gets around it. Tables of signed rows are found by their columns as well (PolicyTarget).
std::expected<void, MaintenanceError> check_retention_target(std::string_view table_name);

// The column a policy ages rows by, as its table declares it: `type` is the declared type as the
// database names it, `holds_time` whether the sweep's comparison orders such values by age, and
// `without_zone` whether the values carry no offset and the comparison has to read them as UTC
// itself (PostgreSQL's timestamp and date; SQLite's julianday() reads such text as UTC already).
struct ColumnType {
  std::string type;
  bool holds_time = false;
  bool without_zone = false;
};

// What the back-end finds under a policy's names, resolved as its DELETE resolves them.
struct PolicyTarget {
  enum class Table { missing, table, system, other };
  Table table = Table::missing;
  std::string kind;                  // for `other`: what the name is instead, e.g. "view"
  std::optional<ColumnType> column;  // none: the table has no such column
  // A column of the table that holds a signature or a signed record's row hash, if any: its rows
  // are signed statements (see holds_signed_rows).
  std::optional<std::string> signed_column;
};

// Whether a column of this name holds a signature over its row or the row hash of a signed record
// (`signature`, `signature_*`, `*_signature`, `*_signatures`, `*_signature_*`, `*_sig`,
// `vazariv_row_hash`, `original_content_hash`).
bool holds_signed_rows(std::string_view column_name);

// Refuses a policy whose DELETE could never run, would read every row as old or would reach signed
// statements: a missing table, a catalogue or system table, a name that is no table, a table whose
// rows are signed statements (`signed_column`), a missing column, or a column of another
// kind (an INTEGER column would be read as days near 4713 BC on SQLite, every row older than any
// cutoff; PostgreSQL refuses the comparison at every run). `time_columns` names the kinds the
// back-end accepts, for the refusal's text. The accepted column's type otherwise.
std::expected<ColumnType, MaintenanceError> check_time_column(std::string_view table_name,
                                                             std::string_view time_column,
                                                             const PolicyTarget& target,
                                                             std::string_view time_columns);

// How a failure of a pass names its policy: `policy "{table}": `.
std::string policy_prefix(std::string_view table_name);

// Every check a policy passes before it is stored or swept: the two identifiers, the target
// table, and the numbers that the signed columns can hold.
std::expected<void, MaintenanceError> check_policy(const RetentionPolicyRow& row);
std::expected<void, MaintenanceError> check_policy_names(std::string_view table_name, std::string_view time_column);

std::string retention_policy_json(const RetentionPolicy& policy);
std::string retention_policy_rows_json(const std::vector<RetentionPolicyRow>& rows);
std::string sweep_report_json(const std::vector<RetentionReport>& reports);

// The instant before which a sweep deletes: `now` minus `min_keep_secs`, kept as a second and
// its nanoseconds, never before 0001-01-01 (the first instant both back-ends write alike).
struct Cutoff {
  std::chrono::sys_seconds second;
  std::chrono::nanoseconds subsecond;
  // RFC 3339 with "+00:00"; the PostgreSQL form keeps microseconds only.
  std::string sqlite_text() const;
  std::string postgres_text() const;
};

// The cutoff, or the text of why it cannot be computed: a `min_keep_secs` above
// MAX_MIN_KEEP_SECS, or a cutoff before 0001-01-01T00:00:00Z, which RFC 3339 cannot write.
inline constexpr uint64_t MAX_MIN_KEEP_SECS = 9'223'372'036'854'775;
std::expected<Cutoff, std::string> retention_cutoff(time::Instant now, uint64_t min_keep_secs);

// ---------------------------------------------------------------------------------------------
// Vacuum, archive, prune, maintain

struct VacuumReport {
  std::string_view dialect;  // "sqlite" or "postgres"
  uint32_t elapsed_ms = 0;
};

// Whole milliseconds, saturating at the largest 32-bit count; a negative span counts as 0.
uint32_t elapsed_ms(std::chrono::steady_clock::duration d);

// Absent: each family's own default cutoff.
struct ArchiveWindow {
  std::optional<uint64_t> custom_seconds;
};

// The largest window both back-ends can place: from 1970 it reaches back to 0001-01-01, and
// every later `now` keeps the cutoff inside the range that PostgreSQL's timestamps and SQLite's
// date functions share.
inline constexpr uint64_t MAX_ARCHIVE_WINDOW_SECONDS = 62'135'596'800;
std::expected<void, MaintenanceError> check_archive_window(const ArchiveWindow& window);

// The four families an archive pass visits, in order.
struct ArchiveStep {
  std::string_view module;
  uint64_t default_seconds;  // 0 for telemetry, whose rows carry their own expiry
};
inline constexpr std::array<ArchiveStep, 4> ARCHIVE_STEPS = {{
    {"telemetry", 0},
    {"secrets_access_log", 2'592'000},
    {"incidents", 7'776'000},
    {"federation_keys_expired", 15'552'000},
}};

struct ArchiveReport {
  std::array<uint64_t, ARCHIVE_STEPS.size()> removed{};  // in ARCHIVE_STEPS order
  // Expired keys left because a stored row still refers to them (a row another key filed vouched
  // for by it, a statement it signed); the JSON names them only where there are some.
  std::vector<std::string> federation_keys_left;
  uint64_t total_removed() const;
};

// An expired key and the key its row is vouched for by (itself where self-signed).
struct ExpiredKey {
  std::string key_id;
  std::string scrub_key_id;
};

// The expired keys' step, where its one statement met a row that still refers to some of them:
// each of `keys` deleted alone (`delete_one(id)`: the rows it removed, or none where a row refers
// to the key). A key its voucher's row held in place is tried again as soon as that row goes, so a
// chain of keys each vouching for the next costs one try a key and a try a row it held, in whatever
// order their ids sort, not a pass of every key for each link; passes are repeated while one
// removes a key, for what a removed key's other rows held. What could not go is left in `left`, in
// the order of `keys`, so one such key never keeps the others, or the later passes, back.
template <class DeleteOne>
std::expected<uint64_t, MaintenanceError> delete_keys_one_by_one(const std::vector<ExpiredKey>& keys,
                                                                 std::vector<std::string>& left,
                                                                 DeleteOne&& delete_one) {
  std::map<std::string_view, std::string_view> voucher;
  for (const auto& k : keys)
    if (k.scrub_key_id != k.key_id) voucher.emplace(k.key_id, k.scrub_key_id);
  std::set<std::string_view> kept;
  std::vector<std::string_view> ids;
  for (const auto& k : keys) ids.push_back(k.key_id);
  uint64_t removed = 0;
  for (bool progress = true; progress && !ids.empty();) {
    progress = false;
    for (const auto id : ids) {
      std::vector<std::string_view> tries{id};
      while (!tries.empty()) {
        const std::string_view next = tries.back();
        tries.pop_back();
        auto n = delete_one(std::string(next));
        if (!n) return std::unexpected(std::move(n.error()));
        if (!*n) {
          kept.insert(next);
          continue;
        }
        kept.erase(next);
        removed += **n;
        progress = true;
        if (const auto v = voucher.find(next); v != voucher.end() && kept.erase(v->second)) tries.push_back(v->second);
      }
    }
    std::erase_if(ids, [&](std::string_view id) { return !kept.contains(id); });
    kept.clear();
  }
  left.assign(ids.begin(), ids.end());
  return removed;
}

// The age in seconds a step deletes beyond: the caller's window, else the step's default; none
// for telemetry under the defaults, whose rows say themselves when they expire.
std::optional<uint64_t> archive_seconds(const ArchiveWindow& window, size_t step);

// The SQL of one step in one dialect: the statement and its label in errors, and another pair
// for a caller's window where the step has one (telemetry: its default needs no age).
struct ArchiveSql {
  const char* sql;
  std::string_view label;
  const char* custom_sql = nullptr;
  std::string_view custom_label = {};
};

// Runs the steps in order through `delete_step(step, sql, label, seconds)`, each its own
// statement; the first failure ends the pass, and what earlier steps removed stays removed.
template <class DeleteStep>
std::expected<ArchiveReport, MaintenanceError> run_archive_steps(const std::array<ArchiveSql, ARCHIVE_STEPS.size()>& sql,
                                                                 const ArchiveWindow& window, DeleteStep&& delete_step) {
  ArchiveReport report;
  for (size_t i = 0; i < ARCHIVE_STEPS.size(); ++i) {
    const bool custom = window.custom_seconds && sql[i].custom_sql;
    auto removed = delete_step(custom ? sql[i].custom_sql : sql[i].sql, custom ? sql[i].custom_label : sql[i].label,
                               archive_seconds(window, i));
    if (!removed) return std::unexpected(removed.error());
    report.removed[i] = *removed;
  }
  return report;
}

struct PruneReport {
  uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;
};

struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  time::Instant started_at;
  uint32_t elapsed_ms = 0;
};

std::string vacuum_report_json(const VacuumReport& report);
std::string archive_report_json(const ArchiveReport& report);
std::string prune_report_json(const PruneReport& report);
std::string maintenance_report_json(const MaintenanceReport& report);

}  // namespace rodad::maintenance
