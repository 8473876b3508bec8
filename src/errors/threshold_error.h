// The threshold error: an M-of-N check over pinned hybrid keys (verify/threshold.h) refused. It
// has no code. Callers embed it in their own messages either by its message (Display) or by
// `debug_form`, the variant written as a record ("Insufficient { valid: 1, threshold: 2 }"); each
// caller's contract says which.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace threshold {

using ZeroThreshold = Fixed<kNoCode, "threshold of 0 is never accepted">;

struct ThresholdExceedsMembers {
  std::uint64_t threshold;
  std::uint64_t members;
  static constexpr std::string_view text = "threshold {} exceeds the trusted-member-set size {}";
  auto fields() const { return std::tie(threshold, members); }
};

struct Insufficient {
  std::uint64_t valid;
  std::uint64_t threshold;
  static constexpr std::string_view text = "insufficient distinct valid signatures: {} < threshold {}";
  auto fields() const { return std::tie(valid, threshold); }
};

// A policy of m of n that a minority could deadlock (2m <= n).
struct DeadlockPolicy {
  std::uint64_t m;
  std::uint64_t n;
  static constexpr std::string_view text = "quorum policy {} of {} is not a strict majority";
  auto fields() const { return std::tie(m, n); }
};

struct RosterMismatch {
  std::uint64_t declared;
  std::uint64_t actual;
  static constexpr std::string_view text = "roster declares {} members but holds {}";
  auto fields() const { return std::tie(declared, actual); }
};

}  // namespace threshold

using ThresholdErrorVariants = Variants<
    threshold::ZeroThreshold, threshold::ThresholdExceedsMembers, threshold::Insufficient,
    threshold::DeadlockPolicy, threshold::RosterMismatch>;

class ThresholdError : public ErrorOf<ThresholdErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  // The variant written as a record: "Insufficient { valid: 1, threshold: 2 }", or with each
  // field on an indented line of its own when `alternate`.
  std::string debug_form(bool alternate = false) const;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<ThresholdErrorVariants>;

}  // namespace rodad::errors
