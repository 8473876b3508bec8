// The ordered admission of attestation writes, run by both directory stores before they write:
// the federation write (`admit_attestation`) and the local-tier writes (`admit_local_attestation`).
// Each step runs only when the ones before it passed; the first refusal is the answer and nothing
// is written. The checks are separate directory reads, not part of the insert's transaction.
//
// Besides the frame this file holds the checks that have no other home: the trust gate, the
// consent-record rules, local-tier eligibility, the node-delegate scope rule, the write-scope check
// and the tier-ingest verification of signed envelopes. The rules over delegations, communities,
// moderation and stewardship are reached through one seam each (rules.h).
//
// Thread-safety: the functions keep no state. The gate is passed in as a shared copy taken from
// the store's slot, so no lock is held while the scorer runs; any thread may call them at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"
#include "federation/records/attestation_input_json.h"
#include "verify/trust_gate.h"

namespace rodad::federation::admission {

// --- Single checks ------------------------------------------------------------------------------

// No gate, or a threshold at or below zero, admits without scoring; an unscored key scores 0.
FedResult<void> admit_by_trust_score(const verify::AdmissionGate& gate, std::string_view key_id);
// The gate step of the attestation and revocation writes: skipped without a gate or without a key.
FedResult<void> trust_gate_step(const std::shared_ptr<const verify::AdmissionGate>& gate, std::string_view key_id);

// The member's text, non-empty after trimming; else the consent rule 1 refusal naming it.
FedResult<std::string_view> require_nonempty_envelope_string(const json::Value& envelope, std::string_view member);
// Consent records ride "scores" with a non-empty subject, stance and time, and a stance a producer
// may assert. True when the record is a subject's revocation on the local tier.
FedResult<bool> validate_consent_record(std::string_view attestation_type, const json::Value& envelope,
                                        std::string_view tier);
// Local rows are cohort "self" and never capacity claims. True for a subject-side revocation
// ("withdraws" or a revoked consent state, by a key among the subjects).
FedResult<bool> check_local_tier_eligibility(std::string_view attestation_type, std::string_view dimension,
                                             std::string_view attesting_key_id,
                                             const std::vector<std::string>& subject_key_ids,
                                             std::string_view cohort_scope);
// A delegation to a node-only key may carry only "infra:" scopes.
FedResult<void> check_node_delegate_scopes(FederationDirectory& dir, const codec::Attestation& attestation);
// The cohort scope of a write, checked against the families or communities whose active roster
// holds the writer's identity (the occurrence's identity for an occurrence key); "family" and
// "community" pass only for a target in that set. A refusal is logged with its counter field.
FedResult<void> check_write_scope(FederationDirectory& dir, std::string_view writer_key_id, std::string_view operation,
                                  std::string_view cohort_scope, std::optional<std::string_view> target_key_id);
// The group an attestation is addressed to: its envelope's string member "cohort_target_id".
std::optional<std::string_view> attestation_scope_target(const codec::Attestation& a);
// The attesting key's identity_type; an unknown key is an invalid argument.
FedResult<std::string> attesting_identity_type(FederationDirectory& dir, std::string_view attesting_key_id);

// --- Tier-ingest verification -------------------------------------------------------------------

// The lowercase hex SHA-256 of the envelope's RFC 8785 bytes, after its hybrid signature verified
// strictly (both halves) under the attester's registered keys.
FedResult<std::string> verify_attestation_envelope(FederationDirectory& dir, std::string_view attestation_id,
                                                   std::string_view attesting_key_id, const json::Value& envelope,
                                                   std::string_view signature_classical,
                                                   const std::optional<std::string>& signature_pqc);
// The same, and the row's declared original_content_hash must equal the digest exactly.
FedResult<void> check_original_content_hash(FederationDirectory& dir, const codec::Attestation& attestation);

// --- The pipelines ------------------------------------------------------------------------------

// What the store supplies to the federation write beyond the directory's reads.
struct AttestationAdmissionContext {
  std::shared_ptr<const verify::AdmissionGate> gate;
  // Whether a retraction of this type by this attester naming the same attestation is stored.
  std::function<FedResult<bool>(std::string_view type, std::string_view attesting_key_id,
                                std::string_view references_attestation_id)>
      retraction_stored;
};

enum class AttestationAdmission : std::uint8_t {
  admitted,              // the store hashes and inserts the row
  duplicate_retraction,  // a repeated retraction: success, nothing written
};

// The federation write's order. The record is verified whatever its tier field says (the store
// writes it as a federation row). May set the attestation's withdraws_admission_rule.
FedResult<AttestationAdmission> admit_attestation(FederationDirectory& dir, codec::Attestation& attestation,
                                                  const AttestationAdmissionContext& context);

// The local-tier order. The digest of the envelope when the input had to be verified.
FedResult<std::optional<std::string>> admit_local_attestation(FederationDirectory& dir,
                                                              const LocalAttestationInput& input);

// A local row about to be signed and moved to the federation tier: the checks of the federation
// write that do not need its signature (trust gate, grammar, consent record, cohort and write
// scope, the rules). May set the attestation's withdraws_admission_rule.
FedResult<void> admit_promotion(FederationDirectory& dir, codec::Attestation& attestation,
                                const std::shared_ptr<const verify::AdmissionGate>& gate);

}  // namespace rodad::federation::admission
