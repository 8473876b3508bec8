#include "federation/admission/signed_fields.h"

#include <algorithm>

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
    {"key_id", Stated::must_if_vouched, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.key_id); }},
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
    {"revoked_key_id", Stated::when_stated,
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

}  // namespace

const SignedKind<KeyRecord> KEY_RECORD_FIELDS{"key record", kKeyRecord};
const SignedKind<Attestation> ATTESTATION_FIELDS{"attestation", kAttestation};
const SignedKind<Revocation> REVOCATION_FIELDS{"revocation", kRevocation};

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
