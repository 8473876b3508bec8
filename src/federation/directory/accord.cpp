// Accord nonces and proposals: the admission of a proposal (nonce gate, window, digest, row hash)
// once for both stores, and the decoder of a stored proposal.
#include <fmt/format.h>

#include "codec/record_values.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"
#include "federation/records/accord_json.h"
#include "json/canonical.h"
#include "verify/accord_live_quorum.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

verify::AccordProposal to_verify(const codec::AccordProposal& p) {
  return {p.family_key_id, static_cast<verify::AccordAction>(p.action), p.nonce, p.window_until,
          p.prior_family_digest, p.payload_sha256};
}

FederationError not_issued(const codec::AccordProposal& p) {
  return fe::InvalidArgument{
      fmt::format("accord proposal nonce {} not issued for family {} (M4 fail-closed)", p.nonce, p.family_key_id)};
}

}  // namespace

RowText<StoredAccordProposal> accord_proposal_from_texts(std::string_view proposal_json,
                                                          const std::optional<std::string>& authority_signature,
                                                          std::string row_hash, Instant created_at) {
  StoredAccordProposal s;
  auto p = deserialize_accord_proposal(proposal_json);
  if (!p) return std::unexpected(fmt::format("proposal_json decode: {}", p.error().to_string()));
  s.proposal = std::move(*p);
  if (authority_signature) {
    auto v = json::parse(*authority_signature);
    if (!v) return std::unexpected(fmt::format("authority_signature decode: {}", v.error().to_string()));
    s.authority_signature = std::move(*v);
  }
  s.vazariv_row_hash = std::move(row_hash);
  s.created_at = created_at;
  return s;
}

FedResult<void> FederationDirectory::put_accord_proposal(const codec::AccordProposal& proposal,
                                                         const std::optional<json::Value>& authority_signature) {
  // The nonce first, so a proposal for a nonce never issued is refused as such whatever else it holds.
  auto issued = accord_nonce_issued(proposal.family_key_id, proposal.nonce);
  if (!issued) return std::unexpected(std::move(issued.error()));
  if (!*issued) return std::unexpected(not_issued(proposal));

  AccordProposalRow row;
  row.proposal = &proposal;
  row.created_at = codec::truncate_to_micros(time::now());
  auto window = time::parse_rfc3339(proposal.window_until);
  if (!window)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("accord proposal window_until is not RFC 3339: {:?}", proposal.window_until)});
  row.window_until = *window;
  row.digest = verify::accord_proposal_digest(to_verify(proposal));
  const json::Value value = codec::write_accord_proposal_json(proposal);
  row.proposal_json = json::canonical_json(value);
  row.row_hash = codec::row_hash_of_value(value);
  if (authority_signature) row.authority_signature_json = json::canonical_json(*authority_signature);

  auto use = insert_accord_proposal(row);
  if (!use) return std::unexpected(std::move(use.error()));
  if (!use->issued) return std::unexpected(not_issued(proposal));
  if (use->used_by_other)
    return std::unexpected(fe::InvalidArgument{fmt::format("accord proposal nonce {} of family {} already used by proposal {}",
                                                           proposal.nonce, proposal.family_key_id, *use->used_by_other)});
  return {};
}

}  // namespace rodad::federation
