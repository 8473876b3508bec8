/*
 * Pins the number, code string and message text expected of the witness-admission and federation
 * errors, so that a changed word or code fails here. Two tables hand their rows to
 * expect_error_table, one table per error type. The tests after them cover what one row per
 * variant can't show: the other state of an optional field, number and quote rendering, and the
 * link between a FederationError and the error it wraps. That link shows in the code and message
 * of a wrapped WitnessAdmitError and in cause(), which gives a pointer to the inner error. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "case_table.h"
#include "errors/federation_error.h"

namespace rodad::errors {
namespace {

using namespace std::chrono;

// Gives the expected texts of the witness errors on their own. The RootMismatch text comes back
// inside a longer message in row 41 of the federation table, so a change of its wording has to be
// made in both places.
TEST(FederationErrorTable, WitnessAdmitError) {
  // The numbers start at 0 and rise by one per row. Variants with a payload print it:
  // HybridVerify{"ed25519"} ends in ": ed25519", and UnsupportedVersion{2, 1} takes the rejected
  // version first and the supported one second, giving "witness_version 2 (this build supports
  // 1)". The two numbers differ on purpose of the check, since swapped fields would then change
  // the text.
  expect_error_table<WitnessAdmitError>({
      {witness_admit::HybridRequired{}, 0, "witness_admit_hybrid_required",
       "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard "
       "cut"},
      {witness_admit::HybridVerify{"ed25519"}, 1, "witness_admit_hybrid_verify",
       "wholeness witness hybrid verify failed: ed25519"},
      {witness_admit::NamespaceInvalid{}, 2, "witness_admit_namespace_invalid",
       "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2"},
      {witness_admit::RootMismatch{}, 3, "witness_admit_root_mismatch",
       "wholeness witness root mismatch (signed root != recompute over disclosed leaves)"},
      {witness_admit::MalformedKey{"short"}, 4, "witness_admit_malformed_key",
       "wholeness witness malformed producer key: short"},
      {witness_admit::MalformedSignature{"short"}, 5, "witness_admit_malformed_signature",
       "wholeness witness malformed signature: short"},
      {witness_admit::UnsupportedVersion{2, 1}, 6, "witness_admit_unsupported_version",
       "unsupported wholeness witness_version 2 (this build supports 1)"},
      {witness_admit::MalformedRoot{}, 7, "witness_admit_malformed_root",
       "wholeness witness malformed merkle_root (not 64 hex chars)"},
  });
}

// Covers the rows numbered 0 to 43 in order. The codes can't be derived from the type names: rows
// 33 to 36 have no "federation_" prefix, row 37 has it twice because the type's own name starts
// with Federation, row 40 drops the "Has" of CommunityHasNoModerator, row 41 takes the inner
// witness code, and Unsupported in row 43 becomes "federation_ops_proxy_unsupported". They are
// written out as literals, so renaming a type leaves the expected code as it is.
TEST(FederationErrorTable, EveryVariant) {
  namespace f = federation;
  // Noon UTC on 1 May 2024, a whole second, so row 13 prints "12:00:00 UTC" with no fraction. Row
  // 19 adds 1s for the existing time and 500ms for the signed one, which puts the signed time half
  // a second before the existing one and shows both forms of the clock text in one message,
  // "12:00:00.500" and "12:00:01".
  const UtcTime t0 = sys_days{2024y / May / 1} + 12h;
  // The order of fields in the braces can differ from their order in the message.
  // DimensionRejected{"evil:v1", "morally_charged_stem"} prints the reason first, and
  // RevocationRollback takes the existing time before the signed one but prints the signed one
  // first, while PartnerRecordRollback takes submitted 3 before existing 5 and prints them that
  // way. A list may print as its size: "a", "b", "c" in EnvelopeSchemaViolation give "3
  // violation(s)", and AmbiguousNodeOwner prints both the count 2 and the names. Rows 33 and 34
  // pass the same id as key and scrub key, which is the self-scrubbed case.
  expect_error_table<FederationError>({
      {f::InvalidArgument{"limit"}, 0, "federation_invalid_argument", "invalid argument: limit"},
      {f::SignatureInvalid{"ed25519"}, 1, "federation_signature_invalid",
       "scrub-signature verification failed: ed25519"},
      {f::RateLimited{30}, 2, "federation_rate_limited", "rate limited: retry after 30s"},
      {f::Conflict{"k1"}, 3, "federation_conflict", "conflicts with existing row: k1"},
      {f::AccordDimensionRequiresAccordHolder{"accord:vote", "user"}, 4,
       "federation_accord_dimension_requires_accord_holder",
       R"(accord:* dimensions require identity_type=accord_holder (got dimension="accord:vote", attesting identity_type="user"))"},
      {f::DimensionRejected{"evil:v1", "morally_charged_stem"}, 5, "federation_dimension_rejected",
       R"(dimension rejected by admission policy: morally_charged_stem (dimension="evil:v1"))"},
      {f::ReservedPrefixEmitterMismatch{"capacity:cpu:v1", "capacity:", {"node", "service"},
                                        "user"},
       6, "federation_reserved_prefix_emitter_mismatch",
       R"(reserved-prefix emitter mismatch: dimension "capacity:cpu:v1" requires identity_type ∈ ["node", "service"] but got identity_type="user")"},
      {f::CapacitySelfEmissionRejected{"k1", "capacity:cpu:v1"}, 7,
       "federation_capacity_self_emission_rejected",
       R"(capacity:* self-emission rejected: attesting_key_id == attested_key_id ("k1") — a capacity score must not be self-emitted (VZ 3.4.5; attestation_type="capacity:cpu:v1"))"},
      {f::AgeAssuranceSelfEmissionRejected{"k1", "age_assurance:adult:v1"}, 8,
       "federation_age_assurance_self_emission_rejected",
       R"(age_assurance:* self-emission rejected: attesting_key_id == attested_key_id ("k1") — a subject must not emit its own age assurance (VZ 3.4.11; attestation_type="age_assurance:adult:v1"))"},
      {f::EnvelopeSchemaViolation{"scores:v1", "quality", {"a", "b", "c"}}, 9,
       "federation_envelope_schema_violation",
       R"(envelope schema violation for dimension "scores:v1" (axis="quality"): 3 violation(s))"},
      {f::AccordHolderRequiresAttestationEvidence{"k1", "evidence is null"}, 10,
       "federation_accord_holder_requires_attestation_evidence",
       R"(accord_holder row requires non-null attestation_evidence (key_id="k1"): evidence is null)"},
      {f::HardwareTypeNotAccepted{"software", {"tpm", "hsm"}}, 11,
       "federation_hardware_type_not_accepted",
       R"(accord_holder hardware_type "software" not accepted by policy (accepted=["tpm", "hsm"]))"},
      {f::AttestationEvidenceIncomplete{"tpm", {"quote"}}, 12,
       "federation_attestation_evidence_incomplete",
       R"(accord_holder attestation_evidence incomplete (hardware_type="tpm", missing=["quote"]))"},
      {f::AttestationEvidenceStale{t0, 86400}, 13, "federation_attestation_evidence_stale",
       "accord_holder attestation_evidence stale (captured_at=2024-05-01 12:00:00 UTC, "
       "max_age=86400s)"},
      {f::PeerNotFound{"k2"}, 14, "federation_peer_not_found", "peer record not found for key_id=k2"},
      {f::HardRemoveWithActiveAttestations{"k2", 3}, 15,
       "federation_hard_remove_with_active_attestations",
       "hard remove of peer with active attestations rejected — use soft remove or revoke the key "
       "first; key_id=k2, attestation_count=3"},
      {f::TrustBelowThreshold{"k3", 0.25, 0.5}, 16, "federation_trust_below_threshold",
       "trust score 0.25 for key_id=k3 is below threshold 0.5"},
      {f::CohortScopeRejected{"galaxy"}, 17, "federation_cohort_scope_rejected",
       R"(cohort_scope "galaxy" is not in the closed set {self, family, community, affiliations, species, biosphere, federation})"},
      {f::RegionRejected{"mars"}, 18, "federation_region_rejected",
       R"(observed_region "mars" is not in the closed set {us, eu, apac})"},
      {f::RevocationRollback{"k4", t0 + 1s, t0 + 500ms}, 19, "federation_revocation_rollback",
       R"(anti-rollback: revocation for "k4" signed_timestamp 2024-05-01 12:00:00.500 UTC is not strictly later than existing 2024-05-01 12:00:01 UTC)"},
      {f::DeviceClassRejected{"toaster"}, 20, "federation_device_class_rejected",
       R"(device_class "toaster" is not in the closed set {phone, laptop, server, embedded, agent, service})"},
      {f::ConsensusProtocolMalformed{"quorum:5"}, 21, "federation_consensus_protocol_malformed",
       R"(consensus_protocol "quorum:5" does not parse into a canonical shape (founder_only / unanimous / majority / quorum:m/n / weighted:rubric / custom:id))"},
      {f::WriteScopeRefused{scope::NoFamilyMembership{}}, 22, "federation_write_scope_refused",
       "write-path cohort_scope refused: caller's identity is not a member of any family "
       "containing the emitter's identity"},
      {f::ClockSkewViolation{"2024-05-01T12:10:00Z", "2024-05-01T12:00:00Z"}, 23,
       "federation_clock_skew_violation",
       "clock-skew violation: asserted_at 2024-05-01T12:10:00Z is more than 5 minutes past now "
       "2024-05-01T12:00:00Z (§0.7)"},
      {f::PaymentProcessorIdentifier{"cus_"}, 24, "federation_payment_processor_identifier",
       R"(operational envelope carries a payment-processor identifier (matched prefix "cus_"); billing data MUST NOT federate)"},
      {f::OperationalAuthority{"no steward"}, 25, "federation_operational_authority",
       "operational-data authority not established: no steward"},
      {f::PartnerRecordRollback{"lic-1", 3, 5}, 26, "federation_partner_record_rollback",
       R"(partner_record revision rollback for license_id "lic-1": submitted revision 3 does not exceed existing 5)"},
      {f::SetSemanticsUnsorted{"regions"}, 27, "federation_set_semantics_unsorted",
       "partner_record set-semantics array not sorted: regions"},
      {f::WithdrawsNotAdmitted{"k5", "att-9"}, 28, "federation_withdraws_not_admitted",
       R"(withdraws by issuer "k5" against target attestation "att-9" is not admitted: the issuer satisfies none of the four §3.2.3 admission rules (producer / subject / delegated-proxy authority))"},
      {f::DelegatedScopeUnauthorized{"k6", "c1", "moderate"}, 29,
       "federation_delegated_scope_unauthorized",
       R"(moderation emission by signer "k6" over target "c1" is not admitted: signer is neither a "moderate" duty-holder as-self nor reached by an steward-bound duty-holder via a live "moderate"-scoped delegates_to chain (ZDT §11.10))"},
      {f::NodeAgencyForbidden{"n1", {"vote", "moderate"}}, 30, "federation_node_agency_forbidden",
       R"(delegates_to to node-only key "n1" carries non-infra scope(s) ["vote", "moderate"]: a node-role delegate may carry ONLY infra:* scopes (VZ 4.4.3.4.3 / VZ 1.13.5 — infrastructure must not have agency))"},
      {f::NodeAlreadyOwned{"n1", "u1", "u2"}, 31, "federation_node_already_owned",
       R"(node "n1" is already owner-bound by "u1"; a node has at most one responsible steward (VZ 1.13.3.3 / VZ 3.2) — "u2" may not bind until the incumbent withdraws/recants or the binding lapses)"},
      {f::AmbiguousNodeOwner{"n1", {"u1", "u2"}}, 32, "federation_ambiguous_node_owner",
       R"(node "n1" has 2 distinct live owners ["u1", "u2"]; ownership is single-valued (VZ 1.13.3.3 / VZ 3.2) — cannot resolve a `self` boundary (fail closed))"},
      {f::CanonicalRoleNotAccordConferred{"k7", "k7", "self-scrubbed"}, 33,
       "canonical_role_not_accord_conferred",
       R"(federation_keys row "k7" carries the `canonical` role but is not accord-conferred (scrub_key_id="k7", reason: self-scrubbed); the `canonical` founding-server role is accord-CONFERRED, never self-claimed — a row may carry it only when anchor-scrub-signed (scrub_key_id != key_id AND the scrubber's ed25519 ∈ the pinned DIRIZIVA_RUVURU anchor))"},
      {f::InfraAttestRoleNotAccordConferred{"k8", "k8", "self-scrubbed"}, 34,
       "infra_attest_role_not_accord_conferred",
       R"(federation_keys row "k8" carries the `infra:attest` role but is not accord-conferred (scrub_key_id="k8", reason: self-scrubbed); the `infra:attest` build-signing role is accord-CONFERRED via the same m-of-n accord co-scrub as `canonical`, never self-claimed)"},
      {f::CanonicalRoleWithdrawn{"k9", std::nullopt}, 35, "canonical_role_withdrawn",
       R"(federation_keys row "k9" was refused the `canonical` role: the accord quorum withdrew it (V095 tombstone; superseded_by=None) — a withdrawn canonical key cannot be re-conferred the role, even by a valid anchor-scrub (revocation-wins, #377); the withdrawal MUST be superseded to a new key to re-enter the canonical set)"},
      {f::CanonicalWithdrawalAuthorityInvalid{"k9", "quorum 1/3"}, 36,
       "canonical_withdrawal_authority_invalid",
       R"(canonical withdraw/supersede of "k9" refused — invalid accord authority: quorum 1/3)"},
      {f::FederationTierUnverified{"att-1", "k10", "classical-only"}, 37,
       "federation_federation_tier_unverified",
       R"(federation-tier attestation "att-1" (attesting_key_id="k10") rejected at the bulk ingest gate: classical-only — a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature verified against the attester's registered key (VZ 5.3.2.4.3.1; classical-only / non-PQC producers are confined to local-tier))"},
      {f::UnstewardedCommunityMember{"c1", "a1", "agent"}, 38,
       "federation_unstewarded_community_member",
       R"(community "c1" cannot admit member "a1": a agent key MUST be steward-bound (a live delegates_to/identity_occurrence path to a user-role identity) before admission to a non-infrastructure community (VZ 3.2 / VZ 3.4.7.1 — non-infra membership is an authority act))"},
      {f::UserTargetStewardBindingForbidden{"u3", "target_not_minor"}, 39,
       "federation_user_target_steward_binding_forbidden",
       R"(delegates_to to user-role target "u3" refused (target_not_minor): a user-target steward-binding is admissible only as minor-guardianship — the target MUST be a proven minor and the granter a proven adult user (VZ 3.2 / VZ 1.15.6 — an adult is un-stewardable; presumption of sovereignty for an unverified age))"},
      {f::CommunityHasNoModerator{"c2"}, 40, "federation_community_no_moderator",
       R"(community "c2" has no live `moderate`-duty holder — a community federates only while ≥1 steward-bound authority root (a named moderator) exists (VZ 4.5.4 / §11.11 — no unmoderated federated space; better no group than an unmoderated one). Fail-secure: it MUST NOT federate at moderated capability)"},
      {f::WitnessAdmit{witness_admit::RootMismatch{}}, 41, "witness_admit_root_mismatch",
       "wholeness witness admission rejected: wholeness witness root mismatch (signed root != "
       "recompute over disclosed leaves)"},
      {f::Backend{"pool"}, 42, "federation_backend", "backend: pool"},
      {f::Unsupported{"list_cohorts"}, 43, "federation_ops_proxy_unsupported",
       "directory ops proxy: method list_cohorts has no DirectoryOp — the consumer needs it; add "
       "the op in persist (NUVRAVazariv#329)"},
  });
}

// Checks renderings the table leaves out: a filled successor key, a whole-number threshold, and
// text that holds a quote mark and a line break.
TEST(FederationError, EdgeRenderings) {
  namespace f = federation;
  // Row 35 of the table passes std::nullopt and prints superseded_by=None. Here the second field
  // holds "k10", so the key should appear in quotes inside Some(...).
  const FederationError successor = f::CanonicalRoleWithdrawn{"k9", "k10"};
  // Only the fragment is searched for, as row 35 already fixes the rest of the sentence. find
  // returns npos when the fragment is absent, so the two must differ.
  EXPECT_NE(successor.message().find(R"(superseded_by=Some("k10"))"), std::string::npos);

  // A whole-number threshold has no decimal point; the score keeps its digits.
  const FederationError whole = f::TrustBelowThreshold{"k", 0.75, 2.0};
  // The table row uses 0.5 as its threshold, so a formatter that gave whole numbers a ".0" would
  // pass there and fail here with "2.0".
  EXPECT_EQ(whole.message(), "trust score 0.75 for key_id=k is below threshold 2");

  // Quoted fields escape what would break the quoting.
  const FederationError escaped = f::RegionRejected{"e\"u\n"};
  // Backslashes are literal in a raw string, so the four input characters e, quote, u and newline
  // are expected as six: the quote and the newline each become a backslash and a letter or quote.
  EXPECT_EQ(escaped.message(),
            R"(observed_region "e\"u\n" is not in the closed set {us, eu, apac})");
}

// The federation table wraps RootMismatch alone; this test sends the other witness errors through
// the wrapper as well.
TEST(FederationError, WitnessCodesPassThroughWithoutFederationPrefix) {
  // The payloads are arbitrary, since the code depends on the variant: HybridVerify holds
  // "ed25519" in the first table and "x" here, with the same code. The string_views point at
  // string literals, which live as long as the program, so the pairs need not own the text. A new
  // witness variant needs its own row, because the loop can't notice a missing one.
  const std::vector<std::pair<WitnessAdmitError, std::string_view>> inner = {
      {witness_admit::HybridRequired{}, "witness_admit_hybrid_required"},
      {witness_admit::HybridVerify{"x"}, "witness_admit_hybrid_verify"},
      {witness_admit::NamespaceInvalid{}, "witness_admit_namespace_invalid"},
      {witness_admit::RootMismatch{}, "witness_admit_root_mismatch"},
      {witness_admit::MalformedKey{"x"}, "witness_admit_malformed_key"},
      {witness_admit::MalformedSignature{"x"}, "witness_admit_malformed_signature"},
      {witness_admit::UnsupportedVersion{9, 1}, "witness_admit_unsupported_version"},
      {witness_admit::MalformedRoot{}, "witness_admit_malformed_root"},
  };
  for (const auto& [w, code] : inner) {
    const FederationError e = federation::WitnessAdmit{w};
    // The code must be the inner one unchanged, with nothing put before it. The message checked
    // next behaves differently, since it does gain a prefix.
    EXPECT_EQ(federation_error_kind(e), code);
    // The expected text is built from w.message(), so this checks that the wrapper adds its prefix
    // and keeps the rest. The inner wording itself is fixed in the WitnessAdmitError table.
    EXPECT_EQ(e.message(), "wholeness witness admission rejected: " + w.message());
  }
}

// cause() returns an optional that is empty for the two plain-text errors and holds a raw pointer
// to the inner error for the two wrappers. The pointer owns nothing, so each wrapping error stays
// in a named variable while the test reads through it.
TEST(FederationError, CauseIsTheWrappedErrorOnly) {
  const FederationError backend = federation::Backend{"pool"};
  // "pool" is text for the message and not an error object, so there is no cause to return.
  EXPECT_FALSE(backend.cause().has_value());
  const FederationError conflict = federation::Conflict{"row"};
  EXPECT_FALSE(conflict.cause().has_value());

  // The payload "x" can be traced: it should come back at the end of the inner message. Row 22 of
  // the table wraps NoFamilyMembership, which has no payload.
  const FederationError refused = federation::WriteScopeRefused{scope::InvalidCohortScope{"x"}};
  const auto cause = refused.cause();
  // ASSERT and not EXPECT, because the next line dereferences the optional, which is undefined
  // when it is empty. ASSERT ends the test before that.
  ASSERT_TRUE(cause.has_value());
  // std::get names the expected pointer type. If the cause held another type it would throw, and
  // GoogleTest would report the test as failed.
  const auto* refusal = std::get<const ScopeRefusal*>(*cause);
  // Read directly, the inner error lacks the "write-path cohort_scope refused: " lead that the
  // wrapper adds in row 22.
  EXPECT_EQ(refusal->message(), "cohort_scope label is not in the closed ZDT vocabulary: x");
  // This token belongs to the inner error alone. For the wrapper, row 22 expects
  // "federation_write_scope_refused", unlike the witness wrapper, which passes the inner code on.
  EXPECT_EQ(refusal->token(), "scope_invalid_cohort_scope");

  const FederationError witness = federation::WitnessAdmit{witness_admit::MalformedRoot{}};
  // cause() returns a temporary here. The pointer is copied into w before the statement ends, so w
  // does not depend on that optional.
  const auto* w = std::get<const WitnessAdmitError*>(*witness.cause());
  EXPECT_EQ(w->code(), "witness_admit_malformed_root");
}

}  // namespace
}  // namespace rodad::errors
