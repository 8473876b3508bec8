#include "federation/admission/signed_fields.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "codec/row_hash.h"
#include "federation/admission/grammar.h"

namespace rodad::federation::admission {

namespace {

using codec::Attestation;
using codec::KeyRecord;
using codec::Revocation;
using time::Instant;

// An unweighted statement counts as a full one: the trust topology reads it as 1.0.
constexpr double kUnweighted = 1.0;

// Nearer nothing is weaker: weights are summed, so a negative one counts against its subject and
// "lower" would let a relay turn a statement for someone into one against them. Copies that
// disagree on the sign leave it weighing nothing, as neither can say which way its signer meant.
bool lower_weight(Attestation& row, const Attestation& copy, Instant) {
  const double held = row.weight.value_or(kUnweighted);
  const double offered = copy.weight.value_or(kUnweighted);
  if (!(std::fabs(offered) < std::fabs(held)) && !(held * offered < 0)) return false;
  row.weight = held * offered < 0 ? std::optional<double>(0.0) : copy.weight;
  return true;
}

// Earlier is weaker; no end is the latest of all.
bool earlier_end(std::optional<Instant>& row, const std::optional<Instant>& copy) {
  if (!copy || (row && *row <= *copy)) return false;
  row = copy;
  return true;
}

// For every type: a band below adult or an incapacity looks like a protection of its subject, but
// it is what lets another key stand over it (a guardian, a proxy), so an end no copy may put off
// is as much its subject's safeguard as anyone's.
bool earlier_expiry(Attestation& row, const Attestation& copy, Instant) {
  return earlier_end(row.expires_at, copy.expires_at);
}

// How far a scope lets a statement be read, by the read rules: the attested key's own identity
// alone; the members of a family that holds it; of a community (a family's content stays encrypted
// to its members, a community's to a key its whole membership shares, so the family is the closer
// circle); then every caller, the unauthenticated one included, for each of the four public labels,
// which therefore reach alike.
int reach(std::string_view scope) {
  if (scope == "self") return 0;
  if (scope == "family") return 1;
  if (scope == "community") return 2;
  return 3;
}

// Narrower is weaker: a relay may hide a statement from some of its readers, never show it to more
// than a copy did. Copies that reach alike leave the first copy's label. The write refuses a label
// outside the closed set before this is asked.
bool narrower_scope(Attestation& row, const Attestation& copy, Instant) {
  if (reach(copy.cohort_scope) >= reach(row.cohort_scope)) return false;
  row.cohort_scope = copy.cohort_scope;
  return true;
}

// Earlier is weaker for a retraction: one that names no statement withdraws what its signer said
// of its subject up to its time, so a later time withdraws more, statements signed after it among
// them. Unsigned, that time is its sender's: never later than the copy's arrival, and the earliest
// any copy gave. Other statements' times only order them and have no weaker side.
bool earlier_retraction(Attestation& row, const Attestation& copy, Instant arrival) {
  if (!is_retraction_type(row.attestation_type)) return false;
  const Instant at = std::min({row.asserted_at, copy.asserted_at, arrival});
  if (row.asserted_at == at) return false;
  row.asserted_at = at;
  return true;
}

// Later is weaker: a revocation that takes effect later invalidates less of what its key signed, so
// no copy can date it back, whichever came first. An effect nobody signed is not put off past the
// copy's arrival: what the engine admitted while it held the revocation stays judged as it was.
bool later_effect(Revocation& row, const Revocation& copy, Instant arrival) {
  const Instant at = std::min(std::max(row.effective_at, copy.effective_at), arrival);
  if (row.effective_at == at) return false;
  row.effective_at = at;
  return true;
}

// A key with fewer roles says less. Its validity has no weaker side a relay may choose: a bound
// moved sooner ends the key as a revocation would, and only its holder may end it. Unstated, the
// first copy's bounds stand and no later copy moves them.
bool fewer_roles(KeyRecord& row, const KeyRecord& copy, Instant) {
  const auto before = row.roles.size();
  std::erase_if(row.roles, [&](const std::string& role) {
    return std::find(copy.roles.begin(), copy.roles.end(), role) == copy.roles.end();
  });
  return row.roles.size() != before;
}

// The name under which a revocation's signed bytes named the revoked key before `revoked_key_id`.
constexpr std::string_view kEarlierRevokedMember = "revoked";

constexpr std::array<SignedField<KeyRecord>, 9> kKeyRecord{{
    // A registration names the key it registers, whoever vouches for it.
    {"key_id", Stated::must, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.key_id); }},
    {"pubkey_ed25519_base64", Stated::must_if_vouched,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.pubkey_ed25519_base64); }},
    // An ML-DSA-65 key the holder's signature does not state is nobody's word: whoever relays the
    // registration could put their own key beside it and sign its half over the holder's bytes. A
    // row that carries one states it; a row still waiting for its half holds none, and the half
    // that completes it later is bound to the key the envelope states (or the host ties to its own).
    {"pubkey_ml_dsa_65_base64", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) {
       if (!r.pubkey_ml_dsa_65_base64) return;
       m.require(n);
       m.text(n, *r.pubkey_ml_dsa_65_base64);
     }},
    {"algorithm", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.algorithm); }},
    {"identity_type", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.identity_type); }},
    {"identity_ref", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.text(n, r.identity_ref); }},
    {"roles", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const KeyRecord& r) { m.texts(n, r.roles); },
     fewer_roles},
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
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.time(n, a.asserted_at); },
     earlier_retraction},
    {"expires_at", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.opt_time(n, a.expires_at); }, earlier_expiry},
    {"scrub_timestamp", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.time(n, a.scrub_timestamp); }},
    // Unstated, the subjects have no weaker side: more subjects may withdraw the statement but also
    // hold duties over its content. The first copy's list stands and no later copy moves it.
    {"subject_key_ids", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.texts(n, a.subject_key_ids); }},
    // Who may read the statement: where the envelope states it, the signer's word; unstated, the
    // narrowest reach any copy gave, so no relay publishes what its signer kept to fewer readers.
    {"cohort_scope", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Attestation& a) { m.text(n, a.cohort_scope); }, narrower_scope},
}};

constexpr std::array<SignedField<Revocation>, 9> kRevocation{{
    {"revocation_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.revocation_id); }},
    // A revocation names the key it revokes, as `revoked_key_id` or, in the form signed before that
    // name, as `revoked`: an envelope that names it under neither is no revocation, and each name
    // it states must be the row's key.
    {"revoked_key_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) {
       if (!m.states(kEarlierRevokedMember)) m.require(n);
       m.text(n, r.revoked_key_id);
     }},
    {kEarlierRevokedMember, Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.revoked_key_id); }},
    {"revoking_key_id", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.revoking_key_id); }},
    {"reason", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.opt_text(n, r.reason); }},
    {"revoked_at", Stated::when_stated, [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.time(n, r.revoked_at); }},
    {"effective_at", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.time(n, r.effective_at); }, later_effect},
    {"observed_region", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.text(n, r.observed_region); }},
    // Where it is stated, the anti-rollback order reads the signed time, not the sender's.
    {"scrub_timestamp", Stated::when_stated,
     [](EnvelopeMatch& m, std::string_view n, const Revocation& r) { m.time(n, r.scrub_timestamp); }},
}};

// --- What identifies each kind ---------------------------------------------------------------

constexpr std::array<std::string_view, 1> kRegistrationMarks{"key_id"};
// Either name of the revoked key marks a revocation: bytes that carry one are no statement of
// another kind, and the raw signing doors refuse them, since the revocation doors read them as one.
// The earlier name marks one only as a text, the one form that can name a key: a flag such as
// `"revoked": false` revokes nothing.
constexpr std::string_view kRevocationMark = "revoked_key_id";
constexpr std::string_view kDelegateMark = "delegate_key_id";
constexpr std::string_view kReferenceMark = "references_attestation_id";
constexpr std::array<std::string_view, 4> kAttestationMarks{"attestation_type", "attested_key_id", kDelegateMark,
                                                            kReferenceMark};

// The statements whose signed bytes are a JSON object built from their own typed members (a trace,
// a vote, a node governance record, a fountain manifest, a contribution, an audit entry and so a
// trust grant, an organisation record, a signed identity occurrence, an edge detection, a group
// roster and its quorum-signed change), each known by members that only it carries together. Each
// is checked as its own form on its own door, and none is an envelope of a key record, a
// revocation or an attestation, so a signature over one is never stored as another.
struct FixedShapeKind {
  std::string_view name;
  std::array<std::string_view, 2> members;
};
constexpr std::array<FixedShapeKind, 15> kFixedShapeKinds{{
    {"a trace", {"components", "trace_level"}},
    {"a vote", {"vote_id", "voter_id"}},
    {"a moderation event", {"moderation_id", "accuser_id"}},
    {"a slashing attestation", {"slashing_id", "adjudicator_id"}},
    {"a reconsideration request", {"request_id", "requester_id"}},
    {"a reconsideration attestation", {"reconsideration_id", "adjudicator_id"}},
    {"a fountain manifest", {"manifest_version", "symbol_hashes"}},
    {"a contribution", {"contribution_id", "author_id"}},
    {"an audit entry", {"entry_id", "prev_hash"}},
    {"an organisation", {"org_id", "org_type"}},
    {"an organisation membership", {"org_id", "user_id"}},
    {"a partner record", {"license_id", "partner_id"}},
    {"a signed identity occurrence", {"identity_key_id", "occurrence_key_id"}},
    {"an edge detection", {"detection_id", "detector_kind"}},
    {"a group roster", {"family_key_id", "consensus_protocol"}},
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

std::optional<std::string> carries_revocation_mark(const json::Value& envelope) {
  if (auto why = carries_mark(envelope, std::array{kRevocationMark}, "a revocation")) return why;
  if (envelope_member_text(envelope, kEarlierRevokedMember))
    return fmt::format("it carries `{}`, the mark of a revocation", kEarlierRevokedMember);
  return std::nullopt;
}

// A `kind`, where stated, must be `expected`.
std::optional<std::string> kind_other_than(const json::Value& envelope, std::string_view expected) {
  if (!envelope_states(envelope, "kind")) return std::nullopt;
  if (envelope_member_text(envelope, "kind") == expected) return std::nullopt;
  return fmt::format("its kind is not \"{}\"", expected);
}

std::optional<std::string> not_a_registration(const json::Value& envelope, const KeyRecord&) {
  if (auto why = carries_revocation_mark(envelope)) return why;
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

constexpr std::string_view kDelegatesToType = "delegates_to";
constexpr std::string_view kWithdrawsType = "withdraws";
constexpr std::string_view kScoresType = "scores";
constexpr std::string_view kHoldsBytesKind = "holds_bytes";
constexpr std::string_view kHoldsBytesTypes = "holds_bytes:";
constexpr std::string_view kHoldsBytesTag = "holds_bytes:sha256:";
constexpr std::size_t kTagDigits = 8;
constexpr std::size_t kSha256Digits = 64;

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

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A holder claim's type is the tag of a blob its signed evidence names: "holds_bytes:sha256:" and
// the first 8 lower-case digits of a full SHA-256 among its `evidence_refs`. Any other tag would
// file the claim under a blob it does not name, and take the statement's one row from the claim
// that names it. (A hash in upper case names the blob the tag names, but is no claim of it for
// the holder reads, which compare lower case.)
bool tag_of_its_evidence(const json::Value& envelope, std::string_view type) {
  if (!type.starts_with(kHoldsBytesTag)) return false;
  const std::string_view digits = type.substr(kHoldsBytesTag.size());
  if (digits.size() != kTagDigits || !std::ranges::all_of(digits, is_lower_hex)) return false;
  return std::ranges::any_of(envelope_evidence_refs(envelope), [&](std::string_view ref) {
    return ref.size() == kSha256Digits && std::ranges::all_of(ref, [](char c) { return is_lower_hex(lower(c)); }) &&
           std::ranges::equal(ref.substr(0, kTagDigits), digits, {}, lower);
  });
}

std::optional<std::string> not_of_its_type(const json::Value& envelope, const Attestation& a) {
  if (auto why = carries_mark(envelope, kRegistrationMarks, "a registration")) return why;
  if (auto why = carries_revocation_mark(envelope)) return why;
  if (auto why = carries_fixed_shape(envelope)) return why;
  const std::string_view type = a.attestation_type;
  const auto kind = envelope_member_text(envelope, "kind");
  if (envelope_states(envelope, "kind") && !(kind && kind_names(*kind, type)))
    return fmt::format("its kind does not name the type {}", type);
  // The signed bytes name the type: by a `kind` (checked above) or by the type itself, which the
  // table binds to the row's.
  const bool named = kind.has_value() || envelope_member_text(envelope, "attestation_type") == type;
  // What a scores statement rates; no other type's honest form carries it.
  if (type != kScoresType && !named && envelope_states(envelope, "score"))
    return "it carries `score`, the mark of a scores statement";
  const bool retraction = is_retraction_type(type);
  const bool references = envelope_states(envelope, "references_attestation_id");
  if (references && !retraction)
    return fmt::format("it references a statement it retracts, which no {} does", type);
  const auto missing = [&](std::string_view what) {
    return fmt::format("the type {} bears power and its envelope states no {}", type, what);
  };
  if (type == kDelegatesToType && !named) return missing(fmt::format("kind \"{}\"", kDelegatesToType));
  // A withdrawal names the statement it withdraws, or is a bare one: what its signer said of its
  // subject up to its time, each of which its signed bytes then state with its kind, since a type,
  // subject or time beside the signature would let a relay aim it or move it.
  if (type == kWithdrawsType && !envelope_member_text(envelope, "references_attestation_id")) {
    if (envelope_states(envelope, "references_attestation_id")) return missing("references_attestation_id");
    for (const std::string_view member : {"kind", "attested_key_id", "asserted_at"})
      if (!envelope_states(envelope, member))
        return missing(fmt::format("references_attestation_id, nor is it a bare withdrawal stating `{}`", member));
  }
  // A bare reference is a withdrawal's form; the other retractions say which they are, or one
  // signed retraction could be stored as whichever of them a relay chose.
  if (retraction && type != kWithdrawsType && !named) return missing(fmt::format("kind \"{}\"", type));
  if (type.starts_with(kHoldsBytesTypes)) {
    if (!named) return missing("kind \"holds_bytes\"");
    if (!tag_of_its_evidence(envelope, type))
      return fmt::format("the type {} is not the tag of a blob its evidence_refs name", type);
  }
  if (type_prefix_bears_power(type) && envelope_member_text(envelope, "attestation_type") != type &&
      envelope_member_text(envelope, "dimension") != type)
    return missing("attestation_type or dimension naming it");
  return std::nullopt;
}

// The types whose statements confer or take away something: a delegation, a retraction, a holder
// claim, and the types under a prefix that bears power.
bool type_bears_power(std::string_view type) {
  return type == kDelegatesToType || is_retraction_type(type) || type.starts_with(kHoldsBytesTypes) ||
         type_prefix_bears_power(type);
}

}  // namespace

std::optional<std::string> power_bearing_statement(std::string_view bytes) {
  // Deeper members than the reader opens stay unread: the marks are top-level members.
  const auto parsed = json::parse(bytes, json::Deep::defer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& envelope = *parsed;
  if (auto why = carries_mark(envelope, kRegistrationMarks, "a registration")) return why;
  if (auto why = carries_revocation_mark(envelope)) return why;
  if (envelope_states(envelope, kDelegateMark)) return fmt::format("it carries `{}`, the mark of a delegation", kDelegateMark);
  if (envelope_states(envelope, kReferenceMark))
    return fmt::format("it carries `{}`, the mark of a retraction", kReferenceMark);
  if (const auto kind = envelope_member_text(envelope, "kind")) {
    if (*kind == KEY_REGISTRATION_KIND || *kind == KEY_REVOCATION_KIND) return fmt::format("its kind is \"{}\"", *kind);
    if (*kind == kHoldsBytesKind || type_bears_power(*kind))
      return fmt::format("its kind names the type {}, which bears power", *kind);
  }
  for (const std::string_view member : {"attestation_type", "dimension"})
    if (const auto type = envelope_member_text(envelope, member); type && type_bears_power(*type))
      return fmt::format("its `{}` names the type {}, which bears power", member, *type);
  return std::nullopt;
}

bool states_its_type(const Attestation& a) {
  const json::Value& envelope = a.attestation_envelope;
  const std::string_view type = a.attestation_type;
  if (const auto kind = envelope_member_text(envelope, "kind"); kind && kind_names(*kind, type)) return true;
  if (envelope_member_text(envelope, "attestation_type") == type) return true;
  if (type == kScoresType) return envelope_states(envelope, "score");
  if (type == kWithdrawsType) return envelope_member_text(envelope, "references_attestation_id").has_value();
  return type_prefix_bears_power(type) && envelope_member_text(envelope, "dimension") == type;
}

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

std::span<const std::string> stated_subject_key_ids(const Attestation& a) {
  if (!envelope_states(a.attestation_envelope, "subject_key_ids")) return {};
  return a.subject_key_ids;
}

Vouching vouching_of(const KeyRecord& r) {
  const bool another = r.scrub_key_id != r.key_id ||
                       std::any_of(r.additional_scrubs.begin(), r.additional_scrubs.end(),
                                   [&](const codec::ScrubSig& s) { return s.scrub_key_id != r.key_id; });
  return another ? Vouching::another : Vouching::self;
}

const codec::ScrubSig* own_co_signature(const KeyRecord& r) {
  const auto it =
      std::ranges::find_if(r.additional_scrubs, [&](const codec::ScrubSig& s) { return s.scrub_key_id == r.key_id; });
  return it == r.additional_scrubs.end() ? nullptr : &*it;
}

void take_unstated(const json::Value& envelope, const KeyRecord& row, KeyRecord& copy) {
  const auto unstated = [&](std::string_view member) { return !envelope_states(envelope, member); };
  if (unstated("identity_type")) copy.identity_type = row.identity_type;
  if (unstated("identity_ref")) copy.identity_ref = row.identity_ref;
  if (unstated("roles")) copy.roles = row.roles;
  if (unstated("valid_from")) copy.valid_from = row.valid_from;
  if (unstated("valid_until")) copy.valid_until = row.valid_until;
}

bool same_key_statement(const KeyRecord& row, const KeyRecord& copy) {
  KeyRecord aligned = copy;
  take_unstated(row.registration_envelope, row, aligned);
  if (!envelope_states(row.registration_envelope, "scrub_timestamp")) aligned.scrub_timestamp = row.scrub_timestamp;
  aligned.pqc_completed_at = row.pqc_completed_at;
  // Another key's signature beside the holder's is that key's word, not a part of the holder's
  // statement: a copy with more or fewer of them is the same registration (`more_co_signatures`).
  aligned.additional_scrubs = row.additional_scrubs;
  // One ML-DSA-65 half missing, on either side: the same Ed25519 statement, with or without it.
  if (!row.scrub_signature_pqc || !copy.scrub_signature_pqc) {
    aligned.scrub_signature_pqc = row.scrub_signature_pqc;
    if (!row.pubkey_ml_dsa_65_base64 || !copy.pubkey_ml_dsa_65_base64)
      aligned.pubkey_ml_dsa_65_base64 = row.pubkey_ml_dsa_65_base64;
  } else if (row.pubkey_ml_dsa_65_base64 == copy.pubkey_ml_dsa_65_base64) {
    // ML-DSA-65 signing is randomised: the holder signing its bytes again makes another valid half
    // under the same key. That is the stored registration again; the row keeps the half it has.
    aligned.scrub_signature_pqc = row.scrub_signature_pqc;
  }
  return codec::key_record_row_hash(aligned) == codec::key_record_row_hash(row);
}

bool more_co_signatures(KeyRecord& row, const KeyRecord& copy,
                        const std::function<bool(const codec::ScrubSig&)>& verifies) {
  bool moved = false;
  for (const auto& sig : copy.additional_scrubs) {
    auto held = std::find_if(row.additional_scrubs.begin(), row.additional_scrubs.end(),
                             [&](const codec::ScrubSig& s) { return s.scrub_key_id == sig.scrub_key_id; });
    if (held != row.additional_scrubs.end() && (*held == sig || verifies(*held))) continue;
    if (!verifies(sig)) continue;
    // A co-signer's entry the row holds that does not verify gives way to one that does.
    if (held != row.additional_scrubs.end())
      *held = sig;
    else
      row.additional_scrubs.push_back(sig);
    moved = true;
  }
  return moved;
}

std::expected<void, FederationError> check_key_record_fields(const KeyRecord& r) {
  return check_signed_fields(KEY_RECORD_FIELDS, r.registration_envelope, r, vouching_of(r));
}

}  // namespace rodad::federation::admission
