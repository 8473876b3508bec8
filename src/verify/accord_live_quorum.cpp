/*
 * Builds the fixed texts behind proposals and participations, checks a member's signature and
 * reduces a list of participations to vote counts. The proposal's digest ties these together: it
 * is recomputed here and compared with the one a participation carries, whose own text is then the
 * signed message. Both tallies feed the same Counter one participation at a time and differ in
 * what a refusal does: one returns it at once, the other goes on without that participation.
 */
#include "verify/accord_live_quorum.h"

#include <algorithm>
#include <optional>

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
  // The lines are joined by single newlines with none at the end; changing a label, the order or a
  // word from accord_action_text changes the digest.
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
  // The comparisons come before the signature check, so an error names the field that disagrees.
  // The digest is recomputed from the caller's proposal; the participation's copy is only compared
  // with it.
  std::string digest = accord_proposal_digest(proposal);
  if (participation.proposal_digest != digest)
    return std::unexpected(LiveQuorumError(lq::ProposalMismatch{std::move(digest), participation.proposal_digest}));
  if (participation.family_key_id != proposal.family_key_id)
    return std::unexpected(LiveQuorumError(lq::FamilyMismatch{proposal.family_key_id, participation.family_key_id}));
  // Three ids must agree: the one in the signed text, the one on the signature and the one of the
  // pinned entry.
  if (participation.member_id != participation.signature.member_id || participation.member_id != pinned.member_id)
    return std::unexpected(
        LiveQuorumError(lq::MemberMismatch{participation.member_id, participation.signature.member_id, pinned.member_id}));
  const std::string text = accord_participation_signing_text(participation);
  // With one pinned member, one signature and a threshold of 1, success means that this member's
  // signature counted.
  const auto counted = verify_threshold(crypto::as_bytes(text), std::span(&pinned, 1),
                                        std::span(&participation.signature, 1), 1);
  if (!counted) return std::unexpected(LiveQuorumError(lq::Signature{counted.error().debug_form()}));
  return {};
}

namespace {

// Counts one participation into `tally`, or says why it cannot count. The keys of the accepted
// seats are kept: quorum is of keys, so a second seat pinned with a key that already took part is
// the same participant again.
class Counter {
 public:
  Counter(const AccordProposal& proposal, std::span<const ThresholdMember> roster)
      : proposal_(proposal), roster_(roster) {}

  // The tally and the kept keys change only after the last check, so a refused participation
  // leaves no trace and the caller can go on with the next. Verification precedes the duplicate
  // test: a forged row placed before a member's genuine one fails there and does not use up the
  // seat.
  std::optional<LiveQuorumError> add(const AccordParticipation& p) {
    const auto seat = std::find_if(roster_.begin(), roster_.end(),
                                   [&](const ThresholdMember& m) { return m.member_id == p.member_id; });
    if (seat == roster_.end()) return LiveQuorumError(lq::NotInStandingRoster{p.member_id});
    if (auto r = verify_accord_participation(p, *seat, proposal_); !r) return r.error();
    // If seats a and b are pinned with the same Ed25519 key and a was counted, b is refused
    // although its id is new.
    if (std::find(tally_.live_set.begin(), tally_.live_set.end(), p.member_id) != tally_.live_set.end() ||
        already_counted(seat->ed25519_public_key_base64) || already_counted(seat->mldsa65_public_key_base64))
      return LiveQuorumError(lq::DuplicateParticipant{p.member_id});
    tally_.live_set.push_back(p.member_id);
    // A verified seat's keys decode: both halves of its signature were checked with them.
    counted_keys_.push_back(crypto::base64_decode(seat->ed25519_public_key_base64).value_or(crypto::Bytes{}));
    counted_keys_.push_back(
        crypto::base64_decode(seat->mldsa65_public_key_base64.value_or("")).value_or(crypto::Bytes{}));
    // An abstention counts as taking part: the size of live_set equals yes + no + abstain.
    switch (p.vote) {
      case AccordVote::yes: ++tally_.yes; break;
      case AccordVote::no: ++tally_.no; break;
      case AccordVote::abstain: ++tally_.abstain; break;
    }
    return std::nullopt;
  }

  AccordTally take() { return std::move(tally_); }

 private:
  // Compares decoded bytes, not base64 text. An absent or undecodable key matches nothing.
  bool already_counted(const std::optional<std::string>& key_b64) const {
    if (!key_b64) return false;
    const auto key = crypto::base64_decode(*key_b64);
    return key && std::find(counted_keys_.begin(), counted_keys_.end(), *key) != counted_keys_.end();
  }

  // Held by reference, like the roster's span, so the caller's data must outlive the Counter.
  const AccordProposal& proposal_;
  std::span<const ThresholdMember> roster_;
  AccordTally tally_;
  std::vector<crypto::Bytes> counted_keys_;
};

}  // namespace

std::expected<AccordTally, LiveQuorumError> tally_accord_participations(
    const AccordProposal& proposal, std::span<const AccordParticipation> participations,
    std::span<const ThresholdMember> roster) {
  Counter counter(proposal, roster);
  for (const auto& p : participations)
    if (auto refused = counter.add(p)) return std::unexpected(std::move(*refused));
  return counter.take();
}

// The first valid participation of a member stands: yes followed by no from the same member gives
// yes = 1, no = 0 and one skipped entry. Entries are appended to the caller's list; with a null
// pointer the refusals are dropped.
AccordTally count_accord_participations(const AccordProposal& proposal,
                                        std::span<const AccordParticipation> participations,
                                        std::span<const ThresholdMember> roster,
                                        std::vector<SkippedParticipation>* skipped) {
  Counter counter(proposal, roster);
  for (const auto& p : participations)
    if (auto refused = counter.add(p); refused && skipped) skipped->push_back({p.member_id, std::move(*refused)});
  return counter.take();
}

}  // namespace rodad::verify
