// The audit entry as the chain handles it: its JSON reader, its two canonical forms (the hash
// form, whose SHA-256 is `entry_hash`, and the signing form that `signature` covers), the entry
// hash and the self-signed check, the Merkle leaf of the tenant's transparency log with its JSON
// and its hash, and the labelling of database failures into `AuditError`.
//
// The JSON writer and the canonical bytes are the shared codecs' (codec/writers.h,
// codec/canonical_bytes.h); this file only empties the members each form leaves out.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/trace_records.h"
#include "errors/audit_error.h"
#include "json/json.h"
#include "store/migrations.h"

namespace rodad::audit {

using codec::AuditEntry;
using codec::Instant;
using errors::AuditError;
using Hash32 = std::array<std::uint8_t, 32>;

// The whole text must be one entry (object or twelve-element array); the error is the reader's
// text with its position.
std::expected<AuditEntry, json::DecodeError> decode_audit_entry_json(std::string_view text);
// An entry read from a parsed value (a leaf's `entry`).
std::expected<AuditEntry, json::DecodeError> decode_audit_entry_value(const json::Value& v, json::Origin origin);
std::string write_audit_entry_text(const AuditEntry& e);

// The hash form: `entry_hash` emptied, `signature` left out.
std::string canonical_for_hash(const AuditEntry& e);
// The signing form: the entry as it stands, `signature` left out.
std::string canonical_for_signing(const AuditEntry& e);
Hash32 compute_entry_hash(const AuditEntry& e);
// The same from a hash form already written.
Hash32 entry_hash_of_form(std::string_view hash_form);

// The entry's Ed25519 signature by the key its own `actor_id` names. A member that does not
// decode to its key or signature is named with the form it must take.
std::expected<void, AuditError> verify_audit_entry_signature(const AuditEntry& e);

// The actions an entry may record, on either back-end alike, so that a chain written on one moves
// to the other; PostgreSQL's own CHECK on the column holds the same list.
inline constexpr std::string_view AUDIT_ACTION_TYPES[] = {
    "handler_action_speak",   "handler_action_memorize", "handler_action_recall",  "handler_action_forget",
    "handler_action_tool",    "handler_action_defer",    "handler_action_reject",  "handler_action_ponder",
    "handler_action_observe", "handler_action_task_complete",
    "system_event",           "security_event",          "config_change",          "service_lifecycle",
    "error_event",
    "wallet_funds_received",  "wallet_funds_sent",       "wallet_transfer_failed", "wallet_swap_completed",
    "wallet_swap_failed",     "wallet_security_event",
    "trust_granted",          "trust_revoked",
    "consent_event",          "wisdom_based_deferral"};

// Why `stored`, an entry's payload as its row holds it, is not the text the engine writes of
// `payload`, the value read from it (none where it is). A row holding any other text of the same
// value (a key twice, a key name escaped, the members in another order or spacing) was not written
// by the engine, and what the store's own JSON functions read of it need not be what was hashed.
std::optional<std::string> payload_fault(std::string_view stored, const json::Value& payload);

// The Merkle leaf of one chain event.
struct AuditLeaf {
  AuditEntry entry;
  std::int64_t chain_event_id = 0;
};
std::string write_audit_leaf_json(const AuditLeaf& leaf);
std::expected<AuditLeaf, json::DecodeError> deserialize_audit_leaf(std::string_view text);
// SHA-256(0x00 || hash form): the leaf hash of RFC 6962 over the entry's canonical bytes.
Hash32 leaf_hash_of(std::string_view canonical_bytes);

// A database failure at a labelled step. PostgreSQL: unique violation → conflict, check violation
// → invalid argument "{label} CHECK: {}", anything else back-end. SQLite: any constraint failure
// → conflict, anything else back-end. The message is "{label}: {text}". A connection lost under
// the statement is `unreached`.
AuditError audit_pg_error(std::string_view label, const store::DbError& e);
// The store not reached (no pooled connection, or one lost under the statement): the back-end's
// failure with the code and text ("backend: {text}") any other has (errors::audit::Unreached).
AuditError unreached(std::string_view text);
bool is_unreached(const AuditError& e);
AuditError audit_sqlite_error(std::string_view label, int extended_code, std::string_view text);

// 64 lowercase hex digits.
std::string hex_of(const Hash32& h);

}  // namespace rodad::audit
