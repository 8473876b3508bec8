#include "engine/attestation_emit.h"

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/uuid.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/pipeline.h"
#include "engine/admission_gate.h"
#include "engine/key_directory.h"
#include "engine/signing.h"
#include "json/jcs.h"
#include "json/writer.h"

namespace rodad::engine {

namespace fe = errors::federation;

federation::FedResult<std::string> store_signed_attestation(const Handle& h, std::string attestation_id,
                                                            federation::EmitAttestationInput in,
                                                            const std::string& key, const std::string& canonical,
                                                            const crypto::Bytes& classical, const crypto::Bytes& pqc,
                                                            codec::Instant now) {
  for (const auto& subject : in.subject_key_ids) {
    if (!subject.empty() && subject.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) continue;
    json::Writer quoted;
    quoted.string(subject);
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "subject_key_ids element must be a canonical lowercase key_id (VZ 2.6.3 / §0.6); got {}", quoted.take())});
  }
  codec::Attestation a;
  a.attestation_id = std::move(attestation_id);
  a.attesting_key_id = key;
  a.attested_key_id = in.attested_key_id.value_or(key);
  a.attestation_type = std::move(in.attestation_type);
  a.weight = in.weight;
  a.asserted_at = now;
  a.expires_at = in.expires_at;
  a.attestation_envelope = std::move(in.attestation_envelope);
  a.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  a.scrub_signature_classical = crypto::base64_encode(classical);
  a.scrub_signature_pqc = crypto::base64_encode(pqc);
  a.scrub_key_id = key;
  a.scrub_timestamp = now;
  a.pqc_completed_at = now;
  a.subject_key_ids = std::move(in.subject_key_ids);
  a.cohort_scope = in.cohort_scope.empty() ? "federation" : std::move(in.cohort_scope);
  std::string id = a.attestation_id;
  if (auto r = directory_of(h)->put_attestation(std::move(a)); !r) return std::unexpected(std::move(r.error()));
  return id;
}

std::expected<verify::HybridSignature, std::string> sign_hybrid_if_configured(const Handle& h, crypto::ByteView bytes) {
  if (!h.local_signer)
    return std::unexpected(
        "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
        "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().");
  auto signature = sign_hybrid(*h.local_signer, bytes);
  if (!signature) return std::unexpected(signature.error().message());
  return std::move(*signature);
}

namespace {

// The federation key id of the key that signs for the engine: its local identity.
std::expected<std::string, std::string> signing_key_id_of(const Handle& h) {
  auto key = local_derived_key_id(*local_signer_adapter(h.local_signer));
  if (!key) return std::unexpected(key.error().message());
  return std::move(*key);
}

}  // namespace

// The envelope the engine signs states every typed field the row will carry beside it (its id, type,
// subject, weight, expiry and assertion time), so another engine admits the row as what was signed, and two
// emissions are two statements. The id is signed because a withdrawal names what it withdraws by it:
// unsigned, a relay could file another statement of this key under a withdrawn one's id for the old
// withdrawal to end, or this one under a new id that its withdrawal then never reaches. A member the
// caller already wrote is left for admission to compare.
// A retraction by reference keeps its three-member form: its subject is the referenced row's, and
// a repeated one is the same retraction; its `kind` says which retraction it is.
federation::FedResult<void> state_typed_fields(federation::EmitAttestationInput& in, const std::string& key,
                                               const std::string& attestation_id, codec::Instant now) {
  json::Value& envelope = in.attestation_envelope;
  if (!envelope.is_object())
    return std::unexpected(fe::InvalidArgument{
        "emit_attestation: attestation_envelope must be a JSON object, so that it can state the row's typed fields"});
  const auto add = [&](std::string_view name, json::Value value) {
    if (!envelope.find(name)) envelope.set(std::string(name), std::move(value));
  };
  const bool by_reference = federation::admission::is_retraction_type(in.attestation_type) &&
                            federation::admission::envelope_references_attestation_id(envelope);
  if (by_reference) add("kind", json::Value::from_string(in.attestation_type));
  if (!by_reference) {
    add("attestation_id", json::Value::from_string(attestation_id));
    // The type in the signed bytes: what the engine signs is no statement of another type.
    add("attestation_type", json::Value::from_string(in.attestation_type));
    if (!envelope.find("delegate_key_id")) add("attested_key_id", json::Value::from_string(in.attested_key_id.value_or(key)));
    add("asserted_at", json::Value::from_string(time::format_rfc3339(now)));
  }
  if (in.weight) add("weight", json::Value::from_number_text(fmt::format("{}", *in.weight)));
  if (in.expires_at) add("expires_at", json::Value::from_string(time::format_rfc3339(*in.expires_at)));
  return {};
}

// `method` names the entry in the failure texts; `signer_kind` the wording of the self variant.
federation::FedResult<std::string> emit_signed(const Handle& h, federation::EmitAttestationInput in,
                                               std::string_view method, std::string_view signer_kind) {
  // The row's times are hashed and read back; they are kept to the microsecond the store holds.
  const codec::Instant now = codec::truncate_to_micros(time::now());
  std::string attestation_id = crypto::uuid_to_string(crypto::uuid_v4());
  std::optional<std::string> signer_key;
  if (h.local_signer) {
    auto key = signing_key_id_of(h);
    if (!key) return std::unexpected(fe::Backend{fmt::format("{} derive key_id: {}", method, key.error())});
    signer_key = std::move(*key);
    if (auto stated = state_typed_fields(in, *signer_key, attestation_id, now); !stated)
      return std::unexpected(std::move(stated.error()));
  }
  auto canonical = json::jcs_canonicalize(in.attestation_envelope);
  if (!canonical)
    return std::unexpected(fe::Backend{fmt::format("emit_attestation canonicalize: {}", canonical.error().to_string())});
  const auto sign_failure = [&](std::string_view why) {
    return fe::Backend{fmt::format("{} sign_hybrid: {} — a conformant federation-tier emit requires a {} (Ed25519 + "
                                   "ML-DSA-65) signer (VZ 5.3.2.4.3.1)",
                                   method, why, signer_kind)};
  };
  if (!signer_key) return std::unexpected(sign_failure(sign_hybrid_if_configured(h, {}).error()));
  auto signature = sign_hybrid_if_configured(h, crypto::as_bytes(*canonical));
  if (!signature) return std::unexpected(sign_failure(signature.error()));
  return store_signed_attestation(h, std::move(attestation_id), std::move(in), *signer_key, *canonical,
                                  signature->classical.signature, signature->pqc.signature, now);
}

federation::FedResult<std::string> emit_attestation(const Handle& h, federation::EmitAttestationInput in) {
  return emit_signed(h, std::move(in), "emit_attestation", "hybrid");
}

federation::FedResult<std::string> emit_attestation_self(const Handle& h, federation::EmitAttestationInput in) {
  return emit_signed(h, std::move(in), "emit_attestation_self", "composed hybrid");
}

federation::FedResult<bool> attestation_promote(const Handle& h, const std::string& attestation_id) {
  const auto dir = directory_of(h);
  auto stored = dir->get_attestation(attestation_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(fe::InvalidArgument{fmt::format("attestation_promote: row {} does not exist", attestation_id)});
  codec::Attestation row = std::move(**stored);
  if (row.tier == "federation") return false;
  // The engine signs only what one of its own identities attested: a promotion must not turn
  // another key's private statement into a public one carrying the engine's signature.
  if (auto own = select_signer_for_key(h, row.attesting_key_id); !own)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "attestation_promote: attesting_key_id {} of row {} is not one of this engine's identities",
        row.attesting_key_id, attestation_id)});
  // The row becomes a federation-tier attestation, so it meets that tier's admission first.
  if (auto admitted = federation::admission::admit_promotion(*dir, row, admission_gate(h)); !admitted)
    return std::unexpected(std::move(admitted.error()));
  auto canonical = json::jcs_canonicalize(row.attestation_envelope);
  if (!canonical)
    return std::unexpected(fe::Backend{fmt::format(
        "attestation_promote canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
        canonical.error().cause)});
  const std::string content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*canonical)));
  auto signature = sign_hybrid_if_configured(h, crypto::as_bytes(*canonical));
  if (!signature)
    return std::unexpected(fe::Backend{fmt::format("attestation_promote sign_hybrid: {}", signature.error())});
  const std::string classical = crypto::base64_encode(signature->classical.signature);
  const std::string pqc = crypto::base64_encode(signature->pqc.signature);
  // The row names the key that made the signature, so what it claims is what verifies.
  auto key = signing_key_id_of(h);
  if (!key)
    return std::unexpected(fe::Backend{fmt::format("attestation_promote derive scrub_key_id: {}", key.error())});
  const codec::Instant now = codec::truncate_to_micros(time::now());
  return dir->promote_attestation(attestation_id, classical, pqc, content_hash, *key, now,
                                  row.withdraws_admission_rule);
}

}  // namespace rodad::engine
