// The rules every back-end shares for the attestation store: the local-tier write (eligibility,
// dimension rules, the bound-hybrid check of subject-side revocations, the row it builds) and
// promotion to the federation tier, with the admission helpers they use.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/uuid.h"
#include "federation/directory/directory.h"
#include "json/jcs.h"
#include "json/writer.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

std::string compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct ReservedPrefix {
  std::string_view prefix;
  std::string_view allowed;
};

// Searched in this order; the first prefix that begins the dimension decides.
constexpr std::array<ReservedPrefix, 14> kReservedPrefixes = {{
    {"system:", "substrate_vazariv"},
    {"audit_chain:", "substrate_vazariv"},
    {"corpus_health:", "substrate_vazariv"},
    {"identity_continuity:", "substrate_vazariv"},
    {"federation_directory:", "substrate_vazariv"},
    {"transparency_log:cosigned:", "witness"},
    {"content_rating:", "trusted_publisher"},
    {"content_class:", "substrate_vazariv"},
    {"cw_class:", "substrate_vazariv"},
    {"age_assurance:", "witness"},
    {"capacity_assurance:", "witness"},
    {"detection:correlated_action:", "tavimesh_detector"},
    {"detection:distributive:access:", "tavimesh_detector"},
    {"detection:", "tavimesh_detector"},
}};

constexpr std::array<std::string_view, 7> kMorallyChargedStems = {"deception", "harm",      "evil", "bad_actor",
                                                                  "trustworthiness", "malicious", "lies"};

// ":v<digits>" followed by the end or another colon, anywhere after the first character.
bool has_version_segment(std::string_view d) {
  for (size_t i = 1; i + 2 < d.size() + 1; ++i) {
    if (d[i] != ':' || i + 1 >= d.size() || d[i + 1] != 'v') continue;
    size_t j = i + 2;
    while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) ++j;
    if (j > i + 2 && (j == d.size() || d[j] == ':')) return true;
  }
  return false;
}

bool is_exempt_from_version_segment(std::string_view d) {
  constexpr std::array<std::string_view, 5> exact = {"attestation:self_verify", "attestation:hardware_rooted",
                                                     "attestation:agent_integrity", "attestation:license_validity",
                                                     "attestation:registry_consensus"};
  if (std::find(exact.begin(), exact.end(), d) != exact.end()) return true;
  constexpr std::string_view level = "attestation:l";
  if (!starts_with(d, level)) return false;
  size_t j = level.size();
  while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) ++j;
  return j > level.size() && j < d.size() && d[j] == ':' && j + 1 < d.size();
}

}  // namespace

FedResult<void> validate_cohort_scope(std::string_view cohort_scope) {
  constexpr std::array<std::string_view, 7> words = {"self",    "family",    "community", "affiliations",
                                                     "species", "biosphere", "federation"};
  if (std::find(words.begin(), words.end(), cohort_scope) != words.end()) return {};
  return std::unexpected(fe::CohortScopeRejected{std::string(cohort_scope)});
}

std::optional<std::string> envelope_dimension(const json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* d = envelope.find("dimension");
  if (!d || !d->is_string()) return std::nullopt;
  return d->as_string();
}

FedResult<void> classify_attestation_type(std::string_view attestation_type,
                                          const std::optional<std::string>& dimension,
                                          std::string_view attester_identity_type) {
  if (attestation_type != "scores") return {};
  const std::string d(trim_ascii(dimension.value_or("")));
  if (d.empty()) return std::unexpected(fe::DimensionRejected{d, "empty_or_missing_dimension"});
  if (starts_with(d, "accord:") && attester_identity_type != "accord_holder")
    return std::unexpected(fe::AccordDimensionRequiresAccordHolder{d, std::string(attester_identity_type)});
  for (const auto& entry : kReservedPrefixes) {
    if (!starts_with(d, entry.prefix)) continue;
    const auto roles = verify::split_comma_trimmed(attester_identity_type);
    if (std::find(roles.begin(), roles.end(), entry.allowed) == roles.end())
      return std::unexpected(fe::ReservedPrefixEmitterMismatch{d, std::string(entry.prefix),
                                                               {std::string(entry.allowed)},
                                                               std::string(attester_identity_type)});
    break;
  }
  if (d == "age_self_declared:level" || starts_with(d, "age_self_declared:level:"))
    return std::unexpected(fe::DimensionRejected{d, "self_declared_level_reserved"});
  std::string lower = d;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto stem : kMorallyChargedStems)
    if (lower.find(stem) != std::string::npos) return std::unexpected(fe::DimensionRejected{d, "morally_charged_stem"});
  constexpr std::string_view binding = "identity:canonical_binding:";
  if (has_version_segment(d) || is_exempt_from_version_segment(d) || (starts_with(d, binding) && d.size() > binding.size()))
    return {};
  return std::unexpected(fe::DimensionRejected{d, "missing_version_segment"});
}

FedResult<bool> check_local_tier_eligibility(std::string_view attestation_type, std::string_view dimension,
                                             std::string_view attesting_key_id,
                                             const std::vector<std::string>& subject_key_ids,
                                             std::string_view cohort_scope) {
  if (cohort_scope != "self")
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "local-tier attestations must be cohort_scope 'self' (private to the producing occurrence until "
        "promotion); got \"{}\"",
        cohort_scope)});
  if (starts_with(dimension, "capacity:"))
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "capacity attestations are ineligible for the local tier: capacity is attested by a third party "
        "(federation tier, signed, with an attesting key different from the attested key); got dimension \"{}\"",
        dimension)});
  const bool revocation = attestation_type == "withdraws" || starts_with(dimension, "consent:state:revoked");
  const bool by_subject =
      std::find(subject_key_ids.begin(), subject_key_ids.end(), attesting_key_id) != subject_key_ids.end();
  return revocation && by_subject;
}

FedResult<std::string> verify_attestation_envelope(FederationDirectory& dir, std::string_view attestation_id,
                                                   std::string_view attesting_key_id, const json::Value& envelope,
                                                   std::string_view scrub_signature_classical,
                                                   std::optional<std::string_view> scrub_signature_pqc) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(
        fe::FederationTierUnverified{std::string(attestation_id), std::string(attesting_key_id), std::move(reason)});
  };
  auto canonical = json::jcs_canonicalize(envelope);
  if (!canonical)
    return refuse(fmt::format("attestation_envelope canonicalize: jcs (rfc 8785): {}", canonical.error().cause));
  const std::string digest = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*canonical)));
  auto attester = dir.lookup_public_key(attesting_key_id);
  if (!attester)
    return refuse(fmt::format("attester lookup_public_key: {} ({})", attester.error().message(), attester.error().code()));
  if (!*attester)
    return refuse(fmt::format(
        "attesting_key_id {} is not registered — no pubkeys to verify the bound-hybrid signature against",
        attesting_key_id));
  std::optional<std::string_view> pqc_key;
  if ((*attester)->pubkey_ml_dsa_65_base64) pqc_key = *(*attester)->pubkey_ml_dsa_65_base64;
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), scrub_signature_classical,
                                                scrub_signature_pqc, (*attester)->pubkey_ed25519_base64, pqc_key,
                                                verify::StrictPolicy{}, std::nullopt);
  if (!verified) return refuse(fmt::format("hybrid-verify: {} ({})", verified.error().message(), verified.error().code()));
  return digest;
}

// --- Local tier ----------------------------------------------------------------------------------

FedResult<std::string> FederationDirectory::attestation_upsert_local(LocalAttestationInput input) {
  return store_local_attestation(std::move(input), true);
}

FedResult<std::string> FederationDirectory::attestation_insert_local(LocalAttestationInput input) {
  return store_local_attestation(std::move(input), false);
}

FedResult<std::string> FederationDirectory::store_local_attestation(LocalAttestationInput in, bool replace) {
  auto dimension = envelope_dimension(in.attestation_envelope);
  if (!dimension)
    return std::unexpected(fe::InvalidArgument{"local attestation envelope must carry a \"dimension\" string"});
  auto subject_side = check_local_tier_eligibility(in.attestation_type, *dimension, in.attesting_key_id,
                                                   in.subject_key_ids, in.cohort_scope);
  if (!subject_side) return std::unexpected(std::move(subject_side.error()));
  if (auto ok = validate_cohort_scope(in.cohort_scope); !ok) return std::unexpected(std::move(ok.error()));
  // The expiry enters the row hash and must read back as it was hashed.
  if (in.expires_at && codec::truncate_to_micros(*in.expires_at) != *in.expires_at)
    return std::unexpected(fe::InvalidArgument{"expires_at has digits below the microsecond"});
  std::optional<std::string> verified_hash;
  if (*subject_side) {
    if (!in.scrub_signature_classical)
      return std::unexpected(fe::InvalidArgument{
          "a subject-side revocation transiting the local tier requires a bound-hybrid signature (§10.1.3, AV-61): "
          "scrub_signature_classical + scrub_signature_pqc must be present and verify against the attester's "
          "registered pubkeys"});
    std::optional<std::string_view> pqc;
    if (in.scrub_signature_pqc) pqc = *in.scrub_signature_pqc;
    auto digest = verify_attestation_envelope(*this, "", in.attesting_key_id, in.attestation_envelope,
                                              *in.scrub_signature_classical, pqc);
    if (!digest) return std::unexpected(std::move(digest.error()));
    verified_hash = std::move(*digest);
  }
  auto identity_type = attesting_identity_type(in.attesting_key_id);
  if (!identity_type) return std::unexpected(std::move(identity_type.error()));
  if (!*identity_type)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("attesting_key_id {} does not exist in federation_keys", in.attesting_key_id)});
  if (auto ok = classify_attestation_type(in.attestation_type, dimension, **identity_type); !ok)
    return std::unexpected(std::move(ok.error()));

  const Instant now = codec::truncate_to_micros(time::now());
  codec::Attestation row;
  row.attestation_id = crypto::uuid_to_string(crypto::uuid_v4());
  row.attesting_key_id = in.attesting_key_id;
  row.attested_key_id = in.attested_key_id.value_or(in.attesting_key_id);
  row.attestation_type = in.attestation_type;
  row.weight = in.weight;
  row.asserted_at = now;
  row.expires_at = in.expires_at;
  row.attestation_envelope = std::move(in.attestation_envelope);
  row.scrub_key_id = in.attesting_key_id;
  row.scrub_timestamp = now;
  row.subject_key_ids = std::move(in.subject_key_ids);
  row.cohort_scope = in.cohort_scope;
  row.tier = "local";
  if (verified_hash) {
    row.original_content_hash = std::move(*verified_hash);
    row.scrub_signature_classical = *in.scrub_signature_classical;
    row.scrub_signature_pqc = in.scrub_signature_pqc;
    row.pqc_completed_at = now;
  }
  row.vazariv_row_hash = codec::attestation_row_hash(row);
  json::Writer subjects;
  subjects.begin_array();
  for (const auto& k : row.subject_key_ids) subjects.string(k);
  subjects.end_array();
  auto hash = crypto::hex_decode(row.original_content_hash);
  if (!hash)
    return std::unexpected(fe::Backend{fmt::format("original_content_hash hex decode: {}", hash.error().to_string())});
  if (auto ok = write_local_attestation_row(row, compact(row.attestation_envelope), subjects.take(), *hash, *dimension,
                                            replace);
      !ok)
    return std::unexpected(std::move(ok.error()));
  return row.attestation_id;
}

// --- Promotion -----------------------------------------------------------------------------------

FedResult<bool> FederationDirectory::promote_attestation(std::string_view attestation_id,
                                                         std::string_view scrub_signature_classical,
                                                         std::optional<std::string_view> scrub_signature_pqc,
                                                         std::string_view original_content_hash,
                                                         std::string_view scrub_key_id, Instant scrub_timestamp) {
  auto stored = get_attestation(attestation_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("federation_attestations row {} does not exist", attestation_id)});
  codec::Attestation row = std::move(**stored);
  if (row.tier == "federation") return false;
  auto hash = crypto::hex_decode(original_content_hash);
  if (!hash)
    return std::unexpected(fe::InvalidArgument{fmt::format("original_content_hash hex: {}", hash.error().to_string())});
  if (codec::truncate_to_micros(scrub_timestamp) != scrub_timestamp)
    return std::unexpected(fe::InvalidArgument{"scrub_timestamp has digits below the microsecond"});
  row.original_content_hash = crypto::hex_encode(*hash);
  row.scrub_signature_classical = std::string(scrub_signature_classical);
  row.scrub_signature_pqc = scrub_signature_pqc ? std::optional<std::string>(*scrub_signature_pqc) : std::nullopt;
  row.scrub_key_id = std::string(scrub_key_id);
  row.scrub_timestamp = scrub_timestamp;
  row.pqc_completed_at = scrub_signature_pqc ? std::optional<Instant>(scrub_timestamp) : std::nullopt;
  row.tier = "federation";
  row.promoted_at = scrub_timestamp;
  // The hash describes the row as stored after the move: its tier and promotion time included.
  row.vazariv_row_hash.clear();
  row.vazariv_row_hash = codec::attestation_row_hash(row);
  auto changed = update_attestation_promote(row, *hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0)
    return std::unexpected(
        fe::Conflict{fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)});
  return true;
}

}  // namespace rodad::federation
