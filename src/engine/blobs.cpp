#include "engine/blobs.h"

#include <fmt/format.h>

#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "engine/admission_gate.h"
#include "engine/key_directory.h"
#include "engine/pqc_sweep.h"
#include "engine/signing.h"
#include "errors/lost_commit.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/replay.h"
#include "federation/admission/signed_fields.h"
#include "json/jcs.h"
#include "json/json.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "verify/hybrid.h"
#include "verify/trust_gate.h"
#include "verify_core/fedcode.h"

namespace rodad::engine {
namespace {

namespace be = errors::blob;
constexpr std::string_view kTarget = "rodad_ovizara::federation::blobs";

BlobResult<void> admit_blob_by_trust_score(const verify::AdmissionGate& gate, std::string_view key_id) {
  auto decision = verify::trust_score_gate(gate, key_id);
  if (!decision) return std::unexpected(be::Backend{"trust_scoring: " + decision.error().message()});
  if (const auto* below = std::get_if<verify::TrustBelowThreshold>(&*decision))
    return std::unexpected(be::TrustBelowThreshold{below->score, below->key_id, below->threshold});
  return {};
}

// The claim's content hash must be the claim's own, its signature must verify under the keys the
// directory holds for its scrub key, and the holder it names must be that key (unless the engine
// signed the claim itself for a key id it holds): otherwise anyone could announce any key as a
// holder.
BlobResult<void> verify_holder_claim(const Handle& h, const blobs::HolderRow& row, const blobs::HolderFields& f,
                                     bool signed_here) {
  const crypto::ByteView claim(reinterpret_cast<const std::uint8_t*>(row.envelope_text.data()), row.envelope_text.size());
  const auto digest = crypto::sha256(claim);
  if (!std::equal(digest.begin(), digest.end(), row.original_content_hash.begin(), row.original_content_hash.end()))
    return std::unexpected(be::InvalidArgument{
        fmt::format("original_content_hash {} is not the SHA-256 of the holds_bytes claim ({})",
                    rodad::quoted(f.original_content_hash_hex), crypto::hex_encode(digest))});
  // An unsigned federation row is refused by the table itself.
  if (f.scrub_signature_classical.empty()) return {};
  auto key = directory_of(h)->lookup_public_key(f.scrub_key_id);
  if (!key) return std::unexpected(be::Backend{"holds_bytes scrub key lookup: " + key.error().message()});
  if (!*key)
    return std::unexpected(be::AttestationEmissionFailed{fmt::format(
        "FK violation on holds_bytes attestation: scrub_key_id {} is not in federation_keys", rodad::quoted(f.scrub_key_id))});
  std::optional<std::string_view> pqc_sig;
  std::optional<std::string_view> pqc_key;
  if (f.scrub_signature_pqc) pqc_sig = *f.scrub_signature_pqc;
  if ((*key)->pubkey_ml_dsa_65_base64) pqc_key = *(*key)->pubkey_ml_dsa_65_base64;
  // A received claim is held to the check its attestation door applies: a signer whose row holds
  // an ML-DSA-65 key signs with both halves. Only a signer still waiting for its ML-DSA-65 key may
  // send the Ed25519 half alone, whose other half is checked when it is attached. The engine's own
  // claim, made here by its classical signer, is the engine's word and may carry that half alone.
  if (signed_here && !pqc_sig) pqc_key.reset();
  // The verifier says only that the halves do not pair; a sender needs to know which one is missing.
  if (pqc_key && !pqc_sig)
    return std::unexpected(be::InvalidArgument{fmt::format(
        "holds_bytes claim signature does not verify under {}: the claim carries no ML-DSA-65 half "
        "(scrub_signature_pqc), and the row of {} holds an ML-DSA-65 key, so the claim needs both halves",
        rodad::quoted(f.scrub_key_id), rodad::quoted(f.scrub_key_id))});
  if (pqc_sig && !pqc_key)
    return std::unexpected(be::InvalidArgument{fmt::format(
        "holds_bytes claim signature does not verify under {}: the claim carries an ML-DSA-65 half "
        "(scrub_signature_pqc), and the row of {} holds no ML-DSA-65 key to check it with",
        rodad::quoted(f.scrub_key_id), rodad::quoted(f.scrub_key_id))});
  const verify::HybridPolicy policy =
      pqc_key ? verify::HybridPolicy(verify::StrictPolicy{}) : verify::HybridPolicy(verify::Ed25519FallbackPolicy{});
  auto verified = verify::verify_hybrid_encoded(claim, f.scrub_signature_classical, pqc_sig,
                                                (*key)->pubkey_ed25519_base64, pqc_key, policy, std::nullopt);
  if (!verified)
    return std::unexpected(be::InvalidArgument{fmt::format("holds_bytes claim signature does not verify under {}: {}",
                                                           rodad::quoted(f.scrub_key_id), verified.error().message())});
  // A claim carries no signed time, so its signer must be in force now.
  auto standing = federation::admission::key_standing(*directory_of(h), f.scrub_key_id, time::now());
  if (!standing) return std::unexpected(be::Backend{"holds_bytes scrub key standing: " + standing.error().message()});
  if (standing->refusal)
    return std::unexpected(be::InvalidArgument{fmt::format("holds_bytes claim signer {} is out of force: {}",
                                                           rodad::quoted(f.scrub_key_id), standing->refusal->reason())});
  if (!signed_here && f.attesting_key_id != f.scrub_key_id)
    return std::unexpected(be::InvalidArgument{
        fmt::format("holds_bytes claim names attesting_key_id {} but is signed by {}: a claim speaks only for its signer",
                    rodad::quoted(f.attesting_key_id), rodad::quoted(f.scrub_key_id))});
  // A claim counts as its registered holder's, whatever id a relay names beside it.
  auto own = federation::admission::holders_own_id(*directory_of(h), *standing->record);
  if (!own) return std::unexpected(be::Backend{"holds_bytes claim signer: " + own.error().message()});
  if (*own)
    return std::unexpected(be::InvalidArgument{fmt::format(
        "holds_bytes claim signer {} holds the key of {} on another key's word alone; the claim is {}'s",
        rodad::quoted(f.scrub_key_id), rodad::quoted(**own), rodad::quoted(**own))});
  return {};
}

BlobResult<void> put_blob_with_claim(const Handle& h, const blobs::Hash32& address, blobs::BlobBody body,
                                     std::optional<std::string> media_type, const blobs::HolderFields& fields,
                                     bool signed_here) {
  if (fields.attesting_key_id.empty()) return std::unexpected(be::InvalidArgument{"attesting_key_id is empty"});
  if (auto gate = admission_gate(h))
    if (auto admitted = admit_blob_by_trust_score(*gate, fields.attesting_key_id); !admitted) return admitted;
  auto storage = blobs::blob_storage(h.backend);
  auto row = blobs::single_blob_row(address, std::move(body), std::move(media_type), "put_blob", storage->dialect());
  if (!row) return std::unexpected(std::move(row.error()));
  auto holder = blobs::holder_row(address, fields);
  if (!holder) return std::unexpected(std::move(holder.error()));
  // The claim is held to the statement its signed bytes say on this door as on the attestation one.
  if (auto kind = federation::admission::check_signed_fields(federation::admission::ATTESTATION_FIELDS,
                                                             holder->record.attestation_envelope, holder->record,
                                                             federation::admission::Vouching::self);
      !kind)
    return std::unexpected(be::InvalidArgument{kind.error().message()});
  if (auto verified = verify_holder_claim(h, *holder, fields, signed_here); !verified) return verified;
  // The claim's text is fixed, so a holder's new claim repeats the bytes of one it withdrew. Only
  // the engine's own put is a new act it vouches for; a sender's copy of a withdrawn claim stays
  // withdrawn, or a relay could undo the withdrawal (the storage refuses it as a replay).
  holder->signed_here = signed_here;
  if (!signed_here)
    if (auto after = federation::admission::admit_claim_after_withdrawals(*directory_of(h), holder->record); !after) {
      if (after.error().get_if<errors::federation::Backend>())
        return std::unexpected(be::Backend{"holds_bytes claim lookup: " + after.error().message()});
      // Another signed statement than the withdrawn one, not signed as made after it: the bytes,
      // checked against their address, land; the claim does not count.
      log::warn(kTarget, "holds_bytes claim not counted: its holder withdrew an earlier claim of these bytes",
                {{"attestation_id", holder->record.attestation_id}, {"reason", after.error().message()}});
      return storage->insert_local(*row);
    }
  if (auto stored = storage->insert_with_holder(*row, *holder); !stored) return stored;
  // The blob and its claim are committed: what fails from here on fails after the write.
  if (auto released = directory_of(h)->release_withdrawals_of(holder->record.attestation_id,
                                                              holder->record.attesting_key_id,
                                                              holder->record.original_content_hash);
      !released)
    return std::unexpected(
        be::Backend{errors::after_commit_text("holds_bytes kept withdrawals", released.error().message())});
  return {};
}

// The ML-DSA-65 half of the engine's own claim, made as the claim is written, as the engine's
// emitted attestations carry both halves at once: a peer holds a claim of a key whose row holds an
// ML-DSA-65 key to both halves, and a claim waiting for the sweep would be refused there until
// then. Made only where the claim's signer is the key the engine completes its rows as, and its
// row here holds the ML-DSA-65 key that signs; otherwise, or when the half cannot be made, the
// claim carries its Ed25519 half alone, as the sweep would leave it.
std::optional<std::string> own_pqc_half(const Handle& h, const blobs::HolderFields& f, json::Value claim) {
  auto me = completion_identity(h.signer, h.local_signer);
  if (!me || me->key_id != f.scrub_key_id) return std::nullopt;
  auto row = directory_of(h)->lookup_public_key(f.scrub_key_id);
  auto signs_with = pqc_public_key_b64(*me->local);
  if (!row || !*row || !signs_with || !*signs_with || (*row)->pubkey_ml_dsa_65_base64 != **signs_with)
    return std::nullopt;
  auto half = cosign(*me, {f.attestation_id, std::move(claim), f.scrub_signature_classical, f.scrub_key_id, "federation"});
  if (!half) {
    log::warn(kTarget, "holds_bytes claim: ML-DSA-65 half not made; the claim carries its Ed25519 half alone",
              {{"attestation_id", f.attestation_id}, {"error", half.error()}});
    return std::nullopt;
  }
  return std::move(half->signature_b64);
}

// The holder the engine's own claim names: the caller's key id, as given, where a row under it
// holds the keys that sign the claim (those of the row under `scrub_key_id`) and is the holder's
// own rather than a row filed on another key's word; else, a name no such row holds (the
// configured alias of a key registered under its derived id), the key id the signature verifies
// under, so that the claim names a holder the directory has.
BlobResult<std::string> claim_holder(const Handle& h, const std::string& attesting_key_id,
                                     const std::string& scrub_key_id) {
  if (attesting_key_id == scrub_key_id) return scrub_key_id;
  auto dir = directory_of(h);
  auto named = dir->lookup_public_key(attesting_key_id);
  if (!named) return std::unexpected(be::Backend{"holds_bytes holder key lookup: " + named.error().message()});
  if (!*named) return scrub_key_id;
  auto signs = dir->lookup_public_key(scrub_key_id);
  if (!signs) return std::unexpected(be::Backend{"holds_bytes scrub key lookup: " + signs.error().message()});
  if (!*signs || !federation::admission::holds_the_keys_of(**signs, **named)) return scrub_key_id;
  auto own = federation::admission::holders_own_id(*dir, **named);
  if (!own) return std::unexpected(be::Backend{"holds_bytes holder key: " + own.error().message()});
  return *own ? scrub_key_id : attesting_key_id;
}

std::shared_ptr<const store::PerceptualHashMatcher> matcher_of(const Handle& h) {
  if (h.backend.kind == store::BackendKind::postgres) return h.backend.postgres->perceptual_hash_matcher();
  return h.backend.sqlite->perceptual_hash_matcher();
}

BlobResult<void> screen(const Handle& h, const blobs::Hash32& address, const crypto::Bytes& body) {
  const auto matcher = matcher_of(h);
  if (!matcher) return {};
  const std::string address_hex = blobs::hex(address);
  const std::string prefix = address_hex.substr(0, 16);
  auto outcome = matcher->check(address_hex, body);
  if (outcome && !*outcome) return {};
  if (outcome) {
    const auto& hit = **outcome;
    if (matcher->hit_policy() == store::HitPolicy::refuse)
      return std::unexpected(be::HashMatchedKnownBad{hit.database, hit.score, hit.threshold});
    if (log::enabled(log::Level::warn)) {
      const std::string database = fmt::format("HashDatabaseId({})", rodad::quoted(hit.database));
      const std::string score = fmt::format("{}", hit.score), threshold = fmt::format("{}", hit.threshold);
      log::warn(kTarget, "nuvra-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
                {{"database", database}, {"score", score}, {"threshold", threshold}, {"sha256_prefix", prefix}});
    }
    return {};
  }
  const auto& failure = outcome.error();
  if (failure.kind == store::MatcherFailure::Kind::rejected)
    return std::unexpected(be::InvalidArgument{"perceptual_hash matcher rejected body: " + failure.message});
  if (!matcher->fails_open())
    return std::unexpected(be::Backend{"perceptual_hash matcher unreachable (fail-closed): " + failure.message});
  log::warn(kTarget, "nuvra-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
            {{"detail", failure.message}, {"sha256_prefix", prefix}});
  return {};
}

}  // namespace

BlobResult<void> disk_pressure_accept_gate(std::string_view key_id) {
  auto& slot = engine_singleton();
  std::lock_guard guard(slot.mutex);
  if (!slot.cell) return {};
  std::shared_ptr<services::DiskPressureMonitor> monitor;
  {
    std::lock_guard cell_guard(slot.cell->disk_monitor_mutex);
    monitor = slot.cell->disk_monitor;
  }
  if (!monitor) return {};
  const auto state = monitor->current();
  if (!state.refuses_proxy_writes) return {};
  // The engine's own content is never proxied content.
  if (key_id == slot.cell->signing_key_id) return {};
  return std::unexpected(be::DiskPressureProxyRefused{std::string(services::tier_name(state.tier)), "accept"});
}

BlobResult<void> put_blob(const Handle& h, const blobs::Hash32& address, blobs::BlobBody body,
                          std::optional<std::string> media_type, const blobs::HolderFields& fields) {
  return put_blob_with_claim(h, address, std::move(body), std::move(media_type), fields, false);
}

BlobResult<void> put_blob_signing(const Handle& h, SignedPut put) {
  if (put.attesting_key_id.empty()) return std::unexpected(be::InvalidArgument{"attesting_key_id is empty"});
  // Signing for a key id the engine does not hold would let any caller speak as the deployment key.
  auto signer = select_signer_for_key(h, put.attesting_key_id);
  if (!signer) return std::unexpected(be::InvalidArgument{"put_blob_signing: " + signer.error()});
  if (const auto* bytes = std::get_if<crypto::Bytes>(&put.body))
    if (auto screened = screen(h, put.address, *bytes); !screened) return screened;
  auto claim = json::parse(blobs::holds_bytes_claim_text(put.address));
  if (!claim)
    return std::unexpected(be::InvalidArgument{"canonicalize holds_bytes envelope: " + claim.error().to_string()});
  auto canonical = json::jcs_canonicalize(*claim);
  if (!canonical)
    return std::unexpected(be::InvalidArgument{
        "canonicalize holds_bytes envelope: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
        canonical.error().cause});
  const crypto::ByteView canonical_bytes(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size());
  const std::string content_hash = crypto::hex_encode(crypto::sha256(canonical_bytes));
  auto signature = (*signer)->sign(canonical_bytes);
  if (!signature) return std::unexpected(be::AttestationEmissionFailed{"signer.sign: " + signature.error().to_string()});
  auto public_key = (*signer)->public_key();
  if (!public_key)
    return std::unexpected(be::AttestationEmissionFailed{"holds_bytes derive scrub_key_id (signer public_key): " +
                                                         public_key.error().to_string()});
  const std::string scrub_key_id = verify_core::derive_key_id((*signer)->key_alias(), *public_key);
  auto holder = claim_holder(h, put.attesting_key_id, scrub_key_id);
  if (!holder) return std::unexpected(std::move(holder.error()));
  blobs::HolderFields fields{std::move(*holder),
                             crypto::uuid_to_string(put.attestation_id),
                             content_hash,
                             crypto::base64_encode(*signature),
                             std::nullopt,
                             scrub_key_id,
                             put.now,
                             std::nullopt};
  fields.scrub_signature_pqc = own_pqc_half(h, fields, std::move(*claim));
  if (fields.scrub_signature_pqc) fields.pqc_completed_at = time::now();
  // The engine chose the signer for this attesting key id itself, under the alias or the derived id.
  return put_blob_with_claim(h, put.address, std::move(put.body), std::move(put.media_type), fields, true);
}

BlobResult<void> store_blob_local(const Handle& h, const blobs::Hash32& address, blobs::BlobBody body,
                                  std::optional<std::string> media_type) {
  auto storage = blobs::blob_storage(h.backend);
  auto row = blobs::single_blob_row(address, std::move(body), std::move(media_type), "store_blob_local",
                                    storage->dialect());
  if (!row) return std::unexpected(std::move(row.error()));
  return storage->insert_local(*row);
}

BlobResult<void> put_blob_chunks(const Handle& h, const blobs::ChunkManifest& manifest,
                                 std::vector<blobs::ChunkBody> bodies) {
  auto rows = blobs::build_chunk_dag_rows(manifest, std::move(bodies));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return blobs::blob_storage(h.backend)->insert_chunk_dag(*rows);
}

BlobResult<blobs::Hash32> put_blob_chunk(const Handle& h, std::string_view stream_id, std::uint64_t seq,
                                         blobs::BlobBody body, std::uint64_t epoch) {
  // A head names its stream in its log id, and no head can name the empty one: chunks under it
  // could never be published or proven.
  if (stream_id.empty())
    return std::unexpected(be::InvalidArgument{"put_blob_chunk: stream_id must be non-empty"});
  auto storage = blobs::blob_storage(h.backend);
  auto row = blobs::chunk_blob_row(std::move(body));
  if (!row) return std::unexpected(std::move(row.error()));
  auto s = blobs::fits_i64(seq, "put_blob_chunk: seq", "federation_stream_chunks.seq", storage->dialect());
  if (!s) return std::unexpected(std::move(s.error()));
  auto e = blobs::fits_i64(epoch, "put_blob_chunk: epoch", "federation_stream_chunks.epoch", storage->dialect());
  if (!e) return std::unexpected(std::move(e.error()));
  if (auto ok = storage->append_stream_chunk(stream_id, *s, *e, *row, blobs::MAX_CHUNKS_PER_EPOCH); !ok)
    return std::unexpected(std::move(ok.error()));
  return row->sha256;
}

}  // namespace rodad::engine
