// The audit chain: per-tenant hash-chained, self-signed entries in `audit_log`, each published in
// the same transaction as the next leaf of the tenant's RFC 6962 transparency log, with a signed
// tree head over the whole log. One operation per method; each matches on the back-end kind.
//
// Publication is part of the append: the entry, its leaf and the tree head are written in one
// transaction that holds the tenant's tail (a row lock on PostgreSQL, BEGIN IMMEDIATE on SQLite),
// so leaf order is chain order and no concurrent append can leave an entry without its leaf. The
// root comes from the leaves this process has hashed (verified_log.h): the first publishing append
// of a tenant in a process folds every stored leaf once, later ones go on in O(log n), reading only
// the leaves another process added, and the log is folded again where it no longer ends as it was
// folded. Entries committed without a leaf (an engine without a signing identity or without its
// ML-DSA-65 half, an interrupted older writer) get their leaves, in order, at the tenant's next
// publishing append or verification.
//
// Thread-safety: every operation may run on any thread at once; SQLite work holds the engine's
// connection lock for its whole operation, PostgreSQL work one pooled client at a time. The
// verified logs have their own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "audit/entry.h"
#include "codec/hybrid_signature.h"
#include "codec/shared_records.h"
#include "errors/transparency_error.h"
#include "store/backend.h"
#include "verify/merkle.h"

namespace rodad::audit {

// Signs the bytes of a tree head with the engine's local identity; the error is the signer's text.
// Empty: the engine has no identity, and appends publish nothing. It also knows the identity's
// public keys, so that a stored head is trusted only when this engine signed it.
class TreeHeadSigner {
 public:
  using Sign = std::function<std::expected<codec::HybridSignature, std::string>(crypto::ByteView)>;
  TreeHeadSigner() = default;
  // `key_id`: the identity's id in the federation directory, whose row there names the keys the
  // engine's heads must be signed with (empty: the directory is not consulted).
  template <class F>
    requires std::is_invocable_r_v<std::expected<codec::HybridSignature, std::string>, F, crypto::ByteView>
  TreeHeadSigner(F sign, crypto::Bytes classical_key = {}, crypto::Bytes pqc_key = {}, std::string key_id = {})
      : sign_(std::move(sign)),
        classical_key_(std::move(classical_key)),
        pqc_key_(std::move(pqc_key)),
        key_id_(std::move(key_id)) {}

  explicit operator bool() const { return static_cast<bool>(sign_); }
  // The same identity for checks alone: it knows the keys, signs nothing and publishes nothing.
  TreeHeadSigner keys_only() const {
    TreeHeadSigner s;
    s.classical_key_ = classical_key_;
    s.pqc_key_ = pqc_key_;
    s.key_id_ = key_id_;
    return s;
  }
  // An identity holding its Ed25519 key alone: it signs no head, yet a head whose Ed25519 half is
  // another key's is still not one of its own.
  static TreeHeadSigner classical_only(crypto::Bytes classical_key, std::string key_id = {}) {
    TreeHeadSigner s;
    s.classical_key_ = std::move(classical_key);
    s.key_id_ = std::move(key_id);
    return s;
  }
  bool knows_keys() const { return !classical_key_.empty() && !pqc_key_.empty(); }
  const crypto::Bytes& classical_key() const { return classical_key_; }
  const crypto::Bytes& pqc_key() const { return pqc_key_; }
  const std::string& key_id() const { return key_id_; }
  std::expected<codec::HybridSignature, std::string> operator()(crypto::ByteView bytes) const { return sign_(bytes); }
  // Whether `signature` over `message` verifies and was made with this identity's two keys;
  // never for a signer that does not know its keys.
  bool made(const codec::HybridSignature& signature, crypto::ByteView message) const;

 private:
  Sign sign_;
  crypto::Bytes classical_key_;
  crypto::Bytes pqc_key_;
  std::string key_id_;
};

// The public keys (base64) the federation directory holds for a key id, and what its registration
// says of who stands behind it: the registration's text, its classical signature and the key id
// that made it.
struct DirectoryKeys {
  std::string ed25519;
  std::optional<std::string> ml_dsa_65;
  std::string envelope;
  std::string scrub_signature;
  std::string scrub_key_id;
};
// Whether the engine itself stands behind the row under its key id: the row's registration is
// its own, signed with its Ed25519 key. Only such a row holds the engine's heads to its keys; one a
// stranger filed under the engine's key id is never consulted.
bool engine_stands_behind(const TreeHeadSigner& signer, const DirectoryKeys& row);
// Whether the row under `key_id` holds its keys by their own signed act: its registration names
// `key_id` and is signed with the Ed25519 key the row holds. A row written holding another's keys
// (a copy of their registration under another key id) speaks for none of their entries.
bool row_stands_behind_itself(const std::string& key_id, const DirectoryKeys& row);
// Why heads signed by `signer` are not the ones the directory vouches for: the key the directory
// holds and the one the engine was given, or none when they agree (or the directory holds no
// row the engine stands behind, or the signer knows no key of its own).
std::optional<std::string> directory_disagreement(const TreeHeadSigner& signer,
                                                  const std::optional<DirectoryKeys>& held);
// The key id whose directory row `signer`'s heads are held to before they are signed; empty where
// none is (the signer knows no keys of its own, or names no key id).
const std::string& directory_key_held_to(const TreeHeadSigner& signer);
// The same, with the directory's row read: what refuses a head before anything is written.
std::expected<std::optional<std::string>, AuditError> tree_head_refusal(const store::BackendDispatch& backend,
                                                                        const TreeHeadSigner& signer);

// Renumbers an entry of the engine's own so that it follows the tail (`next` its sequence number,
// `prev_hash` the tail's entry hash), rehashing and re-signing it.
using Reposition =
    std::function<std::expected<void, AuditError>(AuditEntry&, std::int64_t next, const crypto::Bytes& prev_hash)>;

// Checks, links and publishes one entry; a trust-grant entry is projected into its grant row in
// the same transaction (its granter named by `preferred_granter` when that directory key holds
// the entry's signing key). With `reposition`, an entry whose place another writer took meanwhile
// is moved behind the tail read under the chain's lock, rather than refused. `signed_head`: set to
// the tree head this append signed over its entry, when it signed one.
std::expected<void, AuditError> record_entry(const store::BackendDispatch& backend, const TreeHeadSigner& signer,
                                             AuditEntry entry, const std::string& preferred_granter = {},
                                             const Reposition& reposition = {},
                                             codec::SignedTreeHead* signed_head = nullptr);

struct ChainBreak {
  enum class Reason : std::uint8_t {
    EntryHashMismatch,
    PrevHashMismatch,
    SequenceGap,
    SignatureFailure,
    GenesisPrevHashNotZero,
    // A stored tree head whose root is not the root of the leaves it covers, or whose signature is
    // not the engine's: rewritten in place.
    TreeHeadMismatch,
    // The chain no longer reaches the newest tree head the engine signed, or its entries no longer
    // give that head's leaves and root: cut off or rewritten behind the engine.
    SignedTreeHeadMismatch
  };
  std::int64_t at_sequence = 0;
  Reason reason = Reason::EntryHashMismatch;
  std::string detail;
};
std::string_view reason_token(ChainBreak::Reason r);
std::string_view reason_name(ChainBreak::Reason r);

struct ChainVerification {
  std::string tenant_id;
  std::int64_t from_sequence = 0;
  std::int64_t to_sequence = 0;
  std::uint64_t entries_walked = 0;
  std::optional<ChainBreak> outcome;  // none: ok
};
std::string write_chain_verification_json(const ChainVerification& v);

// With a signer, the tenant's missing leaves are added first (they need no walk to be found).
// An intact range of entries is followed by a check of the tree heads whose last leaf records an
// entry of the range against the leaves they cover, and then by a check of the chain against the
// newest tree head the engine signed (`signer`'s keys; without them, any head whose signature
// verifies): the chain must still hold every entry that head's leaves record, as they recorded
// it. Rows are read in pages, so that on SQLite no other call waits behind more than one page.
// `stopped`: asked between pages; once it answers true the walk ends with an internal error.
using WalkStopped = std::function<bool()>;
std::expected<ChainVerification, AuditError> verify_chain(const store::BackendDispatch& backend,
                                                          const TreeHeadSigner& signer, const std::string& tenant_id,
                                                          std::int64_t from_sequence,
                                                          std::optional<std::int64_t> to_sequence,
                                                          const WalkStopped& stopped = {});

struct TenantChainBreak {
  std::string tenant_id;
  std::int64_t at_sequence = 0;
  std::string reason;
};
struct AllChainsSummary {
  std::uint64_t tenants_checked = 0;
  std::uint64_t total_entries_walked = 0;
  bool all_ok = true;
  std::vector<TenantChainBreak> breaks;
};
// The error is the tenant listing's, or a walk's that could not read the store (a lost connection:
// the back-end's kind), which reports no break for the tenants it did not finish.
std::expected<AllChainsSummary, AuditError> verify_all_chains(const store::BackendDispatch& backend,
                                                               const TreeHeadSigner& signer,
                                                               const WalkStopped& stopped = {});
std::string write_all_chains_json(const AllChainsSummary& s);
// Logs the outcome of verify_all_chains; meant to run detached at engine start. It ends without a
// report, within a page, once `stopped` answers true (the engine closed), so a close never waits
// for the walk of a long log.
// `signer`: the engine's identity, whose tree heads the chains are held to (it writes nothing).
void boot_audit_self_check(const store::BackendDispatch& backend, const TreeHeadSigner& signer,
                           const WalkStopped& stopped = {});

struct ChainPosition {
  std::int64_t next_sequence_number = 1;
  Hash32 prev_hash{};
};
std::expected<ChainPosition, AuditError> next_chain_position(const store::BackendDispatch& backend,
                                                             const std::string& tenant_id);
std::string write_chain_position_json(const ChainPosition& p);

// The newest head, handed out only when it is the engine's (signed with the keys `signer` holds
// and its directory vouches for; without keys, under the keys it names) and the stored leaves
// reproduce it: otherwise a merkle error naming it.
std::expected<std::optional<codec::SignedTreeHead>, AuditError> current_sth(const store::BackendDispatch& backend,
                                                                          const TreeHeadSigner& signer,
                                                                          const std::string& tenant_id);
// The same head judged by its signature alone, for a caller that holds it to every leaf it covers.
std::expected<std::optional<codec::SignedTreeHead>, AuditError> newest_engine_head(
    const store::BackendDispatch& backend, const TreeHeadSigner& signer, const std::string& tenant_id);
std::string write_signed_tree_head_json(const codec::SignedTreeHead& h);

// Listing. Filter and cursor as decoded from the caller's JSON.
struct AuditFilter {
  std::string tenant_id;
  std::optional<std::string> action_type;
  std::optional<std::string> actor_id;
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject_id;
  std::optional<Instant> recorded_after;
  std::optional<Instant> recorded_before;
};
struct AuditCursor {
  std::string version;
  Instant last_ts{};
  std::string last_id;
};
std::expected<AuditFilter, json::DecodeError> decode_audit_filter(std::string_view text);
std::expected<AuditCursor, json::DecodeError> decode_audit_cursor(std::string_view text);
// The encoded page.
std::expected<std::string, AuditError> list_entries(const store::BackendDispatch& backend, const AuditFilter& filter,
                                                    const std::optional<AuditCursor>& cursor, std::int64_t limit);

// Reads of a tenant's transparency log. Proofs are taken against the tree of every leaf present
// at the call; the errors are the transparency store's.
struct InclusionProof {
  std::uint64_t entry_index = 0;
  Hash32 leaf_hash{};
  std::vector<verify::AuditStep> siblings;  // deepest first
  Hash32 root{};
};
using errors::TransparencyError;
std::expected<std::uint64_t, TransparencyError> transparency_tree_size(const store::BackendDispatch& backend,
                                                                      const std::string& tenant_id);
std::expected<std::optional<AuditLeaf>, TransparencyError> transparency_get(const store::BackendDispatch& backend,
                                                                           const std::string& tenant_id,
                                                                           std::uint64_t index);
std::expected<std::optional<Hash32>, TransparencyError> transparency_leaf_hash_at(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t index);
std::expected<Hash32, TransparencyError> transparency_root(const store::BackendDispatch& backend,
                                                           const std::string& tenant_id);
// `tree_size`: the proof in the tree of the first that many leaves (a signed head's size) rather
// than of every leaf present.
std::expected<InclusionProof, TransparencyError> transparency_inclusion_proof(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t index,
    std::optional<std::uint64_t> tree_size = std::nullopt);
std::expected<codec::ConsistencyProof, TransparencyError> transparency_consistency_proof(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t old_size,
    std::uint64_t new_size);

// Whether the entry's stored hash is its own and its signature verifies under its actor's key.
bool proven(const AuditEntry& e);
// The tenant's entry at `sequence_number` where it is stored and proven; none otherwise.
std::expected<std::optional<AuditEntry>, AuditError> proven_entry_at(const store::BackendDispatch& backend,
                                                                     const std::string& tenant,
                                                                     std::int64_t sequence_number);

// Whether the break a walk of `tenant`'s chain found at `sequence` (an entry that does not prove,
// a link or an entry missing, a genesis link) still stands, read from the entries at that place
// alone; false where it is of a kind that only a walk tells, or no longer stands there.
std::expected<bool, AuditError> break_still_stands(const store::BackendDispatch& backend, const std::string& tenant,
                                                   std::int64_t sequence, ChainBreak::Reason reason);

// The newest entry of `tenant`'s chain, from `from_sequence` on, that grants `grantee_key` `purpose`
// within `scope` and is signed by `granter_key`'s Ed25519 key: the one `signer` holds where
// `granter_key` is the engine's own key id, else the one the directory holds for it. It is the entry
// a grant's projection row must answer for; none where the chain holds no such entry. Each entry
// the append filed under that grant is read newest first and must prove (its hash its own, its
// signature its actor's): one that does not is a break, never passed over for an older one.
std::expected<std::optional<AuditEntry>, AuditError> newest_grant_entry(const store::BackendDispatch& backend,
                                                                        const TreeHeadSigner& signer,
                                                                        const std::string& tenant,
                                                                        const std::string& grantee_key,
                                                                        const std::string& granter_key,
                                                                        std::string_view purpose,
                                                                        const std::string& scope,
                                                                        std::int64_t from_sequence);

// A read's failure as its caller shows it, and whether the store was not reached (no pooled
// connection, or one lost under the statement) rather than the read refused.
struct ReadText {
  std::string text;
  bool unreached = false;
  // Implicit, so that a read refused returns its text as it always has.
  ReadText(std::string t, bool u = false) : text(std::move(t)), unreached(u) {}
};

// The lineage proof's JSON, or the failure text.
std::expected<std::string, ReadText> audit_chain_proof(const store::BackendDispatch& backend,
                                                       const TreeHeadSigner& signer, const std::string& trace_id);

}  // namespace rodad::audit
