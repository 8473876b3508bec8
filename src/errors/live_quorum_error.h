// The live-quorum error: an accord participation or a tally of participations refused
// (verify/accord_live_quorum.h). It has no code. Callers embed its message, or `debug_form`, the
// variant written as a record with its texts quoted ("NotInStandingRoster { member_id: "D1" }").
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"
#include "logging/quote.h"

namespace rodad::errors {

namespace live_quorum {

struct ProposalMismatch {
  std::string expected;  // the digest recomputed from the proposal
  std::string got;       // the participation's proposal_digest
  static constexpr std::string_view text = "participation binds proposal {} but was verified against {} (C1/C3)";
  auto fields() const { return std::tie(got, expected); }
};

struct FamilyMismatch {
  std::string proposal;
  std::string participation;
  static constexpr std::string_view text = "family mismatch: proposal {} vs participation {} (M5)";
  auto fields() const { return std::tie(proposal, participation); }
};

struct MemberMismatch {
  std::string participation;
  std::string signature;
  std::string pinned;
  static constexpr std::string_view text = "member_id mismatch: object {} / sig {} / pinned {} (M3)";
  auto fields() const { return std::tie(participation, signature, pinned); }
};

struct NotInStandingRoster {
  std::string member_id;
  static constexpr std::string_view text = "participant {} is not in the pinned standing roster (C3)";
  auto fields() const { return std::tie(member_id); }
};

struct DuplicateParticipant {
  std::string member_id;
  static constexpr std::string_view text = "member {} participated twice in one tally (M3)";
  auto fields() const { return std::tie(member_id); }
};

using Signature = Detail<kNoCode, "participation signature invalid: {}">;

}  // namespace live_quorum

using LiveQuorumErrorVariants = Variants<
    live_quorum::ProposalMismatch, live_quorum::FamilyMismatch, live_quorum::MemberMismatch,
    live_quorum::NotInStandingRoster, live_quorum::DuplicateParticipant, live_quorum::Signature>;

class LiveQuorumError : public ErrorOf<LiveQuorumErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  std::string debug_form() const {
    namespace lq = live_quorum;
    const auto q = [](const std::string& s) { return rodad::quoted(s); };
    if (const auto* e = get_if<lq::ProposalMismatch>())
      return fmt::format("ProposalMismatch {{ expected: {}, got: {} }}", q(e->expected), q(e->got));
    if (const auto* e = get_if<lq::FamilyMismatch>())
      return fmt::format("FamilyMismatch {{ proposal: {}, participation: {} }}", q(e->proposal), q(e->participation));
    if (const auto* e = get_if<lq::MemberMismatch>())
      return fmt::format("MemberMismatch {{ participation: {}, signature: {}, pinned: {} }}", q(e->participation),
                         q(e->signature), q(e->pinned));
    if (const auto* e = get_if<lq::NotInStandingRoster>())
      return fmt::format("NotInStandingRoster {{ member_id: {} }}", q(e->member_id));
    if (const auto* e = get_if<lq::DuplicateParticipant>())
      return fmt::format("DuplicateParticipant {{ member_id: {} }}", q(e->member_id));
    return fmt::format("Signature({})", q(get_if<lq::Signature>()->detail));
  }
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<LiveQuorumErrorVariants>;

}  // namespace rodad::errors
