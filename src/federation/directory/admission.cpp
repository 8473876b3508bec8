// Admission of key records: the registration gate, the role-claim gates and the supersede policy,
// written once over the directory interface so both back-ends decide alike.
#include <fmt/format.h>

#include <algorithm>

#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/directory/directory.h"
#include "json/jcs.h"
#include "verify/accord_genesis.h"
#include "verify/hybrid.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;

FedResult<crypto::Bytes> decode_key_record_ed25519(const KeyRecord& r) {
  auto key = crypto::base64_decode(r.pubkey_ed25519_base64);
  if (!key)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("pubkey_ed25519_base64 is not valid base64 (key_id {}): {}", r.key_id, key.error().to_string())});
  if (key->size() != 32)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got {} bytes (key_id {}) — a non-Ed25519 key "
        "(e.g. a 65-byte P-256 point) cannot be admitted to federation_keys",
        key->size(), r.key_id)});
  return std::move(*key);
}

namespace {

bool claims_role(const KeyRecord& r, std::string_view role) {
  const auto pieces = verify::split_comma_trimmed(r.identity_type);
  return std::find(pieces.begin(), pieces.end(), role) != pieces.end();
}

// Why the record is not conferred its accord role, none when it is: the role is conferred by an
// anchor scrub whose scrubber is one of the accord's pinned founders. The m-of-n accord
// authorisation over a record is not consulted by this build.
FedResult<std::optional<std::string>> conferral_refusal(FederationDirectory& dir, const KeyRecord& r) {
  if (r.scrub_key_id == r.key_id) return std::optional<std::string>("self-scrubbed");
  auto scrubber = dir.lookup_public_key(r.scrub_key_id);
  if (!scrubber) return std::unexpected(std::move(scrubber.error()));
  if (!*scrubber) return std::optional<std::string>("scrubber not registered");
  auto key = crypto::base64_decode((*scrubber)->pubkey_ed25519_base64);
  if (!key || key->size() != 32) return std::optional<std::string>("scrubber key not Ed25519");
  for (const auto& founder : verify::genesis_founder_keys())
    if (std::equal(founder.begin(), founder.end(), key->begin(), key->end())) return std::optional<std::string>();
  return std::optional<std::string>("scrubber not in the pinned accord anchor");
}

}  // namespace

FedResult<void> check_canonical_role_claim(FederationDirectory& dir, const KeyRecord& r) {
  if (!claims_role(r, "canonical")) return {};
  auto tombstone = dir.lookup_canonical_withdrawal(r.key_id);
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  if (*tombstone && (*tombstone)->superseded_by != r.key_id)
    return std::unexpected(fe::CanonicalRoleWithdrawn{r.key_id, (*tombstone)->superseded_by});
  auto refusal = conferral_refusal(dir, r);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  if (*refusal) return std::unexpected(fe::CanonicalRoleNotAccordConferred{r.key_id, r.scrub_key_id, **refusal});
  return {};
}

FedResult<void> check_infra_attest_role_claim(FederationDirectory& dir, const KeyRecord& r) {
  if (!claims_role(r, "infra:attest")) return {};
  auto refusal = conferral_refusal(dir, r);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  if (*refusal) return std::unexpected(fe::InfraAttestRoleNotAccordConferred{r.key_id, r.scrub_key_id, **refusal});
  return {};
}

FedResult<bool> check_canonical_role_registration(FederationDirectory& dir, const KeyRecord& stored,
                                                  const KeyRecord& incoming) {
  if (!claims_role(incoming, "canonical")) return false;
  auto valid_from = [](const json::Value& envelope) -> std::optional<Instant> {
    if (!envelope.is_object()) return std::nullopt;
    const json::Value* v = envelope.find("valid_from");
    if (!v || !v->is_string()) return std::nullopt;
    return time::parse_rfc3339(v->as_string());
  };
  const auto old_from = valid_from(stored.registration_envelope);
  const auto new_from = valid_from(incoming.registration_envelope);
  if (!old_from || !new_from || !(*new_from > *old_from)) return false;
  auto claim = check_canonical_role_claim(dir, incoming);
  if (claim) return true;
  if (claim.error().get_if<fe::CanonicalRoleNotAccordConferred>() || claim.error().get_if<fe::CanonicalRoleWithdrawn>())
    return false;
  return std::unexpected(std::move(claim.error()));
}

FedResult<void> check_key_registration(FederationDirectory& dir, const KeyRecord& r, bool allow_pending) {
  if (r.algorithm != "hybrid")
    return std::unexpected(
        fe::InvalidArgument{fmt::format("algorithm must be 'hybrid' for registration (got '{}')", r.algorithm)});
  if (r.key_id.empty()) return std::unexpected(fe::InvalidArgument{"key_id must be non-empty for registration"});
  if (r.scrub_key_id.empty())
    return std::unexpected(fe::InvalidArgument{"scrub_key_id must be non-empty for registration"});
  if (auto k = decode_key_record_ed25519(r); !k) return std::unexpected(std::move(k.error()));
  auto canonical = json::jcs_canonicalize(r.registration_envelope);
  if (!canonical)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "registration_envelope canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
        canonical.error().cause)});
  const auto digest = crypto::sha256(crypto::as_bytes(*canonical));
  const std::string computed = crypto::hex_encode(digest);
  if (computed != r.original_content_hash)
    return std::unexpected(fe::SignatureInvalid{fmt::format(
        "registration original_content_hash mismatch: envelope canonicalizes to {}, record declares {}", computed,
        r.original_content_hash)});

  std::string ed_key = r.pubkey_ed25519_base64;
  std::optional<std::string> pqc_key = r.pubkey_ml_dsa_65_base64;
  if (r.scrub_key_id != r.key_id) {
    auto signer = dir.lookup_public_key(r.scrub_key_id);
    if (!signer) return std::unexpected(std::move(signer.error()));
    if (!*signer)
      return std::unexpected(
          fe::SignatureInvalid{fmt::format("registration signer (scrub_key_id={}) is not registered", r.scrub_key_id)});
    // A signer whose key has expired no longer vouches for new records.
    if ((*signer)->valid_until && *(*signer)->valid_until <= time::now())
      return std::unexpected(
          fe::SignatureInvalid{fmt::format("registration signer (scrub_key_id={}) has expired", r.scrub_key_id)});
    ed_key = (*signer)->pubkey_ed25519_base64;
    pqc_key = (*signer)->pubkey_ml_dsa_65_base64;
  }
  // Publication's soft window: a record still without its ML-DSA-65 half is admitted on its
  // Ed25519 half alone; a half that is present is always checked.
  const bool pending = allow_pending && !r.scrub_signature_pqc;
  const verify::HybridPolicy policy =
      pending ? verify::HybridPolicy(verify::Ed25519FallbackPolicy{}) : verify::HybridPolicy(verify::StrictPolicy{});
  std::optional<std::string_view> pqc_sig;
  if (r.scrub_signature_pqc) pqc_sig = *r.scrub_signature_pqc;
  std::optional<std::string_view> pqc_pub;
  if (pqc_key && !pending) pqc_pub = *pqc_key;
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), r.scrub_signature_classical, pqc_sig,
                                                ed_key, pqc_pub, policy, std::nullopt);
  if (!verified)
    return std::unexpected(fe::SignatureInvalid{
        fmt::format("registration hybrid-verify: {} ({})", verified.error().message(), verified.error().code())});
  return {};
}

std::expected<verify::HybridVerifyOutcome, errors::HybridVerifyError> verify_hybrid_via_directory(
    FederationDirectory& dir, crypto::ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<errors::LongDuration> row_age) {
  namespace vh = errors::verify_hybrid;
  auto record = dir.lookup_public_key(key_id);
  if (!record) return std::unexpected(vh::Crypto{fmt::format("federation directory lookup: {}", record.error().message())});
  if (!*record) return std::unexpected(vh::Crypto{"verify_unknown_key"});
  std::optional<std::string_view> pqc_key;
  if ((*record)->pubkey_ml_dsa_65_base64) pqc_key = *(*record)->pubkey_ml_dsa_65_base64;
  return verify::verify_hybrid_encoded(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                       (*record)->pubkey_ed25519_base64, pqc_key, policy, row_age);
}

FedResult<std::vector<KeyRecord>> list_canonical_servers(FederationDirectory& dir) {
  auto rows = dir.canonical_candidates();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::erase_if(*rows, [](const KeyRecord& r) { return !claims_role(r, "canonical"); });
  std::vector<KeyRecord> advertised;
  for (auto& r : *rows) {
    auto tombstone = dir.lookup_canonical_withdrawal(r.key_id);
    if (!tombstone) return std::unexpected(std::move(tombstone.error()));
    // The same rule as the role claim: only a key superseded by itself keeps the role.
    if (*tombstone && (*tombstone)->superseded_by != r.key_id) continue;
    advertised.push_back(std::move(r));
  }
  return advertised;
}


}  // namespace rodad::federation
