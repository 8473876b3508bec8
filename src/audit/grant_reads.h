// The SQLite reads of the trust-grant projection (`federation_trust_grants`), of the older per-key
// trust columns of `federation_keys`, and of Merkle leaves by chain event, for the trust-grant
// operations that start them. Each read prepares its statement afresh and holds the engine's
// connection lock from preparation to its last row.
//
// The scope prefix of the listing is matched byte for byte, as PostgreSQL matches an escaped LIKE
// prefix: its % and _ are plain characters and the case of letters counts.
//
// Thread-safety: any thread; the connection lock serialises the reads with all SQLite work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/sqlite_row.h"
#include "codec/vocabulary.h"
#include "errors/audit_error.h"
#include "federation/records/trust_grant_json.h"
#include "store/backend.h"

namespace rodad::audit {

using federation::TrustGrantRow;

struct TrustGrantFilter {
  std::optional<std::string> grantee_key;
  std::optional<codec::TrustPurpose> purpose;
  std::optional<std::string> granter_key;
  std::optional<std::string> scope_prefix;
  bool include_revoked = false;
  bool include_expired = false;
};

// A key's trust as the per-key columns held it before grants were chained.
struct V020TrustRow {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string trust_type;
  std::string trust_relationship;
  std::optional<std::vector<std::string>> trust_domains;
  codec::Instant trusted_at{};
  std::optional<codec::Instant> expires_at;
};

// A lookup answers every row of the grantee and purpose, whatever scope its row names: the scope,
// like revocation and expiry, is decided by the chain entry the row projects.
// `now` is RFC 3339 UTC text with six fraction digits and "Z", taken once by the caller.
std::expected<std::optional<TrustGrantRow>, errors::AuditError> sqlite_get_trust_grant(store::SqliteBackend& backend,
                                                                                     const std::string& grant_id);
std::expected<std::vector<TrustGrantRow>, errors::AuditError> sqlite_list_trust_grants(store::SqliteBackend& backend,
                                                                                     const TrustGrantFilter& filter,
                                                                                     const std::string& now);
// With `scope`, only the rows scoped it or "*".
std::expected<std::vector<TrustGrantRow>, errors::AuditError> sqlite_lookup_trust_grant(
    store::SqliteBackend& backend, const std::string& grantee_key, codec::TrustPurpose purpose,
    bool include_revoked, bool include_expired, const std::string& now,
    const std::optional<std::string>& scope = std::nullopt);
std::expected<std::vector<V020TrustRow>, errors::AuditError> sqlite_v020_trust_rows(store::SqliteBackend& backend,
                                                                                  const std::string& granter_key_id);
// Unlabelled: the callers name the step.
std::expected<std::optional<std::string>, codec::SqliteError> sqlite_lookup_grant_id_by_chain_event(
    store::SqliteBackend& backend, const std::string& tenant_id, std::int64_t chain_event_id);
std::expected<std::optional<std::int64_t>, codec::SqliteError> sqlite_leaf_index_lookup(
    store::SqliteBackend& backend, const std::string& tenant_id, std::int64_t chain_event_id);
std::expected<std::optional<crypto::Bytes>, codec::SqliteError> sqlite_leaf_canonical_bytes(
    store::SqliteBackend& backend, const std::string& tenant_id, std::int64_t chain_event_id);

}  // namespace rodad::audit
