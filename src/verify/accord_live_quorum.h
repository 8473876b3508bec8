// The cryptographic core of the accord's live quorum: the digest that names a proposal, the exact
// text a member signs to take part in it, the check of one participation against the proposal
// and the member's pinned keys, and the tally of participations against a standing roster the
// caller pins. Windows and signing times are texts here; the callers compare them with the clock.
// Every refusal is an error (callers fail closed); a tally never returns a partial count.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "errors/live_quorum_error.h"
#include "verify/threshold.h"

namespace rodad::verify {

using errors::LiveQuorumError;

enum class AccordAction { fire, roster_change, resume };
enum class AccordVote { yes, no, abstain };

std::string_view accord_action_text(AccordAction a);  // "fire", "roster_change", "resume"
std::string_view accord_vote_text(AccordVote v);      // "yes", "no", "abstain"

struct AccordProposal {
  std::string family_key_id;
  AccordAction action = AccordAction::fire;
  std::string nonce;
  std::string window_until;
  std::string prior_family_digest;
  std::string payload_sha256;
};

struct AccordParticipation {
  std::string family_key_id;
  std::string proposal_digest;
  std::string member_id;
  AccordVote vote = AccordVote::abstain;
  std::string window_until;
  std::string signed_at;
  ThresholdSignature signature;
};

struct AccordTally {
  std::vector<std::string> live_set;  // accepted members, in the order given
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;
};

// SHA-256 of the proposal's seven-line text, 64 lowercase hexadecimal characters.
std::string accord_proposal_digest(const AccordProposal& proposal);

// The eight-line text whose UTF-8 bytes a participation's hybrid signature covers.
std::string accord_participation_signing_text(const AccordParticipation& participation);

std::expected<void, LiveQuorumError> verify_accord_participation(const AccordParticipation& participation,
                                                                 const ThresholdMember& pinned,
                                                                 const AccordProposal& proposal);

// Each participation's member must sit in the roster (first entry by member_id), verify, and
// take part once.
std::expected<AccordTally, LiveQuorumError> tally_accord_participations(
    const AccordProposal& proposal, std::span<const AccordParticipation> participations,
    std::span<const ThresholdMember> roster);

// A participation the counting tally left out, and why.
struct SkippedParticipation {
  std::string member_id;
  LiveQuorumError reason;
};

// The same rules, but a participation that breaks one is left out (and listed in `skipped`)
// instead of refusing the whole tally: over stored rows, one forged or stale row must not keep a
// genuine quorum from ever being counted.
AccordTally count_accord_participations(const AccordProposal& proposal,
                                        std::span<const AccordParticipation> participations,
                                        std::span<const ThresholdMember> roster,
                                        std::vector<SkippedParticipation>* skipped = nullptr);

}  // namespace rodad::verify
