// The accord-family error: a group roster, its quorum policy, a membership change of a family or
// community, or the accord's genesis family refused (verify/group_quorum.h and the checks built
// on it). It has no code; callers embed its message in their own.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace accord_family {

using Malformed = Detail<kNoCode, "malformed accord family envelope: {}">;

struct DuplicateKeyId {
  std::string key_id;
  static constexpr std::string_view text = "roster lists key_id {:?} more than once";
  auto fields() const { return std::tie(key_id); }
};

struct ReusedPublicKey {
  std::string member_id;
  static constexpr std::string_view text =
      "founder {:?} reuses another founder's public key (one key, multiple seats)";
  auto fields() const { return std::tie(member_id); }
};

struct QuorumNotMet {
  std::uint64_t valid;
  std::uint64_t threshold;
  static constexpr std::string_view text = "founder quorum not met: {} valid distinct signatures, need {}";
  auto fields() const { return std::tie(valid, threshold); }
};

using QuorumRejected = Detail<kNoCode, "founder quorum rejected: {}">;
using Canonicalize = Detail<kNoCode, "canonicalize: {}">;

struct UnexpectedKind {
  std::string kind;
  static constexpr std::string_view text = "unexpected object kind {:?}";
  auto fields() const { return std::tie(kind); }
};

struct NoPinnedEntry {
  std::string key_id;
  static constexpr std::string_view text = "family member {:?} has no pinned entry in the supplied directory";
  auto fields() const { return std::tie(key_id); }
};

struct NotStrictMajority {
  std::uint64_t m;
  std::uint64_t n;
  static constexpr std::string_view text = "consensus_protocol quorum:{}/{} is not a strict majority (need 2·M > N)";
  auto fields() const { return std::tie(m, n); }
};

}  // namespace accord_family

using AccordFamilyErrorVariants = Variants<
    accord_family::Malformed, accord_family::DuplicateKeyId, accord_family::ReusedPublicKey,
    accord_family::QuorumNotMet, accord_family::QuorumRejected, accord_family::Canonicalize,
    accord_family::UnexpectedKind, accord_family::NoPinnedEntry, accord_family::NotStrictMajority>;

class AccordFamilyError : public ErrorOf<AccordFamilyErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<AccordFamilyErrorVariants>;

}  // namespace rodad::errors
