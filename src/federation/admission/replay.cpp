#include "federation/admission/replay.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

namespace rodad::federation::admission {

namespace fe = errors::federation;

namespace {

// The fields a sender chooses beside the signed envelope (the signature halves and completion
// time aside: a late ML-DSA-65 half changes those of the stored row).
auto sent_fields(const codec::Attestation& a) {
  return std::tie(a.attestation_id, a.attesting_key_id, a.attested_key_id, a.attestation_type, a.weight,
                  a.asserted_at, a.expires_at, a.scrub_key_id, a.scrub_timestamp, a.scrub_signature_classical,
                  a.subject_key_ids, a.cohort_scope);
}

auto sent_fields(const codec::Revocation& r) {
  return std::tie(r.revocation_id, r.revoked_key_id, r.revoking_key_id, r.reason, r.revoked_at, r.effective_at,
                  r.scrub_key_id, r.scrub_timestamp, r.scrub_signature_classical, r.observed_region);
}

const std::string& id_of(const codec::Attestation& a) { return a.attestation_id; }
const std::string& id_of(const codec::Revocation& r) { return r.revocation_id; }
const std::string& signer_of(const codec::Attestation& a) { return a.attesting_key_id; }
const std::string& signer_of(const codec::Revocation& r) { return r.scrub_key_id; }

// The first stored row of the same statement that the row does not repeat exactly.
template <class Row>
FedResult<void> refuse_replay(std::string_view kind, const Row& row, const std::vector<Row>& stored) {
  for (const Row& s : stored) {
    if (signer_of(s) != signer_of(row) || s.original_content_hash != row.original_content_hash) continue;
    if (sent_fields(s) == sent_fields(row)) continue;
    return std::unexpected(fe::Conflict{fmt::format(
        "{} {} replays the signed statement stored as {} {} (one signed statement backs one row; rejected)", kind,
        id_of(row), kind, id_of(s))});
  }
  return {};
}

}  // namespace

bool signs_scrub_timestamp(const json::Value& envelope) {
  return envelope.is_object() && envelope.find("scrub_timestamp") != nullptr;
}

FedResult<void> admit_once(const codec::Attestation& row, const std::vector<codec::Attestation>& same_signer) {
  return refuse_replay("attestation", row, same_signer);
}

FedResult<std::optional<Instant>> admit_once(const codec::Revocation& row, const std::vector<codec::Revocation>& same_key) {
  if (auto ok = refuse_replay("revocation", row, same_key); !ok) return std::unexpected(std::move(ok.error()));
  const bool signed_time = signs_scrub_timestamp(row.revocation_envelope);
  std::optional<Instant> latest;
  for (const auto& s : same_key) {
    // A time only its sender vouches for does not hold back one its signer vouches for.
    if (signed_time && !signs_scrub_timestamp(s.revocation_envelope)) continue;
    if (!latest || s.scrub_timestamp > *latest) latest = s.scrub_timestamp;
  }
  if (latest && *latest >= row.scrub_timestamp) return latest;
  return std::optional<Instant>();
}

}  // namespace rodad::federation::admission
