// The federation directory: the one interface through which the engine reads and writes federation
// records, with one implementation per back-end (sqlite.cpp over the engine's single connection,
// postgres.cpp over the pool). Callers hold it as a shared FederationDirectory and never see SQL.
//
// All 138 operations are listed in operations.inc in their declared order; dispatchers (the
// directory-operations capsule) find them there by name. An operation that this build does not
// provide yet answers the back-end error "{operation}: not implemented".
//
// An operation runs to completion when it is called, on the calling thread. The rules shared by
// every writer of a key row (admission checks, row hash, conflict rules, the conditional rewrites)
// live here once; the stores supply only the statements.
//
// Thread-safety: a directory may be used from any thread at once. The SQLite store serialises on
// the engine's connection lock, taking it per statement group; the PostgreSQL store takes one pool
// client per statement group and never holds two.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "codec/accord_holder.h"
#include "codec/federation_records.h"
#include "codec/wire_records.h"
#include "errors/federation_error.h"
#include "errors/read_error.h"
#include "federation/records/attestation_input_json.h"
#include "federation/records/organization_json.h"
#include "federation/records/group_json.h"
#include "json/json.h"
#include "store/backend.h"
#include "records/fountain_json.h"
#include "verify/accord_live_quorum.h"
#include "verify/hybrid.h"
#include "verify/threshold.h"
#include "verify/wholeness_witness.h"
#include "verify/witness_comparison.h"
#include "verify/trust_gate.h"

namespace rodad::federation {

using codec::Instant;
using codec::KeyRecord;
using errors::FederationError;

template <class T>
using FedResult = std::expected<T, FederationError>;

using KeyIdSet = std::set<std::string, std::less<>>;

// A revocation of a row that holds some key's Ed25519 key. `holder_signed`: the row is the one
// asked about, or the key's holder signed it (the row is scrubbed by its own key or by another row
// holding the key), or the holder signed the revocation itself; else the row is another key's word,
// vouched for by `row_scrub_key_id`.
struct HolderRevocation {
  codec::Revocation revocation;
  bool holder_signed = false;
  std::string row_scrub_key_id;
};

// A revocation judged against the stored rows of its key: the stored rows of its statement that
// answer it as a copy, weakened where it weakens them (written back instead of an insert), or the stored time that the anti-rollback rule holds
// against it (nothing written); neither when it is inserted.
struct RevocationJudgement {
  std::vector<codec::Revocation> weakened;
  std::optional<Instant> held;
};


// Who holds the id a statement arrives under: the signer of the row first stored under it,
// whether the arriving statement's signer keeps a row aside under it, and whether a row of that
// signer's under it (first or aside) signs the id in its bytes.
struct IdHolder {
  std::string first_signer;
  bool own_aside = false;
  bool own_signed = false;
};

// Whether a statement under an id some row holds is stored aside, under an id of the store's own
// that keeps the one it was sent under; otherwise it is written under the id, which the store
// refuses as a conflict when it is taken. Another key's row refuses nothing. The signer's own row
// refuses its second statement, unless that one signs the id and no row of the signer's under it
// does: an id no signature states was only a sender's word, so a relay that filed the signer's
// earlier statement under the id of its next takes that one's id from it no more than another
// key could.
// `id_member` names the id in the statement's envelope. `kept_first`: the statement was kept,
// waiting for its target, while no row of the signer's held the id; a row of the signer's under it
// now came after it, and the id this one was kept under, which its bytes do not state, yields to
// that row rather than the kept statement being dropped as its second one.
inline bool stored_aside(const IdHolder& holder, std::string_view signer, const json::Value& envelope,
                         std::string_view id_member, bool kept_first = false) {
  if (holder.first_signer != signer && !holder.own_aside) return true;
  if (envelope.is_object() && envelope.find(id_member) != nullptr) return !holder.own_signed;
  return kept_first;
}

// The same for an attestation: a statement whose bytes state no id also stands beside its signer's
// row under the id where no row of the signer's under it states the id either. That id was a
// sender's word for both, so a relay that filed the signer's earlier statement under it takes it
// from the signer's next no more than another key could; only an id the signer's bytes state makes
// its second statement under it a conflict. A holder claim (`keeps_the_id_taken`) is refused
// under its signer's row as its door refuses a used id.
inline bool attestation_stored_aside(const IdHolder& holder, std::string_view signer, const json::Value& envelope,
                                     bool kept_first, bool keeps_the_id_taken) {
  return stored_aside(holder, signer, envelope, "attestation_id", kept_first) ||
         (!keeps_the_id_taken && !holder.own_signed);
}

// A row's statement, told apart from another key's row under the same id: its signer, the id it
// reads as and its signed content.
using StatementKey = std::tuple<std::string, std::string, std::string>;
inline StatementKey statement_of(const codec::Attestation& a) {
  return {a.attesting_key_id, a.attestation_id, a.original_content_hash};
}

enum class OperationKind : std::uint8_t { store, default_op };

struct OperationInfo {
  int number;
  std::string_view name;
  OperationKind kind;
};

inline constexpr std::array<OperationInfo, 138> OPERATIONS = {{
#define X(number, name, kind) {number, #name, OperationKind::kind},
#include "federation/directory/operations.inc"
#undef X
}};

// The operation of that name, none when the directory has no such operation.
std::optional<OperationInfo> find_operation(std::string_view name);

// The answer of an operation this build does not provide.
FederationError not_implemented(std::string_view operation);

// A JSON value as compact text, members in document order.
std::string compact_json(const json::Value& v);

// A key, attestation or revocation row still lacking its ML-DSA-65 half. Besides what the
// completion signs, each listing gives the row's scrub signer and (attestations) its tier: the
// engine completes only the federation rows it scrubbed itself.
struct HybridPendingRow {
  std::string id;
  json::Value envelope;
  std::string scrub_signature_classical;
  std::string scrub_key_id;
  std::optional<std::string> tier;  // attestations only
};

using codec::SharedInstanceLease;

// --- Per-key trust columns: their records ----------------------------------------------------

// A grant written into a key row's trust columns; `trust_domains` only with the registry
// relationship.
struct TrustGrant {
  std::string key;
  codec::TrustType trust_type = codec::TrustType::temporary;
  codec::TrustRelationship trust_relationship = codec::TrustRelationship::direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  std::optional<Instant> expires_at;
};

// A key's trust columns as read back; expired or revoked grants keep their row.
struct TrustRow {
  std::string key_id;
  codec::TrustType trust_type = codec::TrustType::temporary;
  codec::TrustRelationship trust_relationship = codec::TrustRelationship::direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  Instant trusted_at{};
  std::optional<Instant> expires_at;
  friend bool operator==(const TrustRow&, const TrustRow&) = default;
};

struct TrustFilter {
  std::optional<codec::TrustType> trust_type;
  std::optional<codec::TrustRelationship> trust_relationship;
  std::optional<std::string> domain;  // exact, case-sensitive member of trust_domains
  bool include_expired = false;
};

// The refusals a grant meets before any row is touched, in their fixed order. `optional`: a grant
// whose truster the caller need not name (the engine names itself), so only a trusted_by that is
// given is held to the rule against self-trust.
enum class Truster : std::uint8_t { required, optional };
FedResult<void> validate_trust_grant(const TrustGrant& grant, Truster truster = Truster::required);
// A direct grant names no domains: they are the reach of a registry grant. The refusal's text
// names that rule.
inline constexpr std::string_view kDirectGrantNamesNoDomains = "Direct-relationship grants must have trust_domains=None";
bool direct_grant_names_domains(const TrustGrant& grant);

enum class AdoptOutcome : std::uint8_t { upgraded, already_adopted };
enum class ReplicatedKeyOutcome : std::uint8_t { inserted, upgraded, unchanged, refused, superseded };
enum class ReplicatedKeyRoute : std::uint8_t { insert, upgrade, supersede, unchanged, refused, copy };

std::string_view outcome_text(AdoptOutcome o);
std::string_view outcome_text(ReplicatedKeyOutcome o);

// The marks stored beside a key row that narrow the reads of `admission::holders_own_id`, set by
// `admission::key_marks` wherever the engine writes the row.
struct KeyMarks {
  bool holder_signed_candidate = false;     // `admission::holder_signed_candidate`
  bool accord_conferral_candidate = false;  // `admission::accord_conferral_candidate`
};

// The columns a key rewrite (adoption, supersession) sets, prepared once for either dialect.
struct KeyRewrite {
  std::string envelope_json;
  std::optional<std::string> evidence_json;
  std::vector<std::string> roles;  // empty: stored as NULL
  crypto::Bytes content_hash;
  // The co-signatures the row hash covers travel with the record they sign.
  std::string additional_scrubs_json;
  KeyMarks marks;
};

// The stale time-out of a lease when none is given, or one too large to count in milliseconds.
inline constexpr std::chrono::seconds DEFAULT_LEASE_STALE_AFTER{30};

// The key listing's filter: each present member adds one condition.
struct FederationKeyFilter {
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> algorithm;
  std::optional<bool> revoked;
  std::optional<bool> pqc_completed;
  std::optional<std::string> cohort_scope;
};

// Where the previous page of the key listing ended.
struct FederationKeyCursor {
  std::string version;
  Instant last_valid_from{};
  std::string last_key_id;
};

// One change of a peer's metadata: the column, its new text (NULL when none; the policy's compact
// JSON) and the value the row takes.
struct PeerChange {
  enum class Field : std::uint8_t { alias, trust, notes, policy };
  Field field = Field::alias;
  std::optional<std::string> text;
  codec::TrustClass trust = codec::TrustClass::untrusted;
  std::optional<json::Value> policy;
};
// The row with the change applied, stamped `now` and hashed again.
void apply_peer_change(codec::PeerMetadataRow& row, const PeerChange& change, Instant now);

// One select of an operational feed.
struct FeedWindow {
  std::optional<Instant> since;  // rows asserted strictly later
  std::optional<Instant> at;     // else: rows asserted exactly then, without limit
  std::int64_t limit = 0;
};

// The goal listing's filter: each present member adds one condition; `scope_kind` is compared
// verbatim.
struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  std::optional<codec::GoalDimension> m1_dimension;
  bool include_retired = false;
};

// A goal's row as written: the goal, its collapsed text, its deliberation reference's compact JSON
// and its hash.
struct GoalRow {
  codec::Goal goal;
  std::string goal_text_canonical;
  std::optional<std::string> deliberation_json;
  std::string row_hash;
};
GoalRow goal_row(const codec::Goal& goal);
// Runs of space, tab, line feed, form feed and carriage return become one blank, none at the ends.
std::string collapse_whitespace(std::string_view text);
// The texts of a stored goal's columns, in the order every goal select uses.
inline constexpr std::string_view GOAL_COLUMNS =
    "goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at";

// How far an eviction degrades fountain content: all symbols, the source count, halfway between the
// source count and the minimum, the minimum, none.
enum class FountainTier : std::uint8_t { full, t2, t3, t4, t5 };
// The symbols a tier keeps of content with n source, k repair and m minimum viable symbols.
std::uint64_t fountain_tier_keep(FountainTier tier, std::uint64_t n, std::uint64_t k, std::uint64_t m);

// One publisher's content as held: the manifest's counts, the symbols stored and whether they still
// recover the content.
struct FountainHeldMeta {
  std::string content_id, corpus_kind, pqc_key_id;
  std::string admitted_at;  // the stored text
  std::optional<std::string> cohort_scope;
  std::uint64_t original_content_length = 0, content_bytes = 0;
  std::uint32_t n_source = 0, k_repair = 0, min_viable_symbols = 0, symbol_size = 0, held_symbols = 0;
  bool recoverable = false;
};

// A stored manifest's columns before their ranges are checked.
struct ManifestColumns {
  std::string content_id, corpus_kind;
  std::int64_t manifest_version = 0, n_source = 0, k_repair = 0, symbol_size = 0, original_content_length = 0,
               min_viable_symbols = 0;
  std::string symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id;
};
std::expected<records::FountainManifestV1, std::string> manifest_from_columns(ManifestColumns c);
// A held listing row: the counts read as stored, `held` the symbols counted, `envelope` its text.
std::expected<FountainHeldMeta, std::string> held_meta_from_columns(const ManifestColumns& c, std::string admitted_at,
                                                                   std::int64_t held);

// An accord proposal as stored: the proposal, its authority signature, its row hash and the time
// this store accepted it.
struct StoredAccordProposal {
  codec::AccordProposal proposal;
  std::optional<json::Value> authority_signature;
  std::string vazariv_row_hash;
  Instant created_at{};
};

// A participation as stored: the participation as received, the roster key it was admitted
// under, when this store accepted it (the window's clock) and its row hash.
struct StoredAccordParticipation {
  codec::AccordParticipation participation;
  std::string pinned_pubkey;
  Instant server_arrival_at{};
  std::string vazariv_row_hash;
};

// A decision as recorded, once per proposal; the steward signatures are not covered by the hash.
struct StoredAccordDecision {
  codec::AccordDecision decision;
  std::optional<json::Value> steward_signatures;
  std::string vazariv_row_hash;
  Instant decided_at{};
};

struct ActiveHalt {
  std::string family_key_id;
  std::string active_halt_id;
  Instant set_at{};
};

class FederationDirectory {
 public:
  explicit FederationDirectory(codec::HardwareAttestationPolicy policy = codec::HardwareAttestationPolicy::default_policy())
      : policy_(std::move(policy)) {}
  virtual ~FederationDirectory() = default;
  FederationDirectory(const FederationDirectory&) = delete;
  FederationDirectory& operator=(const FederationDirectory&) = delete;

  // The engine's own key: its derived id and the Ed25519 key (standard base64) that id holds
  // alone, on every key door, so that no row filed first locks the engine out of its own id. Any
  // other key id is free text. Asked only when a key row is filed.
  struct OwnKey {
    std::string key_id;
    std::string pubkey_ed25519_base64;
    std::optional<std::string> pubkey_ml_dsa_65_base64;  // where the engine signs with one
  };
  void hold_own_key(std::function<std::optional<OwnKey>()> own) { own_key_ = std::move(own); }
  std::optional<OwnKey> own_key() const { return own_key_ ? own_key_() : std::nullopt; }

  // --- Keys (1 to 7, 83, 88) ---------------------------------------------------------------
  FedResult<void> put_public_key(KeyRecord record);
  FedResult<ReplicatedKeyOutcome> supersede_canonical_record(KeyRecord record);
  FedResult<AdoptOutcome> adopt_scrub_upgrade(KeyRecord record);
  // Genesis: re-anchors a self-signed row to the founders' seed for the same keys. The founders'
  // signatures over the seed's envelope stand in for the row's own registration, which the seed
  // need not repeat; every other rule of an upgrade holds.
  FedResult<AdoptOutcome> adopt_genesis_seed(KeyRecord seed);
  virtual FedResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) = 0;
  virtual FedResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) = 0;
  virtual FedResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) = 0;
  // Every row registered under this Ed25519 public key text, whatever its key id.
  virtual FedResult<std::vector<KeyRecord>> list_keys_by_ed25519(std::string_view pubkey_ed25519_base64) = 0;
  // The self-signed rows holding the Ed25519 key (at most two, in key_id order), read through an
  // index of those rows alone.
  virtual FedResult<std::vector<KeyRecord>> self_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) = 0;
  // The reads that find a row the key's holder stands behind (`holders_own_id`) without reading
  // every row holding the key, each through an index of the rows it reads:
  //   - the rows holding it whose scrub key's row holds it too (the mark `scrub_key_holds_its_key`,
  //     which the store keeps as either row is written or goes), in key_id order, at most `limit`,
  //     after the key id `after` where given;
  //   - the rows holding it that `scrub_key_id` scrubbed, in key_id order, at most `limit`, after
  //     the key id `after` where given;
  //   - the rows holding it that may be their holder's word by a signature of their own (the mark
  //     `holder_signed_candidate`, `admission::holder_signed_candidate`), in key_id order;
  //   - every row marked `accord_conferral_candidate` (`admission::accord_conferral_candidate`),
  //     in key_id order: the rows whose scrub keys a holder of the accord's powers may be;
  //   - of the given key ids, the one a listing in key_id order (`list_keys_by_ed25519`) comes to
  //     first; none when the directory holds none of them.
  virtual FedResult<std::vector<KeyRecord>> keys_by_ed25519_scrubbed_by_its_key(std::string_view pubkey_ed25519_base64,
                                                                                std::optional<std::string_view> after,
                                                                                std::size_t limit) = 0;
  virtual FedResult<std::vector<KeyRecord>> keys_by_ed25519_scrubbed_by(std::string_view pubkey_ed25519_base64,
                                                                        std::string_view scrub_key_id,
                                                                        std::optional<std::string_view> after,
                                                                        std::size_t limit) = 0;
  virtual FedResult<std::vector<KeyRecord>> holder_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) = 0;
  // Of the rows holding the Ed25519 key, at `at`: one in its window, the ended one that ended last
  // and the one not yet begun that begins first, where there are such rows, in that order: at most
  // three rows, each through an index of the rows' window ends, whatever the number of rows holding
  // the key, and whatever order they were filed in. Given an ML-DSA-65 key, only rows holding it
  // beside the Ed25519 key are read: a row holding the Ed25519 key beside another is another
  // signer's, and must neither be the one row a seek answers nor cost the seek a step.
  virtual FedResult<std::vector<KeyRecord>> windows_by_ed25519(std::string_view pubkey_ed25519_base64,
                                                               std::optional<std::string_view> pubkey_ml_dsa_65_base64,
                                                               Instant at) = 0;
  virtual FedResult<std::vector<KeyRecord>> accord_conferral_candidates() = 0;
  virtual FedResult<std::optional<std::string>> first_in_key_order(std::span<const std::string> key_ids) = 0;
  // Takes a mark set at write (`KeyMarks`) off the rows of these key ids whose row hash is still
  // the one given (a row rewritten since it was judged keeps the mark its rewrite set), in one
  // statement.
  enum class KeyMark : std::uint8_t { holder_signed_candidate, accord_conferral_candidate };
  virtual FedResult<void> clear_key_marks(KeyMark mark, std::span<const std::string> key_ids,
                                          std::span<const std::string> row_hashes) = 0;
  FedResult<void> set_consent_role(std::string_view key_id, std::optional<std::string_view> consent_role);
  // Completes a hybrid-pending key row. The half must verify, after the row's Ed25519 scrub
  // signature, under the key that scrubbed the row: another scrubber's registered ML-DSA-65 key,
  // or for a self-scrubbed row the given key, which must be the one the row's signed registration
  // states (`pubkey_ml_dsa_65_base64`) or, where it states none, `host_tied_key`: a key the engine
  // itself vouches for (its own key, on its own row). Any other key is refused.
  FedResult<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,
                                           std::string_view scrub_signature_pqc,
                                           std::optional<std::string_view> host_tied_key = std::nullopt);
  // Completes only the scrub signature of a row whose scrubber is another key than the row's own:
  // the row's ML-DSA-65 key field describes its subject and keeps what it holds.
  FedResult<void> attach_key_scrub_pqc_signature(std::string_view key_id, std::string_view scrub_signature_pqc);
  // With `scrubbed_by`, only the rows that key scrubbed (and, for attestations, not local-tier
  // ones): the rows a sweep signing as that key may complete, so others never take its batch.
  FedResult<std::vector<HybridPendingRow>> list_hybrid_pending_keys(
      std::int64_t limit, std::optional<std::string_view> scrubbed_by = std::nullopt);
  // Genesis: writes an accord holder's self-scrubbed record unless its key id is taken, after its
  // hybrid scrub signature verifies under its own keys. A row already there is left as it is; the
  // genesis checks judge it.
  FedResult<void> seed_accord_holder(KeyRecord record);

  // --- Identity occurrences (22 to 26) ----------------------------------------------------------
  // The signed put admits a binding only after its signature and its signer's relation to the
  // identity verify, and replaces a stored binding only with a strictly later assertion; one whose
  // envelope signs no asserted_at takes the place of no other signed binding of its pair. The local
  // put is vouched for by the engine's own caller: last write wins, and it clears the signed
  // columns of the row it replaces, whose signature no longer covers the new content.
  FedResult<void> put_identity_occurrence(codec::SignedIdentityOccurrence occurrence);
  FedResult<void> put_identity_occurrence_local(codec::IdentityOccurrence occurrence);
  // Every binding of the identity, expired and revoked ones included, by occurrence_key_id.
  virtual FedResult<std::vector<codec::IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) = 0;
  // The bindings that carry their signed material, for replication.
  virtual FedResult<std::vector<codec::SignedIdentityOccurrence>> list_signed_identity_occurrences_for(
      std::string_view identity_key_id) = 0;
  // The live binding of an occurrence key: neither past its valid_until nor revoked by a revocation
  // in effect, since callers take the answer as proof that the key speaks for the identity. Where
  // the key's own registration names its identity, only a binding to that one. When several
  // identities bind the key: a signed binding first, then the newest assertion, then the identity
  // key id, so every call gives the same answer.
  virtual FedResult<std::optional<codec::IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id);
  // The identity the occurrence key's own registration names as `identity_key_id` (its holder's
  // word or the roster's, as for its identity type), none where it names none or only a voucher
  // does: the key is that identity's only, and a binding of it to another counts for nothing.
  FedResult<std::optional<std::string>> identity_named_by_key(std::string_view occurrence_key_id);
  // The signed bindings of the occurrence key to identities other than `identity_key_id` that no
  // revocation in effect ends, past their row's end or not: what may still hold the key.
  virtual FedResult<std::vector<codec::SignedIdentityOccurrence>> signed_bindings_to_others(
      std::string_view occurrence_key_id, std::string_view identity_key_id) = 0;

  // --- Organisations, memberships and partner records (44 to 53) -------------------------------
  // An organisation or membership must carry its signer's hybrid signature over `signed_envelope`,
  // verified with the key the directory holds for that signer (a root steward's too), and its typed
  // fields must equal the envelope's. The signer's authority is then established from the caller's
  // `key_directory` and `root_stewards`: the signer is a root steward, or its latest grant in the
  // organisation is a live org_admin grant whose chain reaches one. A partner record's typed fields
  // must equal its envelope's, and its stewards are counted against the caller's `steward_roster`.
  // Those lists decide who may speak for every organisation, so they must come from the host's own
  // configuration, never from what a peer sent. Records are append-only: the same record again is a
  // no-op, another record under a stored attestation_id is a conflict.
  FedResult<void> put_organization(codec::Organization organization, std::span<const verify::ThresholdMember> key_directory,
                                   std::span<const std::string> root_stewards);
  FedResult<void> put_org_membership(codec::OrgMembership membership,
                                     std::span<const verify::ThresholdMember> key_directory,
                                     std::span<const std::string> root_stewards);
  FedResult<void> put_partner_record(SignedPartnerRecord record, std::span<const verify::ThresholdMember> steward_roster);
  // The whole history of one key, withdrawn records included, by attestation_id.
  virtual FedResult<std::vector<codec::Organization>> list_organizations_for(std::string_view org_id) = 0;
  virtual FedResult<std::vector<codec::OrgMembership>> list_org_memberships_for(std::string_view org_id) = 0;
  virtual FedResult<std::vector<codec::PartnerRecord>> list_partner_records_for(std::string_view license_id) = 0;
  // Feeds: the records asserted after `since` (all without it), by (asserted_at, attestation_id).
  // A page never splits the records sharing one asserted_at, since a caller resumes from the last
  // asserted_at it received: it ends before a group that would not fit, and a group larger than
  // `limit` comes whole.
  FedResult<std::vector<codec::Organization>> list_organizations_since(std::optional<Instant> since,
                                                                      std::uint32_t limit);
  FedResult<std::vector<codec::OrgMembership>> list_org_memberships_since(std::optional<Instant> since,
                                                                         std::uint32_t limit);
  FedResult<std::vector<codec::PartnerRecord>> list_partner_records_since(std::optional<Instant> since,
                                                                         std::uint32_t limit);
  FedResult<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(std::optional<Instant> since,
                                                                               std::uint32_t limit);

  // --- Peer records (99 to 105) ------------------------------------------------------------------
  // The operator's own view of a peer, beside the peer's key row. The key must be a 32-byte
  // Ed25519 key; a key id of the derived form ("{slug}-{fingerprint}") must be the one derived
  // from it; the identity type passes the role gates of key registration (an accord holder's
  // evidence, "canonical" only when conferred). A hard removal deletes the key
  // row only when it is the placeholder that adding the peer created; a key registered in its own
  // right keeps its row and loses only the peer's metadata.
  FedResult<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                  std::string_view identity_type, std::optional<std::string_view> transport_identity);
  virtual FedResult<void> remove_peer_record(std::string_view key_id, bool hard) = 0;
  FedResult<void> update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias);
  FedResult<void> update_peer_trust(std::string_view key_id, codec::TrustClass trust);
  FedResult<void> update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes);
  FedResult<void> update_peer_policy(std::string_view key_id, const json::Value& policy);
  // The live peer's row; none for an unknown or soft-removed one.
  virtual FedResult<std::optional<codec::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) = 0;

  // --- Live group membership (55 to 58) ---------------------------------------------------------
  // A removal never edits a roster: it is a membership revocation kept beside the group, in effect
  // once its effective_at is at or before the clock (equality counts). These reads fold the
  // revocations into the rosters, with no transaction across their reads, and fail whole on the
  // first failed read. No rule re-admits a revoked key, whatever its joined_at.
  // The member's groups, in the order of the full-history listing, without those where a
  // revocation of the member is in effect at the instant read before the first read.
  FedResult<std::vector<codec::Family>> list_families_for_member_active(std::string_view member_key_id);
  FedResult<std::vector<codec::Community>> list_communities_for_member_active(std::string_view member_key_id);
  // The stored roster, in stored order, without every entry whose key a revocation in effect names
  // (the clock read after both reads); an unknown group is InvalidArgument.
  FedResult<std::vector<codec::FamilyMember>> active_family_members(std::string_view family_key_id);
  FedResult<std::vector<codec::CommunityMember>> active_community_members(std::string_view community_key_id);

  // --- Families, communities, location proofs, membership revocations, group versions --------
  // (28 to 43, 59, 68, 69). The admission rules are written once in groups.cpp: a member joins a
  // family or community, by creation, by addition or by supersession, only through the same
  // checks (registered key for a family; geographic and stewardship rules for a community), and
  // the role "founder" is given only at creation or by a supersession carrying an authorisation.
  FedResult<void> put_family(codec::Family family);
  // The hard-case event a membership change leaves, as the change's own transaction writes it.
  struct HardCaseRow {
    std::string event_id, kind, target_key_id, subject_key_id, detail_json;
    Instant emitted_at{};
  };
  // False when the key is already on the roster (nothing written). `admitted`, the admission's
  // event, is written in the roster's transaction, so an admission is never stored without it.
  FedResult<bool> add_family_member(std::string_view family_key_id, codec::FamilyMember member,
                                    std::optional<HardCaseRow> admitted = std::nullopt);
  virtual FedResult<std::optional<codec::Family>> lookup_family(std::string_view family_key_id) = 0;
  virtual FedResult<std::vector<codec::Family>> list_families_for_member(std::string_view member_key_id) = 0;
  FedResult<void> put_community(codec::Community community);
  FedResult<bool> add_community_member(std::string_view community_key_id, codec::CommunityMember member,
                                       std::optional<HardCaseRow> admitted = std::nullopt);
  // A swap: `in` joins the roster as an addition admits it (with `admitted`), then `out`'s removal
  // is stored, in one transaction, so a failure leaves neither. The result is the addition's.
  FedResult<bool> swap_family_member(codec::FamilyMember in, codec::FamilyMembershipRevocation out,
                                     HardCaseRow admitted);
  FedResult<bool> swap_community_member(codec::CommunityMember in, codec::CommunityMembershipRevocation out,
                                        HardCaseRow admitted);
  virtual FedResult<std::optional<codec::Community>> lookup_community(std::string_view community_key_id) = 0;
  virtual FedResult<std::vector<codec::Community>> list_communities_for_member(std::string_view member_key_id) = 0;
  // Geographic communities whose constraint cell holds the cell; [] for a text that is no cell.
  FedResult<std::vector<codec::Community>> communities_containing(std::string_view cell_id);

  FedResult<void> put_location_proof(codec::LocationProof proof);
  // Every proof of the subject, withdrawn and expired ones included, oldest asserted_at first.
  virtual FedResult<std::vector<codec::LocationProof>> list_location_proofs_for(std::string_view subject_key_id) = 0;

  FedResult<void> put_identity_occurrence_revocation(codec::IdentityOccurrenceRevocation r);
  virtual FedResult<std::vector<codec::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) = 0;
  FedResult<void> put_family_membership_revocation(codec::FamilyMembershipRevocation r);
  FedResult<void> put_community_membership_revocation(codec::CommunityMembershipRevocation r);
  virtual FedResult<std::vector<codec::FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) = 0;
  virtual FedResult<std::vector<codec::CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) = 0;

  // Replaces the live group named inside `new_group` as its next version and returns that
  // version. With `expected_version`, a group found at another version is a conflict.
  FedResult<std::uint32_t> supersede(codec::Cohort cohort, const json::Value& new_group,
                                     std::optional<json::Value> authorization,
                                     std::optional<std::uint32_t> expected_version = std::nullopt);
  FedResult<std::vector<GroupVersion>> list_group_versions(codec::Cohort cohort, std::string_view group_key_id);

  // --- Attestation reads (16, 17) -------------------------------------------------------------
  // Federation-tier attestations about / by the key, newest asserted_at first, without limit.
  virtual FedResult<std::vector<codec::Attestation>> list_attestations_for(std::string_view attested_key_id) = 0;
  virtual FedResult<std::vector<codec::Attestation>> list_attestations_by(std::string_view attesting_key_id) = 0;
  // Federation-tier rows filed under another key id whose statement a copy sent under `key_id`
  // holds too, newest asserted_at first: what a read or an eviction by that id reaches besides
  // the rows filed under it.
  virtual FedResult<std::vector<codec::Attestation>> list_attestations_copied_under(std::string_view key_id) = 0;
  // The key ids, still registered, a copy of the stored row's statement was sent under besides the
  // row's own, least first.
  virtual FedResult<std::vector<std::string>> statement_copied_under(const codec::Attestation& row) = 0;
  // The key ids, still registered, a copy of a federation-tier statement about `attested_key_id` was
  // sent under besides its row's own, byte order, each once: one seek by the key the statements are
  // about, so the reads of a key's granters find the grants a relay filed first under another id.
  virtual FedResult<std::vector<std::string>> list_copy_key_ids_about(std::string_view attested_key_id) = 0;
  // Takes the copy of the stored row's statement sent under `key_id` (not the row's own id).
  struct MovedStatement {
    std::string key_id, attested_key_id, vazariv_row_hash;
  };
  virtual FedResult<void> take_statement_copy(const codec::Attestation& row, std::string_view key_id) = 0;
  // Takes the copy the stored row itself is, under its own id: the row goes on under `moved`, a key
  // id another copy was sent under, whose copy it now is.
  virtual FedResult<void> move_statement(const codec::Attestation& row, const MovedStatement& moved) = 0;
  // Federation-tier attestations one signer signed (its Ed25519 key, standard base64, as the rows
  // record it) whose type starts with `type_prefix` (a non-empty text), whichever key id each was
  // filed under, newest asserted_at first: one seek led by the signer, so the read costs the
  // signer's own statements, never the key ids that hold its key.
  virtual FedResult<std::vector<codec::Attestation>> list_attestations_of_signer(std::string_view pubkey_ed25519_base64,
                                                                                 std::string_view type_prefix) = 0;
  // The attester's rows of this type that a "withdraws" row of the same attester names, each with
  // that withdrawal's asserted_at (a row named by several withdrawals comes once per withdrawal).
  struct WithdrawnRow {
    std::string attestation_id;
    json::Value attestation_envelope;
    Instant withdrawn_at{};
    std::string original_content_hash;  // hex, of the withdrawn claim
  };
  virtual FedResult<std::vector<WithdrawnRow>> list_withdrawn_by_their_attester(std::string_view attesting_key_id,
                                                                              std::string_view attestation_type) = 0;
  // Federation-tier attestations about the key of one type (`exact`), or of every type that
  // starts with `type` (`prefix`, a non-empty text), newest asserted_at first. They are read through
  // the index of (attested key, type), so a read about one kind of statement costs the rows of that
  // kind alone, whatever else strangers filed about the key.
  enum class TypeMatch : std::uint8_t { exact, prefix };
  virtual FedResult<std::vector<codec::Attestation>> list_attestations_for_type(std::string_view attested_key_id,
                                                                                std::string_view type,
                                                                                TypeMatch match) = 0;
  // The federation-tier retractions ("withdraws", "recants") one key signed about another, newest
  // asserted_at first. They are read through the index of (attested key, attesting key, type): a
  // retraction withdraws only what its own signer said, so the reads that weigh a statement ask for
  // its signer's alone, at a cost that stays the same however many retractions strangers, or the
  // signer about other keys, filed.
  virtual FedResult<std::vector<codec::Attestation>> list_retractions_about_by(std::string_view attested_key_id,
                                                                               std::string_view attesting_key_id) = 0;
  // The federation-tier retractions ("withdraws", "recants") `attesting_key_id` signed that name
  // `attestation_id` by reference, whatever key their row says they are about: one seek in the
  // index of (type, attesting key, id named), however many retractions other keys filed.
  virtual FedResult<std::vector<codec::Attestation>> list_retractions_naming_by(std::string_view attestation_id,
                                                                                std::string_view attesting_key_id) = 0;
  // The keys that granted federation-tier "delegates_to" rows about the key, each once, and the
  // rows one of them granted, newest asserted_at first. Both are read through the index of
  // delegations by (attested key, granter), so a read that needs only some granters' delegations
  // costs nothing for the rows of the others, however many each filed. `owner_bindings` reads the
  // owner bindings alone, through an index of their own, so that the plain delegations any key can
  // file about a node cost a read of its owners nothing. Its rows are every owner binding and may
  // hold a few others (on SQLite, an envelope naming a purpose member twice): the caller judges
  // each row with `is_owner_binding`. `from_users` reads the delegations whose granter's row names
  // the role "user" (every granter whose row holds the role, and a few others, whose rows the
  // caller judges), through an index of their own, so that the delegations keys without that role
  // file about a key cost nothing, however many keys file them; it lists the same rows as `any`
  // for a granter it names. The granters come in byte order, from the first after `after` on, at
  // most `limit` of them: a caller that may stop at the first reads them a few at a time.
  enum class DelegationKind : std::uint8_t { any, owner_bindings, from_users };
  virtual FedResult<std::vector<std::string>> list_delegation_granters_about(
      std::string_view attested_key_id, DelegationKind kind = DelegationKind::any, std::string_view after = {},
      std::size_t limit = SIZE_MAX) = 0;
  virtual FedResult<std::vector<codec::Attestation>> list_delegations_about_by(
      std::string_view attested_key_id, std::string_view attesting_key_id,
      DelegationKind kind = DelegationKind::any) = 0;
  // The union of the reads above for each (type, match), newest asserted_at first.
  FedResult<std::vector<codec::Attestation>> list_attestations_for_types(
      std::string_view attested_key_id, std::span<const std::pair<std::string_view, TypeMatch>> types);

  // --- Canonical-role withdrawals (8 to 10) -------------------------------------------------
  virtual FedResult<void> record_canonical_withdrawal(std::string_view key_id, std::optional<std::string_view> superseded_by,
                                                      std::string_view authority_decision_digest) = 0;
  virtual FedResult<std::optional<codec::CanonicalWithdrawal>> lookup_canonical_withdrawal(std::string_view key_id) = 0;
  virtual FedResult<std::vector<codec::CanonicalWithdrawal>> list_canonical_withdrawals() = 0;

  // --- Transport destinations (110 to 114) ---------------------------------------------------
  // Reachability bindings: no signature, no row hash, last write wins, with one exception: an
  // advisory announcement never replaces a rooted binding, so an unregistered key cannot take over
  // an address the directory vouched for. The transport keys, when present, are standard base64 of
  // 32 bytes. The listings return every row, by the order each names.
  FedResult<void> put_transport_destination(const codec::TransportDestination& destination);
  virtual FedResult<std::vector<codec::TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) = 0;
  virtual FedResult<std::vector<codec::TransportDestination>> list_all_transport_destinations() = 0;
  virtual FedResult<std::vector<codec::TransportDestination>> list_transport_destinations_by_destination(
      std::string_view destination) = 0;
  virtual FedResult<bool> remove_transport_destination(std::string_view occurrence_key_id,
                                                       std::string_view transport_kind,
                                                       std::string_view destination) = 0;

  // --- Goals (95 to 98) ----------------------------------------------------------------------
  // A goal is written once and may be retired once. The row hash covers the goal as it stands,
  // `retired_at` included, so retirement hashes the row again; the same goal put again (as first
  // put, or as retired) is a no-op, other content under its id a conflict. The declarer must be a
  // registered key.
  FedResult<void> put_goal(const codec::Goal& goal);
  virtual FedResult<std::optional<codec::Goal>> get_goal(const crypto::Uuid& goal_id) = 0;
  // Matching goals by (declared_at, goal_id); live ones only unless include_retired.
  virtual FedResult<std::vector<codec::Goal>> list_goals(const GoalsFilter& filter) = 0;
  // Keeps the first retirement time of a goal already retired.
  FedResult<void> retire_goal(const crypto::Uuid& goal_id, Instant retired_at);

  // --- Hard cases and wholeness witnesses (115 to 119) ---------------------------------------
  // An event is written once under its event_id; a repeat changes nothing. Listing: newest first,
  // by kind exactly and from `since` inclusive when given.
  virtual FedResult<void> record_hard_case(const verify::HardCaseEvent& event) = 0;
  virtual FedResult<std::vector<verify::HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                              std::optional<Instant> since) = 0;
  // Admits a witness only under the producer keys the directory holds for its peer_id (keys sent
  // with a witness would let anyone sign for any peer) and only when it was not observed more than
  // the allowed skew after `now` (such a witness would outrank, and so prune, genuine ones). Keeps
  // each peer's eight newest witnesses.
  FedResult<void> put_wholeness_witness(const verify::WholenessWitness& witness, std::string_view signature_base64,
                                        const std::optional<std::string>& signature_ml_dsa_65_base64,
                                        std::string_view pqc_key_id,
                                        std::optional<std::span<const std::string>> disclosed_leaves,
                                        Instant now);
  // Newest observation first, then highest epoch.
  virtual FedResult<std::vector<verify::WholenessWitnessRecord>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) = 0;
  virtual FedResult<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) = 0;

  // --- Held fountain content (124 to 126) ----------------------------------------------------
  virtual FedResult<std::optional<records::FountainManifestV1>> read_content_manifest(std::string_view content_id,
                                                                                     std::string_view corpus_kind) = 0;
  // The publisher's content, newest admission first, then by content_id.
  virtual FedResult<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view pqc_key_id) = 0;
  // The symbol rows deleted; 0 without a manifest for (content_id, corpus_kind). A content_id has
  // one corpus kind, so an eviction never reaches another kind's symbols.
  FedResult<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                          FountainTier tier);
  FedResult<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                              std::string_view corpus_kind);

  // --- Accord nonces and proposals (127 to 129, 137, 138) -------------------------------------
  // A nonce is issued per family and admits one proposal: the proposal that names it consumes it in
  // the same transaction that stores it. The same proposal again is a no-op (its first authority
  // signature and acceptance time stay); another proposal naming a used nonce is refused.
  virtual FedResult<void> issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) = 0;
  virtual FedResult<bool> accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) = 0;
  FedResult<void> put_accord_proposal(const codec::AccordProposal& proposal,
                                      const std::optional<json::Value>& authority_signature);
  virtual FedResult<std::optional<StoredAccordProposal>> get_accord_proposal(std::string_view proposal_digest) = 0;
  // Oldest acceptance first, then by digest; the action is compared as given.
  virtual FedResult<std::vector<StoredAccordProposal>> list_accord_proposals_by_anchor(
      std::string_view action, std::string_view prior_family_digest) = 0;

  // --- Accord participations, decisions and the active halt (130 to 136) ---------------------
  // What a put of a participation or decision met: no row (now inserted), a row with the same
  // hash, or one with another; or, for a first decision, votes stored since it was recounted
  // (nothing written: it is recounted).
  enum class AccordPut : std::uint8_t { inserted, noop, conflict, recount };
  // A participation is admitted against its stored proposal and the caller's standing roster, and
  // the roster seat must be a member of the proposal's family in this directory holding the keys
  // the directory has registered for it: a roster is never taken on the caller's word. One vote
  // per pinned key and proposal; an identical repeat is a no-op, any other is a conflict.
  FedResult<void> put_accord_participation(const codec::AccordParticipation& participation,
                                           std::span<const verify::ThresholdMember> standing_roster);
  // Earliest arrival first, ties by pinned key.
  virtual FedResult<std::vector<StoredAccordParticipation>> list_accord_participations(
      std::string_view proposal_digest) = 0;
  // A decision of a stored proposal is recorded only when its live set and counts are those of the
  // participations stored for it that arrived within the window (verified again against the
  // family's seats as the directory holds them, unverifiable rows left out), and an authorised one
  // only with the family's quorum of yes votes; one whose proposal copy names no stored proposal is
  // the caller's invalid argument. Written once; only the same content may be put again.
  FedResult<void> put_accord_decision(const codec::AccordDecision& decision,
                                      const std::optional<json::Value>& steward_signatures);
  virtual FedResult<std::optional<StoredAccordDecision>> get_accord_decision(std::string_view proposal_digest) = 0;
  // At most one halt per family; a clear removes it only when the id is the active one.
  virtual FedResult<void> set_active_halt(std::string_view family_key_id, std::string_view active_halt_id) = 0;
  virtual FedResult<std::optional<ActiveHalt>> get_active_halt(std::string_view family_key_id) = 0;
  virtual FedResult<void> clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id) = 0;

  // --- Shared-instance leases (106 to 109) --------------------------------------------------
  virtual FedResult<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
      std::optional<std::chrono::nanoseconds> stale_after) = 0;
  virtual FedResult<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease& lease) = 0;
  virtual FedResult<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(std::string_view instance_name) = 0;
  virtual FedResult<void> release_shared_instance_lease(const SharedInstanceLease& lease) = 0;


  // --- Trust-score admission gate ----------------------------------------------------------
  // Absent until the engine installs one; the attestation and revocation writes ask it for the
  // writer's score. The gate lives in the store, so every directory over it sees the same one.
  virtual void set_admission_gate(std::optional<verify::AdmissionGate> gate) = 0;

  // --- Revocations (20, 21, 85, 90) ---------------------------------------------------------
  // Admits (trust score, region, field forms, then the revocation admission: signing time not over
  // 300 s ahead, content hash, strict hybrid signature of the scrub key, the revoker's authority)
  // and inserts a revocation; the anti-rollback probe and the insert share one transaction, so of
  // two revocations of one key written at once only one with a given scrub_timestamp can pass.
  // A row scrubbed by `pending_signer` (the engine's own key, which completes its rows later) may
  // arrive with its Ed25519 half alone; every other row needs both halves.
  FedResult<void> put_revocation(codec::Revocation revocation, std::string_view pending_signer = {});
  // Every revocation of the key, latest effective_at first.
  virtual FedResult<std::vector<codec::Revocation>> revocations_for(std::string_view revoked_key_id) = 0;
  // In one statement, whatever the number of rows holding the key: every revocation of `key_id`,
  // and every revocation of another row holding `pubkey_ed25519_base64` (none when it is empty),
  // each with whether the key's own holder stands behind that row (see `HolderRevocation`).
  virtual FedResult<std::vector<HolderRevocation>> revocations_of_holder(std::string_view key_id,
                                                                        std::string_view pubkey_ed25519_base64) = 0;
  // Verifies the ML-DSA-65 half (over the canonical envelope followed by the row's Ed25519
  // signature, with the ML-DSA-65 key registered for the row's scrub key) and completes the row.
  FedResult<void> attach_revocation_pqc_signature(std::string_view revocation_id, std::string_view scrub_signature_pqc);
  // Pending rows, oldest revoked_at first; a negative limit lists them all.
  FedResult<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(
      std::int64_t limit, std::optional<std::string_view> scrubbed_by = std::nullopt);

  // --- Attestation store and local tier (12, 13, 19, 84, 86, 87, 89) ---------------------------
  // A local-tier row for the producer; the upsert first removes the producer's local rows of the
  // same dimension (exact text). Both return the new attestation_id.
  FedResult<std::string> attestation_upsert_local(LocalAttestationInput input);
  FedResult<std::string> attestation_insert_local(LocalAttestationInput input);
  // The same for each input in order; the first refusal ends the batch and is returned, and the
  // items written before it stay written (no enclosing transaction).
  FedResult<std::vector<std::string>> attestation_upsert_local_many(std::vector<LocalAttestationInput> inputs);
  FedResult<std::vector<std::string>> attestation_insert_local_many(std::vector<LocalAttestationInput> inputs);
  // Federation-tier "scores" attestations whose envelope's evidence_refs holds the exact text.
  virtual FedResult<std::vector<codec::Attestation>> attestations_binding_content(std::string_view content_hash) = 0;
  // As attach_revocation_pqc_signature, over the attestation's envelope.
  FedResult<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                   std::string_view scrub_signature_pqc);
  // A row of either tier; none when there is no such row.
  virtual FedResult<std::optional<codec::Attestation>> get_attestation(std::string_view attestation_id) = 0;
  // The statement `attesting_key_id` filed under `attestation_id`, whether it holds that id or was
  // kept aside because another key's row held it first: one seek in either place, however many
  // keys filed rows under the id. Where the signer has two rows under it, the one whose bytes
  // state the id comes first.
  // Where the signer has no row under the id, its statement a copy was sent under that id (the
  // newest, where the id names several).
  virtual FedResult<std::optional<codec::Attestation>> attestation_of_signer(std::string_view attestation_id,
                                                                             std::string_view attesting_key_id) = 0;
  // The signer's row of `attestation_type` under the id, first or aside, the one that signs the id
  // first: the statement of the type a reference names, where the id holds several of the signer's
  // (a relay filed one under the id of another, their bytes stating neither); where none is, the
  // signer's statement of the type a copy was sent under the id.
  virtual FedResult<std::optional<codec::Attestation>> attestation_of_signer_of_type(
      std::string_view attestation_id, std::string_view attesting_key_id, std::string_view attestation_type) = 0;
  // The attestation ids, besides the row's own, that a copy of the stored row's statement came under
  // and a withdrawal of its signer's reached it by as that withdrawal was written, least first: its
  // signer's references to any of them name it. An id a copy gains after the withdrawal naming it
  // was stored is none of them; so the read grows with the signer's withdrawals, not the copies.
  virtual FedResult<std::vector<std::string>> statement_sent_as(const codec::Attestation& row) = 0;
  // The federation-tier rows filed under `attestation_id` about `attested_key_id`, the first stored
  // under the id first, then those kept aside under it: one seek in either place, however many
  // keys filed rows about other keys under the id.
  virtual FedResult<std::vector<codec::Attestation>> attestations_about_under(std::string_view attestation_id,
                                                                              std::string_view attested_key_id) = 0;
  // Of the federation-tier rows filed under `attestation_id` about `attested_key_id`, one whose
  // signed bytes name `subject_key_id` among their subjects: one whose bytes sign the id before one
  // whose bytes do not, the row first stored under the id before those kept aside. One seek in the
  // same places, one row back, whatever rows other keys filed under the id about the key or anyone
  // else.
  virtual FedResult<std::optional<codec::Attestation>> attestation_naming_under(std::string_view attestation_id,
                                                                               std::string_view attested_key_id,
                                                                               std::string_view subject_key_id) = 0;
  // Moves a local row to the federation tier with the scrub envelope given; false when the row
  // already was federation-tier (nothing written). `withdraws_admission_rule`, when given, is the
  // rule that admitted the row on its way to the federation tier.
  FedResult<bool> promote_attestation(std::string_view attestation_id, std::string_view scrub_signature_classical,
                                      std::optional<std::string_view> scrub_signature_pqc,
                                      std::string_view original_content_hash, std::string_view scrub_key_id,
                                      Instant scrub_timestamp,
                                      std::optional<std::uint8_t> withdraws_admission_rule = std::nullopt);
  // Pending rows of both tiers, oldest asserted_at first; a negative limit lists them all.
  FedResult<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(
      std::int64_t limit, std::optional<std::string_view> scrubbed_by = std::nullopt);
  // Attestations of either tier that revoke consent (a withdrawal admitted by rule 2, 3 or 4, or
  // a dimension beginning with "consent:state:revoked", matched case-sensitively), asserted at
  // or after `since` when given, newest first.
  virtual FedResult<std::vector<codec::Attestation>> list_consent_revocations(std::optional<Instant> since) = 0;

  // --- Per-key trust columns (91 to 94) ---------------------------------------------------------
  FedResult<void> grant_trust(TrustGrant grant);
  // What grant_trust would refuse of the grant itself, its key's row included, writing nothing; a
  // trusted_by left empty is not refused.
  FedResult<void> check_trust_grant(const TrustGrant& grant);
  // Ends a live grant now; a key not trusted, already expired or unknown is left alone.
  FedResult<void> revoke_trust(std::string_view key, std::string_view revoked_by);
  // The trust columns of a key that was ever granted trust, expired or not.
  virtual FedResult<std::optional<TrustRow>> lookup_trust(std::string_view key) = 0;
  // Trusted keys, newest trusted_at first, ties by key_id descending.
  FedResult<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter);

  // --- Beside the interface: the engine's own reads and the agent signing-key registry ---------
  // Whether any attestation is filed under the key id (one index seek).
  virtual FedResult<bool> attestations_filed_under(std::string_view key_id) = 0;
  // One page of key rows, newest (valid_from, key_id) first, strictly below the cursor; the limit
  // is already checked.
  virtual std::expected<std::vector<KeyRecord>, errors::ReadError> list_keys_page(
      const FederationKeyFilter& filter, const std::optional<FederationKeyCursor>& cursor, std::int64_t limit) = 0;
  // Rows whose identity_type mentions "canonical" anywhere, by key_id in byte order; the caller
  // keeps those that hold the word as one of their comma-separated roles.
  virtual FedResult<std::vector<KeyRecord>> canonical_candidates() = 0;
  // Inserts an agent's signing key unless its id is taken; the stored key text when it was.
  struct AccordKeyInsert {
    bool inserted = false;
    std::optional<std::string> stored_key;
  };
  virtual std::expected<AccordKeyInsert, std::string> insert_accord_public_key(
      std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
      const std::optional<std::string>& description, const std::optional<Instant>& expires_at,
      const std::optional<std::string>& added_by) = 0;

  const codec::HardwareAttestationPolicy& hardware_policy() const { return policy_; }

  // --- Trust admission gate --------------------------------------------------------------------
  // The gate the attestation and revocation writes consult, shared by every directory over the
  // same store; none until a native host installs one.
  virtual std::shared_ptr<const verify::AdmissionGate> admission_gate() const { return nullptr; }

  // --- Federation-tier attestation write (11) ----------------------------------------------------
  // Runs the admission pipeline, then inserts the record as a verified federation-tier row
  // (whatever tier it names). A retraction this attester already stored at the federation tier
  // for the same attestation is a success that writes nothing; a taken attestation_id is a
  // conflict. The typed fields must equal those the signed envelope states; an envelope that names
  // no subject attests its signer only, or, for a retraction by reference, the referenced row's
  // subject. A second row of a stored signed statement is refused as a replay.
  FedResult<void> put_attestation(codec::Attestation attestation);
  // A retraction by reference whose envelope names no subject and whose target is not stored yet
  // is kept, not refused: it is signed and bound to its issuer, and statements may arrive in any
  // order. It retracts nothing until its target is stored; then it is judged against that target
  // as if it arrived now (bound through the target's subject, under the retraction rules), its
  // signer's standing taken at its signed time or its arrival. Every writer of an attestation row
  // calls this once the row is stored: each kept retraction of it by its signer or by a subject its
  // signed bytes name that is admitted is written, one refused is dropped with a warning; those of
  // other keys, which withdraw nothing of it, stay kept until they age out. A back-end failure
  // keeps the rest for a later call.
  // The target is the statement `attesting_key_id` filed under the id, whose signed bytes hash to
  // `original_content_hash` (lowercase hex).
  FedResult<void> release_withdrawals_of(std::string_view target_attestation_id, std::string_view attesting_key_id,
                                         std::string_view original_content_hash);
  // The id under which `attesting_key_id` keeps a retraction of `target_attestation_id` waiting for
  // it that `is_it` takes (its record decoded); none when it keeps none.
  FedResult<std::optional<std::string>> kept_retraction_id(
      std::string_view target_attestation_id, std::string_view attesting_key_id,
      const std::function<bool(const codec::Attestation&)>& is_it);

 protected:
  // A check that decides a write, taken again under a lock on `key_id` in the write's transaction:
  // the rows it is about, as stored then, go to `check`, whose refusal writes nothing. Two writes
  // it is about thus never both pass it on what the other has not yet written, in any thread,
  // engine or process. An owner binding's single-owner check gets the node's delegations by other
  // granters than the row's; a signed identity occurrence's check every binding of its key.
  template <class Row>
  struct WriteGate {
    std::string key_id;
    std::function<FedResult<void>(const std::vector<Row>&)> check;
  };
  using OwnerGate = WriteGate<codec::Attestation>;
  using OccurrenceGate = WriteGate<codec::IdentityOccurrence>;

 private:
  // One run of put_identity_occurrence's checks and write, the write taking `gate` again.
  FedResult<void> put_signed_occurrence_once(codec::SignedIdentityOccurrence occurrence, const OccurrenceGate& gate);

  enum class AttestationWrite : std::uint8_t { stored, kept, unchanged };
  // put_attestation's work after its argument checks, `arrived` being when the record came;
  // `kept_first` when it is a kept retraction released now that its target is stored.
  FedResult<AttestationWrite> write_attestation(codec::Attestation a, std::shared_ptr<const verify::AdmissionGate> gate,
                                                Instant arrived, bool kept_first = false);
  // One run of it; an owner binding's runs carry the gate its write takes again under the lock.
  FedResult<AttestationWrite> write_attestation_once(codec::Attestation a,
                                                     std::shared_ptr<const verify::AdmissionGate> gate, Instant arrived,
                                                     const OwnerGate* owner_gate, bool kept_first);
  // `release_found`: judge the kept withdrawals of a target found stored meanwhile; the signer's
  // own statement found stored meanwhile is judged either way, unless `as_sent`, where only one
  // about the key the withdrawal was sent about is.
  FedResult<AttestationWrite> keep_until_target(const codec::Attestation& a, Instant arrived,
                                                bool release_found = true, bool as_sent = false);
  // A withdrawal refused against another key's row under the id it names, kept for the signer's
  // own statement under that id should it arrive. True where it was kept and no other key's row
  // under the id is about the key it was sent about (the statement it names is not stored then);
  // a refusal to keep it changes no answer.
  FedResult<bool> keep_refused_withdrawal(const codec::Attestation& a, Instant arrived);
  // The kept retractions of the stored `target` by every key that holds a power over it.
  FedResult<void> release_withdrawals_for(const codec::Attestation& target);
  // The kept retractions of the stored `target` that one signer made, judged now.
  FedResult<void> release_withdrawals_by(const codec::Attestation& target, std::string_view signer);

 protected:
  // A kept retraction: the record as the sender gave it (its JSON form) and when it arrived.
  struct PendingWithdrawal {
    std::string attestation_id;
    std::string references_attestation_id;
    std::string attesting_key_id;
    std::string record_json;
    Instant received_at{};
  };
  // What one signer may keep waiting, and the arrival before which a kept one is swept.
  struct PendingBound {
    std::int64_t per_signer = 0;
    Instant swept_before{};
    // Whether a record its signer already keeps for the same target is this statement again.
    std::function<bool(std::string_view kept_record_json)> is_this_statement;
    // Whether a kept record is the one being kept: the same record, or the same signed statement
    // with other fields beside its signature (a relay's copy kept first under the signer's id).
    bool keeps_already(std::string_view kept_record_json, std::string_view record_json) const {
      return kept_record_json == record_json || (is_this_statement && is_this_statement(kept_record_json));
    }
    // Whether the record being kept stands beside a record its signer keeps under the same id, as
    // its second statement under the id does once stored: it signs the id and that one does not.
    std::function<bool(std::string_view kept_record_json)> stands_beside;
    enum class UnderId : std::uint8_t { free, kept, taken };
    // The record being kept, judged against its signer's records kept under its id.
    UnderId under_id(const std::vector<std::string>& kept, std::string_view record_json) const {
      for (const auto& record : kept)
        if (keeps_already(record, record_json)) return UnderId::kept;
      for (const auto& record : kept)
        if (!stands_beside || !stands_beside(record)) return UnderId::taken;
      return UnderId::free;
    }
  };
  enum class PendingKeep : std::uint8_t { kept, signer_full };
  // Sweeps what arrived before the bound's time, then keeps one unless its signer already keeps
  // the bound's count; the same statement kept again is a no-op under any id, its own included
  // (copies of one signature never fill a signer's count), another statement under a kept id a
  // conflict unless it stands beside the signer's kept ones there (see the bound's stands_beside).
  // The check and the keep hold the signer's lock.
  virtual FedResult<PendingKeep> keep_pending_withdrawal(const PendingWithdrawal& withdrawal,
                                                         const PendingBound& bound) = 0;
  // The kept retractions one signer made of the attestation, oldest arrival first, read through the
  // index of (target, signer): what other keys keep about it costs nothing here.
  virtual FedResult<std::vector<PendingWithdrawal>> pending_withdrawals_of(std::string_view target_attestation_id,
                                                                           std::string_view attesting_key_id) = 0;
  // Whether any retraction is kept waiting for the id: one seek, whoever keeps it.
  virtual FedResult<bool> pending_withdrawals_wait_for(std::string_view target_attestation_id) = 0;
  // The kept retraction `attesting_key_id` filed under the id (its store key, see keep).
  virtual FedResult<void> drop_pending_withdrawal(std::string_view attestation_id,
                                                  std::string_view attesting_key_id) = 0;
  // A retraction kept for `target`, sent under a key id of its signer's other than the one its
  // kept record came under: that id holds it too, beside the signed bytes (hex) it keeps.
  virtual FedResult<void> keep_copy_key_id(std::string_view attesting_key_id, std::string_view target,
                                           const crypto::Bytes& content_hash) = 0;

  // Whether a federation-tier row of this type by this attester names the attestation in its
  // envelope's references_attestation_id.
  virtual FedResult<bool> federation_retraction_stored(std::string_view attestation_type,
                                                       std::string_view attesting_key_id,
                                                       std::string_view references_attestation_id) = 0;
  // Judges a write against the stored rows of its signed statement, inside the write's transaction:
  // the stored rows that answer it as a copy of their statement, weakened where it weakens them, to
  // write back in its place; none when the row is to be inserted.
  using AttestationGuard =
      std::function<FedResult<std::vector<codec::Attestation>>(const std::vector<codec::Attestation>&)>;
  // The INSERT of a federation-tier row, in one transaction with the read of every stored row of
  // the same content hash whose attester holds the row's attester's public key, which `guard`
  // judges first (its refusal writes nothing; the rows it answers are updated instead).
  // `kept_first`: the row is a kept retraction released now (see stored_aside).
  virtual FedResult<void> insert_federation_attestation(const codec::Attestation& row, const std::string& envelope_json,
                                                        const std::string& subjects_json,
                                                        const crypto::Bytes& content_hash,
                                                        const AttestationGuard& guard,
                                                        const OwnerGate* owner_gate, bool kept_first) = 0;

 public:

 protected:
  // Dialect statements behind the shared rules. Each takes its connection (lock or pool client)
  // for itself and gives it back before returning.

  // Writes a new row unless the key id is taken; whether it did, or whether the row found holds
  // the same content (its stored hash equals the record's). A registration is a signed statement
  // too: its envelope and public key stored under another key id make it a replay, not written.
  enum class InsertResult : std::uint8_t { inserted, exists_same, exists_different, replays_registration };
  virtual FedResult<InsertResult> insert_key_row(const KeyRecord& record, const std::string& envelope_json,
                                                 const std::optional<std::string>& evidence_json,
                                                 const crypto::Bytes& content_hash,
                                                 const std::string& additional_scrubs_json,
                                                 const KeyMarks& marks) = 0;
  // The conditional rewrites; the number of rows changed.
  virtual FedResult<std::int64_t> update_key_adopt(const KeyRecord& record, const KeyRewrite& cols) = 0;
  // The upgrade both entries share; `founders_seed`: the record is a genesis seed the founders signed.
  FedResult<AdoptOutcome> adopt(KeyRecord record, bool founders_seed);
  virtual FedResult<std::int64_t> update_key_supersede(const KeyRecord& record, const KeyRewrite& cols,
                                                       const std::string& prior_row_hash) = 0;
  // A row rewritten as a copy of its own statement left it, while it still hashes to `prior_row_hash`.
  virtual FedResult<std::int64_t> update_key_copy(const KeyRecord& record, const KeyRewrite& cols,
                                                  const std::string& prior_row_hash) = 0;
  // Whether `record` is a stored row's statement again (a copy differing only in what its envelope
  // leaves unsaid); if so the row is left as weak as the weaker copy makes it and completed by a
  // verified ML-DSA-65 half it lacked. None of it is written when the copy is another statement.
  FedResult<bool> admit_key_copy(const KeyRecord& record);
  virtual FedResult<std::int64_t> update_consent_role(std::string_view key_id, std::string_view token) = 0;
  // Sets the ML-DSA-65 key field to `pubkey` (NULL when absent) with the half, where still pending.
  virtual FedResult<std::int64_t> update_key_pqc(std::string_view key_id, const std::optional<std::string>& pubkey,
                                                 std::string_view sig, Instant completed_at,
                                                 const std::string& row_hash) = 0;
 public:
  // id, envelope text, scrub_signature_classical and scrub_key_id of pending rows (and the tier
  // for attestations), oldest first.
  struct PendingText {
    std::string key_id;
    std::string envelope;
    std::string scrub_signature_classical;
    std::string scrub_key_id;
    std::optional<std::string> tier;
  };

 protected:
  virtual FedResult<std::vector<PendingText>> select_pending_keys(std::int64_t limit,
                                                                  std::optional<std::string_view> scrubbed_by) = 0;

  // Revocation statements. The guarded insert reads every stored revocation of the key, the rows of
  // the same statement stored against another key id of its signer, and the key ids holding the
  // signer's public key, and inserts in one transaction, serialised per revoked key and per
  // statement; `guard` judges the stored rows first: its refusal, or the stored time it answers
  // (anti-rollback), writes nothing; the stored rows that answer it are updated instead of an insert.
  // The answer is the held time, none once the row is written.
  using RevocationGuard =
      std::function<FedResult<RevocationJudgement>(const std::vector<codec::Revocation>&, const KeyIdSet& signer_key_ids)>;
  virtual FedResult<std::optional<Instant>> insert_revocation_guarded(const codec::Revocation& r,
                                                                     const std::string& envelope_json,
                                                                     const crypto::Bytes& content_hash,
                                                                     const RevocationGuard& guard) = 0;
  virtual FedResult<std::optional<codec::Revocation>> attach_lookup_revocation(std::string_view revocation_id) = 0;
  // The PQC completion of a pending row; the rows changed.
  virtual FedResult<std::int64_t> update_revocation_pqc(std::string_view revocation_id, std::string_view sig,
                                                        Instant completed_at, const std::string& row_hash) = 0;
  virtual FedResult<std::vector<PendingText>> select_pending_revocations(std::int64_t limit,
                                                                  std::optional<std::string_view> scrubbed_by) = 0;

  // Attestation statements.
  virtual FedResult<std::optional<codec::Attestation>> attach_lookup_attestation(std::string_view attestation_id) = 0;
  // Whether a row is stored under exactly this id text. Only SQLite can hold an id in another
  // spelling (one stored before ids had one form); PostgreSQL's uuid column holds one alone.
  virtual FedResult<bool> attestation_stored_as(std::string_view attestation_id) = 0;
  virtual FedResult<std::int64_t> update_attestation_pqc(std::string_view attestation_id, std::string_view sig,
                                                         Instant completed_at, const std::string& row_hash) = 0;
  virtual FedResult<std::vector<PendingText>> select_pending_attestations(std::int64_t limit,
                                                                  std::optional<std::string_view> scrubbed_by) = 0;
  // The promotion UPDATE guarded by tier = 'local'; the rows changed.
  virtual FedResult<std::int64_t> update_attestation_promote(const codec::Attestation& promoted,
                                                             const crypto::Bytes& content_hash) = 0;
  // Inserts a local row, after removing the producer's local rows of `dimension` when `replace`,
  // in one transaction.
  virtual FedResult<void> write_local_attestation_row(const codec::Attestation& row, const std::string& envelope_json,
                                                      const std::string& subjects_json,
                                                      const crypto::Bytes& content_hash,
                                                      const std::string& dimension, bool replace) = 0;

  // Trust statements; the rows changed.
  virtual FedResult<std::int64_t> update_trust_grant(const TrustGrant& grant) = 0;
  virtual FedResult<std::int64_t> update_trust_revoke(std::string_view key) = 0;
  virtual FedResult<std::vector<TrustRow>> select_trusted_keys(const TrustFilter& filter) = 0;

  // An identity occurrence as its row holds it: the record with its recomputed hash, the binding's
  // compact JSON, and for the signed put the signer, the envelope and the signature as JSON text.
  struct OccurrenceRow {
    codec::IdentityOccurrence occurrence;
    std::optional<std::string> transport_binding_json;
    std::string attesting_key_id;
    std::string signed_envelope_json;
    std::string signature_json;
  };
  // The signed upsert, guarded by a strictly later asserted_at and by `gate` (over every binding of
  // `gate.key_id`, under a lock on that key); the local one, unguarded, which sets the signed
  // columns to NULL.
  virtual FedResult<void> upsert_signed_occurrence(const OccurrenceRow& row, const OccurrenceGate& gate) = 0;
  virtual FedResult<void> upsert_local_occurrence(const OccurrenceRow& row) = 0;
  // Every binding of the occurrence key, by identity_key_id: what the signed put's gate compares.
  virtual FedResult<std::vector<codec::IdentityOccurrence>> bindings_of_occurrence(
      std::string_view occurrence_key_id) = 0;
  // The live binding the lookup answers, in its order, among the bindings to `named` alone where
  // that is given.
  virtual FedResult<std::optional<codec::IdentityOccurrence>> live_binding_of(
      std::string_view occurrence_key_id, const std::optional<std::string>& named) = 0;

  // Operational records: the insert unless the attestation_id is stored, answering the stored
  // row's hash when it was; the feed's page (after `since`, at most `limit` rows) and the whole
  // group asserted at one instant.
  virtual FedResult<std::optional<std::string>> insert_organization(const codec::Organization& r,
                                                                    const std::string& envelope_json) = 0;
  virtual FedResult<std::optional<std::string>> insert_org_membership(const codec::OrgMembership& r,
                                                                      const std::string& envelope_json) = 0;
  virtual FedResult<std::optional<std::string>> insert_partner_record(const SignedPartnerRecord& r,
                                                                      const std::string& envelope_json,
                                                                      const std::string& signatures_json) = 0;
  virtual FedResult<std::vector<codec::Organization>> select_organizations(const FeedWindow& w) = 0;
  virtual FedResult<std::vector<codec::OrgMembership>> select_org_memberships(const FeedWindow& w) = 0;
  virtual FedResult<std::vector<SignedPartnerRecord>> select_partner_records(const FeedWindow& w) = 0;

  // Peers: the placeholder key row (unless the key id is taken) and the metadata row, in one
  // transaction; one column of a live peer's row, with its new updated_at and hash.
  virtual FedResult<void> insert_peer(const KeyRecord& placeholder, const std::string& envelope_json,
                                      const codec::PeerMetadataRow& row) = 0;
  virtual FedResult<void> update_peer_field(std::string_view key_id, const PeerChange& change) = 0;

  // The transport destination upsert, which leaves a rooted row alone when the new one is advisory.
  virtual FedResult<void> upsert_transport_destination(const codec::TransportDestination& d) = 0;

  // The goal's insert unless its id is taken; then the stored row's hash and retirement time.
  struct StoredGoal {
    std::string row_hash;
    std::optional<Instant> retired_at;
  };
  virtual FedResult<std::optional<StoredGoal>> insert_goal_row(const GoalRow& row) = 0;
  // Sets retired_at and the new hash where the goal is still live.
  virtual FedResult<void> update_goal_retired(const crypto::Uuid& goal_id, Instant retired_at,
                                              const std::string& row_hash) = 0;

  // The admitted witness's insert (ignored when stored) and the prune of its peer, in one transaction.
  virtual FedResult<void> insert_witness_row(const verify::WholenessWitnessRecord& row, Instant admitted_at) = 0;

  // Deletes the content's symbols ranked beyond `keep` (by retention_priority, then symbol_id);
  // all of them without `keep`. The rows deleted; failures carry `label`.
  virtual FedResult<std::uint64_t> delete_fountain_symbols(std::string_view content_id,
                                                           std::optional<std::uint64_t> keep,
                                                           std::string_view label) = 0;

  // A proposal's row and the nonce it consumes, written together.
  struct AccordProposalRow {
    std::string digest;
    const codec::AccordProposal* proposal = nullptr;
    Instant window_until{};
    std::string proposal_json;
    std::optional<std::string> authority_signature_json;
    std::string row_hash;
    Instant created_at{};
  };
  // What the nonce said: unknown, used by another proposal (its digest), or now used by this one.
  struct NonceUse {
    bool issued = false;
    std::optional<std::string> used_by_other;
  };
  virtual FedResult<NonceUse> insert_accord_proposal(const AccordProposalRow& row) = 0;

  struct AccordParticipationRow {
    const codec::AccordParticipation* participation = nullptr;
    std::string pinned_pubkey;
    Instant window_until{}, signed_at{};
    std::string participation_json;
    std::string row_hash;
  };
  // The dedup read and the insert, together, under the proposal's lock, which a first decision's
  // insert takes too. The vote's `server_arrival_at` is stamped under that lock, so a vote stored
  // after a decision arrived after it, and one stored before it is one the decision can count.
  virtual FedResult<AccordPut> insert_accord_participation(const AccordParticipationRow& row) = 0;
  struct AccordDecisionRow {
    const codec::AccordDecision* decision = nullptr;
    std::string digest;
    Instant window_until{};
    std::string live_set_json;
    std::optional<std::string> steward_signatures_json;
    std::string decision_json;
    std::string row_hash;
    Instant decided_at{};
    // How many of the proposal's votes the decision's recount read: where set, the decision is
    // inserted only while the store holds exactly that many (else `recount`, nothing written).
    std::optional<std::size_t> votes_recounted;
  };
  virtual FedResult<AccordPut> insert_accord_decision(const AccordDecisionRow& row) = 0;

  // --- Statements of the group, location and revocation families ------------------------------
 public:
  enum class GroupTable : std::uint8_t { family, community };
  // The single INSERT of a new group; `members_json` is the roster's compact text.
 protected:
  virtual FedResult<void> insert_family_row(const codec::Family& f, const std::string& members_json) = 0;
  virtual FedResult<void> insert_community_row(const codec::Community& c, const std::string& members_json,
                                               const std::optional<std::string>& policy_json) = 0;
  // Rewrites the roster while the row still carries `old_hash`; the rows changed. `admitted` is
  // written with the roster, in one transaction, when the roster changed.
  virtual FedResult<std::int64_t> update_roster(GroupTable table, std::string_view key, const std::string& members_json,
                                                const std::string& new_hash, const std::string& old_hash,
                                                const std::optional<HardCaseRow>& admitted) = 0;
  // Communities whose policy marks them geographic, by key.
  virtual FedResult<std::vector<codec::Community>> geographic_communities() = 0;
  virtual FedResult<void> insert_location_proof_row(const codec::LocationProof& p) = 0;

 public:
  enum class RevocationKind : std::uint8_t { occurrence, family, community };
  // One revocation in the shape the three tables share; with its event and, for a community, the
  // epoch advance, all in one transaction.
  struct RevocationRow {
    RevocationKind kind = RevocationKind::family;
    std::string group_key_id, removed_key_id;
    Instant removed_at{}, effective_at{};
    std::optional<std::string> reason;
    std::string witness_json, row_hash;
    std::optional<HardCaseRow> event;
    // A swap's roster rewrite, written first in the same transaction and only over `old_hash`,
    // with its admission's event.
    struct RosterWrite {
      GroupTable table = GroupTable::family;
      std::string key, members_json, new_hash, old_hash;
      HardCaseRow admitted;
    };
    std::optional<RosterWrite> admission;
  };
 protected:
  virtual FedResult<void> insert_revocation_row(const RevocationRow& r) = 0;

  // A supersession's new columns and the check it must pass against the live row, which the store
  // reads with the row locked and passes as (live version, live roster) before writing anything.
  struct SupersedeWrite {
    GroupTable table = GroupTable::family;
    std::string_view history_word;  // the cohort word the history row is kept under
    std::string_view cohort_word;   // the word errors name
    std::string key, name, members_json, protocol, row_hash;
    Instant founded_at{};
    bool entrenched = false;
    std::optional<std::string> policy_json, authorization_json;
    Instant superseded_at{};
    std::function<FedResult<void>(std::uint32_t, const std::vector<codec::GroupMember>&)> check_live;
  };
  virtual FedResult<std::uint32_t> supersede_rows(const SupersedeWrite& w) = 0;
  // The history rows of the group (the cohort word they are kept under) and its live row, in the
  // order read; the live entry has is_current set.
  virtual FedResult<std::vector<GroupVersion>> read_group_versions(GroupTable table, std::string_view history_word,
                                                                    std::string_view key) = 0;

  // The PostgreSQL store names the key in its concurrent-completion conflict.
  virtual bool postgres_dialect() const = 0;

 private:
  FedResult<std::string> store_local_attestation(LocalAttestationInput input, bool replace);
  FedResult<ReplicatedKeyOutcome> supersede_step(KeyRecord record);
  FedResult<void> attach_key_pqc(std::string_view key_id, std::optional<std::string_view> pubkey_ml_dsa_65_base64,
                                 std::string_view scrub_signature_pqc);
  // The key a late ML-DSA-65 half of the row may be attached with, once the half verifies.
  FedResult<std::string> verified_key_pqc_half(const KeyRecord& row, std::string_view pubkey_ml_dsa_65_base64,
                                               std::string_view scrub_signature_pqc,
                                               std::optional<std::string_view> host_tied_key);
  FedResult<ReplicatedKeyRoute> classify_replicated_key(const KeyRecord& record);
  // The role gates of a key row that is about to be written: an accord holder's hardware evidence,
  // and a conferred (for canonical, unwithdrawn) `canonical` or `infra:attest` role.
  FedResult<void> check_claimed_roles(const KeyRecord& record);

  std::function<std::optional<OwnKey>()> own_key_;
  codec::HardwareAttestationPolicy policy_;
};

// The engine's directory over its back-end; shares the store.
std::shared_ptr<FederationDirectory> directory_for(const store::BackendDispatch& backend);

// --- Admission rules of groups and location proofs (groups.cpp) --------------------------------

// "founder_only", "unanimous", "majority", "quorum:N/M" (0 <= N <= M, M >= 1, unsigned 32-bit,
// optional "+"), "weighted:X", "custom:X"; anything else is ConsensusProtocolMalformed.
FedResult<void> validate_consensus_protocol(std::string_view protocol);
// The constraint cell of a geographic community's policy, when it has one.
std::optional<std::string> community_geographic_cell(const std::optional<json::Value>& policy);
// The cell checks of a location proof, in order: lowercase, hex, valid cell, declared resolution,
// the rough-only bound of resolution 7.
FedResult<void> validate_location_proof_cell(std::string_view cell_id, std::uint8_t cell_resolution);
inline constexpr std::uint8_t LOCATION_PROOF_MAX_RESOLUTION = 7;
// In force at `at`: not withdrawn, and without an end or ending strictly after `at`.
bool location_proof_in_force(const codec::LocationProof& p, Instant at);

// --- Admission of key records, written once over the interface ---------------------------------

// The record's Ed25519 key, which must be standard base64 of 32 bytes.
FedResult<crypto::Bytes> decode_key_record_ed25519(const KeyRecord& r);
// Whether a strict majority (m = n/2 + 1) of the roster's registered holders co-signed the
// record's registration envelope: its own scrub and `additional_scrubs`, each a whole hybrid
// signature over the RFC 8785 bytes, one count per distinct holder key; a revoked or expired
// holder's signature does not count. The refusal is the reason text; directory failures become
// reasons too.
std::expected<void, std::string> accord_m_of_n_authorization(FederationDirectory& dir, const KeyRecord& r,
                                                             std::span<const std::string> roster);
// The count itself: a strict majority of `members` signed the record's registration envelope,
// leaving out the signatures of the keys in `out_of_force`.
std::expected<void, std::string> majority_signed(const KeyRecord& r, std::span<const verify::ThresholdMember> members,
                                                 std::span<const std::string> out_of_force);
// A `canonical` claim (in identity_type) or an `infra:attest` claim (in `roles`) must be conferred
// by the accord majority (and, for canonical, not withdrawn); records without the role pass.
FedResult<void> check_canonical_role_claim(FederationDirectory& dir, const KeyRecord& r);
FedResult<void> check_infra_attest_role_claim(FederationDirectory& dir, const KeyRecord& r);
// The supersede policy over the stored row and a newer canonical record.
FedResult<bool> check_canonical_role_registration(FederationDirectory& dir, const KeyRecord& stored,
                                                  const KeyRecord& incoming);

// The registration gate: identifying fields, content hash of the RFC 8785 envelope, and a complete
// hybrid scrub signature by the record's own key or by a registered signer whose row is still
// valid. `allow_pending` admits a record without its ML-DSA-65 half when its Ed25519 half verifies
// (the soft window of publication).
FedResult<void> check_key_registration(FederationDirectory& dir, const KeyRecord& r, bool allow_pending = false);

// The statements sent under `key_id`: the rows filed under it and those whose copy came under it,
// filed under another id first, each once, as stored, newest asserted_at first. A statement is its
// signer's under every key id it was sent under, so every read by a key id reads these.
FedResult<std::vector<codec::Attestation>> attestations_sent_under(FederationDirectory& dir, std::string_view key_id);

// The live owner of a key: the one registered "user" key holding an unexpired, unretracted
// ownership delegation over it; none, or the ambiguous-owner error when several do.
FedResult<std::optional<std::string>> owner_of(FederationDirectory& dir, std::string_view key_id);

// Verifies a hybrid signature with the keys the directory holds for `key_id`: an unknown key is
// the crypto failure "verify_unknown_key", a failed lookup "federation directory lookup: {}".
std::expected<verify::HybridVerifyOutcome, errors::HybridVerifyError> verify_hybrid_via_directory(
    FederationDirectory& dir, crypto::ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<errors::LongDuration> row_age);

// Why a signature checked with the directory's keys did not count: the signature's refusal, or
// the directory's own failure to look the signer up (which says nothing of the signer).
using DirectoryVerifyError = std::variant<errors::HybridVerifyError, FederationError>;

// The same check, with a failed lookup kept as the directory's error. A door that stores what it
// verifies answers the store's failure (`store_failure`) as its back-end's, so the statement may
// be sent again; any other failure is the refusal `verify_hybrid_via_directory` gives.
std::expected<verify::HybridVerifyOutcome, DirectoryVerifyError> verify_hybrid_with_directory(
    FederationDirectory& dir, crypto::ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<errors::LongDuration> row_age);
// The store's failure behind a failed check, if that is why it failed (its `detail` the store's
// text).
const errors::federation::Backend* store_failure(const DirectoryVerifyError& e);
// The refusal as `verify_hybrid_via_directory` words it.
errors::HybridVerifyError verify_refusal(DirectoryVerifyError e);

// The pending rows with their envelopes parsed; the first text that is not JSON fails the listing
// with "{envelope_column} decode: {}".
FedResult<std::vector<HybridPendingRow>> parse_pending_rows(std::vector<FederationDirectory::PendingText> rows,
                                                            std::string_view envelope_column);

// --- Admission of identity occurrences, written once over the interface -------------------------

// One of "phone", "laptop", "server", "embedded", "agent", "service", exactly.
FedResult<void> validate_device_class(std::string_view device_class);
// Standard base64 with canonical padding, decoding to `expected` bytes.
FedResult<void> decode_encryption_pubkey_field(std::string_view label, std::string_view text, std::size_t expected);
// The signed envelope agrees with the typed record, its transport binding verifies under the
// attesting key's registered keys, and the signer is the identity or a live occurrence of it.
FedResult<void> verify_signed_identity_occurrence(FederationDirectory& dir, const codec::SignedIdentityOccurrence& o);

// The canonical bootstrap servers: rows whose identity_type holds the role `canonical`, by key_id,
// without the keys whose role was withdrawn (a tombstone not naming the key as its own successor):
// a withdrawn server is not advertised to nodes that join.
FedResult<std::vector<KeyRecord>> list_canonical_servers(FederationDirectory& dir);

// The digest that names a stored proposal.
std::string accord_proposal_digest_of(const codec::AccordProposal& proposal);

// The seats of a family as this directory holds it: each member of the family record, in roster
// order, with the keys registered for it; a member without a registered key holds no seat. No
// family, no seats.
FedResult<std::vector<verify::ThresholdMember>> family_seats(FederationDirectory& dir, std::string_view family_key_id);

// The live-quorum count of a proposal's stored participations against `seats`, over those that
// arrived by the proposal's `window_until`: every answer that counts votes (a decision's recount,
// the canonical-role tally) counts through here, so the same stored votes count the same. A
// participation that does not verify against its seat (or names no seat, or repeats a counted
// holder) is left out and logged, never counted and never allowed to stop the count. `rows_read`,
// where given, receives how many stored participations the count read, counted or not.
FedResult<verify::AccordTally> count_stored_participations(FederationDirectory& dir,
                                                           const codec::AccordProposal& proposal,
                                                           std::string_view digest,
                                                           std::span<const verify::ThresholdMember> seats,
                                                           std::size_t* rows_read = nullptr);

// Whether the two records carry the same hybrid public keys.
bool same_public_keys(const KeyRecord& a, const KeyRecord& b);
// Whether the id has the form of a derived key id ("{label slug}-{fingerprint}" of an Ed25519 key).
bool has_derived_form(std::string_view key_id);
// An id of the derived form names the key it was derived from: refused (`InvalidArgument`) for
// any other key `key` (raw Ed25519 bytes). An id of any other form passes.
FedResult<void> check_derived_id(std::string_view key_id, crypto::ByteView key);
// The first of the row's hashed times with digits below the microsecond (the store could not give
// it back as hashed), else none.
std::optional<std::string_view> sub_micro_key_time(const KeyRecord& r);
// The refusal of a record whose texts under the store's indexes exceed the id bound (both
// back-ends alike: PostgreSQL could not index them), else none.
std::optional<std::string> key_record_id_refusal(const KeyRecord& r);
// The invalid argument naming the first of (field, text) beyond the id bound, in the order given.
FedResult<void> ids_within_bound(std::initializer_list<std::pair<std::string_view, std::string_view>> ids);
inline bool self_signed(const KeyRecord& r) { return r.scrub_key_id == r.key_id; }

}  // namespace rodad::federation
