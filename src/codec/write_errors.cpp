/*
 * Turns low-level failures into typed errors by joining a fixed label to the failure's own text;
 * the helper a mapper calls, `backend` or `invalid`, settles who is blamed. The insert mappers
 * that single out foreign keys choose between the two only after a predicate has looked at the
 * error code. For PostgreSQL, `pg_failure` comes first, and its PgFailure feeds that predicate and
 * `fed_pg_insert_error`. The range, array and envelope checks near the end hand back the good
 * value on success, although their names end in `_error`.
 */
#include "codec/write_errors.h"

#include <limits>

#include <fmt/format.h>

namespace rodad::codec {

namespace {

namespace fed = errors::federation;

// Label "roles" with detail "bad token" gives "roles: bad token"; the reserve is exact, 5 + 2 + 9
// = 16 bytes.
std::string labelled(std::string_view label, std::string_view detail) {
  std::string out;
  out.reserve(label.size() + 2 + detail.size());
  out.append(label).append(": ").append(detail);
  return out;
}

// Differs from `invalid` in the variant alone: the text is joined the same way, so exchanging the
// two changes the error's type but not this wording.
FederationError backend(std::string_view label, std::string_view detail) {
  return fed::Backend{labelled(label, detail)};
}
FederationError invalid(std::string_view label, std::string_view detail) {
  return fed::InvalidArgument{labelled(label, detail)};
}

// The SQLite form of the foreign-key split, with its own two messages.
FederationError sqlite_insert(const SqliteError& e, std::string_view fk_label, std::string_view other_label) {
  if (is_sqlite_foreign_key_failure(e)) return invalid(fk_label, e.message());
  return backend(other_label, e.message());
}

std::string fk_label(std::string_view table) { return "FK constraint violated on " + std::string(table) + " insert"; }
std::string insert_label_of(std::string_view table) { return "insert " + std::string(table); }

// The sign test comes first because -1 cast to 64 unsigned bits is 18446744073709551615, which
// would pass the upper bound of a 64-bit U. For uint16_t, 65535 passes and 65536 is refused; for
// uint64_t the sign test alone decides.
template <class U>
std::expected<U, StoreError> unsigned_field(std::int64_t stored, std::string_view message) {
  if (stored < 0 || static_cast<std::uint64_t>(stored) > std::numeric_limits<U>::max())
    return std::unexpected(errors::store::Backend{std::string(message)});
  return static_cast<U>(stored);
}

}  // namespace

// Copies everything into owned strings, so the PgFailure outlives the result and the connection's
// next call. Either pointer may be null; with both null, `server` is empty and so is
// `client_text`.
PgFailure pg_failure(const PGresult* result, PGconn* conn) {
  PgFailure f;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // Needs both fields. Failures raised by libpq itself typically carry no SQLSTATE, so they leave
  // `server` empty and cannot pass for a foreign-key failure.
  if (state && primary) f.server = PgFailure::ServerReport{state, primary};
  std::string text = result ? PQresultErrorMessage(result) : "";
  // The connection's text is the fallback for a null result or one without a message. libpq ends
  // its messages with a newline, which the loop strips before the text goes into an error.
  if (text.empty() && conn) text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  f.client_text = std::move(text);
  return f;
}

FederationError map_json_error_attestation(std::string_view e) { return backend("attestation", e); }
FederationError map_json_error_roles(std::string_view e) { return backend("roles", e); }
FederationError map_json_error_envelope(std::string_view e) { return backend("envelope", e); }
FederationError map_json_error_envelope_serialize(std::string_view e) { return backend("envelope serialize", e); }
FederationError map_json_error_subject_key_ids_serialize(std::string_view e) {
  return backend("subject_key_ids serialize", e);
}
FederationError map_json_error_policy_blob_serialize(std::string_view e) {
  return backend("policy_blob serialize", e);
}
FederationError map_json_error_attestation_evidence_serialize(std::string_view e) {
  return backend("attestation_evidence serialize", e);
}
FederationError map_json_error_roles_serialize(std::string_view e) { return backend("roles serialize", e); }
FederationError map_json_error_additional_scrubs_serialize(std::string_view e) {
  return backend("additional_scrubs serialize", e);
}
FederationError map_json_error_serialize_envelope(std::string_view e) { return backend("serialize envelope", e); }
FederationError map_json_error_signed_envelope(std::string_view e) { return backend("signed_envelope", e); }
FederationError map_json_error_transport_binding(std::string_view e) { return backend("transport_binding", e); }
FederationError map_json_error_signature(std::string_view e) { return backend("signature", e); }
FederationError map_json_error_members_serialize(std::string_view e) { return backend("members serialize", e); }
FederationError map_json_error_snapshot_serialize(std::string_view e) { return backend("snapshot serialize", e); }
FederationError map_json_error_supersede_snapshot_pg(std::string_view e) {
  return invalid("supersede family snapshot decode", e);
}
AuditError map_json_error_payload_serialize(std::string_view e) {
  return errors::audit::Internal{labelled("payload serialize", e)};
}

FederationError map_original_content_hash_hex_error(std::string_view e) {
  return invalid("original_content_hash hex", e);
}
// Shares its label with the `_2` form, so for the same detail only the variant tells the two
// apart.
FederationError map_original_content_hash_hex_decode_error(std::string_view e) {
  return backend("original_content_hash hex decode", e);
}
FederationError map_original_content_hash_hex_decode_error_2(std::string_view e) {
  return invalid("original_content_hash hex decode", e);
}

FederationError uuid_parse_error(std::string_view e) { return backend("uuid parse", e); }
FederationError revocation_id_uuid_error(std::string_view e) {
  return invalid("revocation_id is not a valid UUID", e);
}
FederationError attestation_id_uuid_error(std::string_view e) {
  return invalid("attestation_id is not a valid UUID", e);
}
FederationError attestation_id_uuid_error_2(std::string_view e) { return invalid("attestation_id uuid", e); }

FederationError add_peer_record_sqlite_error(const SqliteError& e) {
  return backend("add_peer_record sqlite", e.message());
}
FederationError conflict_check_error(const SqliteError& e) { return backend("conflict check", e.message()); }
FederationError map_dedup_lookup_error(const SqliteError& e) {
  return backend("dedup lookup structural composer", e.message());
}
// A foreign-key failure here is not singled out: the key directory's own rows carry no foreign
// key a caller could name wrongly.
FederationError federation_keys_insert_error(const SqliteError& e) {
  return backend("insert federation_keys", e.message());
}
FederationError adopt_scrub_upgrade_step_error(std::string_view step, const SqliteError& e) {
  return backend("adopt_scrub_upgrade " + std::string(step), e.message());
}
FederationError supersede_canonical_record_step_error(std::string_view step, const SqliteError& e) {
  return backend("supersede_canonical_record " + std::string(step), e.message());
}

// Compares the extended code because the primary code SQLITE_CONSTRAINT, 19, also covers unique,
// not-null and check failures; the foreign-key code is 19 + 3 * 256 = 787. Those other constraint
// failures therefore end as back-end errors.
bool is_sqlite_foreign_key_failure(const SqliteError& e) {
  return e.kind() == SqliteError::Kind::sqlite_failure && e.extended_code() == SQLITE_CONSTRAINT_FOREIGNKEY;
}

bool is_pg_foreign_key_failure(const PgFailure& e) {
  return e.server && e.server->sqlstate == "23503";  // foreign_key_violation
}

FederationError fed_sqlite_insert_error(const SqliteError& e, std::string_view label) {
  return sqlite_insert(e, fk_label(label), insert_label_of(label));
}

FederationError fed_pg_insert_error(const PgFailure& e, std::string_view label) {
  // A view into `e`, copied when the error is built. With label "organization", SQLSTATE 23503
  // gives an invalid argument starting "FK constraint violated on organization insert: ", while
  // 23505, a unique violation, gives a back-end error starting "insert organization: ".
  const std::string_view detail = e.server ? std::string_view(e.server->primary_message) : e.client_text;
  if (is_pg_foreign_key_failure(e)) return invalid(fk_label(label), detail);
  return backend(insert_label_of(label), detail);
}

FederationError community_insert_error(const SqliteError& e) {
  return sqlite_insert(e, fk_label("community"), insert_label_of("community"));
}
FederationError revocation_insert_error(const SqliteError& e) {
  return sqlite_insert(e, fk_label("revocation"), insert_label_of("revocation"));
}
FederationError attestation_insert_error(const SqliteError& e) {
  return sqlite_insert(e, fk_label("attestation"), insert_label_of("attestation"));
}
FederationError identity_occurrence_insert_error(const SqliteError& e) {
  return sqlite_insert(e, fk_label("identity_occurrence"), insert_label_of("identity_occurrence"));
}
FederationError local_attestation_insert_error(const SqliteError& e) {
  // Both labels are given whole here, because the foreign-key text also lists the keys that must
  // exist, which `fk_label` cannot express.
  return sqlite_insert(e,
                       "FK constraint violated on local attestation insert (attesting/attested/scrub key must "
                       "exist in federation_keys)",
                       "insert local attestation");
}

AuditError decode_prev_hash_error(std::string_view client_error) {
  return errors::audit::Backend{labelled("decode prev hash", client_error)};
}

std::expected<std::uint32_t, StoreError> symbol_size_range_error(std::int64_t v) {
  return unsigned_field<std::uint32_t>(v, "symbol_size out of u32 range");
}
std::expected<std::uint32_t, StoreError> min_viable_symbols_range_error(std::int64_t v) {
  return unsigned_field<std::uint32_t>(v, "min_viable_symbols out of u32 range");
}
std::expected<std::uint32_t, StoreError> n_source_range_error(std::int64_t v) {
  return unsigned_field<std::uint32_t>(v, "n_source out of u32 range");
}
std::expected<std::uint32_t, StoreError> k_repair_range_error(std::int64_t v) {
  return unsigned_field<std::uint32_t>(v, "k_repair out of u32 range");
}
std::expected<std::uint16_t, StoreError> manifest_version_range_error(std::int64_t v) {
  return unsigned_field<std::uint16_t>(v, "manifest_version out of u16 range");
}
std::expected<std::uint64_t, StoreError> original_content_length_range_error(std::int64_t v) {
  return unsigned_field<std::uint64_t>(v, "original_content_length out of u64 range");
}
// A null pointer and a value of another type get the same error. On success the caller's own
// pointer comes back, so the array still belongs to whoever holds the stored value.
std::expected<const json::Value*, StoreError> symbol_hashes_not_array_error(const json::Value* stored) {
  if (!stored || !stored->is_array())
    return std::unexpected(errors::store::Backend{"symbol_hashes not a JSON array"});
  return stored;
}

// Carries over the message alone, prefixed "hash: "; the federation error's variant cannot be
// recovered from the result.
SqliteError map_hash_error(const FederationError& e) { return SqliteError::parameter_conversion("hash: " + e.message()); }

std::expected<std::string, FederationError> envelope_missing_field_error(const json::Value& envelope,
                                                                         std::string_view member) {
  const json::Value* v = envelope.find(member);
  // An absent member and one of another type give the same error. An empty string passes, so a
  // caller that needs content must test for it.
  if (v && v->is_string()) return v->as_string();
  return std::unexpected(
      fed::InvalidArgument{"signed identity_occurrence envelope missing string field `" + std::string(member) + "`"});
}

// A null pointer gives nullopt, but an array without strings gives an empty list, so the two cases
// stay distinct. Order and duplicates are kept: ["a", 3, "a"] yields "a", "a".
std::optional<std::vector<std::string>> json_string_members(const json::Value* array) {
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : array->items())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

// Testing the returned optional itself only tells whether a key was given; membership is the bool
// inside it.
std::optional<bool> optional_key_in_set(const std::optional<std::string>& key, const std::set<std::string>& set) {
  if (!key) return std::nullopt;
  return set.contains(*key);
}

}  // namespace rodad::codec
