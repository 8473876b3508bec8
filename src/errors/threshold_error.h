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

}  // namespace threshold

using ThresholdErrorVariants = Variants<
    threshold::ZeroThreshold, threshold::ThresholdExceedsMembers, threshold::Insufficient>;

class ThresholdError : public ErrorOf<ThresholdErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  std::string debug_form() const {
    if (const auto* e = get_if<threshold::ThresholdExceedsMembers>())
      return fmt::format("ThresholdExceedsMembers {{ threshold: {}, members: {} }}", e->threshold, e->members);
    if (const auto* e = get_if<threshold::Insufficient>())
      return fmt::format("Insufficient {{ valid: {}, threshold: {} }}", e->valid, e->threshold);
    return "ZeroThreshold";
  }
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<ThresholdErrorVariants>;

}  // namespace rodad::errors
