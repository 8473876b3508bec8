// Accord records, their admission once for both stores: a proposal (nonce gate, window, digest,
// row hash), a participation (stored proposal, roster seat checked against the directory,
// signature, times), a decision (recounted from the stored participations and the family's
// quorum); the count of a proposal's stored participations against a family's registered seats;
// and the decoders of the stored rows.
#include <fmt/format.h>

#include <algorithm>

#include "codec/record_values.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/admission/key_standing.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"
#include "federation/records/accord_json.h"
#include "federation/records/group_json.h"
#include "verify/group_quorum.h"
#include "json/canonical.h"
#include "verify/accord_live_quorum.h"
#include "logging/log.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

constexpr std::string_view ACCORD_LOG_TARGET = "rodad_ovizara::federation::accord";

verify::AccordProposal to_verify(const codec::AccordProposal& p) {
  return {p.family_key_id, static_cast<verify::AccordAction>(p.action), p.nonce, p.window_until,
          p.prior_family_digest, p.payload_sha256};
}

verify::AccordParticipation to_verify(const codec::AccordParticipation& p) {
  return {p.family_key_id, p.proposal_digest, p.member_id, static_cast<verify::AccordVote>(p.vote),
          p.window_until, p.signed_at, p.signature};
}

FederationError invalid(std::string text) { return fe::InvalidArgument{std::move(text)}; }

FedResult<Instant> rfc3339_field(std::string_view label, std::string_view text) {
  auto t = time::parse_rfc3339(text);
  if (!t) return std::unexpected(invalid(fmt::format("accord {} not RFC-3339 ({}): not an RFC 3339 instant", label, text)));
  return *t;
}

// The directory's own view of a roster seat: the seat's member must sit in the family the
// proposal names, its keys must be the ones registered for that member, and that key must be in
// force when the vote arrives (a revoked or expired holder votes for nothing).
FedResult<void> check_seat_in_directory(FederationDirectory& dir, const verify::ThresholdMember& seat,
                                        std::string_view family_key_id, Instant arrival) {
  auto family = dir.lookup_family(family_key_id);
  if (!family) return std::unexpected(std::move(family.error()));
  const bool seated = *family && std::any_of((*family)->members.begin(), (*family)->members.end(),
                                             [&](const codec::FamilyMember& m) { return m.key_id == seat.member_id; });
  if (!seated)
    return std::unexpected(
        invalid(fmt::format("accord participation: member {} is not a member of family {}", seat.member_id, family_key_id)));
  auto key = dir.lookup_public_key(seat.member_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key || (*key)->pubkey_ed25519_base64 != seat.ed25519_public_key_base64 ||
      (*key)->pubkey_ml_dsa_65_base64 != seat.mldsa65_public_key_base64)
    return std::unexpected(invalid(
        fmt::format("accord participation: roster keys of member {} are not the keys registered for it", seat.member_id)));
  auto out = admission::out_of_force(dir, **key, arrival);
  if (!out) return std::unexpected(std::move(out.error()));
  if (*out)
    return std::unexpected(
        invalid(fmt::format("accord participation: member {} votes for nothing: {}", seat.member_id, (*out)->reason())));
  return {};
}

// The yes votes an authorised decision needs: M of the family's `quorum:M/N`; or, where the
// family or its quorum cannot be counted, why no decision over it can be authorised.
struct FamilyQuorum {
  std::optional<std::uint64_t> needed;
  std::string uncountable;
};

FedResult<FamilyQuorum> family_quorum(FederationDirectory& dir, std::string_view digest, std::string_view family_key_id) {
  auto family = dir.lookup_family(family_key_id);
  if (!family) return std::unexpected(std::move(family.error()));
  if (!*family)
    return FamilyQuorum{std::nullopt, fmt::format("accord decision for proposal {}: family {} is not in the directory",
                                                  digest, family_key_id)};
  json::Writer w;
  encode(w, **family);
  auto group = json::parse(w.take());
  if (!group) return std::unexpected(fe::Backend{fmt::format("family encode: {}", group.error().to_string())});
  auto m = verify::group_quorum_threshold(*group);
  if (!m)
    return FamilyQuorum{std::nullopt, fmt::format("accord decision for proposal {}: family {} has no countable quorum: {}",
                                                  digest, family_key_id, m.error().message())};
  return FamilyQuorum{*m, {}};
}

// How often a first decision is recounted when votes keep being stored under it.
constexpr int kRecountAttempts = 4;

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

RowText<StoredAccordParticipation> accord_participation_from_texts(std::string_view participation_json,
                                                                  std::string pinned_pubkey, Instant arrival,
                                                                  std::string row_hash) {
  auto p = decode_json<codec::AccordParticipation>(participation_json);
  if (!p) return std::unexpected(fmt::format("participation deserialize: {}", p.error().to_string()));
  return StoredAccordParticipation{std::move(*p), std::move(pinned_pubkey), arrival, std::move(row_hash)};
}

RowText<StoredAccordDecision> accord_decision_from_texts(std::string_view decision_json,
                                                         const std::optional<std::string>& steward_signatures,
                                                         std::string row_hash, Instant decided_at) {
  StoredAccordDecision s;
  auto d = decode_json<codec::AccordDecision>(decision_json);
  if (!d) return std::unexpected(fmt::format("decision deserialize: {}", d.error().to_string()));
  s.decision = std::move(*d);
  if (steward_signatures) {
    auto v = json::parse(*steward_signatures);
    if (!v) return std::unexpected(fmt::format("steward_signatures decode: {}", v.error().to_string()));
    s.steward_signatures = std::move(*v);
  }
  s.vazariv_row_hash = std::move(row_hash);
  s.decided_at = decided_at;
  return s;
}

std::string accord_proposal_digest_of(const codec::AccordProposal& proposal) {
  return verify::accord_proposal_digest(to_verify(proposal));
}

FedResult<std::vector<verify::ThresholdMember>> family_seats(FederationDirectory& dir, std::string_view family_key_id) {
  auto family = dir.lookup_family(family_key_id);
  if (!family) return std::unexpected(std::move(family.error()));
  std::vector<verify::ThresholdMember> seats;
  if (!*family) return seats;
  for (const auto& m : (*family)->members) {
    auto key = dir.lookup_public_key(m.key_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) continue;
    seats.push_back({(*key)->key_id, (*key)->pubkey_ed25519_base64, (*key)->pubkey_ml_dsa_65_base64, std::nullopt});
  }
  return seats;
}

FedResult<verify::AccordTally> count_stored_participations(FederationDirectory& dir,
                                                           const codec::AccordProposal& proposal,
                                                           std::string_view digest,
                                                           std::span<const verify::ThresholdMember> seats,
                                                           std::size_t* rows_read) {
  // The live set is the holders whose votes arrived by the window's end, by the engine's clock of
  // arrival: a vote stored later is no proof of life in the window, for any answer.
  auto window = rfc3339_field("proposal.window_until", proposal.window_until);
  if (!window) return std::unexpected(std::move(window.error()));
  auto rows = dir.list_accord_participations(digest);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows_read) *rows_read = rows->size();
  std::vector<verify::AccordParticipation> counted;
  for (const auto& r : *rows) {
    if (r.server_arrival_at > *window) continue;
    // A vote counts only from a key in force when it arrived; a revocation learnt later whose
    // effect precedes the arrival takes the vote out of the count too.
    auto standing = admission::key_standing(dir, r.participation.member_id, r.server_arrival_at);
    if (!standing) return std::unexpected(std::move(standing.error()));
    if (standing->record && standing->refusal) {
      log::warn(ACCORD_LOG_TARGET, "stored accord participation left out of the count",
                {{"proposal_digest", std::string(digest)}, {"member_id", r.participation.member_id},
                 {"reason", standing->refusal->reason()}});
      continue;
    }
    counted.push_back(to_verify(r.participation));
  }
  std::vector<verify::SkippedParticipation> skipped;
  auto tally = verify::count_accord_participations(to_verify(proposal), counted, seats, &skipped);
  for (const auto& s : skipped)
    log::warn(ACCORD_LOG_TARGET, "stored accord participation left out of the count",
              {{"proposal_digest", std::string(digest)}, {"member_id", s.member_id}, {"reason", s.reason.debug_form()}});
  return tally;
}

FedResult<void> FederationDirectory::put_accord_participation(const codec::AccordParticipation& participation,
                                                              std::span<const verify::ThresholdMember> standing_roster) {
  auto stored = get_accord_proposal(participation.proposal_digest);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(
        invalid(fmt::format("accord participation references unknown proposal {}", participation.proposal_digest)));
  const Instant arrival = codec::truncate_to_micros(time::now());

  const auto seat = std::find_if(standing_roster.begin(), standing_roster.end(), [&](const verify::ThresholdMember& m) {
    return m.member_id == participation.member_id;
  });
  if (seat == standing_roster.end())
    return std::unexpected(invalid(
        fmt::format("accord participation: member {} is not in the standing roster (C3)", participation.member_id)));
  if (auto ok = verify::verify_accord_participation(to_verify(participation), *seat, to_verify((*stored)->proposal)); !ok)
    return std::unexpected(invalid(fmt::format("accord participation verify failed (fail-closed): {}", ok.error().message())));
  if (auto ok = check_seat_in_directory(*this, *seat, (*stored)->proposal.family_key_id, arrival); !ok)
    return std::unexpected(std::move(ok.error()));

  AccordParticipationRow row;
  row.participation = &participation;
  row.pinned_pubkey = seat->ed25519_public_key_base64;
  auto window = rfc3339_field("participation.window_until", participation.window_until);
  if (!window) return std::unexpected(std::move(window.error()));
  auto signed_at = rfc3339_field("participation.signed_at", participation.signed_at);
  if (!signed_at) return std::unexpected(std::move(signed_at.error()));
  row.window_until = *window;
  row.signed_at = *signed_at;
  const json::Value value = codec::accord_participation_to_value(participation);
  row.participation_json = json::canonical_json(value);
  row.row_hash = codec::row_hash_of_value(value);

  auto put = insert_accord_participation(row);
  if (!put) return std::unexpected(std::move(put.error()));
  if (*put == AccordPut::conflict)
    return std::unexpected(fe::Conflict{fmt::format(
        "accord participation: holder (pinned pubkey) already voted differently on proposal {} (M6 — one vote per holder)",
        participation.proposal_digest)});
  return {};
}

FedResult<void> FederationDirectory::put_accord_decision(const codec::AccordDecision& decision,
                                                         const std::optional<json::Value>& steward_signatures) {
  AccordDecisionRow row;
  row.decision = &decision;
  row.decided_at = codec::truncate_to_micros(time::now());
  auto window = rfc3339_field("decision.proposal.window_until", decision.proposal.window_until);
  if (!window) return std::unexpected(std::move(window.error()));
  row.window_until = *window;
  row.digest = verify::accord_proposal_digest(to_verify(decision.proposal));

  // A decision is recounted against the proposal this store holds; its embedded copy names that
  // proposal by digest, so a copy changed in any field names none.
  auto stored = get_accord_proposal(row.digest);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(invalid(fmt::format(
        "accord decision references unknown proposal {}: its proposal copy matches no stored proposal", row.digest)));
  row.live_set_json = string_array_json(decision.live_set);
  const json::Value value = codec::write_accord_decision_json(decision);
  row.decision_json = json::canonical_json(value);
  row.row_hash = codec::row_hash_of_value(value);
  if (steward_signatures) row.steward_signatures_json = json::canonical_json(*steward_signatures);
  // False where votes were stored since the recount (nothing written).
  const auto write = [&]() -> FedResult<bool> {
    auto put = insert_accord_decision(row);
    if (!put) return std::unexpected(std::move(put.error()));
    if (*put == AccordPut::conflict)
      return std::unexpected(fe::Conflict{fmt::format(
          "accord decision for proposal {} already recorded with different content (M2 — immutable)", row.digest)});
    return *put != AccordPut::recount;
  };
  // The first decision stored is the proposal's for good: a resend of it is answered as stored and
  // any other is a conflict, whatever the votes say now (a decision a build stored before it
  // recounted stays as it is). Only a first decision is recounted.
  auto recorded = get_accord_decision(row.digest);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded) {
    auto written = write();
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  }

  // A vote stored after the recount read the votes and before the decision's insert would count
  // in later answers and not in the decision, so the insert refuses to write then and the
  // decision is recounted.
  for (int attempt = 0; attempt < kRecountAttempts; ++attempt) {
    row.decided_at = codec::truncate_to_micros(time::now());
    auto seats = family_seats(*this, decision.proposal.family_key_id);
    if (!seats) return std::unexpected(std::move(seats.error()));
    std::size_t votes_read = 0;
    auto tally = count_stored_participations(*this, decision.proposal, row.digest, *seats, &votes_read);
    if (!tally) return std::unexpected(std::move(tally.error()));
    row.votes_recounted = votes_read;
    auto claimed = decision.live_set;
    auto counted = tally->live_set;
    std::sort(claimed.begin(), claimed.end());
    std::sort(counted.begin(), counted.end());
    if (claimed != counted || decision.yes != tally->yes || decision.no != tally->no || decision.abstain != tally->abstain)
      return std::unexpected(invalid(fmt::format(
          "accord decision for proposal {} does not match its recorded participations (live set {}, yes {}, no {}, "
          "abstain {})",
          row.digest, string_array_json(counted), tally->yes, tally->no, tally->abstain)));
    // The verdict is the votes' both ways: an authorised decision needs the quorum's yes votes, and
    // one that the counted votes carry to the quorum is authorised, whenever it arrives.
    auto quorum = family_quorum(*this, row.digest, decision.proposal.family_key_id);
    if (!quorum) return std::unexpected(std::move(quorum.error()));
    const bool carried = quorum->needed && tally->yes >= *quorum->needed;
    if (decision.authorized && !quorum->needed) return std::unexpected(invalid(std::move(quorum->uncountable)));
    if (decision.authorized && !carried)
      return std::unexpected(invalid(fmt::format("accord decision for proposal {} is authorised with {} yes of the {} needed",
                                                 row.digest, tally->yes, *quorum->needed)));
    if (!decision.authorized && carried)
      return std::unexpected(invalid(fmt::format(
          "accord decision for proposal {} is not authorised, but its recorded participations give {} yes of the {} needed",
          row.digest, tally->yes, *quorum->needed)));
    // Votes may still arrive until the window closes, so before then "not authorised" is no verdict:
    // frozen early, it would shut out the quorum's later authorised decision.
    if (!decision.authorized && row.decided_at <= row.window_until)
      return std::unexpected(invalid(
          fmt::format("accord decision for proposal {} is not authorised by the votes stored so far, and its window stays "
                      "open until {}: only an authorised decision is recorded before then",
                      row.digest, time::format_rfc3339(row.window_until))));
    auto written = write();
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) return {};
  }
  return std::unexpected(fe::Backend{fmt::format(
      "accord decision for proposal {}: votes kept arriving while it was recounted", row.digest)});
}

FedResult<void> FederationDirectory::put_accord_proposal(const codec::AccordProposal& proposal,
                                                         const std::optional<json::Value>& authority_signature) {
  // The nonce first, so a proposal for a nonce never issued is refused as such whatever else it holds.
  auto issued = accord_nonce_issued(proposal.family_key_id, proposal.nonce);
  if (!issued) return std::unexpected(std::move(issued.error()));
  if (!*issued) return std::unexpected(not_issued(proposal));
  // Proposals are listed by their anchor, which an index covers; the family and nonce are bounded where the
  // nonce is issued.
  if (auto ok = ids_within_bound({{"proposal.prior_family_digest", proposal.prior_family_digest}}); !ok) return ok;

  AccordProposalRow row;
  row.proposal = &proposal;
  row.created_at = codec::truncate_to_micros(time::now());
  auto window = rfc3339_field("proposal.window_until", proposal.window_until);
  if (!window) return std::unexpected(std::move(window.error()));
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
