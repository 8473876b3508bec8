#include "federation/admission/replay.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include <fmt/format.h>

#include "codec/row_hash.h"
#include "federation/admission/signed_fields.h"

#include "common/time.h"
#include "federation/admission/envelope.h"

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

const json::Value& envelope_of(const codec::Attestation& a) { return a.attestation_envelope; }
const json::Value& envelope_of(const codec::Revocation& r) { return r.revocation_envelope; }
const SignedKind<codec::Attestation>& kind_of(const codec::Attestation&) { return ATTESTATION_FIELDS; }
const SignedKind<codec::Revocation>& kind_of(const codec::Revocation&) { return REVOCATION_FIELDS; }
std::string row_hash_of(const codec::Attestation& a) { return codec::attestation_row_hash(a); }
std::string row_hash_of(const codec::Revocation& r) { return codec::revocation_row_hash(r); }

// The stored rows of the row's statement that a copy differing from them is answered by, each
// weakened where the copy weakens it (its row hash then taken again; a row the copy leaves as it
// is keeps the hash it was stored with): a copy that differs only in what its signature leaves out
// is that statement again, never refused for what its sender (or whoever sent it first) put beside
// the signature. Empty when no stored row is such a copy's statement, or the row repeats one
// exactly (for attestations admit_once answers that repeat with the stored row; for revocations
// the insert answers it as a repeated write always has). `same_statement` says which
// stored rows of the same signed bytes are copies of the row's statement.
template <class Row, class SameStatement>
std::vector<Row> judge_copies(const Row& row, const std::vector<Row>& stored, SameStatement same_statement,
                              Instant arrival) {
  std::vector<Row> answered;
  for (const Row& s : stored) {
    if (!same_statement(s) || s.original_content_hash != row.original_content_hash) continue;
    if (sent_fields(s) == sent_fields(row)) continue;
    Row w = s;
    if (weaken_unstated(kind_of(row), envelope_of(row), w, row, arrival)) w.vazariv_row_hash = row_hash_of(w);
    answered.push_back(std::move(w));
  }
  return answered;
}

}  // namespace

namespace {

constexpr std::string_view kHoldsBytes = "holds_bytes:sha256:";

bool shares_ref(const json::Value& envelope, const std::vector<std::string_view>& refs) {
  const auto own = envelope_evidence_refs(envelope);
  return std::any_of(own.begin(), own.end(),
                     [&](std::string_view r) { return std::find(refs.begin(), refs.end(), r) != refs.end(); });
}

bool same_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

FedResult<void> admit_claim_after_withdrawals(FederationDirectory& dir, const codec::Attestation& claim) {
  if (!claim.attestation_type.starts_with(kHoldsBytes)) return {};
  const auto refs = envelope_evidence_refs(claim.attestation_envelope);
  if (refs.empty()) return {};
  auto withdrawn = dir.list_withdrawn_by_their_attester(claim.attesting_key_id, claim.attestation_type);
  if (!withdrawn) return std::unexpected(std::move(withdrawn.error()));
  const bool signed_time = envelope_states(claim.attestation_envelope, "asserted_at");
  for (const auto& w : *withdrawn) {
    if (w.attestation_id == claim.attestation_id || !shares_ref(w.attestation_envelope, refs)) continue;
    // The withdrawn claim's own signed bytes again: the one-statement-one-row rule answers that
    // copy, alike on every path.
    if (same_hex(w.original_content_hash, claim.original_content_hash)) continue;
    if (signed_time && claim.asserted_at > w.withdrawn_at) continue;
    return std::unexpected(fe::Conflict{fmt::format(
        "holds_bytes claim {} is not signed as made after {} withdrew its claim {} of the same bytes at {}; a holder "
        "claims again with an envelope that signs a later asserted_at (rejected)",
        claim.attestation_id, claim.attesting_key_id, w.attestation_id, time::format_rfc3339(w.withdrawn_at))});
  }
  return {};
}

bool signs_scrub_timestamp(const json::Value& envelope) {
  return envelope.is_object() && envelope.find("scrub_timestamp") != nullptr;
}

FedResult<std::vector<codec::Attestation>> admit_once(const codec::Attestation& row,
                                                      const std::vector<codec::Attestation>& same_statement,
                                                      Instant arrival) {
  // One signed statement is one row whatever type a copy names: an envelope that identifies its
  // type admits it alone (the signed-kind rule), and one that says none ("scores" and a custom type
  // over a bare dimension) is the same signed bytes under a type only its sender chose, which the
  // reads weigh as no type at all (`states_its_type`).
  // The same write sent again, its first answer lost: the stored row answers it, as it stands.
  for (const auto& s : same_statement)
    if (s.attestation_type == row.attestation_type && s.original_content_hash == row.original_content_hash &&
        sent_fields(s) == sent_fields(row))
      return std::vector<codec::Attestation>{s};
  return judge_copies(row, same_statement, [](const codec::Attestation&) { return true; }, arrival);
}

FedResult<RevocationJudgement> admit_once(const codec::Revocation& row, const std::vector<codec::Revocation>& same_key,
                                          const KeyIdSet& signer_key_ids, Instant arrival) {
  RevocationJudgement verdict;
  verdict.weakened = judge_copies(
      row, same_key, [&](const codec::Revocation& s) { return signer_key_ids.contains(s.scrub_key_id); }, arrival);
  // A copy of a stored statement is that statement again, not a later revocation to order.
  if (!verdict.weakened.empty()) return verdict;
  const bool signed_time = signs_scrub_timestamp(row.revocation_envelope);
  std::optional<Instant> latest;
  for (const auto& s : same_key) {
    // Another key id's rows of the statement are judged above and order nothing of this key.
    if (s.revoked_key_id != row.revoked_key_id) continue;
    // A time only its sender vouches for does not hold back one its signer vouches for.
    if (signed_time && !signs_scrub_timestamp(s.revocation_envelope)) continue;
    if (!latest || s.scrub_timestamp > *latest) latest = s.scrub_timestamp;
  }
  if (latest && *latest >= row.scrub_timestamp) verdict.held = latest;
  return verdict;
}

}  // namespace rodad::federation::admission
