// The rules every back-end shares for revocations and for the late ML-DSA-65 halves of revocation
// and attestation rows: what put_revocation admits before its guarded insert, how a PQC half is
// verified before it completes a row, and how pending rows are listed.
//
// Both tables sign the same bytes: the RFC 8785 form of the envelope for the Ed25519 half (the form
// admission verifies and hashes), that form followed by the raw Ed25519 signature for the ML-DSA-65
// half.
#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "codec/hashed_forms.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "federation/admission/envelope.h"
#include "federation/admission/pipeline.h"
#include "federation/admission/replay.h"
#include "federation/admission/revocation.h"
#include "federation/admission/signed_fields.h"
#include "federation/directory/directory.h"
#include "json/jcs.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// Times and ids enter the row hash as the caller gives them; the stores give them back at
// microsecond precision and (PostgreSQL) as lowercase UUID text, so anything else would leave a
// hash that the stored row no longer reproduces.
FedResult<void> check_hashed_forms(const codec::Revocation& r) {
  auto uuid = crypto::uuid_parse(r.revocation_id);
  if (!uuid) return std::unexpected(fe::InvalidArgument{fmt::format("revocation_id is not a valid UUID: {}", uuid.error())});
  if (crypto::uuid_to_string(*uuid) != r.revocation_id)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("revocation_id must be lowercase hyphenated UUID text (got {})", r.revocation_id)});
  const std::pair<std::string_view, std::optional<Instant>> times[] = {{"revoked_at", r.revoked_at},
                                                                       {"effective_at", r.effective_at},
                                                                       {"scrub_timestamp", r.scrub_timestamp},
                                                                       {"pqc_completed_at", r.pqc_completed_at}};
  if (auto refusal = codec::sub_microsecond_refusal(times)) return std::unexpected(fe::InvalidArgument{*refusal});
  return {};
}

// The row says what its signer signed: it names the key it revokes, and every typed field the
// envelope also states must equal it. Otherwise one signed revocation could be sent again, under a
// new id and a later time, against any other key, and any other statement of a key could be sent
// as the key's revocation of itself.
FedResult<void> bind_to_envelope(const codec::Revocation& r) {
  if (auto ok = admission::check_signed_fields(admission::REVOCATION_FIELDS, r.revocation_envelope, r,
                                              admission::Vouching::self);
      !ok)
    return ok;
  // Nor may a sender name another revoker than the key whose signature verified.
  if (!admission::envelope_states(r.revocation_envelope, "revoking_key_id") && r.revoking_key_id != r.scrub_key_id)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("revocation: typed revoking_key_id diverges from the signed envelope (rejected): the envelope "
                    "names no revoker, so its revoker is its signer {}, not {}",
                    r.scrub_key_id, r.revoking_key_id)});
  return {};
}

}  // namespace

FedResult<void> FederationDirectory::put_revocation(codec::Revocation r, std::string_view pending_signer) {
  if (auto ok = admission::trust_gate_step(admission_gate(), r.revoking_key_id); !ok) return ok;
  if (auto ok = admission::check_observed_region(r.observed_region); !ok) return ok;
  if (auto ok = check_hashed_forms(r); !ok) return ok;
  auto hash = crypto::hex_decode(r.original_content_hash);
  if (!hash)
    return std::unexpected(fe::InvalidArgument{fmt::format("original_content_hash hex decode: {}", hash.error().to_string())});
  const bool may_be_pending = !pending_signer.empty() && r.scrub_key_id == pending_signer;
  auto admitted = admission::admit_revocation(*this, r, time::now(), may_be_pending);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // Only what verified is stored: a half nothing could check leaves the row as its Ed25519 half made it.
  if (admitted->drop_pqc_half) {
    r.scrub_signature_pqc.reset();
    r.pqc_completed_at.reset();
  }
  if (auto ok = bind_to_envelope(r); !ok) return ok;
  // What the envelope leaves unstated is already as weak as its arrival makes it.
  const Instant arrival = codec::truncate_to_micros(time::now());
  admission::weaken_unstated(admission::REVOCATION_FIELDS, r.revocation_envelope, r, r, arrival);
  r.vazariv_row_hash = codec::revocation_row_hash(r);
  auto existing = insert_revocation_guarded(
      r, compact_json(r.revocation_envelope), *hash,
      [&r, arrival](const std::vector<codec::Revocation>& stored_of_key, const KeyIdSet& signer_key_ids) {
        return admission::admit_once(r, stored_of_key, signer_key_ids, arrival);
      });
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::unexpected(fe::RevocationRollback{r.revoked_key_id, **existing, r.scrub_timestamp});
  return {};
}

// --- Late ML-DSA-65 halves -----------------------------------------------------------------------

namespace {

// The ML-DSA-65 signature text must decode to a signature of this many bytes.
constexpr std::size_t kMlDsa65SignatureBytes = 3309;

// The half must verify over the RFC 8785 envelope followed by the row's Ed25519 signature, with
// the ML-DSA-65 key registered for the row's scrub key; the Ed25519 half is checked with it.
FedResult<void> verify_late_pqc_half(FederationDirectory& dir, std::string_view table, std::string_view row_id,
                                     const json::Value& envelope, std::string_view scrub_key_id,
                                     std::string_view classical, std::string_view pqc) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        fe::SignatureInvalid{fmt::format("{} row {}: ML-DSA-65 half refused: {}", table, row_id, why)});
  };
  if (pqc.empty()) return refuse("empty signature text");
  auto raw = crypto::base64_decode(pqc);
  if (!raw) return refuse(fmt::format("base64 decode: {}", raw.error().to_string()));
  if (raw->size() != kMlDsa65SignatureBytes)
    return refuse(fmt::format("an ML-DSA-65 signature is {} bytes, got {}", kMlDsa65SignatureBytes, raw->size()));
  auto signer = dir.lookup_public_key(scrub_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (!*signer || !(*signer)->pubkey_ml_dsa_65_base64)
    return refuse(fmt::format("scrub key {} has no registered ML-DSA-65 key (complete its key row first)",
                              scrub_key_id));
  auto canonical = json::jcs_canonicalize(envelope);
  if (!canonical) return refuse(fmt::format("envelope canonicalize: {}", canonical.error().cause));
  auto verified =
      verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), classical, pqc, (*signer)->pubkey_ed25519_base64,
                                    *(*signer)->pubkey_ml_dsa_65_base64, verify::StrictPolicy{}, std::nullopt);
  if (!verified) return refuse(fmt::format("{} ({})", verified.error().message(), verified.error().code()));
  return {};
}

// Completes a pending row of either table: no second half, a verified one, the completion time
// as it will read back, and the row hash over the completed record.
template <class Row>
FedResult<void> complete_row(FederationDirectory& dir, bool postgres, std::string_view table, std::string_view id,
                             std::string_view sig, FedResult<std::optional<Row>> stored,
                             const json::Value Row::*envelope,
                             std::string (*row_hash)(const Row&),
                             const std::function<FedResult<std::int64_t>(Instant, const std::string&)>& update) {
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(fe::InvalidArgument{fmt::format("{} row {} does not exist", table, id)});
  Row row = std::move(**stored);
  // A row that already holds a half (complete, or half-written by hand) is not given a second one.
  if (row.scrub_signature_pqc && row.pqc_completed_at)
    return std::unexpected(fe::Conflict{fmt::format("{} row {} is already PQC-complete", table, id)});
  if (row.scrub_signature_pqc)
    return std::unexpected(fe::Conflict{fmt::format("{} row {} already carries an ML-DSA-65 half", table, id)});
  if (auto ok = verify_late_pqc_half(dir, table, id, row.*envelope, row.scrub_key_id, row.scrub_signature_classical, sig);
      !ok)
    return ok;
  row.scrub_signature_pqc = std::string(sig);
  row.pqc_completed_at = codec::truncate_to_micros(time::now());
  row.vazariv_row_hash.clear();
  row.vazariv_row_hash = row_hash(row);
  auto changed = update(*row.pqc_completed_at, row.vazariv_row_hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed > 0) return {};
  if (postgres) return std::unexpected(fe::Conflict{fmt::format("{} row {} was concurrently completed", table, id)});
  return std::unexpected(fe::Conflict{fmt::format("{} row was concurrently completed", table)});
}

}  // namespace

FedResult<void> FederationDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                                     std::string_view scrub_signature_pqc) {
  return complete_row<codec::Revocation>(
      *this, postgres_dialect(), "federation_revocations", revocation_id, scrub_signature_pqc,
      attach_lookup_revocation(revocation_id), &codec::Revocation::revocation_envelope,
      &codec::revocation_row_hash,
      [&](Instant at, const std::string& hash) { return update_revocation_pqc(revocation_id, scrub_signature_pqc, at, hash); });
}

FedResult<void> FederationDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                      std::string_view scrub_signature_pqc) {
  return complete_row<codec::Attestation>(
      *this, postgres_dialect(), "federation_attestations", attestation_id, scrub_signature_pqc,
      attach_lookup_attestation(attestation_id), &codec::Attestation::attestation_envelope, &codec::attestation_row_hash,
      [&](Instant at, const std::string& hash) { return update_attestation_pqc(attestation_id, scrub_signature_pqc, at, hash); });
}

FedResult<std::vector<HybridPendingRow>> parse_pending_rows(std::vector<FederationDirectory::PendingText> rows,
                                                            std::string_view envelope_column) {
  std::vector<HybridPendingRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto v = json::parse(r.envelope);
    if (!v) return std::unexpected(fe::Backend{fmt::format("{} decode: {}", envelope_column, v.error().to_string())});
    out.push_back({std::move(r.key_id), std::move(*v), std::move(r.scrub_signature_classical),
                   std::move(r.scrub_key_id), std::move(r.tier)});
  }
  return out;
}

FedResult<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_revocations(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  auto rows = select_pending_revocations(limit, scrubbed_by);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return parse_pending_rows(std::move(*rows), "revocation_envelope");
}

FedResult<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_attestations(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  auto rows = select_pending_attestations(limit, scrubbed_by);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return parse_pending_rows(std::move(*rows), "attestation_envelope");
}

}  // namespace rodad::federation
