// The rules every back-end shares for the attestation store: the local-tier write (eligibility,
// dimension rules, the bound-hybrid check of subject-side revocations, the row it builds) and
// promotion to the federation tier, with the admission helpers they use.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "federation/admission/envelope.h"
#include "federation/admission/pipeline.h"
#include "federation/directory/directory.h"
#include "json/writer.h"

namespace rodad::federation {

namespace fe = errors::federation;

// --- Local tier ----------------------------------------------------------------------------------

FedResult<std::string> FederationDirectory::attestation_upsert_local(LocalAttestationInput input) {
  // The `replace` flag is the one difference between this call and attestation_insert_local: both
  // take the same path through store_local_attestation, which hands the flag on to the back-end's
  // row write.
  return store_local_attestation(std::move(input), true);
}

FedResult<std::string> FederationDirectory::attestation_insert_local(LocalAttestationInput input) {
  return store_local_attestation(std::move(input), false);
}

namespace {

// One item after another, each a complete write of its own: the first refusal ends the batch and
// is the answer, and the items written before it stay written.
template <class Write>
FedResult<std::vector<std::string>> each_local(std::vector<LocalAttestationInput> inputs, Write write) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  // If the second of three inputs is refused, the first stays stored and the third is not tried.
  // The ids gathered so far are dropped with the vector, so the caller gets the error alone.
  for (auto& input : inputs) {
    auto id = write(std::move(input));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

FedResult<std::vector<std::string>> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  return each_local(std::move(inputs), [this](LocalAttestationInput in) { return attestation_upsert_local(std::move(in)); });
}

FedResult<std::vector<std::string>> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  return each_local(std::move(inputs), [this](LocalAttestationInput in) { return attestation_insert_local(std::move(in)); });
}

// The order is fixed: check the expiry, admit the input, fill the row, hash it, then hand it to
// the back-end. The row write is the last step, so a refusal on the way leaves no row.
FedResult<std::string> FederationDirectory::store_local_attestation(LocalAttestationInput in, bool replace) {
  // The expiry enters the row hash and must read back as it was hashed.
  if (in.expires_at && codec::truncate_to_micros(*in.expires_at) != *in.expires_at)
    return std::unexpected(fe::InvalidArgument{"expires_at has digits below the microsecond"});
  // Must run while `in` is still whole, because the envelope and the subject keys are moved out of
  // it below. The result has two levels: an error refuses the write, and an admitted input may or
  // may not carry a hash.
  auto verified_hash = admission::admit_local_attestation(*this, in);
  if (!verified_hash) return std::unexpected(std::move(verified_hash.error()));
  // Admission refuses an envelope without a string dimension.
  const std::string dimension(*admission::envelope_dimension(in.attestation_envelope));

  // One instant, cut to the microsecond like the expiry, serves as assertion, scrub and PQC
  // completion time, so the times within a row agree.
  const Instant now = codec::truncate_to_micros(time::now());
  codec::Attestation row;
  row.attestation_id = crypto::uuid_to_string(crypto::uuid_v4());
  row.attesting_key_id = in.attesting_key_id;
  // An input that names no attested key is a statement of the attesting key about itself. The
  // attesting key is copied, not moved, since scrub_key_id needs it again.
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
  // The signatures enter the row only together with the hash that admission returned; otherwise
  // these fields keep their defaults. The dereference relies on admission giving a hash only to an
  // input that has a classical signature.
  if (*verified_hash) {
    row.original_content_hash = std::move(**verified_hash);
    row.scrub_signature_classical = *in.scrub_signature_classical;
    row.scrub_signature_pqc = in.scrub_signature_pqc;
    row.pqc_completed_at = now;
  }
  // Comes after the last assignment to the row: a field set below this line would be stored
  // without being covered by the hash.
  row.vazariv_row_hash = codec::attestation_row_hash(row);
  json::Writer subjects;
  subjects.begin_array();
  for (const auto& k : row.subject_key_ids) subjects.string(k);
  subjects.end_array();
  auto hash = crypto::hex_decode(row.original_content_hash);
  if (!hash)
    return std::unexpected(fe::Backend{fmt::format("original_content_hash hex decode: {}", hash.error().to_string())});
  if (auto ok = write_local_attestation_row(row, compact_json(row.attestation_envelope), subjects.take(), *hash,
                                            dimension, replace);
      !ok)
    return std::unexpected(std::move(ok.error()));
  return row.attestation_id;
}

// --- Promotion -----------------------------------------------------------------------------------

FedResult<bool> FederationDirectory::promote_attestation(std::string_view attestation_id,
                                                         std::string_view scrub_signature_classical,
                                                         std::optional<std::string_view> scrub_signature_pqc,
                                                         std::string_view original_content_hash,
                                                         std::string_view scrub_key_id, Instant scrub_timestamp,
                                                         std::optional<std::uint8_t> withdraws_admission_rule) {
  auto stored = get_attestation(attestation_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("federation_attestations row {} does not exist", attestation_id)});
  codec::Attestation row = std::move(**stored);
  // Promoting a row a second time is no error but answers false. This is decided before the other
  // arguments are looked at, so even a malformed hash gets false here.
  if (row.tier == "federation") return false;
  auto hash = crypto::hex_decode(original_content_hash);
  if (!hash)
    return std::unexpected(fe::InvalidArgument{fmt::format("original_content_hash hex: {}", hash.error().to_string())});
  if (codec::truncate_to_micros(scrub_timestamp) != scrub_timestamp)
    return std::unexpected(fe::InvalidArgument{"scrub_timestamp has digits below the microsecond"});
  // Encoded again from the decoded bytes, so the row's text and the bytes given to the update
  // cannot differ in spelling.
  row.original_content_hash = crypto::hex_encode(*hash);
  row.scrub_signature_classical = std::string(scrub_signature_classical);
  row.scrub_signature_pqc = scrub_signature_pqc ? std::optional<std::string>(*scrub_signature_pqc) : std::nullopt;
  row.scrub_key_id = std::string(scrub_key_id);
  row.scrub_timestamp = scrub_timestamp;
  // Set exactly when a PQC signature came with the call. Without one, both fields are cleared,
  // whatever the local row held.
  row.pqc_completed_at = scrub_signature_pqc ? std::optional<Instant>(scrub_timestamp) : std::nullopt;
  row.tier = "federation";
  row.promoted_at = scrub_timestamp;
  // Without a value in the call, the rule stored with the row stays.
  if (withdraws_admission_rule) row.withdraws_admission_rule = withdraws_admission_rule;
  // The hash describes the row as stored after the move: its tier and promotion time included.
  row.vazariv_row_hash.clear();
  // The old hash is cleared first so that the row is hashed in the same state as at its local
  // write, with this field still empty.
  row.vazariv_row_hash = codec::attestation_row_hash(row);
  auto changed = update_attestation_promote(row, *hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The row was read earlier in a separate step, so another promotion can land in between. An
  // update that changed no row is taken as that case and reported as a conflict, not as success.
  if (*changed == 0)
    return std::unexpected(
        fe::Conflict{fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)});
  return true;
}

FedResult<std::vector<codec::Attestation>> attestations_sent_under(FederationDirectory& dir, std::string_view key_id) {
  auto rows = dir.list_attestations_by(key_id);
  if (!rows) return rows;
  auto copied = dir.list_attestations_copied_under(key_id);
  if (!copied) return std::unexpected(std::move(copied.error()));
  // Sorting is needed only when a second list was appended; otherwise the order of the first read
  // stands. Assertion times 10 and 8 joined with a copied 9 give 10, 9, 8, and on equal times the
  // stable sort keeps the key's own rows ahead of the copied ones.
  if (!copied->empty()) {
    std::ranges::move(*copied, std::back_inserter(*rows));
    std::ranges::stable_sort(*rows, std::ranges::greater{}, &codec::Attestation::asserted_at);
  }
  return rows;
}

}  // namespace rodad::federation
