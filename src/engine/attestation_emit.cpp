#include "engine/attestation_emit.h"

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/uuid.h"
#include "engine/key_directory.h"
#include "engine/signing.h"
#include "json/jcs.h"
#include "json/writer.h"

namespace rodad::engine {

namespace fe = errors::federation;

namespace {

// Assembles the complete row around key id `key` and stores it.
federation::FedResult<std::string> prepare_attestation_envelope(const Handle& h, federation::EmitAttestationInput in,
                                                                const std::string& key, const std::string& canonical,
                                                                const crypto::Bytes& classical,
                                                                const crypto::Bytes& pqc) {
  for (const auto& subject : in.subject_key_ids) {
    if (!subject.empty() && subject.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) continue;
    json::Writer quoted;
    quoted.string(subject);
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "subject_key_ids element must be a canonical lowercase key_id (VZ 2.6.3 / §0.6); got {}", quoted.take())});
  }
  // The row's times are hashed and read back; they are kept to the microsecond the store holds.
  const codec::Instant now = codec::truncate_to_micros(time::now());
  codec::Attestation a;
  a.attestation_id = crypto::uuid_to_string(crypto::uuid_v4());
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

}  // namespace

// `method` names the entry in the failure texts; `composed` the wording of the self variant.
federation::FedResult<std::string> emit_signed(const Handle& h, federation::EmitAttestationInput in,
                                               std::string_view method, std::string_view signer_kind) {
  const auto& local = h.local_signer;
  auto canonical = json::jcs_canonicalize(in.attestation_envelope);
  if (!canonical)
    return std::unexpected(fe::Backend{fmt::format("emit_attestation canonicalize: {}", canonical.error().to_string())});
  const auto sign_failure = [&](std::string_view why) {
    return fe::Backend{fmt::format("{} sign_hybrid: {} — a conformant federation-tier emit requires a {} (Ed25519 + "
                                   "ML-DSA-65) signer (VZ 5.3.2.4.3.1)",
                                   method, why, signer_kind)};
  };
  if (!local)
    return std::unexpected(sign_failure(
        "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
        "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer()."));
  auto key = local_derived_key_id(*local_signer_adapter(local));
  if (!key) return std::unexpected(fe::Backend{fmt::format("{} derive key_id: {}", method, key.error().message())});
  auto signature = sign_hybrid(*local, crypto::as_bytes(*canonical));
  if (!signature) return std::unexpected(sign_failure(signature.error().message()));
  return prepare_attestation_envelope(h, std::move(in), *key, *canonical, signature->classical.signature,
                                      signature->pqc.signature);
}

federation::FedResult<std::string> emit_attestation(const Handle& h, federation::EmitAttestationInput in) {
  return emit_signed(h, std::move(in), "emit_attestation", "hybrid");
}

federation::FedResult<std::string> emit_attestation_self(const Handle& h, federation::EmitAttestationInput in) {
  return emit_signed(h, std::move(in), "emit_attestation_self", "composed hybrid");
}

}  // namespace rodad::engine
