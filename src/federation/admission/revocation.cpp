#include "federation/admission/revocation.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "json/jcs.h"
#include "verify/hybrid.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;

namespace {

FederationError unsigned_revocation(const codec::Revocation& r, std::string reason) {
  return fe::SignatureInvalid{fmt::format("revocation {} (scrub_key_id={}): {}", r.revocation_id, r.scrub_key_id, reason)};
}

// The instant a revocation speaks for: its signed time where the envelope states one, else its
// arrival, since a time the sender alone gives could be set to before the revoker's own end.
codec::Instant revocation_time(const codec::Revocation& r, codec::Instant now) {
  if (envelope_states(r.revocation_envelope, "scrub_timestamp")) return r.scrub_timestamp;
  if (envelope_states(r.revocation_envelope, "revoked_at")) return r.revoked_at;
  return now;
}

}  // namespace

FedResult<RevocationAdmission> admit_revocation(FederationDirectory& dir, const codec::Revocation& r,
                                                codec::Instant now, bool allow_pending) {
  if (r.scrub_timestamp > now + MAX_REVOCATION_CLOCK_SKEW)
    return std::unexpected(fe::ClockSkewViolation{time::format_rfc3339(r.scrub_timestamp), time::format_rfc3339(now)});

  auto canonical = json::jcs_canonicalize(r.revocation_envelope);
  if (!canonical)
    return std::unexpected(unsigned_revocation(r, fmt::format("revocation_envelope canonicalize: {}", canonical.error().cause)));
  const std::string digest = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*canonical)));
  if (digest != r.original_content_hash)
    return std::unexpected(unsigned_revocation(
        r, fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", digest,
                       r.original_content_hash)));

  auto signer = dir.lookup_public_key(r.scrub_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (!*signer) return std::unexpected(unsigned_revocation(r, "scrub_key_id is not registered"));
  const bool revokes_itself = r.scrub_key_id == r.revoked_key_id;
  // A key whose row holds no ML-DSA-65 key has no second half anyone could check, and taking its
  // own power away must stay open to it: its Ed25519 half, the one its row verifies, decides.
  const bool ed25519_alone = revokes_itself && !(*signer)->pubkey_ml_dsa_65_base64;
  const RevocationAdmission admitted{ed25519_alone};
  std::optional<std::string_view> pqc_sig, pqc_key;
  if (r.scrub_signature_pqc && !ed25519_alone) pqc_sig = *r.scrub_signature_pqc;
  // A pending row is checked on its Ed25519 half alone; its signer's ML-DSA-65 key waits for the half.
  if ((*signer)->pubkey_ml_dsa_65_base64 && (pqc_sig || !allow_pending)) pqc_key = *(*signer)->pubkey_ml_dsa_65_base64;
  const verify::HybridPolicy policy = allow_pending || ed25519_alone
                                          ? verify::HybridPolicy(verify::Ed25519FallbackPolicy{})
                                          : verify::HybridPolicy(verify::StrictPolicy{});
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), r.scrub_signature_classical, pqc_sig,
                                                (*signer)->pubkey_ed25519_base64, pqc_key, policy, std::nullopt);
  if (!verified)
    return std::unexpected(unsigned_revocation(
        r, fmt::format("hybrid-verify: {} ({})", verified.error().message(), verified.error().code())));

  // A key may always revoke itself; revoking another key is an act of authority, which a key out
  // of force no longer holds.
  if (revokes_itself) return admitted;
  const codec::Instant at = revocation_time(r, now);
  auto out = out_of_force(dir, **signer, at);
  if (!out) return std::unexpected(std::move(out.error()));
  if (*out)
    return std::unexpected(unsigned_revocation(
        r, fmt::format("the revoker is out of force at {}: {}", time::format_rfc3339(at), (*out)->reason())));
  // Owning a node is no power over its key: an owner binding is the granter's word alone, which the
  // node never signed, so only the key itself or the roster ends it.
  auto holder = holds_accord_powers(dir, **signer);
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (*holder) return admitted;
  return std::unexpected(fe::InvalidArgument{fmt::format(
      "revocation {}: scrub_key_id {} has no authority over {} — a revocation is signed by the key itself or an "
      "accord holder",
      r.revocation_id, r.scrub_key_id, r.revoked_key_id)});
}

}  // namespace rodad::federation::admission
