// The closed vocabularies of the shared records: the key order of each record (which is also the
// order of its positional array form), the wire names of each enumeration, the texts by which a
// reader names what it expected, and the trace schema version. (The threshold-signature error is
// errors/threshold_error.h.)
//
// A name or key is matched exactly: same length, byte for byte, case-sensitive, no trimming and
// no aliases. A closed enumeration refuses any other name with "unknown variant `{}`, expected
// {}"; the two trace enumerations with a catch-all variant map any other name to it and never
// fail. Peers send these names, so the spellings and their order are a wire contract.
//
// Thread-safety: constants and pure functions only; the shared constants of the trace schema
// version live for the whole process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/algorithm.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::codec {

// ---------------------------------------------------------------------------------------------
// Enumerations and their wire names

enum class TraceLevel : std::uint8_t { generic, detailed, full_traces };
enum class TrustClass : std::uint8_t { untrusted, trusted, restricted, blocked };
enum class TrustPurpose : std::uint8_t { technical, deferral, contribution, service };
// The older per-key trust grant: what kind of trust a key holds, and how it was established.
enum class TrustType : std::uint8_t { temporary, partnered, anonymous };
enum class TrustRelationship : std::uint8_t { direct, registry };
// The class of an edge of the directory's trust topology.
enum class TrustEdgeType : std::uint8_t { direct, delegated, adversarial };
enum class GraphScope : std::uint8_t { LOCAL, IDENTITY, ENVIRONMENT, COMMUNITY };
enum class SensitivityLevel : std::uint8_t { low, medium, high, critical };
enum class OutboundStatus : std::uint8_t { Pending, Sending, AwaitingAck, Delivered, Abandoned };
enum class AbandonedReason : std::uint8_t { MaxAttempts, TtlExpired, OperatorCancel };
enum class SignedRecordKind : std::uint8_t {
  key_record,
  identity_occurrence,
  transport_destination,
  attestation,
  identity_occurrence_revocation,
};
enum class TaskClass : std::uint8_t {
  qa_eval,
  discord,
  real_user_discord,
  real_user_cli,
  real_user_api,
  wakeup_ritual,
  other,
};
enum class SignerOpName : std::uint8_t { Sign, PqcSign, PublicKey, PqcPublicKey, KeyId };
enum class OutboundQueueOpName : std::uint8_t {
  EnqueueOutbound,
  ClaimPendingOutbound,
  MarkTransportDelivered,
  MarkTransportFailed,
  MarkReplayResolved,
  MatchAckToOutbound,
  MarkAckReceived,
  SweepAckTimeouts,
  SweepTtlExpired,
  SweepExpiredClaims,
  OutboundStatusOf,
  ListOutbound,
  CancelOutbound,
  ReplayAbandoned,
};
enum class DirectoryOpName : std::uint8_t {
  LookupPublicKey,
  PutTransportDestination,
  ListTransportDestinationsFor,
  LookupSharedInstanceLease,
  AcquireSharedInstanceLease,
  HeartbeatSharedInstance,
  ReleaseSharedInstanceLease,
  ListAccordHolders,
  PutRevocation,
  PutPublicKey,
  PutLocationProof,
  PutIdentityOccurrence,
  PutFamily,
  PutCommunity,
  PutAttestation,
  PeerMetadataFor,
  ListOrgMembershipsSince,
  ListOrganizationsSince,
  ListHeldFountainContent,
  EvictFountainContentToTier,
  EvictFountainContentHardDelete,
  ReachableUnderScope,
  VerifyHybridViaDirectory,
  BuildDelegationGraph,
  AddPeerRecord,
  RemovePeerRecord,
  UpdatePeerAlias,
  UpdatePeerTrust,
  UpdatePeerNotes,
  UpdatePeerPolicy,
  ApplyReplicatedKeyRecord,
  LookupIdentityForOccurrence,
  ListAllTransportDestinations,
  ListTransportDestinationsByDestination,
  ListSignedIdentityOccurrencesFor,
  ListSignedRecords,
};
// Catch-all: `UNKNOWN`.
enum class TraceEventType : std::uint8_t {
  THOUGHT_START,
  SNAPSHOT_AND_CONTEXT,
  DMA_RESULTS,
  IDMA_RESULT,
  ASPDMA_RESULT,
  TSASPDMA_RESULT,
  VERB_SECOND_PASS_RESULT,
  CONSCIENCE_RESULT,
  ACTION_RESULT,
  LLM_CALL,
  ROUND_COMPLETE,
  UNKNOWN,
};
// Catch-all: `unknown`.
enum class TraceComponentType : std::uint8_t {
  observation,
  context,
  rationale,
  conscience,
  action,
  verb_second_pass,
  llm_call,
  deferral_routed,
  unknown,
};
enum class AccordAction : std::uint8_t { fire, roster_change, resume };
enum class AccordVote : std::uint8_t { yes, no, abstain };
enum class BindingProvenance : std::uint8_t { rooted, advisory };
enum class GoalDimension : std::uint8_t {
  sustainability,
  adaptivity,
  coherence,
  plurality,
  flourishing,
  justice,
  wonder,
};
enum class GoalScopeKind : std::uint8_t { single_declarer, cohort, federation };
enum class Cohort : std::uint8_t { self_, family, community, affiliations };

// Each enumeration's names in variant order. `values` is given only where the variants are not
// numbered 0, 1, 2, ... in that order; `catch_all` only for the two trace enumerations.
template <class E>
struct Vocabulary;

#define RODAD_VOCABULARY(E, ...)                                     \
  template <>                                                        \
  struct Vocabulary<E> {                                             \
    static constexpr std::string_view type_name = #E;                \
    static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

RODAD_VOCABULARY(TraceLevel, "generic", "detailed", "full_traces");
RODAD_VOCABULARY(TrustClass, "untrusted", "trusted", "restricted", "blocked");
RODAD_VOCABULARY(TrustPurpose, "technical", "deferral", "contribution", "service");
RODAD_VOCABULARY(TrustType, "temporary", "partnered", "anonymous");
RODAD_VOCABULARY(TrustRelationship, "direct", "registry");
RODAD_VOCABULARY(TrustEdgeType, "direct", "delegated", "adversarial");
RODAD_VOCABULARY(GraphScope, "LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY");
RODAD_VOCABULARY(SensitivityLevel, "low", "medium", "high", "critical");
RODAD_VOCABULARY(OutboundStatus, "Pending", "Sending", "AwaitingAck", "Delivered", "Abandoned");
RODAD_VOCABULARY(AbandonedReason, "MaxAttempts", "TtlExpired", "OperatorCancel");
RODAD_VOCABULARY(SignedRecordKind, "key_record", "identity_occurrence", "transport_destination",
                 "attestation", "identity_occurrence_revocation");
RODAD_VOCABULARY(TaskClass, "qa_eval", "discord", "real_user_discord", "real_user_cli", "real_user_api",
                 "wakeup_ritual", "other");
RODAD_VOCABULARY(SignerOpName, "Sign", "PqcSign", "PublicKey", "PqcPublicKey", "KeyId");
RODAD_VOCABULARY(OutboundQueueOpName, "EnqueueOutbound", "ClaimPendingOutbound", "MarkTransportDelivered",
                 "MarkTransportFailed", "MarkReplayResolved", "MatchAckToOutbound", "MarkAckReceived",
                 "SweepAckTimeouts", "SweepTtlExpired", "SweepExpiredClaims", "OutboundStatusOf",
                 "ListOutbound", "CancelOutbound", "ReplayAbandoned");
RODAD_VOCABULARY(DirectoryOpName, "LookupPublicKey", "PutTransportDestination", "ListTransportDestinationsFor",
                 "LookupSharedInstanceLease", "AcquireSharedInstanceLease", "HeartbeatSharedInstance",
                 "ReleaseSharedInstanceLease", "ListAccordHolders", "PutRevocation", "PutPublicKey",
                 "PutLocationProof", "PutIdentityOccurrence", "PutFamily", "PutCommunity", "PutAttestation",
                 "PeerMetadataFor", "ListOrgMembershipsSince", "ListOrganizationsSince",
                 "ListHeldFountainContent", "EvictFountainContentToTier", "EvictFountainContentHardDelete",
                 "ReachableUnderScope", "VerifyHybridViaDirectory", "BuildDelegationGraph", "AddPeerRecord",
                 "RemovePeerRecord", "UpdatePeerAlias", "UpdatePeerTrust", "UpdatePeerNotes",
                 "UpdatePeerPolicy", "ApplyReplicatedKeyRecord", "LookupIdentityForOccurrence",
                 "ListAllTransportDestinations", "ListTransportDestinationsByDestination",
                 "ListSignedIdentityOccurrencesFor", "ListSignedRecords");
RODAD_VOCABULARY(AccordAction, "fire", "roster_change", "resume");
RODAD_VOCABULARY(AccordVote, "yes", "no", "abstain");
RODAD_VOCABULARY(BindingProvenance, "rooted", "advisory");
RODAD_VOCABULARY(GoalDimension, "sustainability", "adaptivity", "coherence", "plurality", "flourishing",
                 "justice", "wonder");
RODAD_VOCABULARY(GoalScopeKind, "single_declarer", "cohort", "federation");
RODAD_VOCABULARY(Cohort, "self", "family", "community", "affiliations");

#undef RODAD_VOCABULARY

template <>
struct Vocabulary<crypto::ClassicalAlgorithm> {
  static constexpr std::string_view type_name = "ClassicalAlgorithm";
  static constexpr std::array<std::string_view, 3> names = {"EcdsaP256", "Ed25519", "EcdsaP384"};
  static constexpr std::array<crypto::ClassicalAlgorithm, 3> values = {
      crypto::ClassicalAlgorithm::EcdsaP256, crypto::ClassicalAlgorithm::Ed25519, crypto::ClassicalAlgorithm::EcdsaP384};
};

template <>
struct Vocabulary<crypto::PqcAlgorithm> {
  static constexpr std::string_view type_name = "PqcAlgorithm";
  static constexpr std::array<std::string_view, 5> names = {"MlDsa44", "MlDsa65", "MlDsa87",
                                                            "SlhDsaSha2_128s", "SlhDsaSha2_256s"};
  static constexpr std::array<crypto::PqcAlgorithm, 5> values = {
      crypto::PqcAlgorithm::MlDsa44, crypto::PqcAlgorithm::MlDsa65, crypto::PqcAlgorithm::MlDsa87,
      crypto::PqcAlgorithm::SlhDsaSha2_128s, crypto::PqcAlgorithm::SlhDsaSha2_256s};
};

template <>
struct Vocabulary<TraceEventType> {
  static constexpr std::string_view type_name = "TraceEventType";
  static constexpr std::array<std::string_view, 12> names = {
      "THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT",
      "ASPDMA_RESULT", "TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
      "ACTION_RESULT", "LLM_CALL", "ROUND_COMPLETE", "UNKNOWN"};
  static constexpr TraceEventType catch_all = TraceEventType::UNKNOWN;
};

template <>
struct Vocabulary<TraceComponentType> {
  static constexpr std::string_view type_name = "TraceComponentType";
  static constexpr std::array<std::string_view, 9> names = {
      "observation", "context", "rationale", "conscience", "action",
      "verb_second_pass", "llm_call", "deferral_routed", "unknown"};
  static constexpr TraceComponentType catch_all = TraceComponentType::unknown;
};

template <class E>
concept HasCatchAll = requires { Vocabulary<E>::catch_all; };

template <class E>
constexpr E variant_at(std::size_t i) {
  if constexpr (requires { Vocabulary<E>::values; }) return Vocabulary<E>::values[i];
  else return static_cast<E>(i);
}

template <class E>
constexpr std::size_t position_of(E e) {
  if constexpr (requires { Vocabulary<E>::values; }) {
    for (std::size_t i = 0; i < Vocabulary<E>::values.size(); ++i)
      if (Vocabulary<E>::values[i] == e) return i;
    return Vocabulary<E>::names.size();
  } else {
    return static_cast<std::size_t>(e);
  }
}

// The wire name of a variant.
template <class E>
constexpr std::string_view token(E e) {
  const std::size_t i = position_of(e);
  return i < Vocabulary<E>::names.size() ? Vocabulary<E>::names[i] : std::string_view("?");
}

// A name given as bytes, for the error text: each invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Name identification. A closed enumeration fails with the unknown-variant error (no position;
// readers of text add theirs); an enumeration with a catch-all answers it for any other name.
template <class E>
auto identify_name(std::string_view name) {
  const auto& names = Vocabulary<E>::names;
  if constexpr (HasCatchAll<E>) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return variant_at<E>(i);
    return Vocabulary<E>::catch_all;
  } else {
    using R = std::expected<E, json::DecodeError>;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return R(variant_at<E>(i));
    return R(std::unexpected(json::unknown_variant(lossy_utf8(name), names, {})));
  }
}

// An enumeration from a JSON value: its name as a string, or an object whose only key is the name
// with the value `null`. Positions and texts follow the value's origin.
template <class E>
std::expected<E, json::DecodeError> read_enum(const json::Value& v, json::Origin origin) {
  const auto& names = Vocabulary<E>::names;
  if constexpr (HasCatchAll<E>) {
    if (v.is_string()) return identify_name<E>(v.as_string());
    if (v.is_object() && v.members().size() == 1 && v.members().front().second.is_null())
      return identify_name<E>(v.members().front().first);
  }
  auto index = json::read_unit_variant(v, names, origin);
  if (!index) return std::unexpected(index.error());
  return variant_at<E>(*index);
}

// ---------------------------------------------------------------------------------------------
// Key vocabularies: each record's JSON keys in declared field order

namespace keys {
inline constexpr std::array<std::string_view, 6> AccordProposal = {
    "family_key_id", "action", "nonce", "window_until", "prior_family_digest", "payload_sha256"};
inline constexpr std::array<std::string_view, 7> AccordParticipation = {
    "family_key_id", "proposal_digest", "member_id", "vote", "window_until", "signed_at", "signature"};
inline constexpr std::array<std::string_view, 6> AccordDecision = {"proposal", "live_set", "yes",
                                                                   "no", "abstain", "authorized"};
inline constexpr std::array<std::string_view, 20> KeyRecord = {
    "key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type",
    "identity_ref", "valid_from", "valid_until", "registration_envelope", "original_content_hash",
    "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
    "pqc_completed_at", "vazariv_row_hash", "roles", "attestation_evidence", "consent_role",
    "additional_scrubs"};
inline constexpr std::array<std::string_view, 20> Attestation = {
    "attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "weight",
    "asserted_at", "expires_at", "attestation_envelope", "original_content_hash",
    "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
    "pqc_completed_at", "vazariv_row_hash", "subject_key_ids", "withdraws_admission_rule",
    "cohort_scope", "tier", "promoted_at"};
inline constexpr std::array<std::string_view, 15> Revocation = {
    "revocation_id", "revoked_key_id", "revoking_key_id", "reason", "revoked_at", "effective_at",
    "revocation_envelope", "original_content_hash", "scrub_signature_classical", "scrub_signature_pqc",
    "scrub_key_id", "scrub_timestamp", "pqc_completed_at", "observed_region", "vazariv_row_hash"};
inline constexpr std::array<std::string_view, 5> OccurrenceTransportBinding = {
    "reticulum_x25519_pubkey_base64", "reticulum_ed25519_pubkey_base64", "destination_hash_base64",
    "app_name", "aspects"};
inline constexpr std::array<std::string_view, 7> Family = {
    "family_key_id", "family_name", "members", "founded_at", "consensus_protocol",
    "consensus_protocol_entrenched", "vazariv_row_hash"};
inline constexpr std::array<std::string_view, 7> Community = {
    "community_key_id", "community_name", "members", "founded_at", "consensus_protocol", "policy_blob",
    "vazariv_row_hash"};
inline constexpr std::array<std::string_view, 12> AuditEntry = {
    "entry_id", "sequence_number", "tenant_id", "actor_id", "action_type", "subject_kind",
    "subject_id", "payload", "prev_hash", "entry_hash", "recorded_at", "signature"};
inline constexpr std::array<std::string_view, 5> TraceComponent = {"component_type", "event_type", "timestamp",
                                                                   "data", "agent_id_hash"};
inline constexpr std::array<std::string_view, 8> CorrelationMetadata = {
    "deployment_region", "deployment_type", "agent_role", "agent_template",
    "user_location", "user_timezone", "user_latitude", "user_longitude"};
// A trace and its deployment profile recognise exactly these keys and skip any other; the declared
// cohort axes of a feature record are the deployment profile's six keys.
inline constexpr std::array<std::string_view, 17> CompleteTrace = {
    "trace_id", "thought_id", "task_id", "agent_id_hash", "started_at", "completed_at", "trace_level",
    "trace_schema_version", "components", "deployment_profile", "cohort_scope", "cohort_target_id", "signature",
    "signature_key_id", "signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id"};
inline constexpr std::array<std::string_view, 6> DeploymentProfile = {
    "agent_role", "agent_template", "deployment_domain", "deployment_type", "deployment_region", "deployment_trust_mode"};
inline constexpr std::array<std::string_view, 6> BatchEnvelope = {
    "events", "batch_timestamp", "consent_timestamp", "trace_level", "trace_schema_version",
    "correlation_metadata"};
}  // namespace keys

// Key identification: the field's position, or none (the reader skips the key and its value).
std::optional<std::size_t> identify_key(std::span<const std::string_view> vocabulary, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Expected-shape texts: how a reader names itself in "invalid type: {}, expected {}" and its kin

std::string expected_struct(std::string_view record);                                 // "struct KeyRecord"
std::string expected_struct_variant(std::string_view enumeration, std::string_view variant);
std::string expected_adjacently_tagged(std::string_view enumeration);
// The bare word of the reader of an unsigned count of machine-word width.
inline constexpr std::string_view EXPECTED_USIZE = "usize";

// ---------------------------------------------------------------------------------------------
// Trace schema version: never fails, never validates; the four known versions are shared
// constants, anything else an owned copy. Both compare and print as their text.

class TraceSchemaVersion {
 public:
  static constexpr std::string_view V2_7_0 = "2.7.0";
  static constexpr std::string_view V2_7_9 = "2.7.9";
  static constexpr std::string_view V3_0_0 = "3.0.0";
  static constexpr std::string_view V2_7_LEGACY = "2.7.legacy";

  TraceSchemaVersion() : v_(V2_7_LEGACY) {}
  static TraceSchemaVersion from_text(std::string_view text);

  std::string_view text() const {
    return std::holds_alternative<std::string_view>(v_) ? std::get<std::string_view>(v_)
                                                        : std::string_view(std::get<std::string>(v_));
  }
  bool is_known() const { return std::holds_alternative<std::string_view>(v_); }

  friend bool operator==(const TraceSchemaVersion& a, const TraceSchemaVersion& b) {
    return a.text() == b.text();
  }
  friend bool operator==(const TraceSchemaVersion& a, std::string_view b) { return a.text() == b; }

 private:
  std::variant<std::string_view, std::string> v_;
};

}  // namespace rodad::codec
