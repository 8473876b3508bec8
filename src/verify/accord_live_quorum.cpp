#include "verify/accord_live_quorum.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "crypto/hash.h"

namespace rodad::verify {

namespace lq = errors::live_quorum;

std::string_view accord_action_text(AccordAction a) {
  switch (a) {
    case AccordAction::fire: return "fire";
    case AccordAction::roster_change: return "roster_change";
    case AccordAction::resume: return "resume";
  }
  return "";
}

std::string_view accord_vote_text(AccordVote v) {
  switch (v) {
    case AccordVote::yes: return "yes";
    case AccordVote::no: return "no";
    case AccordVote::abstain: return "abstain";
  }
  return "";
}

// Values go in verbatim, unescaped and untrimmed: the texts are what peers hash and sign.
std::string accord_proposal_digest(const AccordProposal& p) {
  const std::string text = fmt::format(
      "nuvra.accord_proposal.v1\nfamily_key_id={}\naction={}\nnonce={}\nwindow_until={}\nprior_family_digest={}\n"
      "payload_sha256={}",
      p.family_key_id, accord_action_text(p.action), p.nonce, p.window_until, p.prior_family_digest, p.payload_sha256);
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text)));
}

std::string accord_participation_signing_text(const AccordParticipation& p) {
  // A participation is itself the member's proof of life; the line is fixed.
  return fmt::format(
      "nuvra.accord_participation.v1\nfamily_key_id={}\nproposal_digest={}\nmember_id={}\nproof_of_life=true\nvote={}\n"
      "window_until={}\nsigned_at={}",
      p.family_key_id, p.proposal_digest, p.member_id, accord_vote_text(p.vote), p.window_until, p.signed_at);
}

std::expected<void, LiveQuorumError> verify_accord_participation(const AccordParticipation& participation,
                                                                 const ThresholdMember& pinned,
                                                                 const AccordProposal& proposal) {
  std::string digest = accord_proposal_digest(proposal);
  if (participation.proposal_digest != digest)
    return std::unexpected(LiveQuorumError(lq::ProposalMismatch{std::move(digest), participation.proposal_digest}));
  if (participation.family_key_id != proposal.family_key_id)
    return std::unexpected(LiveQuorumError(lq::FamilyMismatch{proposal.family_key_id, participation.family_key_id}));
  if (participation.member_id != participation.signature.member_id || participation.member_id != pinned.member_id)
    return std::unexpected(
        LiveQuorumError(lq::MemberMismatch{participation.member_id, participation.signature.member_id, pinned.member_id}));
  const std::string text = accord_participation_signing_text(participation);
  const auto counted = verify_threshold(crypto::as_bytes(text), std::span(&pinned, 1),
                                        std::span(&participation.signature, 1), 1);
  if (!counted) return std::unexpected(LiveQuorumError(lq::Signature{counted.error().debug_form()}));
  return {};
}

std::expected<AccordTally, LiveQuorumError> tally_accord_participations(
    const AccordProposal& proposal, std::span<const AccordParticipation> participations,
    std::span<const ThresholdMember> roster) {
  AccordTally tally;
  // The keys of the accepted seats: quorum is of keys, so a second seat pinned with a key that
  // already took part is the same participant again.
  std::vector<crypto::Bytes> counted_keys;
  const auto already_counted = [&](const std::optional<std::string>& key_b64) {
    if (!key_b64) return false;
    const auto key = crypto::base64_decode(*key_b64);
    return key && std::find(counted_keys.begin(), counted_keys.end(), *key) != counted_keys.end();
  };
  for (const auto& p : participations) {
    const auto seat = std::find_if(roster.begin(), roster.end(),
                                   [&](const ThresholdMember& m) { return m.member_id == p.member_id; });
    if (seat == roster.end()) return std::unexpected(LiveQuorumError(lq::NotInStandingRoster{p.member_id}));
    if (auto r = verify_accord_participation(p, *seat, proposal); !r) return std::unexpected(r.error());
    if (std::find(tally.live_set.begin(), tally.live_set.end(), p.member_id) != tally.live_set.end() ||
        already_counted(seat->ed25519_public_key_base64) || already_counted(seat->mldsa65_public_key_base64))
      return std::unexpected(LiveQuorumError(lq::DuplicateParticipant{p.member_id}));
    tally.live_set.push_back(p.member_id);
    // A verified seat's keys decode: both halves of its signature were checked with them.
    counted_keys.push_back(crypto::base64_decode(seat->ed25519_public_key_base64).value_or(crypto::Bytes{}));
    counted_keys.push_back(crypto::base64_decode(seat->mldsa65_public_key_base64.value_or("")).value_or(crypto::Bytes{}));
    switch (p.vote) {
      case AccordVote::yes: ++tally.yes; break;
      case AccordVote::no: ++tally.no; break;
      case AccordVote::abstain: ++tally.abstain; break;
    }
  }
  return tally;
}

}  // namespace rodad::verify
