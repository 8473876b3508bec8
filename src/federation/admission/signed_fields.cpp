#include "federation/admission/signed_fields.h"

#include <algorithm>

#include <fmt/format.h>

#include "federation/admission/grammar.h"

namespace rodad::federation::admission {

namespace {

using codec::Attestation;
using codec::KeyRecord;
using codec::Revocation;
using time::Instant;

// An unweighted statement counts as a full one: the trust topology reads it as 1.0.
constexpr double kUnweighted = 1.0;

// Lower is weaker.
bool lower_weight(Attestation& row, const Attestation& copy, Instant) {
  if (!(copy.weight.value_or(kUnweighted) < row.weight.value_or(kUnweighted))) return false;
  row.weight = copy.weight;
  return true;
}

// Earlier is weaker; no expiry is the latest of all.
bool earlier_expiry(Attestation& row, const Attestation& copy, Instant) {
  if (!copy.expires_at || (row.expires_at && *row.expires_at <= *copy.expires_at)) return false;
  row.expires_at = copy.expires_at;
  return true;
}

// Earlier is weaker, and an effect nobody signed is not put off past the copy's arrival.
bool earlier_effect(Revocation& row, const Revocation& copy, Instant arrival) {
  const Instant at = std::min(copy.effective_at, arrival);
  if (row.effective_at <= at) return false;
  row.effective_at = at;
  return true;
}

constexpr std::array<SignedField<KeyRecord>, 9> kKeyRecord{{
    // A registration names the key it registers, whoever vouches for it.
    {"key_id", Stated::must, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.key_id); }},
    {"pubkey_ed25519_base64", Stated::must_if_vouched,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.pubkey_ed25519_base64); }},
    // A row still waiting for its ML-DSA-65 half holds no key yet; the half that completes it is
    // bound to the key the envelope states when it is attached.
    {"pubkey_ml_dsa_65_base64", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) {
       if (r.pubkey_ml_dsa_65_base64) m.text(n, *r.pubkey_ml_dsa_65_base64);
     }},
    {"algorithm", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.algorithm); }},
    {"identity_type", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.identity_type); }},
    {"identity_ref", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.identity_ref); }},
    {"roles", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.texts(n, r.roles); }},
    {"valid_from", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.time(n, r.valid_from); }},
    {"valid_until", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.opt_time(n, r.valid_until); }},
}};

constexpr std::array<SignedField<Attestation>, 11> kAttestation{{
    {"attestation_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.attestation_id); }},
    {"attesting_key_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.attesting_key_id); }},
    {"attested_key_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.attested_key_id); }},
    // A delegation names its subject as the delegate.
    {"delegate_key_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.attested_key_id); }},
    {"attestation_type", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.attestation_type); }},
    {"weight", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.real(n, a.weight); },
     lower_weight},
    {"asserted_at", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.time(n, a.asserted_at); }},
    {"expires_at", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.opt_time(n, a.expires_at); }, earlier_expiry},
    {"scrub_timestamp", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.time(n, a.scrub_timestamp); }},
    // Unstated, these two have no weaker side: more subjects may withdraw the statement but also
    // hold duties over its content. The first copy's values stand and no later copy moves them.
    {"subject_key_ids", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.texts(n, a.subject_key_ids); }},
    {"cohort_scope", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.cohort_scope); }},
}};

constexpr std::array<SignedField<Revocation>, 8> kRevocation{{
    {"revocation_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.revocation_id); }},
    // A revocation names the key it revokes: an envelope that names none is no revocation.
    {"revoked_key_id", Stated::must,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.revoked_key_id); }},
    {"revoking_key_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.revoking_key_id); }},
    {"reason", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.opt_text(n, r.reason); }},
    {"revoked_at", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.time(n, r.revoked_at); }},
    {"effective_at", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.time(n, r.effective_at); }, earlier_effect},
    {"observed_region", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.observed_region); }},
    // Where it is stated, the anti-rollback order reads the signed time, not the sender's.
    {"scrub_timestamp", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.time(n, r.scrub_timestamp); }},
}};

// --- What identifies each kind ---------------------------------------------------------------

constexpr std::array<std::string_view, 1> kRegistrationMarks{"key_id"};
constexpr std::array<std::string_view, 1> kRevocationMarks{"revoked_key_id"};
constexpr std::array<std::string_view, 4> kAttestationMarks{"attestation_type", "attested_key_id", "delegate_key_id",
                                                            "references_attestation_id"};

// The statements whose signed bytes are a JSON object built from their own typed members (a trace,
// a vote, a node governance record, a fountain manifest), each known by members that only it
// carries together. None of them is an envelope of a key record, a revocation or an attestation, so
// a signature over one is never stored as another.
struct FixedShapeKind {
  std::string_view name;
  std::array<std::string_view, 2> members;
};
constexpr std::array<FixedShapeKind, 7> kFixedShapeKinds{{
    {"a trace", {"components", "trace_level"}},
    {"a vote", {"vote_id", "voter_id"}},
    {"a moderation event", {"moderation_id", "accuser_id"}},
    {"a slashing attestation", {"slashing_id", "adjudicator_id"}},
    {"a reconsideration request", {"request_id", "requester_id"}},
    {"a reconsideration attestation", {"reconsideration_id", "adjudicator_id"}},
    {"a fountain manifest", {"manifest_version", "symbol_hashes"}},
}};

std::optional<std::string> carries_fixed_shape(const json::Value& envelope) {
  for (const auto& kind : kFixedShapeKinds)
    if (std::ranges::all_of(kind.members, [&](std::string_view m) { return envelope_states(envelope, m); }))
      return fmt::format("it carries `{}` and `{}`, the marks of {}", kind.members[0], kind.members[1], kind.name);
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string> carries_mark(const json::Value& envelope, const std::array<std::string_view, N>& marks,
                                        std::string_view of) {
  for (const auto mark : marks)
    if (envelope_states(envelope, mark)) return fmt::format("it carries `{}`, the mark of {}", mark, of);
  return std::nullopt;
}

std::optional<std::string_view> string_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const auto* member = envelope.find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

// A `kind`, where stated, must be `expected`.
std::optional<std::string> kind_other_than(const json::Value& envelope, std::string_view expected) {
  if (!envelope_states(envelope, "kind")) return std::nullopt;
  if (string_member(envelope, "kind") == expected) return std::nullopt;
  return fmt::format("its kind is not \"{}\"", expected);
}

std::optional<std::string> not_a_registration(const json::Value& envelope, const KeyRecord&) {
  if (auto why = carries_mark(envelope, kRevocationMarks, "a revocation")) return why;
  if (auto why = carries_mark(envelope, kAttestationMarks, "an attestation")) return why;
  if (auto why = carries_fixed_shape(envelope)) return why;
  return kind_other_than(envelope, KEY_REGISTRATION_KIND);
}

std::optional<std::string> not_a_revocation(const json::Value& envelope, const Revocation&) {
  if (auto why = carries_mark(envelope, kRegistrationMarks, "a registration")) return why;
  if (auto why = carries_mark(envelope, kAttestationMarks, "an attestation")) return why;
  if (auto why = carries_fixed_shape(envelope)) return why;
  return kind_other_than(envelope, KEY_REVOCATION_KIND);
}

constexpr std::string_view kWithdrawsType = "withdraws";
constexpr std::string_view kHoldsBytesKind = "holds_bytes";
constexpr std::string_view kHoldsBytesTypes = "holds_bytes:";

// The prefixes under which a type's own text carries a power (an age band, a capacity, an accord
// statement, a consent, an emitter's reserved word), besides the reserved emitter prefixes.
constexpr std::array<std::string_view, 7> kTypePrefixesWithPower{"age_assurance:", "age_self_declared:", "capacity:",
                                                                 "capacity_assurance:", "accord:", "hard_case:",
                                                                 "consent:"};

bool type_prefix_bears_power(std::string_view type) {
  for (const auto prefix : kTypePrefixesWithPower)
    if (type.starts_with(prefix)) return true;
  static const auto reserved = reserved_prefix_table();
  return first_reserved_prefix(reserved, type) != nullptr;
}

// Whether a stated `kind` names `type`.
bool kind_names(std::string_view kind, std::string_view type) {
  if (kind == kHoldsBytesKind) return type.starts_with(kHoldsBytesTypes);
  return kind == type;
}

std::optional<std::string> not_of_its_type(const json::Value& envelope, const Attestation& a) {
  if (auto why = carries_mark(envelope, kRegistrationMarks, "a registration")) return why;
  if (auto why = carries_mark(envelope, kRevocationMarks, "a revocation")) return why;
  if (auto why = carries_fixed_shape(envelope)) return why;
  const std::string_view type = a.attestation_type;
  const auto kind = string_member(envelope, "kind");
  if (envelope_states(envelope, "kind") && !(kind && kind_names(*kind, type)))
    return fmt::format("its kind does not name the type {}", type);
  const bool retraction = is_retraction_type(type);
  const bool references = envelope_states(envelope, "references_attestation_id");
  if (references && !retraction)
    return fmt::format("it references a statement it retracts, which no {} does", type);
  const auto missing = [&](std::string_view what) {
    return fmt::format("the type {} bears power and its envelope states no {}", type, what);
  };
  if (type == "delegates_to" && !kind) return missing("kind \"delegates_to\"");
  // A withdrawal is admitted by what it withdraws, so it names it; a bare one would be read as
  // withdrawing nothing in particular and need no admission at all.
  if (type == kWithdrawsType && !string_member(envelope, "references_attestation_id"))
    return missing("references_attestation_id");
  if (retraction && !kind && !references) return missing("kind or references_attestation_id");
  if (type.starts_with(kHoldsBytesTypes) && !kind) return missing("kind \"holds_bytes\"");
  if (type_prefix_bears_power(type) && string_member(envelope, "attestation_type") != type &&
      string_member(envelope, "dimension") != type)
    return missing("attestation_type or dimension naming it");
  return std::nullopt;
}

}  // namespace

const SignedKind<KeyRecord> KEY_RECORD_FIELDS{"key record", kKeyRecord, not_a_registration};
const SignedKind<Attestation> ATTESTATION_FIELDS{"attestation", kAttestation, not_of_its_type};
const SignedKind<Revocation> REVOCATION_FIELDS{"revocation", kRevocation, not_a_revocation};

namespace {

// A peer row an operator added: the operator's word, carrying no signature at all (every signed
// door verifies one, so no sender can shape a row like it).
bool operator_row(const KeyRecord& r) {
  return r.scrub_signature_classical.empty() && envelope_states(r.registration_envelope, "peer_added_by_operator");
}

}  // namespace

RegistrationSigner signer_on_its_face(const KeyRecord& r) {
  return operator_row(r) || r.scrub_key_id == r.key_id ? RegistrationSigner::holder : RegistrationSigner::third_party;
}

bool registration_states(const KeyRecord& r, std::string_view member, RegistrationSigner signer) {
  if (operator_row(r)) return true;
  return signer == RegistrationSigner::holder && envelope_states(r.registration_envelope, member);
}

bool registration_states(const KeyRecord& r, std::string_view member) {
  return registration_states(r, member, signer_on_its_face(r));
}

std::string_view stated_identity_type(const KeyRecord& r, RegistrationSigner signer) {
  return registration_states(r, "identity_type", signer) ? std::string_view(r.identity_type) : std::string_view();
}

std::string_view stated_identity_type(const KeyRecord& r) { return stated_identity_type(r, signer_on_its_face(r)); }

Vouching vouching_of(const KeyRecord& r) {
  const bool another = r.scrub_key_id != r.key_id ||
                       std::any_of(r.additional_scrubs.begin(), r.additional_scrubs.end(),
                                   [&](const codec::ScrubSig& s) { return s.scrub_key_id != r.key_id; });
  return another ? Vouching::another : Vouching::self;
}

std::expected<void, FederationError> check_key_record_fields(const KeyRecord& r) {
  return check_signed_fields(KEY_RECORD_FIELDS, r.registration_envelope, r, vouching_of(r));
}

}  // namespace rodad::federation::admission
