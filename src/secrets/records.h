// The records of the secrets store and the rules that do not depend on the back-end: the two
// vocabularies the tables store as text, the access-log entry a writer takes and the one a query
// returns, `SecretReference`, `MasterKeyRef`, the results of re-encryption, recall and the
// statistics with their JSON forms, the listing filter, the direct ciphertext, and the readers of
// stored values (SQLite times, action lists, identifiers).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "crypto/uuid.h"
#include "errors/secrets_error.h"
#include "json/json.h"
#include "store/keyset.h"

namespace rodad::secrets {

using errors::SecretsError;
using time::Instant;

enum class SensitivityLevel : std::uint8_t { low, medium, high, critical };
std::string_view sensitivity_token(SensitivityLevel level);
// Exact and case-sensitive; Backend "unknown sensitivity_level: {}".
std::expected<SensitivityLevel, SecretsError> parse_sensitivity_level(std::string_view text);

enum class AccessLogOperation : std::uint8_t { store, retrieve, recall, forget, encrypt, decrypt, reencrypt, rotate };
std::string_view operation_token(AccessLogOperation op);
// Backend "unknown access_log.operation: {}".
std::expected<AccessLogOperation, SecretsError> parse_access_log_operation(std::string_view text);

// What an operation hands to the access-log writer besides its outcome.
struct NewAccessLogEntry {
  std::optional<crypto::Uuid> secret_uuid;
  std::string accessor;
  AccessLogOperation operation = AccessLogOperation::store;
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};

// Accessor "direct", no secret, nothing else set.
NewAccessLogEntry access_log_entry_direct(AccessLogOperation op);
NewAccessLogEntry access_log_entry_with_label(NewAccessLogEntry entry, std::string_view purpose);

// One row of the access log as the query returns it.
struct AccessLogEntry {
  std::int64_t log_id = 0;
  std::optional<std::string> secret_uuid;
  std::string accessor;
  AccessLogOperation operation = AccessLogOperation::store;
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
  Instant created_at{};
};
std::string write_access_log_entries_json(const std::vector<AccessLogEntry>& entries);

// The metadata of one stored secret, never its value.
struct SecretReference {
  std::string uuid;
  std::string description;
  std::optional<std::string> context_hint;
  SensitivityLevel sensitivity = SensitivityLevel::medium;
  std::string detected_pattern;
  std::vector<std::string> auto_decapsulate_actions;
  Instant created_at{};
  std::optional<Instant> last_accessed;
};
std::string write_secret_references_json(const std::vector<SecretReference>& refs);

// How a master key is named to and by callers: a software key by its handle, a hardware-backed
// one by its key id and custody descriptor. Either way the name is the key's `key_ref`.
struct MasterKeyRef {
  enum class Kind : std::uint8_t { software, hardware };
  Kind kind = Kind::software;
  std::string key_ref;
  std::string descriptor;  // hardware only
};
std::string master_key_ref_json(const MasterKeyRef& ref);
// The object of `kind` and `value` in either order (other members skipped) or the array of the
// two; the error is the reader's, for "MasterKeyRef decode: {}".
std::expected<MasterKeyRef, json::ParseError> master_key_ref_from_json(std::string_view text);

struct RotationResult {
  bool success = true;
  std::uint64_t secrets_reencrypted = 0;
  std::vector<std::string> failures;
  std::uint64_t duration_ms = 0;
};
std::string rotation_result_json(const RotationResult& r);

struct SecretRecallResult {
  bool found = false;
  std::optional<std::string> value;
  std::optional<std::string> error;
};
std::string recall_result_json(const SecretRecallResult& r);

struct SecretsServiceStats {
  std::uint64_t total_secrets = 0;
  std::uint64_t active_filters = 0;
  std::uint64_t filter_matches_today = 0;
  std::optional<Instant> last_filter_update;
  bool encryption_enabled = false;
  bool hardware_key_active = false;
  std::optional<Instant> last_rotation;
  std::uint64_t rotation_count = 0;
};
std::string service_stats_json(const SecretsServiceStats& s);

// Every field optional; an absent one sets no condition.
struct SecretsListFilter {
  std::optional<SensitivityLevel> sensitivity;
  std::optional<std::string> pattern;
  std::optional<std::string> source_message_id;
  std::optional<Instant> created_after;   // bound included
  std::optional<Instant> created_before;  // bound excluded
};
// The object of the five members (null or absent: no condition) or the array of exactly five.
std::expected<SecretsListFilter, json::ParseError> decode_list_filter(std::string_view text);

// At most this many rows per listing or log query, whatever the caller asks.
inline constexpr std::uint64_t MAX_LIST_ROWS = 10000;
inline std::int64_t clamp_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(limit < MAX_LIST_ROWS ? limit : MAX_LIST_ROWS);
}

// A caller's identifier in any of its standard forms; InvalidArgument "uuid parse: {}".
std::expected<crypto::Uuid, SecretsError> parse_secret_uuid(std::string_view text);

// A time stored as text on SQLite: RFC 3339 when it holds a 'T', else the column default's form
// (a blank, no zone) read as UTC. Backend "datetime parse: {} (raw={})".
std::expected<Instant, SecretsError> parse_sqlite_datetime_secrets(std::string_view text);
// The SQLite form of the action list: a JSON array of strings; empty or blank text is the empty
// list. Backend "auto_decapsulate_for_actions JSON decode: {} (raw={})".
std::expected<std::vector<std::string>, SecretsError> decode_auto_decapsulate_actions(std::string_view text);

// The times the engine binds on SQLite: UTC, six fraction digits, "Z".
using store::sqlite_time_text;

// A direct ciphertext names the master key it was made under, so that it still opens after a
// rotation: "v2:{key_ref}:{base64}". A text without the prefix is of the older form (base64
// alone), opened under the key active at the time.
inline constexpr std::string_view DIRECT_V2_PREFIX = "v2:";
std::string direct_ciphertext_text(std::string_view key_ref, std::string_view base64);
struct DirectCiphertext {
  std::optional<std::string> key_ref;
  std::string_view base64;
};
DirectCiphertext split_direct_ciphertext(std::string_view text);

}  // namespace rodad::secrets
