// The federation records that several subsystems share and that the codecs hash and write: key
// records, attestations, revocations, location proofs, peers, identity occurrences, groups and
// their membership revocations, organisations, partner records, goals and canonical withdrawals.
// Plain values, fields in declared order, compared member by member; their readers live with the
// record types, their row hashes in codec/row_hash.h and their writers in codec/writers.h.
//
// Thread-safety: plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "crypto/bytes.h"
#include "crypto/uuid.h"
#include "json/json.h"

namespace rodad::codec {

// One further scrub signature of a key record.
struct ScrubSig {
  std::string scrub_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  friend bool operator==(const ScrubSig&, const ScrubSig&) = default;
};

struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  Instant valid_from{};
  std::optional<Instant> valid_until;
  json::Value registration_envelope;
  std::string original_content_hash;  // lowercase hex
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp{};
  std::optional<Instant> pqc_completed_at;
  std::string vazariv_row_hash;
  std::vector<std::string> roles;
  // Kept unparsed; present-but-null is not the same as absent (the accord-holder check tells them
  // apart).
  std::optional<json::Value> attestation_evidence;
  std::optional<std::string> consent_role;
  std::vector<ScrubSig> additional_scrubs;
  // Set where a stored end of the window is no instant the engine reads (PostgreSQL's infinities,
  // a text the parser refuses): the column and its text. Such a row is in force at no instant, and
  // its window fields hold nothing then.
  std::optional<std::string> window_unread;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

struct Attestation {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  Instant asserted_at{};
  std::optional<Instant> expires_at;
  json::Value attestation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp{};
  std::optional<Instant> pqc_completed_at;
  std::string vazariv_row_hash;
  std::vector<std::string> subject_key_ids;
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope = "federation";
  std::string tier = "federation";
  std::optional<Instant> promoted_at;
  // The Ed25519 key that verified the row (its signer, whatever key id names it), as the store
  // recorded it; empty on a record no store has read back yet. Never on the wire.
  std::string signer_key;
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct Revocation {
  std::string revocation_id;
  std::string revoked_key_id;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  Instant revoked_at{};
  Instant effective_at{};
  json::Value revocation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp{};
  std::optional<Instant> pqc_completed_at;
  std::string observed_region = "us";
  std::string vazariv_row_hash;
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;
  std::uint8_t cell_resolution = 0;
  Instant asserted_at{};
  std::optional<Instant> valid_until;
  std::optional<crypto::Bytes> attestation_evidence;
  std::optional<Instant> withdrawn_at;
  std::string vazariv_row_hash;
  friend bool operator==(const LocationProof&, const LocationProof&) = default;
};

struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;
  TrustClass trust = TrustClass::untrusted;
  std::optional<std::string> notes;
  std::optional<json::Value> policy_blob;
  std::optional<std::string> transport_identity;
  std::optional<Instant> removed_at;
  Instant inserted_at{};
  Instant updated_at{};
  std::string vazariv_row_hash;
  friend bool operator==(const PeerMetadataRow&, const PeerMetadataRow&) = default;
};

// The content-key-exchange public keys of an identity occurrence (base64 texts, not decoded here).
struct EncryptionPubkeys {
  std::string x25519_base64;
  std::string ml_kem_768_base64;
  friend bool operator==(const EncryptionPubkeys&, const EncryptionPubkeys&) = default;
};

struct OccurrenceTransportBinding {
  std::string reticulum_x25519_pubkey_base64;
  std::string reticulum_ed25519_pubkey_base64;
  std::string destination_hash_base64;
  std::string app_name;
  std::vector<std::string> aspects;
  friend bool operator==(const OccurrenceTransportBinding&, const OccurrenceTransportBinding&) = default;
};

struct IdentityOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;
  Instant asserted_at{};
  std::optional<Instant> valid_until;
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  std::optional<OccurrenceTransportBinding> transport_binding;
  std::string vazariv_row_hash;
  friend bool operator==(const IdentityOccurrence&, const IdentityOccurrence&) = default;
};

struct TransportBindingSignature {
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  friend bool operator==(const TransportBindingSignature&, const TransportBindingSignature&) = default;
};

struct SignedIdentityOccurrence {
  IdentityOccurrence identity_occurrence;
  std::string attesting_key_id;
  json::Value signed_envelope;
  TransportBindingSignature signature;
  friend bool operator==(const SignedIdentityOccurrence&, const SignedIdentityOccurrence&) = default;
};

// The three membership revocations share one shape; only the names of their first three members
// differ (see codec/row_hash.h).
struct IdentityOccurrenceRevocation {
  std::string identity_key_id;
  std::string occurrence_key_id;
  Instant revoked_at{};
  Instant effective_at{};
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string vazariv_row_hash;
  friend bool operator==(const IdentityOccurrenceRevocation&, const IdentityOccurrenceRevocation&) = default;
};

struct FamilyMembershipRevocation {
  std::string family_key_id;
  std::string removed_identity_key_id;
  Instant removed_at{};
  Instant effective_at{};
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string vazariv_row_hash;
  friend bool operator==(const FamilyMembershipRevocation&, const FamilyMembershipRevocation&) = default;
};

struct CommunityMembershipRevocation {
  std::string community_key_id;
  std::string removed_identity_key_id;
  Instant removed_at{};
  Instant effective_at{};
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string vazariv_row_hash;
  friend bool operator==(const CommunityMembershipRevocation&, const CommunityMembershipRevocation&) = default;
};

// One roster entry of a family or a community.
struct GroupMember {
  std::string key_id;
  Instant joined_at{};
  std::optional<std::string> role;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};
using FamilyMember = GroupMember;
using CommunityMember = GroupMember;

struct Family {
  std::string family_key_id;
  std::string family_name;
  std::vector<FamilyMember> members;
  Instant founded_at{};
  std::string consensus_protocol;
  bool consensus_protocol_entrenched = false;
  std::string vazariv_row_hash;
  friend bool operator==(const Family&, const Family&) = default;
};

struct Community {
  std::string community_key_id;
  std::string community_name;
  std::vector<CommunityMember> members;
  Instant founded_at{};
  std::string consensus_protocol;
  std::optional<json::Value> policy_blob;
  std::string vazariv_row_hash;
  friend bool operator==(const Community&, const Community&) = default;
};

struct Organization {
  std::string attestation_id;
  std::string org_id;
  std::string name;
  std::string org_type;
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  std::string status;
  Instant asserted_at{};
  std::optional<Instant> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Instant> withdrawn_at;
  std::string vazariv_row_hash;
  friend bool operator==(const Organization&, const Organization&) = default;
};

struct OrgMembership {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;
  std::string status;
  Instant asserted_at{};
  std::optional<Instant> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Instant> withdrawn_at;
  std::string vazariv_row_hash;
  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;
};

struct PartnerRecord {
  std::string attestation_id;
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;
  std::uint64_t revision = 0;
  Instant issued_at{};
  Instant expires_at{};
  Instant asserted_at{};
  json::Value signed_envelope;
  std::optional<Instant> withdrawn_at;
  std::string vazariv_row_hash;
  friend bool operator==(const PartnerRecord&, const PartnerRecord&) = default;
};

// The reference from a goal's alignment to a deliberation artifact (neither text is restricted).
struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;
  friend bool operator==(const DeliberationRef&, const DeliberationRef&) = default;
};

struct GoalScope {
  GoalScopeKind kind = GoalScopeKind::single_declarer;
  std::string cohort_id;  // only for `cohort`
  friend bool operator==(const GoalScope&, const GoalScope&) = default;
};

struct MetaGoalAlignment {
  GoalDimension dimension = GoalDimension::sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;
  friend bool operator==(const MetaGoalAlignment&, const MetaGoalAlignment&) = default;
};

struct Goal {
  crypto::Uuid goal_id{};
  std::string declared_by_key_id;
  Instant declared_at{};
  std::string goal_text;
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<Instant> retired_at;
  friend bool operator==(const Goal&, const Goal&) = default;
};

// The tombstone of a withdrawn canonical role.
struct CanonicalWithdrawal {
  std::string key_id;
  Instant withdrawn_at{};
  std::string authority_decision_digest;
  std::optional<std::string> superseded_by;
  std::string vazariv_row_hash;
  friend bool operator==(const CanonicalWithdrawal&, const CanonicalWithdrawal&) = default;
};

// One member's signature in a quorum.
struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  friend bool operator==(const ThresholdSignature&, const ThresholdSignature&) = default;
};

}  // namespace rodad::codec
