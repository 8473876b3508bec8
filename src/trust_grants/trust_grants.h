// Trust grants: the engine's identity trusting another directory key for one purpose within one
// scope. A grant is an entry of the tenant's audit chain (so it is signed, chained and published in
// the tenant's transparency log) whose append also writes its projection row in
// `federation_trust_grants`, keyed by tenant, grantee, granter, purpose and scope. Revocation
// re-issues the grant with its expiry at the revocation time. The reads serve the projection; the
// proofs tie a grant's entry to the tenant's signed tree head.
//
// Rows name keys by their directory ids. Before anything is appended the emitter checks that the
// granter and the grantee are keys of the directory, so a grant that could not be projected is
// refused and leaves the chain as it was, and that the engine can sign the tree head its receipt
// carries, with the keys its directory row holds. A grant whose chain position another writer took
// meanwhile is moved behind that writer's entries under the chain's lock.
//
// Thread-safety: every function may run on any thread at once; SQLite work holds the engine's
// connection lock for each statement, PostgreSQL work one pooled client at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "audit/grant_reads.h"
#include "codec/vocabulary.h"
#include "crypto/uuid.h"
#include "errors/audit_error.h"
#include "federation/records/trust_grant_json.h"
#include "json/decode.h"
#include "store/backend.h"

namespace rodad::trust_grants {

using audit::TrustGrantFilter;
using audit::V020TrustRow;
using codec::Instant;
using codec::TrustPurpose;
using errors::AuditError;
using federation::TrustGrantReceipt;
using federation::TrustGrantRow;

// The emitter's error. `audit` is set for the audit kind; `text` is the detail of the others.
struct EmitError {
  enum class Kind : std::uint8_t { audit, signing, invalid_argument, sth_missing, projection_missing };
  Kind kind = Kind::audit;
  std::optional<AuditError> audit;
  std::string text;
  // "audit: {}", "signing: {}", "invalid argument: {}", or the text itself.
  std::string message() const;
};

// The engine's identity as the granter of the grants it emits.
struct Granter {
  std::string public_key_b64;  // the entries' actor_id: their signatures are checked against it
  std::string key_id;          // its directory id: the rows' granter
  std::function<std::expected<crypto::Bytes, std::string>(crypto::ByteView)> sign_ed25519;
};

struct GrantRequest {
  std::string tenant_id;
  std::string grantee_key;
  TrustPurpose purpose = TrustPurpose::technical;
  std::string scope;
  std::optional<Instant> expires_at;
  std::string rationale;
};

std::expected<TrustGrantReceipt, EmitError> grant_trust(const store::BackendDispatch& backend,
                                                        const audit::TreeHeadSigner& tree_signer,
                                                        const Granter& granter, const GrantRequest& request);

// The grant re-issued with its expiry at `now` and the rationale "revocation".
std::expected<TrustGrantReceipt, EmitError> revoke_trust_grant(const store::BackendDispatch& backend,
                                                               const audit::TreeHeadSigner& tree_signer,
                                                               const Granter& granter, std::string tenant_id,
                                                               std::string grantee_key, TrustPurpose purpose,
                                                               std::string scope, Instant now);

// Reads of the projection (every tenant's rows). Live: unrevoked, and no expiry or one strictly
// later than the engine's clock. `tree_signer`: the engine's identity, under whose own key (not its
// directory row) a row naming the engine's key id is held to the chain.
std::expected<std::optional<TrustGrantRow>, AuditError> get_trust_grant(const store::BackendDispatch& backend,
                                                                      const audit::TreeHeadSigner& tree_signer,
                                                                      const crypto::Uuid& grant_id);
std::expected<std::vector<TrustGrantRow>, AuditError> lookup_trust_grant(const store::BackendDispatch& backend,
                                                                       const audit::TreeHeadSigner& tree_signer,
                                                                       const std::string& grantee_key,
                                                                       TrustPurpose purpose, const std::string& scope);
std::expected<std::vector<TrustGrantRow>, AuditError> list_trust_grants(const store::BackendDispatch& backend,
                                                                      const audit::TreeHeadSigner& tree_signer,
                                                                      const TrustGrantFilter& filter);
std::expected<TrustGrantFilter, json::DecodeError> decode_trust_grant_filter(std::string_view text);
std::string write_trust_grant_rows(const std::vector<TrustGrantRow>& rows);
std::string write_trust_grant_row(const TrustGrantRow& row);
std::string write_receipt(const TrustGrantReceipt& receipt);

// A read that finds nothing to prove (`not_found`, raised as KeyError) or fails in the chain's
// stores.
struct ProofError {
  std::optional<std::string> not_found;
  std::optional<AuditError> audit;
  std::string message() const;
};
// The bundle's JSON: the tenant's signed tree head, the inclusion proof of the grant's current
// entry in the tree of that head's size, and the leaf's canonical bytes.
std::expected<std::string, ProofError> trust_grant_inclusion_proof(const store::BackendDispatch& backend,
                                                                   const audit::TreeHeadSigner& tree_signer,
                                                                   const crypto::Uuid& grant_id);
std::expected<std::string, AuditError> trust_grant_consistency_proof(const store::BackendDispatch& backend,
                                                                     const std::string& tenant_id,
                                                                     std::uint64_t old_size, std::uint64_t new_size);

// Carries the per-key trust rows this engine granted (`trusted_by` its directory id or its public
// key) into grants of the purpose `deferral` under `tenant_id`: a direct row gives the scope "*", a
// registry row one scope per domain. The grantee is the row's key id. A quad this engine already
// granted, in any state and any tenant, is skipped, so a run never revives a revoked grant.
struct BackfillReport {
  std::uint64_t rows_scanned = 0;
  std::uint64_t events_emitted = 0;
  std::uint64_t already_present = 0;
};
struct BackfillError {
  enum class Kind : std::uint8_t { emit, audit, invalid_argument };
  Kind kind = Kind::audit;
  std::optional<EmitError> emit;
  std::optional<AuditError> audit;
  std::string text;
  // "emit: {}", "audit: {}" or "invalid argument: {}".
  std::string message() const;
};
std::expected<BackfillReport, BackfillError> backfill_v020_trust_rows(const store::BackendDispatch& backend,
                                                                      const audit::TreeHeadSigner& tree_signer,
                                                                      const Granter& granter,
                                                                      const std::string& tenant_id);
std::string write_backfill_report(const BackfillReport& r);

// The statements of each back-end (sqlite.cpp, postgres.cpp), chosen by the backend's kind.
namespace detail {
// The Ed25519 key (base64) the directory's row under `key_id` holds; none where no row is.
std::expected<std::optional<std::string>, AuditError> sqlite_directory_ed25519(const store::BackendDispatch& backend,
                                                                               const std::string& key_id);
std::expected<std::optional<std::string>, AuditError> pg_directory_ed25519(const store::BackendDispatch& backend,
                                                                           const std::string& key_id);
std::expected<std::optional<crypto::Uuid>, AuditError> sqlite_grant_id_by_chain_event(const store::BackendDispatch& backend,
                                                                               const std::string& tenant_id,
                                                                               std::int64_t chain_event_id);
std::expected<std::optional<crypto::Uuid>, AuditError> pg_grant_id_by_chain_event(const store::BackendDispatch& backend,
                                                                               const std::string& tenant_id,
                                                                               std::int64_t chain_event_id);
std::expected<std::optional<TrustGrantRow>, AuditError> sqlite_fetch(const store::BackendDispatch& backend,
                                                            const crypto::Uuid& grant_id);
std::expected<std::optional<TrustGrantRow>, AuditError> pg_fetch(const store::BackendDispatch& backend,
                                                            const crypto::Uuid& grant_id);
// Every row of the grantee and purpose scoped `scope` or "*", ended or not.
std::expected<std::vector<TrustGrantRow>, AuditError> sqlite_lookup(const store::BackendDispatch& backend,
                                                           const std::string& grantee_key, TrustPurpose purpose,
                                                           const std::string& scope);
std::expected<std::vector<TrustGrantRow>, AuditError> pg_lookup(const store::BackendDispatch& backend,
                                                           const std::string& grantee_key, TrustPurpose purpose,
                                                           const std::string& scope);
std::expected<std::vector<TrustGrantRow>, AuditError> sqlite_list(const store::BackendDispatch& backend,
                                                         const TrustGrantFilter& filter, const Instant& now);
std::expected<std::vector<TrustGrantRow>, AuditError> pg_list(const store::BackendDispatch& backend,
                                                         const TrustGrantFilter& filter, const Instant& now);
std::expected<std::optional<std::int64_t>, AuditError> sqlite_leaf_index(const store::BackendDispatch& backend,
                                                                 const std::string& tenant_id,
                                                                 std::int64_t chain_event_id);
std::expected<std::optional<std::int64_t>, AuditError> pg_leaf_index(const store::BackendDispatch& backend,
                                                                 const std::string& tenant_id,
                                                                 std::int64_t chain_event_id);
std::expected<std::optional<crypto::Bytes>, AuditError> sqlite_leaf_canonical_bytes(const store::BackendDispatch& backend,
                                                                            const std::string& tenant_id,
                                                                            std::int64_t chain_event_id);
std::expected<std::optional<crypto::Bytes>, AuditError> pg_leaf_canonical_bytes(const store::BackendDispatch& backend,
                                                                            const std::string& tenant_id,
                                                                            std::int64_t chain_event_id);
std::expected<std::vector<V020TrustRow>, AuditError> sqlite_v020_rows(const store::BackendDispatch& backend,
                                                                     const std::string& trusted_by);
std::expected<std::vector<V020TrustRow>, AuditError> pg_v020_rows(const store::BackendDispatch& backend,
                                                                 const std::string& trusted_by);
}  // namespace detail

}  // namespace rodad::trust_grants
