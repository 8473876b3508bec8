// Admission of key records: the registration gate, the role-claim gates and the supersede policy,
// written once over the directory interface so both back-ends decide alike.
#include <fmt/format.h>

#include <algorithm>

#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/canonical.h"
#include "federation/admission/delegation.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/signed_fields.h"
#include "federation/directory/directory.h"
#include "json/jcs.h"
#include "verify/hybrid.h"
#include "verify/threshold.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;

// Decodes the record's own Ed25519 key and requires exactly 32 bytes, because valid base64 says
// nothing about length. Text that will not decode and text of the wrong length are both
// InvalidArgument, each naming the key_id.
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

// identity_type is a comma-separated list, and a role counts only when it equals a whole piece,
// case included. "server, canonical" claims canonical; "canonical-old" does not.
bool claims_role(const KeyRecord& r, std::string_view role) {
  const auto pieces = verify::split_comma_trimmed(r.identity_type);
  return std::find(pieces.begin(), pieces.end(), role) != pieces.end();
}

}  // namespace

// Resolves the roster into members and the subset whose signatures do not count, then leaves the
// counting to majority_signed. A lookup that fails ends the whole check, since going on without
// that holder would lower n and with it the majority. An id without a record is skipped and adds
// nothing to n.
std::expected<void, std::string> accord_m_of_n_authorization(FederationDirectory& dir, const KeyRecord& r,
                                                             std::span<const std::string> roster) {
  // Every registered holder sets the majority; a holder revoked or past its validity still
  // counts towards n (losing holders must never lower the bar) but its signature does not count.
  admission::KeyStanding standing(dir, time::now());
  // Holds every registered holder, in force or not, because its size becomes n. With five
  // registered holders of whom two are revoked, n stays 5 and a strict majority is 3, so all three
  // remaining holders must sign.
  std::vector<verify::ThresholdMember> members;
  std::vector<std::string> out_of_force;
  for (const auto& id : roster) {
    auto found = dir.lookup_public_key(id);
    if (!found) return std::unexpected(fmt::format("roster resolve failed for {}: {}", id, found.error().message()));
    if (!*found) continue;
    const KeyRecord& holder = **found;
    // Added before the standing is looked at; moving this below the revocation check would drop
    // revoked holders from n.
    members.push_back({holder.key_id, holder.pubkey_ed25519_base64, holder.pubkey_ml_dsa_65_base64, std::nullopt});
    auto revoked = standing.revoked(id);
    if (!revoked) return std::unexpected(fmt::format("roster resolve failed for {}: {}", id, revoked.error().message()));
    // The time comes from the standing object, built once before the loop, so the whole roster is
    // judged at one moment and a holder cannot expire halfway through.
    if (*revoked || admission::outside_validity(holder, standing.now()))
      out_of_force.push_back(holder.key_id);
  }
  return majority_signed(r, members, out_of_force);
}

// Counts without touching the directory, so the caller supplies the keys and the standing. The
// threshold comes from all members, including those listed in out_of_force. Signatures are checked
// over the canonical bytes of the registration envelope, not over the record's typed fields.
std::expected<void, std::string> majority_signed(const KeyRecord& r, std::span<const verify::ThresholdMember> members,
                                                 std::span<const std::string> out_of_force) {
  const std::uint64_t n = members.size();
  const std::uint64_t m = verify::strict_majority_threshold(n);

  auto canonical = json::jcs_canonicalize(r.registration_envelope);
  if (!canonical)
    return std::unexpected(fmt::format(
        "registration_envelope canonicalize failed: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
        canonical.error().cause));

  std::vector<verify::ThresholdSignature> signatures;
  // Signatures of holders out of force are dropped here, before verification, so even a
  // mathematically valid one cannot help reach m. The match is by signer id, which must therefore
  // be spelled as in the member list.
  const auto collect = [&](const std::string& signer, const std::string& classical,
                           const std::optional<std::string>& pqc) {
    if (std::find(out_of_force.begin(), out_of_force.end(), signer) == out_of_force.end())
      signatures.push_back({signer, classical, pqc});
  };
  // The record's main scrub signature is one vote like the additional ones: where m is 3, it needs
  // at least two additional scrubs beside it.
  collect(r.scrub_key_id, r.scrub_signature_classical, r.scrub_signature_pqc);
  for (const auto& extra : r.additional_scrubs)
    collect(extra.scrub_key_id, extra.scrub_signature_classical, extra.scrub_signature_pqc);

  auto counted = verify::verify_threshold(crypto::as_bytes(*canonical), members, signatures, m);
  if (!counted)
    return std::unexpected(fmt::format("accord family m-of-n not met ({}-of-{}): {}", m, n, counted.error().message()));
  return {};
}

// A record that does not claim the role passes without a directory read. The withdrawal is checked
// before the conferral, so a withdrawn key is reported as withdrawn whatever the roster signed.
FedResult<void> check_canonical_role_claim(FederationDirectory& dir, const KeyRecord& r) {
  if (!claims_role(r, "canonical")) return {};
  auto tombstone = dir.lookup_canonical_withdrawal(r.key_id);
  // A failed lookup keeps its own error and is not turned into a role refusal;
  // check_canonical_role_registration relies on that difference.
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  // A withdrawal of key A that names B as successor refuses A; one that names A itself lets A go
  // on to the conferral check.
  if (*tombstone && (*tombstone)->superseded_by != r.key_id)
    return std::unexpected(fe::CanonicalRoleWithdrawn{r.key_id, (*tombstone)->superseded_by});
  if (auto conferred = admission::roster_conferral(dir, r); !conferred)
    return std::unexpected(fe::CanonicalRoleNotAccordConferred{r.key_id, r.scrub_key_id, std::move(conferred.error())});
  return {};
}

// The build-signing role is a member of `roles`; the same word inside identity_type confers
// nothing and is no claim. Like any conferred role it must be among what the roster signed: a
// conferral of another role, whose envelope says nothing of `roles`, does not carry it.
FedResult<void> check_infra_attest_role_claim(FederationDirectory& dir, const KeyRecord& r) {
  if (std::find(r.roles.begin(), r.roles.end(), "infra:attest") == r.roles.end()) return {};
  if (auto conferred = admission::roster_conferral(dir, r, "roles"); !conferred)
    return std::unexpected(fe::InfraAttestRoleNotAccordConferred{r.key_id, r.scrub_key_id, std::move(conferred.error())});
  return {};
}

// Tells whether the incoming record may replace the stored one by the canonical route. False is an
// ordinary "no"; an error means the question could not be answered, and callers must not read it
// as false.
FedResult<bool> check_canonical_role_registration(FederationDirectory& dir, const KeyRecord& stored,
                                                  const KeyRecord& incoming) {
  if (!claims_role(incoming, "canonical")) return false;
  // Reads the date from the envelope, which is what the signatures cover, and not from a typed
  // field. An envelope that is no object, or a date that is missing, not a string or unparsable,
  // gives nullopt.
  auto valid_from = [](const json::Value& envelope) -> std::optional<Instant> {
    if (!envelope.is_object()) return std::nullopt;
    const json::Value* v = envelope.find("valid_from");
    if (!v || !v->is_string()) return std::nullopt;
    return time::parse_rfc3339(v->as_string());
  };
  const auto old_from = valid_from(stored.registration_envelope);
  const auto new_from = valid_from(incoming.registration_envelope);
  // The new date must be strictly later, so a resend of the same record replaces nothing. Instants
  // are compared, not texts: 10:00Z stored against 11:00+01:00 incoming is a tie and gives false,
  // while 10:00:01Z goes on. If either date is unreadable there is no order to judge, and the
  // answer is also false.
  if (!old_from || !new_from || !(*new_from > *old_from)) return false;
  // The newer record replaces the whole row, its roles with it: every role it claims must be
  // conferred as on any other route.
  auto claim = check_canonical_role_claim(dir, incoming);
  // Runs only when the first claim passed, so the first refusal is the one kept. A record without
  // the infra:attest role passes here at once.
  if (claim) claim = check_infra_attest_role_claim(dir, incoming);
  if (claim) return true;
  // Only these three role refusals become false. Any other error, such as a failed withdrawal
  // lookup, goes up to the caller, so a store outage is not taken for a policy decision.
  if (claim.error().get_if<fe::CanonicalRoleNotAccordConferred>() || claim.error().get_if<fe::CanonicalRoleWithdrawn>() ||
      claim.error().get_if<fe::InfraAttestRoleNotAccordConferred>())
    return false;
  return std::unexpected(std::move(claim.error()));
}

// Runs from cheap shape checks to the content hash, the field binding, the signer's standing and
// last the signature. Role claims are not judged here; they have their own checks above.
FedResult<void> check_key_registration(FederationDirectory& dir, const KeyRecord& r, bool allow_pending) {
  if (r.algorithm != "hybrid")
    return std::unexpected(
        fe::InvalidArgument{fmt::format("algorithm must be 'hybrid' for registration (got '{}')", r.algorithm)});
  if (r.key_id.empty()) return std::unexpected(fe::InvalidArgument{"key_id must be non-empty for registration"});
  if (r.scrub_key_id.empty())
    return std::unexpected(fe::InvalidArgument{"scrub_key_id must be non-empty for registration"});
  if (auto refusal = key_record_id_refusal(r)) return std::unexpected(fe::InvalidArgument{std::move(*refusal)});
  // Only the validity matters and the bytes are discarded. When another key signs, the signature
  // check below never uses this record's own key, so a malformed one would otherwise go unnoticed.
  if (auto k = decode_key_record_ed25519(r); !k) return std::unexpected(std::move(k.error()));
  auto canonical = json::jcs_canonicalize(r.registration_envelope);
  if (!canonical)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "registration_envelope canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
        canonical.error().cause)});
  // The hash is taken over the canonical form, so member order and spacing in the received JSON do
  // not change it: {"b":1,"a":2} and {"a":2, "b":1} give the same digest.
  const auto digest = crypto::sha256(crypto::as_bytes(*canonical));
  const std::string computed = crypto::hex_encode(digest);
  // Compared as text, so the declared hash must match the output of hex_encode character for
  // character.
  if (computed != r.original_content_hash)
    return std::unexpected(fe::SignatureInvalid{fmt::format(
        "registration original_content_hash mismatch: envelope canonicalizes to {}, record declares {}", computed,
        r.original_content_hash)});
  // What the scrub signature covers is the envelope: a row another key vouches for names, in that
  // envelope, the key it vouches for, and no typed field may say other than the envelope does.
  if (auto bound = admission::check_key_record_fields(r); !bound) return bound;

  // Starts from the record's own keys, which is the self-signed case: a key not yet in the
  // directory can then sign its own registration without a lookup.
  std::string ed_key = r.pubkey_ed25519_base64;
  std::optional<std::string> pqc_key = r.pubkey_ml_dsa_65_base64;
  if (r.scrub_key_id != r.key_id) {
    auto signer = dir.lookup_public_key(r.scrub_key_id);
    if (!signer) return std::unexpected(std::move(signer.error()));
    if (!*signer)
      return std::unexpected(
          fe::SignatureInvalid{fmt::format("registration signer (scrub_key_id={}) is not registered", r.scrub_key_id)});
    // A signer out of force (before its validity, after it, or revoked) vouches for nothing.
    auto out = admission::out_of_force(dir, **signer, time::now());
    if (!out) return std::unexpected(std::move(out.error()));
    if (*out)
      return std::unexpected(fe::SignatureInvalid{fmt::format("registration signer (scrub_key_id={}) vouches for nothing: {}",
                                                              r.scrub_key_id, (*out)->reason())});
    // Both halves are replaced together, so a hybrid signature is never checked against one key's
    // Ed25519 half and another's ML-DSA-65 half.
    ed_key = (*signer)->pubkey_ed25519_base64;
    pqc_key = (*signer)->pubkey_ml_dsa_65_base64;
  }
  // Publication's soft window: a record still without its ML-DSA-65 half is admitted on its
  // Ed25519 half alone; a half that is present is always checked.
  const bool pending = allow_pending && !r.scrub_signature_pqc;
  // The fallback needs both allow_pending and a missing ML-DSA-65 signature. Without allow_pending
  // a missing signature still meets the strict policy, and with a signature present allow_pending
  // changes nothing.
  const verify::HybridPolicy policy =
      pending ? verify::HybridPolicy(verify::Ed25519FallbackPolicy{}) : verify::HybridPolicy(verify::StrictPolicy{});
  // These views borrow from r and from the local pqc_key, which must stay alive and unchanged
  // until the verification returns.
  std::optional<std::string_view> pqc_sig;
  if (r.scrub_signature_pqc) pqc_sig = *r.scrub_signature_pqc;
  std::optional<std::string_view> pqc_pub;
  // For a pending record the signer's ML-DSA-65 key is withheld too, so the verifier sees neither
  // half and not a key without its signature.
  if (pqc_key && !pending) pqc_pub = *pqc_key;
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), r.scrub_signature_classical, pqc_sig,
                                                ed_key, pqc_pub, policy, std::nullopt);
  if (!verified)
    return std::unexpected(fe::SignatureInvalid{
        fmt::format("registration hybrid-verify: {} ({})", verified.error().message(), verified.error().code())});
  return {};
}

// Looks up the key, checks that it is in force now, then verifies. The error type keeps two
// outcomes apart: a FederationError when the directory could not answer, a HybridVerifyError when
// the key or signature was refused.
std::expected<verify::HybridVerifyOutcome, DirectoryVerifyError> verify_hybrid_with_directory(
    FederationDirectory& dir, crypto::ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<errors::LongDuration> row_age) {
  namespace vh = errors::verify_hybrid;
  auto record = dir.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // An unknown key is a verification refusal, not a store failure, so retrying against a healthy
  // store does not help until the key is registered.
  if (!*record) return std::unexpected(errors::HybridVerifyError(vh::Crypto{"verify_unknown_key"}));
  // A key out of force verifies nothing, whatever its signature says.
  auto out = admission::out_of_force(dir, **record, time::now());
  if (!out) return std::unexpected(std::move(out.error()));
  if (*out) return std::unexpected(errors::HybridVerifyError(vh::Crypto{(*out)->reason()}));
  // The view points into the looked-up record, which therefore has to outlive the verify call. It
  // stays empty for a record without an ML-DSA-65 key, and the verifier applies the policy to
  // that.
  std::optional<std::string_view> pqc_key;
  if ((*record)->pubkey_ml_dsa_65_base64) pqc_key = *(*record)->pubkey_ml_dsa_65_base64;
  auto verified = verify::verify_hybrid_encoded(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                                (*record)->pubkey_ed25519_base64, pqc_key, policy, row_age);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return *verified;
}

// Null covers two cases: a verification refusal, and a directory error other than Backend. The
// pointer refers into e and is valid only as long as e is.
const fe::Backend* store_failure(const DirectoryVerifyError& e) {
  const auto* failed = std::get_if<FederationError>(&e);
  return failed ? failed->get_if<fe::Backend>() : nullptr;
}

// Folds both outcomes into one type. A directory error becomes a Crypto error carrying its
// message, after which the type no longer tells an outage from a bad signature; callers that need
// the difference use verify_hybrid_with_directory with store_failure.
errors::HybridVerifyError verify_refusal(DirectoryVerifyError e) {
  if (auto* refusal = std::get_if<errors::HybridVerifyError>(&e)) return std::move(*refusal);
  return errors::verify_hybrid::Crypto{
      fmt::format("federation directory lookup: {}", std::get<FederationError>(e).message())};
}

std::expected<verify::HybridVerifyOutcome, errors::HybridVerifyError> verify_hybrid_via_directory(
    FederationDirectory& dir, crypto::ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<errors::LongDuration> row_age) {
  auto verified =
      verify_hybrid_with_directory(dir, canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, row_age);
  if (!verified) return std::unexpected(verify_refusal(std::move(verified.error())));
  return *verified;
}

// All or nothing: one failed withdrawal lookup fails the whole call, since a partial list could
// not be told from a complete one.
FedResult<std::vector<KeyRecord>> list_canonical_servers(FederationDirectory& dir) {
  auto rows = dir.canonical_candidates();
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Tests each candidate again by whole pieces of identity_type, so the result does not depend on
  // how loosely a back-end selects its candidates.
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
