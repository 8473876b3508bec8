// How the write paths of the federation directory stores (and the few paths beside them) turn a
// low-level failure into a typed error with a fixed text: the field or step is named first, the
// underlying error's text follows. Here is decided, per message, whether a failure is the
// caller's (invalid argument, Python `ValueError`) or the system's (back-end, `RuntimeError`).
//
// A foreign-key failure of an insert is the caller's: it named a key, group or organisation that
// does not exist. It is recognised by SQLite's extended result code and PostgreSQL's SQLSTATE
// 23503, never by the wording of a message, which a value inside the message could imitate.
//
// Thread-safety: pure functions.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/sqlite_row.h"
#include "errors/audit_error.h"
#include "errors/federation_error.h"
#include "errors/store_error.h"
#include "errors/verify_hybrid_error.h"
#include "json/json.h"

namespace rodad::codec {

using errors::AuditError;
using errors::FederationError;
using errors::StoreError;

// A failed PostgreSQL call: the server's report when the server made one, else the client's text.
struct PgFailure {
  struct ServerReport {
    std::string sqlstate;
    std::string primary_message;
  };
  std::optional<ServerReport> server;
  std::string client_text;
};
PgFailure pg_failure(const PGresult* result, PGconn* conn);

// 1. JSON encoding or decoding failures: back-end errors "{label}: {json error}".
FederationError map_json_error_attestation(std::string_view json_error);
FederationError map_json_error_roles(std::string_view json_error);
FederationError map_json_error_envelope(std::string_view json_error);
FederationError map_json_error_envelope_serialize(std::string_view json_error);
FederationError map_json_error_subject_key_ids_serialize(std::string_view json_error);
FederationError map_json_error_policy_blob_serialize(std::string_view json_error);
FederationError map_json_error_attestation_evidence_serialize(std::string_view json_error);
FederationError map_json_error_roles_serialize(std::string_view json_error);
FederationError map_json_error_additional_scrubs_serialize(std::string_view json_error);
FederationError map_json_error_serialize_envelope(std::string_view json_error);
FederationError map_json_error_signed_envelope(std::string_view json_error);
FederationError map_json_error_transport_binding(std::string_view json_error);
FederationError map_json_error_signature(std::string_view json_error);
FederationError map_json_error_members_serialize(std::string_view json_error);
FederationError map_json_error_snapshot_serialize(std::string_view json_error);
// A stored supersede snapshot that does not read is the caller's (invalid argument).
FederationError map_json_error_supersede_snapshot_pg(std::string_view json_error);
AuditError map_json_error_payload_serialize(std::string_view json_error);

// 2. Hex failures of `original_content_hash`.
FederationError map_original_content_hash_hex_error(std::string_view hex_error);             // inv
FederationError map_original_content_hash_hex_decode_error(std::string_view hex_error);      // be
FederationError map_original_content_hash_hex_decode_error_2(std::string_view hex_error);    // inv

// 3. UUID failures.
FederationError uuid_parse_error(std::string_view uuid_error);                // be
FederationError revocation_id_uuid_error(std::string_view uuid_error);        // inv
FederationError attestation_id_uuid_error(std::string_view uuid_error);       // inv
FederationError attestation_id_uuid_error_2(std::string_view uuid_error);     // inv

// 4. SQLite step failures (back-end).
FederationError add_peer_record_sqlite_error(const SqliteError& e);
FederationError conflict_check_error(const SqliteError& e);
FederationError map_dedup_lookup_error(const SqliteError& e);
FederationError federation_keys_insert_error(const SqliteError& e);
FederationError adopt_scrub_upgrade_step_error(std::string_view step, const SqliteError& e);
FederationError supersede_canonical_record_step_error(std::string_view step, const SqliteError& e);

// 5. Inserts: a foreign-key failure is "FK constraint violated on {} insert: {}" (invalid
// argument), anything else "insert {}: {}" (back-end). The table labels are fixed texts.
namespace insert_label {
inline constexpr std::string_view organization = "organization";
inline constexpr std::string_view location_proof = "location_proof";
inline constexpr std::string_view org_membership = "org_membership";
inline constexpr std::string_view partner_record = "partner_record";
inline constexpr std::string_view family_membership_revocation = "family_membership_revocation";
inline constexpr std::string_view identity_occurrence_revocation = "identity_occurrence_revocation";
inline constexpr std::string_view community_membership_revocation = "community_membership_revocation";
}  // namespace insert_label
bool is_sqlite_foreign_key_failure(const SqliteError& e);
bool is_pg_foreign_key_failure(const PgFailure& e);
FederationError fed_sqlite_insert_error(const SqliteError& e, std::string_view label);
FederationError fed_pg_insert_error(const PgFailure& e, std::string_view label);
FederationError community_insert_error(const SqliteError& e);
FederationError revocation_insert_error(const SqliteError& e);
FederationError attestation_insert_error(const SqliteError& e);
FederationError identity_occurrence_insert_error(const SqliteError& e);
FederationError local_attestation_insert_error(const SqliteError& e);

// 6. Audit chain on PostgreSQL: reading the previous entry's hash failed.
AuditError decode_prev_hash_error(std::string_view client_error);

// 7. Stored fountain manifest fields, converted to their unsigned widths.
std::expected<std::uint32_t, StoreError> symbol_size_range_error(std::int64_t stored);
std::expected<std::uint32_t, StoreError> min_viable_symbols_range_error(std::int64_t stored);
std::expected<std::uint32_t, StoreError> n_source_range_error(std::int64_t stored);
std::expected<std::uint32_t, StoreError> k_repair_range_error(std::int64_t stored);
std::expected<std::uint16_t, StoreError> manifest_version_range_error(std::int64_t stored);
std::expected<std::uint64_t, StoreError> original_content_length_range_error(std::int64_t stored);
std::expected<const json::Value*, StoreError> symbol_hashes_not_array_error(const json::Value* stored);

// 8. A row-hash failure inside a SQLite transaction leaves it through the driver's error path.
SqliteError map_hash_error(const FederationError& e);

// 9. The display text of a hybrid-verification failure, for the directory-operations executor.
template <class T>
std::expected<T, std::string> map_hybrid_verify_error_text(std::expected<T, errors::HybridVerifyError> r) {
  if (r) return std::move(*r);
  return std::unexpected(r.error().message());
}

// 10. Envelope field access for the admission of signed identity occurrences and bindings.
std::expected<std::string, FederationError> envelope_missing_field_error(const json::Value& envelope,
                                                                         std::string_view member);
std::optional<std::vector<std::string>> json_string_members(const json::Value* array);
std::optional<bool> optional_key_in_set(const std::optional<std::string>& key, const std::set<std::string>& set);

}  // namespace rodad::codec
