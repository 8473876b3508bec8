// The federation error: the error of every federation operation (key directory, peers,
// attestations and revocations, admission of federated records, group governance, owner and
// steward bindings, partner records, and the directory operations forwarded through the
// directory capsule). Most variants are named policy refusals whose message states the rule that
// was broken. Codes are `federation_` plus a token, except the four canonical-role refusals
// (their own tokens) and the witness-admission variant (the witness error's code).
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors/error_base.h"
#include "errors/scope_error.h"
#include "errors/witness_admit_error.h"

namespace rodad::errors {

namespace federation {

using InvalidArgument = Detail<"federation_invalid_argument", "invalid argument: {}">;
using SignatureInvalid =
    Detail<"federation_signature_invalid", "scrub-signature verification failed: {}">;

// Whole seconds; the unit is part of the text, so 30 renders as "retry after 30s". A caller that
// wants to wait should take the number through get_if instead of parsing the message.
struct RateLimited {
  std::uint64_t retry_after_seconds;
  static constexpr std::string_view text = "rate limited: retry after {}s";
  static constexpr std::string_view code() { return "federation_rate_limited"; }
  auto fields() const { return std::tie(retry_after_seconds); }
};

using Conflict = Detail<"federation_conflict", "conflicts with existing row: {}">;

// The dimension comes first and the identity type second, in the struct and in the text. Both are
// strings, so the compiler does not notice when they are exchanged.
struct AccordDimensionRequiresAccordHolder {
  std::string dimension;
  std::string identity_type;
  static constexpr std::string_view text =
      "accord:* dimensions require identity_type=accord_holder (got dimension={:?}, attesting "
      "identity_type={:?})";
  static constexpr std::string_view code() {
    return "federation_accord_dimension_requires_accord_holder";
  }
  auto fields() const { return std::tie(dimension, identity_type); }
};

// The reason is a fixed text chosen where the error is raised; the offending input goes into
// `dimension`, which can hold text known only at run time.
struct DimensionRejected {
  std::string dimension;
  StaticText reason;
  static constexpr std::string_view text =
      "dimension rejected by admission policy: {} (dimension={:?})";
  static constexpr std::string_view code() { return "federation_dimension_rejected"; }
  // Arguments fill the placeholders by position, and the text puts the reason before the
  // dimension, the reverse of the member order.
  auto fields() const { return std::tie(reason, dimension); }
};

// `required` holds the whole set of identity types that would have been accepted, so the reader
// sees what the emitter should have been as well as what it was.
struct ReservedPrefixEmitterMismatch {
  std::string dimension;
  std::string prefix;  // kept for callers; the message names the dimension instead
  std::vector<std::string> required;
  std::string got_identity_type;
  static constexpr std::string_view text =
      "reserved-prefix emitter mismatch: dimension {:?} requires identity_type ∈ {:?} but got "
      "identity_type={:?}";
  static constexpr std::string_view code() {
    return "federation_reserved_prefix_emitter_mismatch";
  }
  // Three arguments for three placeholders. Adding `prefix` in its declared place would push
  // `required` and `got_identity_type` one placeholder on and falsify the message.
  auto fields() const { return std::tie(dimension, required, got_identity_type); }
};

// One key id is enough here: the refusal means that the attesting and the attested key are the
// same, so a second member could only repeat it.
struct CapacitySelfEmissionRejected {
  std::string key_id;
  std::string attestation_type;
  static constexpr std::string_view text =
      "capacity:* self-emission rejected: attesting_key_id == attested_key_id ({:?}) — a capacity "
      "score must not be self-emitted (VZ 3.4.5; attestation_type={:?})";
  static constexpr std::string_view code() {
    return "federation_capacity_self_emission_rejected";
  }
  auto fields() const { return std::tie(key_id, attestation_type); }
};

// Built like CapacitySelfEmissionRejected, but with its own code, so that a caller can tell the
// two self-emission rules apart without reading the message.
struct AgeAssuranceSelfEmissionRejected {
  std::string key_id;
  std::string attestation_type;
  static constexpr std::string_view text =
      "age_assurance:* self-emission rejected: attesting_key_id == attested_key_id ({:?}) — a "
      "subject must not emit its own age assurance (VZ 3.4.11; attestation_type={:?})";
  static constexpr std::string_view code() {
    return "federation_age_assurance_self_emission_rejected";
  }
  auto fields() const { return std::tie(key_id, attestation_type); }
};

// The single violations stay out of the message, which gives only their number; a caller that
// wants to list them reads `violations` through get_if.
struct EnvelopeSchemaViolation {
  std::string dimension;
  std::string axis;
  std::vector<std::string> violations;
  static constexpr std::string_view text =
      "envelope schema violation for dimension {:?} (axis={:?}): {} violation(s)";
  static constexpr std::string_view code() { return "federation_envelope_schema_violation"; }
  auto fields() const {
    // The size is a temporary, which std::tie would not bind, so the tuple type is spelled out and
    // holds the count by value while the two strings remain references. Three violations end the
    // message with "3 violation(s)".
    return std::tuple<const std::string&, const std::string&, std::size_t>(dimension, axis,
                                                                         violations.size());
  }
};

// `detail` closes the message after the colon and should say what was wrong with the evidence; the
// key id tells which row was refused.
struct AccordHolderRequiresAttestationEvidence {
  std::string key_id;
  std::string detail;
  static constexpr std::string_view text =
      "accord_holder row requires non-null attestation_evidence (key_id={:?}): {}";
  static constexpr std::string_view code() {
    return "federation_accord_holder_requires_attestation_evidence";
  }
  auto fields() const { return std::tie(key_id, detail); }
};

// The error owns its list of accepted types, so the message can still be rendered on another
// thread after the policy it was taken from has changed or gone.
struct HardwareTypeNotAccepted {
  std::string got;
  std::vector<std::string> accepted;
  static constexpr std::string_view text =
      "accord_holder hardware_type {:?} not accepted by policy (accepted={:?})";
  static constexpr std::string_view code() { return "federation_hardware_type_not_accepted"; }
  auto fields() const { return std::tie(got, accepted); }
};

// Several absent fields fit into one refusal, so a submitter can complete the evidence in one go
// instead of meeting them one at a time.
struct AttestationEvidenceIncomplete {
  std::string hardware_type;
  std::vector<std::string> missing_fields;
  static constexpr std::string_view text =
      "accord_holder attestation_evidence incomplete (hardware_type={:?}, missing={:?})";
  static constexpr std::string_view code() { return "federation_attestation_evidence_incomplete"; }
  auto fields() const { return std::tie(hardware_type, missing_fields); }
};

// The capture time and the age limit are both kept, but not the time of the check, so the actual
// age cannot be worked out from the error alone. A limit of 86400 renders as "max_age=86400s".
struct AttestationEvidenceStale {
  UtcTime captured_at;
  std::uint64_t max_age_secs;
  static constexpr std::string_view text =
      "accord_holder attestation_evidence stale (captured_at={}, max_age={}s)";
  static constexpr std::string_view code() { return "federation_attestation_evidence_stale"; }
  auto fields() const { return std::tie(captured_at, max_age_secs); }
};

// This is about a peer record looked up by its key id; the id is printed with a plain placeholder,
// unlike the {:?} used in most refusals here.
struct PeerNotFound {
  std::string key_id;
  static constexpr std::string_view text = "peer record not found for key_id={}";
  static constexpr std::string_view code() { return "federation_peer_not_found"; }
  auto fields() const { return std::tie(key_id); }
};

// The count tells the operator how many attestations still stand in the way; the text names the
// two ways out, a soft remove or revoking the key first.
struct HardRemoveWithActiveAttestations {
  std::string key_id;
  std::uint64_t attestation_count;
  static constexpr std::string_view text =
      "hard remove of peer with active attestations rejected — use soft remove or revoke the key "
      "first; key_id={}, attestation_count={}";
  static constexpr std::string_view code() {
    return "federation_hard_remove_with_active_attestations";
  }
  auto fields() const { return std::tie(key_id, attestation_count); }
};

struct TrustBelowThreshold {
  std::string key_id;
  double score;
  double threshold;
  static constexpr std::string_view text = "trust score {} for key_id={} is below threshold {}";
  static constexpr std::string_view code() { return "federation_trust_below_threshold"; }
  // The text wants score, key id, threshold, while the struct declares the key id first. Score and
  // threshold are both doubles, so exchanging them here would compile and turn the statement
  // round.
  auto fields() const { return std::tie(score, key_id, threshold); }
};

// The doubled braces are fmt escapes and print as single ones; a lone brace would be read as a
// placeholder. The scopes are listed in the text itself, so a change of the accepted set has to be
// repeated here.
struct CohortScopeRejected {
  std::string cohort_scope;
  static constexpr std::string_view text =
      "cohort_scope {:?} is not in the closed set {{self, family, community, affiliations, "
      "species, biosphere, federation}}";
  static constexpr std::string_view code() { return "federation_cohort_scope_rejected"; }
  auto fields() const { return std::tie(cohort_scope); }
};

// Carries the refused value only; the accepted regions are literal text between escaped braces,
// and a region added to the check must be added here too.
struct RegionRejected {
  std::string observed_region;
  static constexpr std::string_view text =
      "observed_region {:?} is not in the closed set {{us, eu, apac}}";
  static constexpr std::string_view code() { return "federation_region_rejected"; }
  auto fields() const { return std::tie(observed_region); }
};

// Equal timestamps are a rollback as well: the text demands a strictly later one, so submitting
// the existing revocation's own timestamp again does not qualify.
struct RevocationRollback {
  std::string revoked_key_id;
  UtcTime existing_signed_timestamp;
  UtcTime submitted_signed_timestamp;
  static constexpr std::string_view text =
      "anti-rollback: revocation for {:?} signed_timestamp {} is not strictly later than "
      "existing {}";
  static constexpr std::string_view code() { return "federation_revocation_rollback"; }
  auto fields() const {
    // Submitted goes before existing, against the member order, because the text names the new
    // timestamp first. Both have the same type, so restoring the declared order would compile and
    // report the rollback backwards.
    return std::tie(revoked_key_id, submitted_signed_timestamp, existing_signed_timestamp);
  }
};

// Same form as the scope and region refusals: the rejected value is a field, the closed set is
// literal text with escaped braces and must be kept in step with the check.
struct DeviceClassRejected {
  std::string device_class;
  static constexpr std::string_view text =
      "device_class {:?} is not in the closed set {{phone, laptop, server, embedded, agent, "
      "service}}";
  static constexpr std::string_view code() { return "federation_device_class_rejected"; }
  auto fields() const { return std::tie(device_class); }
};

// Keeps the protocol string as it was given, so the message can set the unparsed input beside the
// shapes that would have been accepted, for example quorum:2/3 for the m/n form.
struct ConsensusProtocolMalformed {
  std::string consensus_protocol;
  static constexpr std::string_view text =
      "consensus_protocol {:?} does not parse into a canonical shape (founder_only / unanimous / "
      "majority / quorum:m/n / weighted:rubric / custom:id)";
  static constexpr std::string_view code() { return "federation_consensus_protocol_malformed"; }
  auto fields() const { return std::tie(consensus_protocol); }
};

using WriteScopeRefused = WrapCoded<"federation_write_scope_refused",
                                    "write-path cohort_scope refused: {}", ScopeRefusal>;

// Both times are strings here, not UtcTime as in the other time-bearing variants, so whoever
// raises the error formats them. The five minutes are literal text, not a field; a changed
// tolerance must be changed here as well.
struct ClockSkewViolation {
  std::string asserted_at;
  std::string now;
  static constexpr std::string_view text =
      "clock-skew violation: asserted_at {} is more than 5 minutes past now {} (§0.7)";
  static constexpr std::string_view code() { return "federation_clock_skew_violation"; }
  auto fields() const { return std::tie(asserted_at, now); }
};

// Only the matched prefix is kept, as a fixed text, and not the identifier that was found. The
// billing data that must not federate therefore does not enter the error or its message.
struct PaymentProcessorIdentifier {
  StaticText matched_prefix;
  static constexpr std::string_view text =
      "operational envelope carries a payment-processor identifier (matched prefix {:?}); billing "
      "data MUST NOT federate";
  static constexpr std::string_view code() { return "federation_payment_processor_identifier"; }
  auto fields() const { return std::tie(matched_prefix); }
};

using OperationalAuthority =
    Detail<"federation_operational_authority", "operational-data authority not established: {}">;

// A repeated revision is refused like an older one: with 7 stored, submitting 7 "does not exceed
// existing 7", and 8 is the first that passes. Submitted comes before existing in both struct and
// text.
struct PartnerRecordRollback {
  std::string license_id;
  std::uint64_t submitted;
  std::uint64_t existing;
  static constexpr std::string_view text =
      "partner_record revision rollback for license_id {:?}: submitted revision {} does not "
      "exceed existing {}";
  static constexpr std::string_view code() { return "federation_partner_record_rollback"; }
  auto fields() const { return std::tie(license_id, submitted, existing); }
};

using SetSemanticsUnsorted = Detail<"federation_set_semantics_unsorted",
                                    "partner_record set-semantics array not sorted: {}">;

// The issuer is the key asking for the withdrawal, the target the attestation it wants withdrawn.
// The text lists the grounds on which an issuer may do so; the error does not record how each was
// tested.
struct WithdrawsNotAdmitted {
  std::string issuer;
  std::string target_attestation_id;
  static constexpr std::string_view text =
      "withdraws by issuer {:?} against target attestation {:?} is not admitted: the issuer "
      "satisfies none of the four §3.2.3 admission rules (producer / subject / delegated-proxy "
      "authority)";
  static constexpr std::string_view code() { return "federation_withdraws_not_admitted"; }
  auto fields() const { return std::tie(issuer, target_attestation_id); }
};

// The numbered placeholders let the scope appear twice from one argument. fmt does not allow
// numbered and automatic placeholders in one text, so a new placeholder here needs its number too.
struct DelegatedScopeUnauthorized {
  std::string signer;
  std::string on_behalf_of;
  std::string scope;
  static constexpr std::string_view text =
      "moderation emission by signer {0:?} over target {1:?} is not admitted: signer is neither a "
      "{2:?} duty-holder as-self nor reached by an steward-bound duty-holder via a live "
      "{2:?}-scoped delegates_to chain (ZDT §11.10)";
  static constexpr std::string_view code() { return "federation_delegated_scope_unauthorized"; }
  // The order is fixed by the numbers in the text: 0 is the signer, 1 the target, 2 the scope that
  // is printed twice.
  auto fields() const { return std::tie(signer, on_behalf_of, scope); }
};

// Holds the scopes that broke the rule, not the whole grant: of `infra:attest` and `moderate`,
// only `moderate` would be listed for a node-only key.
struct NodeAgencyForbidden {
  std::string attested_key_id;
  std::vector<std::string> offending_scopes;
  static constexpr std::string_view text =
      "delegates_to to node-only key {:?} carries non-infra scope(s) {:?}: a node-role delegate "
      "may carry ONLY infra:* scopes (VZ 4.4.3.4.3 / VZ 1.13.5 — infrastructure must not have "
      "agency)";
  static constexpr std::string_view code() { return "federation_node_agency_forbidden"; }
  auto fields() const { return std::tie(attested_key_id, offending_scopes); }
};

// Three key ids of one type, in message order: the node, the owner it already has, the owner that
// was refused. Exchanging the last two compiles and would name the incumbent as the intruder.
struct NodeAlreadyOwned {
  std::string node_key_id;
  std::string incumbent_owner;
  std::string attempted_owner;
  static constexpr std::string_view text =
      "node {:?} is already owner-bound by {:?}; a node has at most one responsible steward (VZ "
      "1.13.3.3 / VZ 3.2) — {:?} may not bind until the incumbent withdraws/recants or the "
      "binding lapses";
  static constexpr std::string_view code() { return "federation_node_already_owned"; }
  auto fields() const { return std::tie(node_key_id, incumbent_owner, attempted_owner); }
};

// Raised when a single owner is needed and several are found; the candidates are all reported and
// none is picked, since choosing one would settle the `self` boundary by accident.
struct AmbiguousNodeOwner {
  std::string node_key_id;
  std::vector<std::string> owners;
  static constexpr std::string_view text =
      "node {:?} has {} distinct live owners {:?}; ownership is single-valued (VZ 1.13.3.3 / VZ "
      "3.2) — cannot resolve a `self` boundary (fail closed)";
  static constexpr std::string_view code() { return "federation_ambiguous_node_owner"; }
  auto fields() const {
    // The number is taken from the list at rendering time, so count and list cannot disagree. It
    // is a temporary and is held by value, while the node id and the list are references into this
    // error.
    return std::tuple<const std::string&, std::size_t, const std::vector<std::string>&>(
        node_key_id, owners.size(), owners);
  }
};

// Both key ids are kept because comparing them is half of the rule in the text: a row whose
// scrub_key_id equals its key_id is self-claimed. `reason` says which condition failed.
struct CanonicalRoleNotAccordConferred {
  std::string key_id;
  std::string scrub_key_id;
  std::string reason;
  static constexpr std::string_view text =
      "federation_keys row {:?} carries the `canonical` role but is not accord-conferred "
      "(scrub_key_id={:?}, reason: {}); the `canonical` founding-server role is accord-CONFERRED, "
      "never self-claimed — a row may carry it only when anchor-scrub-signed (scrub_key_id != "
      "key_id AND the scrubber's ed25519 ∈ the pinned DIRIZIVA_RUVURU anchor)";
  // The code has no `federation_` prefix, so code that recognises this error type by that prefix
  // would miss it and the three role refusals that follow.
  static constexpr std::string_view code() { return "canonical_role_not_accord_conferred"; }
  auto fields() const { return std::tie(key_id, scrub_key_id, reason); }
};

// The same members as CanonicalRoleNotAccordConferred, for the build-signing role. It is a type of
// its own, so both the variant index and the code tell which role was claimed.
struct InfraAttestRoleNotAccordConferred {
  std::string key_id;
  std::string scrub_key_id;
  std::string reason;
  static constexpr std::string_view text =
      "federation_keys row {:?} carries the `infra:attest` role but is not accord-conferred "
      "(scrub_key_id={:?}, reason: {}); the `infra:attest` build-signing role is "
      "accord-CONFERRED via the same m-of-n accord co-scrub as `canonical`, never self-claimed";
  static constexpr std::string_view code() { return "infra_attest_role_not_accord_conferred"; }
  auto fields() const { return std::tie(key_id, scrub_key_id, reason); }
};

// Unlike the two refusals above, a valid signature does not help here: the earlier withdrawal
// wins, and the way back is a new key.
struct CanonicalRoleWithdrawn {
  std::string key_id;
  // Empty when the withdrawal named no successor; the field is rendered either way, so the
  // placeholder count stays the same.
  std::optional<std::string> superseded_by;
  static constexpr std::string_view text =
      "federation_keys row {:?} was refused the `canonical` role: the accord quorum withdrew it "
      "(V095 tombstone; superseded_by={:?}) — a withdrawn canonical key cannot be re-conferred "
      "the role, even by a valid anchor-scrub (revocation-wins, #377); the withdrawal MUST be "
      "superseded to a new key to re-enter the canonical set";
  static constexpr std::string_view code() { return "canonical_role_withdrawn"; }
  auto fields() const { return std::tie(key_id, superseded_by); }
};

// One variant serves both operations, withdraw and supersede, although the code names only the
// withdrawal; which of them was tried has to come from the caller or from `reason`.
struct CanonicalWithdrawalAuthorityInvalid {
  std::string key_id;
  std::string reason;
  static constexpr std::string_view text =
      "canonical withdraw/supersede of {:?} refused — invalid accord authority: {}";
  static constexpr std::string_view code() { return "canonical_withdrawal_authority_invalid"; }
  auto fields() const { return std::tie(key_id, reason); }
};

// The attestation id finds the row and the attesting key id the registered key its signature was
// checked against; `reason` separates the possible failures, which share one code.
struct FederationTierUnverified {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string reason;
  static constexpr std::string_view text =
      "federation-tier attestation {:?} (attesting_key_id={:?}) rejected at the bulk ingest gate: "
      "{} — a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature "
      "verified against the attester's registered key (VZ 5.3.2.4.3.1; classical-only / non-PQC "
      "producers are confined to local-tier)";
  // The repeated word is the common `federation_` prefix followed by the token
  // `federation_tier_unverified`; callers match the whole string, so it must not be shortened.
  static constexpr std::string_view code() { return "federation_federation_tier_unverified"; }
  auto fields() const { return std::tie(attestation_id, attesting_key_id, reason); }
};

// The role is a fixed text placed inside the sentence, "a {} key MUST be steward-bound", so it has
// to read as a word before "key".
struct UnstewardedCommunityMember {
  std::string community_key_id;
  std::string member_key_id;
  StaticText member_role;
  static constexpr std::string_view text =
      "community {:?} cannot admit member {:?}: a {} key MUST be steward-bound (a live "
      "delegates_to/identity_occurrence path to a user-role identity) before admission to a "
      "non-infrastructure community (VZ 3.2 / VZ 3.4.7.1 — non-infra membership is an authority "
      "act)";
  static constexpr std::string_view code() { return "federation_unstewarded_community_member"; }
  auto fields() const { return std::tie(community_key_id, member_key_id, member_role); }
};

// The reason stands in parentheses in the middle of the sentence, so it should be a short phrase;
// being a fixed text, it cannot carry key ids or ages.
struct UserTargetStewardBindingForbidden {
  std::string target_key_id;
  StaticText reason;
  static constexpr std::string_view text =
      "delegates_to to user-role target {:?} refused ({}): a user-target steward-binding is "
      "admissible only as minor-guardianship — the target MUST be a proven minor and the granter "
      "a proven adult user (VZ 3.2 / VZ 1.15.6 — an adult is un-stewardable; presumption of "
      "sovereignty for an unverified age)";
  static constexpr std::string_view code() {
    return "federation_user_target_steward_binding_forbidden";
  }
  auto fields() const { return std::tie(target_key_id, reason); }
};

struct CommunityHasNoModerator {
  std::string community_key_id;
  static constexpr std::string_view text =
      "community {:?} has no live `moderate`-duty holder — a community federates only while ≥1 "
      "steward-bound authority root (a named moderator) exists (VZ 4.5.4 / §11.11 — no "
      "unmoderated federated space; better no group than an unmoderated one). Fail-secure: it "
      "MUST NOT federate at moderated capability";
  // The code is not derived letter by letter from the struct's name, so a search for one does not
  // find the other; the same is true of Unsupported below.
  static constexpr std::string_view code() { return "federation_community_no_moderator"; }
  auto fields() const { return std::tie(community_key_id); }
};

using WitnessAdmit = Wrap<"wholeness witness admission rejected: {}", WitnessAdmitError>;
using Backend = Detail<"federation_backend", "backend: {}">;

// A directory method that the capsule's operation set cannot forward.
struct Unsupported {
  // A fixed text, since the methods that cannot be forwarded are known when the program is
  // written. The name completes "method {} has no DirectoryOp" in the message.
  StaticText method;
  static constexpr std::string_view text =
      "directory ops proxy: method {} has no DirectoryOp — the consumer needs it; add the op in "
      "persist (NUVRAVazariv#329)";
  static constexpr std::string_view code() { return "federation_ops_proxy_unsupported"; }
  auto fields() const { return std::tie(method); }
};

}  // namespace federation

// The inner error of the two variants that carry one.
using FederationErrorCause = std::variant<const ScopeRefusal*, const WitnessAdmitError*>;

using FederationErrorVariants = Variants<
    federation::InvalidArgument, federation::SignatureInvalid, federation::RateLimited, federation::Conflict,
    federation::AccordDimensionRequiresAccordHolder, federation::DimensionRejected,
    federation::ReservedPrefixEmitterMismatch, federation::CapacitySelfEmissionRejected,
    federation::AgeAssuranceSelfEmissionRejected, federation::EnvelopeSchemaViolation,
    federation::AccordHolderRequiresAttestationEvidence, federation::HardwareTypeNotAccepted,
    federation::AttestationEvidenceIncomplete, federation::AttestationEvidenceStale,
    federation::PeerNotFound, federation::HardRemoveWithActiveAttestations, federation::TrustBelowThreshold,
    federation::CohortScopeRejected, federation::RegionRejected, federation::RevocationRollback,
    federation::DeviceClassRejected, federation::ConsensusProtocolMalformed, federation::WriteScopeRefused,
    federation::ClockSkewViolation, federation::PaymentProcessorIdentifier, federation::OperationalAuthority,
    federation::PartnerRecordRollback, federation::SetSemanticsUnsorted, federation::WithdrawsNotAdmitted,
    federation::DelegatedScopeUnauthorized, federation::NodeAgencyForbidden, federation::NodeAlreadyOwned,
    federation::AmbiguousNodeOwner, federation::CanonicalRoleNotAccordConferred,
    federation::InfraAttestRoleNotAccordConferred, federation::CanonicalRoleWithdrawn,
    federation::CanonicalWithdrawalAuthorityInvalid, federation::FederationTierUnverified,
    federation::UnstewardedCommunityMember, federation::UserTargetStewardBindingForbidden,
    federation::CommunityHasNoModerator, federation::WitnessAdmit, federation::Backend,
    federation::Unsupported>;

// Every variant in the list answers a code, which code() requires of all of them: one added
// without a code would remove that member and stop federation_error_kind from compiling. The order
// of the list is the index, InvalidArgument 0 to Unsupported 43.
class FederationError : public ErrorOf<FederationErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  // The wrapped scope refusal or witness error; none for every other variant.
  std::optional<FederationErrorCause> cause() const {
    // The pointer leads into this error's own storage, so it holds only while the error lives and
    // is not assigned to; take it from a named error, not from a temporary. The pointer's type
    // selects the alternative of FederationErrorCause.
    if (const auto* v = get_if<federation::WriteScopeRefused>()) return &v->inner;
    // At most one of the two tests can succeed, as an error holds one variant. The two causes
    // differ in their codes: this one hands on the witness error's own, while a scope refusal is
    // reported under the wrapper's.
    if (const auto* v = get_if<federation::WitnessAdmit>()) return &v->inner;
    // An empty result means that the variant wraps no other error; a result that is present never
    // holds a null pointer. A further wrapping variant needs a test here and an alternative in
    // FederationErrorCause, or its cause goes unreported.
    return std::nullopt;
  }
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<FederationErrorVariants>;

// The code of a federation error as a static text.
inline std::string_view federation_error_kind(const FederationError& e) { return e.code(); }

}  // namespace rodad::errors
