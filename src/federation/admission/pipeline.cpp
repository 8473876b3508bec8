/*
 * Decides whether an attestation may be stored, by running checks in a fixed order and answering
 * with the first refusal. Each pipeline chains the single checks defined above it and reads keys,
 * rosters and registrations through the `FederationDirectory` it is given. The federation write
 * and the promotion share the trust gate, type classification, consent, scope and rule steps,
 * while the local-tier write runs a shorter list. A check that returns `FedResult<bool>` tells its
 * caller whether the signature must be verified early. The rule list takes the attestation by
 * mutable reference, so callers must go on with that same object rather than a copy taken earlier.
 */
#include "federation/admission/pipeline.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/capacity_age.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/rules.h"
#include "federation/admission/signed_fields.h"
#include "json/jcs.h"
#include "logging/log.h"
#include "verify/hybrid.h"
#include "verify/vocabularies.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;

namespace {

constexpr std::string_view kTarget = "rodad_ovizara::federation::admission";

FederationError invalid(std::string text) { return fe::InvalidArgument{std::move(text)}; }

// True when a subject takes back something said about itself: the statement must revoke and its
// attester must be among the subjects. The dimension is matched by prefix, so longer dimensions
// beginning with "consent:state:revoked" count too. For example, "withdraws" by k1 with subjects
// {k1, k2} gives true, and the same statement by k3 gives false.
bool subject_side_revocation(std::string_view type, std::string_view dimension, std::string_view attester,
                             const std::vector<std::string>& subjects) {
  const bool revoking = type == "withdraws" || dimension.starts_with("consent:state:revoked");
  return revoking && std::find(subjects.begin(), subjects.end(), attester) != subjects.end();
}

// The views are copied into owned strings because the error can outlive the row or input they
// point into.
FederationError unverified(std::string_view attestation_id, std::string_view attesting_key_id, std::string reason) {
  return fe::FederationTierUnverified{std::string(attestation_id), std::string(attesting_key_id), std::move(reason)};
}

// The rules over delegations, moderation, stewardship, the emitter gate and communities, in order.
FedResult<void> admit_by_rules(FederationDirectory& dir, codec::Attestation& a) {
  using Rule = FedResult<void> (*)(FederationDirectory&, codec::Attestation&);
  // Captureless lambdas give the rules one signature, so functions taking a const and a mutable
  // attestation fit the same function pointer table. The array order is the order of judgement and
  // decides which refusal a sender sees when several apply.
  static constexpr Rule rules[] = {
      [](FederationDirectory& d, codec::Attestation& x) { return admit_withdraws_rules(d, x); },
      [](FederationDirectory& d, codec::Attestation& x) { return admit_moderation(d, x); },
      [](FederationDirectory& d, codec::Attestation& x) { return check_node_delegate_scopes(d, x); },
      [](FederationDirectory& d, codec::Attestation& x) { return admit_steward_binding(d, x); },
      [](FederationDirectory& d, codec::Attestation& x) { return admit_delegation_rules(d, x); },
      [](FederationDirectory& d, codec::Attestation& x) { return admit_capacity_or_age_attestation(d, x); },
      [](FederationDirectory& d, codec::Attestation& x) { return admit_community_federation_gate(d, x); },
  };
  // A rule that changes the attestation does so for the rules after it as well, and a refusal
  // leaves earlier changes in place.
  for (const Rule rule : rules)
    if (auto r = rule(dir, a); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// Separates two failures. A scorer that could not answer becomes a `Backend` error, which says
// nothing about the key, while a computed score that is too low becomes `TrustBelowThreshold` with
// the score and threshold. Either one stops the write.
FedResult<void> admit_by_trust_score(const verify::AdmissionGate& gate, std::string_view key_id) {
  auto decision = verify::trust_score_gate(gate, key_id);
  if (!decision) return std::unexpected(fe::Backend{fmt::format("trust_scoring: {}", decision.error().message())});
  if (const auto* below = std::get_if<verify::TrustBelowThreshold>(&*decision))
    return std::unexpected(fe::TrustBelowThreshold{below->key_id, below->score, below->threshold});
  return {};
}

FedResult<void> trust_gate_step(const std::shared_ptr<const verify::AdmissionGate>& gate, std::string_view key_id) {
  // The null test has to come first because the gate is dereferenced below. In the attestation
  // pipelines a key that is skipped here still goes on to `attesting_identity_type`.
  if (!gate || key_id.empty()) return {};
  return admit_by_trust_score(*gate, key_id);
}

// The result is a view into the envelope, so the envelope must outlive it. Trimming serves only
// the emptiness test and the text comes back as written: " granted " passes here and reaches the
// stance check with its spaces. A non-object envelope, a missing member and a member that is not a
// string all get the same refusal.
FedResult<std::string_view> require_nonempty_envelope_string(const json::Value& envelope, std::string_view member) {
  const auto* value = envelope.is_object() ? envelope.find(member) : nullptr;
  if (value && value->is_string() && !verify::trim_white_space(value->as_string()).empty())
    return std::string_view(value->as_string());
  return std::unexpected(
      invalid(fmt::format("consent_record requires a non-empty string '{}' (ZDT §5.6.8.7 admission rule 1)", member)));
}

// A false result is not a refusal: it means either that this is no consent record or that it is
// one needing no early verification. Refusals come back as errors.
FedResult<bool> validate_consent_record(std::string_view attestation_type, const json::Value& envelope,
                                        std::string_view tier) {
  const auto* kind = envelope.is_object() ? envelope.find("subject_kind") : nullptr;
  // Envelopes of another kind, or with no readable kind, leave here untouched, so the rules below
  // bind consent records alone.
  if (!kind || !kind->is_string() || kind->as_string() != "consent_record") return false;
  if (attestation_type != "scores")
    return std::unexpected(invalid(fmt::format(
        "consent_record subject_kind must ride attestation_type='scores' (ZDT §5.6.8.7), got '{}'", attestation_type)));
  std::string_view stance;
  // The order fixes which member a refusal names: with both "subject_key_id" and "stance" empty,
  // the sender hears about "subject_key_id".
  for (const std::string_view member : {"subject_key_id", "stance", "asserted_at"}) {
    auto text = require_nonempty_envelope_string(envelope, member);
    if (!text) return std::unexpected(std::move(text.error()));
    if (member == "stance") stance = *text;
  }
  if (!verify::is_consent_stance(stance))
    return std::unexpected(invalid(fmt::format(
        "consent_record stance '{}' is not in the closed set {{granted, revoked, expired}} (ZDT §5.6.8.7 admission "
        "rule 2)",
        stance)));
  // "expired" gets past the closed-set test above, so it needs a refusal of its own.
  if (stance == "expired")
    return std::unexpected(
        invalid("consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT assert it "
                "(ZDT §5.6.8.7 admission rule 2)"));
  // With stance "revoked", tier "local" gives true and tier "federation" gives false.
  // `admit_promotion` passes "federation" and so needs no look at the flag.
  return stance == "revoked" && tier == "local";
}

FedResult<bool> check_local_tier_eligibility(std::string_view attestation_type, std::string_view dimension,
                                             std::string_view attesting_key_id,
                                             const std::vector<std::string>& subject_key_ids,
                                             std::string_view cohort_scope) {
  // Scope is judged before dimension, so a "capacity:" claim sent with scope "family" is refused
  // for its scope.
  if (cohort_scope != "self")
    return std::unexpected(invalid(fmt::format(
        "local-tier attestations must be cohort_scope='self' (private to the producing occurrence until promotion; "
        "ZDT §10.1.5 tier read-gate, AV-59) — got '{}'",
        cohort_scope)));
  if (dimension.starts_with("capacity:"))
    return std::unexpected(
        invalid("capacity:* attestations are ineligible for the local tier (ZDT §7.5 anti-Goodhart, AV-62): capacity "
                "is third-party-attested — federation-tier, signed, attesting_key_id != attested_key_id"));
  // True obliges the caller to verify the envelope's signature before accepting the row, which
  // `admit_local_attestation` does.
  return subject_side_revocation(attestation_type, dimension, attesting_key_id, subject_key_ids);
}

// Bounds what may be delegated to a key that is nothing but a node. The key examined is the
// attested one, which receives the delegation, not the attester.
FedResult<void> check_node_delegate_scopes(FederationDirectory& dir, const codec::Attestation& a) {
  if (a.attestation_type != "delegates_to") return {};
  auto record = dir.lookup_public_key(a.attested_key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // A delegation to a key with no registration passes this check, since there is no signed type to
  // bound it by.
  if (!*record) return {};
  // Only the key's own signed registration makes it a node whose delegations are bounded: the
  // row's column alone is whoever filed it.
  auto type = signed_identity_type(dir, **record);
  if (!type) return std::unexpected(std::move(type.error()));
  const auto roles = verify::split_comma_trimmed(*type);
  // `all_of` is true for an empty list, so without the emptiness test a key with no roles would
  // count as a node. "node, node" is node-only, while "node, steward" is not and keeps its other
  // scopes.
  const bool node_only = !roles.empty() && std::all_of(roles.begin(), roles.end(), [](auto r) { return r == "node"; });
  if (!node_only) return {};
  std::vector<std::string> offending;
  // Collects every offending scope instead of stopping at the first, so one refusal lists them
  // all. From {"infra:relay", "moderate"} the refusal carries "moderate".
  for (const auto& scope : envelope_scope_set(a.attestation_envelope))
    if (!scope.starts_with("infra:")) offending.push_back(scope);  // the set keeps byte order
  if (offending.empty()) return {};
  return std::unexpected(fe::NodeAgencyForbidden{a.attested_key_id, std::move(offending)});
}

FedResult<void> check_write_scope(FederationDirectory& dir, std::string_view writer_key_id, std::string_view operation,
                                  std::string_view cohort_scope, std::optional<std::string_view> target_key_id) {
  // Stays empty for scopes other than "family" and "community", which spares those writes the
  // directory reads below.
  CohortMemberships memberships;
  if (cohort_scope == "family" || cohort_scope == "community") {
    // An occurrence key writes for its identity; any other key for itself.
    auto occurrence = dir.lookup_identity_for_occurrence(writer_key_id);
    if (!occurrence) return std::unexpected(std::move(occurrence.error()));
    // The rosters are searched by identity, so an occurrence key must be exchanged for its
    // identity first or its memberships would be missed.
    const std::string identity = *occurrence ? (*occurrence)->identity_key_id : std::string(writer_key_id);
    // Only the rosters in force count: a writer removed from a group no longer writes for it,
    // even while the stored roster still lists the key.
    auto families = dir.list_families_for_member_active(identity);
    if (!families) return std::unexpected(std::move(families.error()));
    auto communities = dir.list_communities_for_member_active(identity);
    if (!communities) return std::unexpected(std::move(communities.error()));
    for (const auto& f : *families) memberships.family_key_ids.insert(f.family_key_id);
    for (const auto& c : *communities) memberships.community_key_ids.insert(c.community_key_id);
  }
  // Runs for every scope, including those that loaded no memberships. The decision is made wholly
  // from the sets gathered above and the named target.
  auto admitted = check_cohort_scope_admission(&memberships, cohort_scope, target_key_id);
  if (admitted) return {};
  std::vector<log::Field> fields{{"metric", "vazariv_refused_write_scope_total"},
                                 {"write_path", operation},
                                 {"scope", cohort_scope},
                                 {"reason", admitted.error().token()}};
  // The target is logged only when the caller named one, so a refusal without this field came from
  // a write that addressed no group.
  if (target_key_id) fields.push_back({"target", *target_key_id});
  log::event(log::Level::warn, "rodad_ovizara::federation", "nuvra-persist: write-path cohort_scope refused (AV-45)",
             fields);
  // The refusal is moved out last because the log fields above read its token.
  return std::unexpected(fe::WriteScopeRefused{std::move(admitted.error())});
}

// The view points into the attestation's envelope and is valid only while that envelope is
// unchanged. Absent and non-string members both give no target, but an empty string is returned as
// a target.
std::optional<std::string_view> attestation_scope_target(const codec::Attestation& a) {
  if (!a.attestation_envelope.is_object()) return std::nullopt;
  const auto* member = a.attestation_envelope.find("cohort_target_id");
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

FedResult<std::string> attesting_identity_type(FederationDirectory& dir, std::string_view attesting_key_id) {
  auto record = dir.lookup_public_key(attesting_key_id);
  // Any lookup failure is reported as `Backend`, which keeps a directory that could not answer
  // apart from a key that is not there.
  if (!record)
    return std::unexpected(fe::Backend{fmt::format("lookup attesting identity_type: {}", record.error().message())});
  if (!*record)
    return std::unexpected(
        invalid(fmt::format("attesting_key_id {} does not exist in federation_keys", attesting_key_id)));
  // The type that feeds classification is the conferred one worked out from the record, and that
  // step can fail too.
  return conferred_identity_type(dir, **record);
}

FedResult<std::string> verify_attestation_envelope(FederationDirectory& dir, std::string_view attestation_id,
                                                   std::string_view attesting_key_id, const json::Value& envelope,
                                                   std::string_view signature_classical,
                                                   const std::optional<std::string>& signature_pqc) {
  // The same canonical bytes are hashed and checked against the signature, so the returned digest
  // describes exactly what was signed. Member order and spacing in the received JSON do not
  // matter.
  auto canonical = json::jcs_canonicalize(envelope);
  if (!canonical)
    return std::unexpected(unverified(
        attestation_id, attesting_key_id,
        fmt::format("attestation_envelope canonicalize: {}", fmt::format("jcs (rfc 8785): {}", canonical.error().cause))));
  // Computed early but handed out only after the signature verifies, so a caller holding a digest
  // also knows the signature passed.
  const std::string digest = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*canonical)));
  auto record = dir.lookup_public_key(attesting_key_id);
  if (!record) {
    std::string reason =
        fmt::format("attester lookup_public_key: {} ({})", record.error().message(), record.error().code());
    // A store that could not answer says nothing of the signer: the statement may be sent again.
    if (record.error().get_if<fe::Backend>()) return std::unexpected(fe::Backend{std::move(reason)});
    // Lookup errors other than `Backend` are held against the statement and reported as
    // unverified.
    return std::unexpected(unverified(attestation_id, attesting_key_id, std::move(reason)));
  }
  if (!*record)
    return std::unexpected(unverified(
        attestation_id, attesting_key_id,
        fmt::format("attesting_key_id {} is not registered — no pubkeys to verify the bound-hybrid signature against",
                    attesting_key_id)));
  // These are views into the caller's signature and the looked-up record, so `record` must stay
  // alive until verification ends. A missing half is passed as absent and left to the strict
  // policy to judge.
  std::optional<std::string_view> pqc_sig, pqc_key;
  if (signature_pqc) pqc_sig = *signature_pqc;
  if ((*record)->pubkey_ml_dsa_65_base64) pqc_key = *(*record)->pubkey_ml_dsa_65_base64;
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), signature_classical, pqc_sig,
                                                (*record)->pubkey_ed25519_base64, pqc_key, verify::StrictPolicy{},
                                                std::nullopt);
  if (!verified)
    return std::unexpected(unverified(
        attestation_id, attesting_key_id,
        fmt::format("hybrid-verify: {} ({})", verified.error().message(), verified.error().code())));
  return digest;
}

FedResult<void> check_original_content_hash(FederationDirectory& dir, const codec::Attestation& a) {
  // The signature comes first, so a mismatch below concerns a properly signed envelope whose row
  // declares another hash. The comparison is exact text, so the same digest in uppercase hex is
  // refused.
  auto digest = verify_attestation_envelope(dir, a.attestation_id, a.attesting_key_id, a.attestation_envelope,
                                            a.scrub_signature_classical, a.scrub_signature_pqc);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != a.original_content_hash)
    return std::unexpected(unverified(a.attestation_id, a.attesting_key_id,
                                      fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row "
                                                  "declares {}",
                                                  *digest, a.original_content_hash)));
  return {};
}

FedResult<AttestationAdmission> admit_attestation(FederationDirectory& dir, codec::Attestation& a,
                                                  const AttestationAdmissionContext& context) {
  // The trust gate precedes the pipeline's own directory reads, so a key scored too low costs no
  // lookups here.
  if (auto r = trust_gate_step(context.gate, a.attesting_key_id); !r) return std::unexpected(std::move(r.error()));
  auto identity_type = attesting_identity_type(dir, a.attesting_key_id);
  if (!identity_type) return std::unexpected(std::move(identity_type.error()));
  // Absent and empty differ here: classification receives the optional as it is, while the
  // revocation test further down treats an absent dimension as "".
  const auto dimension = envelope_dimension(a.attestation_envelope);
  if (auto r = classify_attestation_type(default_admission_policy(), a.attestation_type, dimension, *identity_type); !r)
    return std::unexpected(std::move(r.error()));

  // From here on `*verify_now` means that the signature is checked before the scope, retraction
  // and rule steps. The later steps read it again to avoid verifying twice, so it must not change
  // after the early check.
  auto verify_now = validate_consent_record(a.attestation_type, a.attestation_envelope, a.tier);
  if (!verify_now) return std::unexpected(std::move(verify_now.error()));
  // Widens the flag from revoked consent records to any subject-side revocation on the local tier.
  // It only ever sets the flag, so a true from the consent check survives.
  if (a.tier == "local" &&
      subject_side_revocation(a.attestation_type, dimension.value_or(""), a.attesting_key_id, a.subject_key_ids))
    *verify_now = true;
  if (*verify_now)
    if (auto r = check_original_content_hash(dir, a); !r) return std::unexpected(std::move(r.error()));

  if (auto r = validate_cohort_scope(a.cohort_scope); !r) return std::unexpected(std::move(r.error()));
  // This write names no target group (the envelope's cohort_target_id is only the writer's own
  // claim), so a family or community scope is always refused here.
  if (auto r = check_write_scope(dir, a.attesting_key_id, "put_attestation", a.cohort_scope, std::nullopt); !r)
    return std::unexpected(std::move(r.error()));

  if (is_retraction_type(a.attestation_type)) {
    // The duplicate test needs both a referenced id and a store callback. Lacking either, the
    // retraction continues as a new one and meets the rules.
    if (const auto referenced = envelope_references_attestation_id(a.attestation_envelope);
        referenced && context.retraction_stored) {
      auto stored = context.retraction_stored(a.attestation_type, a.attesting_key_id, *referenced);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored) {
        // Only a copy whose signature verifies is answered as the retraction already stored.
        if (!*verify_now)
          if (auto r = check_original_content_hash(dir, a); !r) return std::unexpected(std::move(r.error()));
        // Leaves before the rule list, so a repeated retraction is answered as stored even if the
        // rules would judge it differently now.
        return AttestationAdmission::duplicate_retraction;
      }
    }
  }

  // Dimension schemas: the engine resolves no dimension to a schema, so there is nothing to
  // validate the envelope against.

  if (auto r = admit_by_rules(dir, a); !r) return std::unexpected(std::move(r.error()));

  // Whatever tier the record names, a write through this path is stored as a federation row, so
  // it is verified like one; only a record already verified above is not checked twice.
  if (!*verify_now)
    if (auto r = check_original_content_hash(dir, a); !r) return std::unexpected(std::move(r.error()));
  // On each path to this point the signature and declared hash have been checked once, either
  // early or just above.
  return AttestationAdmission::admitted;
}

FedResult<std::optional<std::string>> admit_local_attestation(FederationDirectory& dir,
                                                              const LocalAttestationInput& input) {
  const auto dimension = envelope_dimension(input.attestation_envelope);
  // A dimension is mandatory here, unlike in the federation write, because the eligibility test
  // decides by it.
  if (!dimension) return std::unexpected(invalid("local attestation envelope must carry a \"dimension\" string"));
  auto verify_now = check_local_tier_eligibility(input.attestation_type, *dimension, input.attesting_key_id,
                                                 input.subject_key_ids, input.cohort_scope);
  if (!verify_now) return std::unexpected(std::move(verify_now.error()));
  if (auto r = validate_cohort_scope(input.cohort_scope); !r) return std::unexpected(std::move(r.error()));
  // Stays empty when no verification was needed, which tells the caller that no digest was
  // established for this envelope.
  std::optional<std::string> digest;
  if (*verify_now) {
    // Must precede the dereference below. Only the classical half is tested here; a missing
    // post-quantum half is passed on for the verification to judge.
    if (!input.scrub_signature_classical)
      return std::unexpected(invalid(
          "a subject-side revocation transiting the local tier requires a bound-hybrid signature (§10.1.3, AV-61): "
          "scrub_signature_classical + scrub_signature_pqc must be present and verify against the attester's "
          "registered pubkeys"));
    // The attestation id is passed empty, so an unverified error from this path identifies the
    // statement by its attesting key alone.
    auto verified = verify_attestation_envelope(dir, "", input.attesting_key_id, input.attestation_envelope,
                                                *input.scrub_signature_classical, input.scrub_signature_pqc);
    if (!verified) return std::unexpected(std::move(verified.error()));
    digest = std::move(*verified);
  }
  auto identity_type = attesting_identity_type(dir, input.attesting_key_id);
  if (!identity_type) return std::unexpected(std::move(identity_type.error()));
  // Classification also applies to rows that needed no signature, so the attester must be a
  // registered key even for an unsigned local row.
  if (auto r = classify_attestation_type(default_admission_policy(), input.attestation_type, *dimension,
                                         *identity_type);
      !r)
    return std::unexpected(std::move(r.error()));
  return digest;
}

FedResult<void> admit_promotion(FederationDirectory& dir, codec::Attestation& a,
                                const std::shared_ptr<const verify::AdmissionGate>& gate) {
  // The local write runs neither the trust gate nor the rule list, so a promoted row meets both in
  // this function.
  if (auto r = trust_gate_step(gate, a.attesting_key_id); !r) return std::unexpected(std::move(r.error()));
  auto identity_type = attesting_identity_type(dir, a.attesting_key_id);
  if (!identity_type) return std::unexpected(std::move(identity_type.error()));
  if (auto r = classify_attestation_type(default_admission_policy(), a.attestation_type,
                                         envelope_dimension(a.attestation_envelope), *identity_type);
      !r)
    return std::unexpected(std::move(r.error()));
  // Judged as the federation row it is about to become; the signature is the engine's own.
  if (auto r = validate_consent_record(a.attestation_type, a.attestation_envelope, "federation"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = validate_cohort_scope(a.cohort_scope); !r) return std::unexpected(std::move(r.error()));
  // The target comes from the envelope, so a family or community row can pass when the writer's
  // identity is in that group's active roster. The federation write passes no target.
  if (auto r = check_write_scope(dir, a.attesting_key_id, "attestation_promote", a.cohort_scope, attestation_scope_target(a)); !r)
    return std::unexpected(std::move(r.error()));
  // Runs before the signed-field check so that the check sees the attestation with whatever the
  // rules set on it.
  if (auto r = admit_by_rules(dir, a); !r) return r;
  // The engine's key is about to sign these bytes as they stand: they must be a statement of the
  // row's type, as every door would judge them, or the engine signs another kind of statement
  // (a revocation of itself, a registration) for whoever wrote the local row.
  return check_signed_fields(ATTESTATION_FIELDS, a.attestation_envelope, a, Vouching::self);
}

}  // namespace rodad::federation::admission
