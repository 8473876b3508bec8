// The hybrid verification error: the Ed25519 + ML-DSA-65 signature of a federation or node record
// fails under the Strict or SoftFreshness policy. Codes are `verify_hybrid_` plus the kind token.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace verify_hybrid {

using PendingRejected =
    Fixed<"verify_hybrid_pending_rejected", "hybrid-pending row rejected by Strict policy">;

struct SoftFreshnessExpired {
  std::optional<LongDuration> row_age;  // unknown when the caller measured none
  LongDuration window;
  static constexpr std::string_view text =
      "hybrid-pending row rejected by SoftFreshness (row_age {:?}, window {:?})";
  static constexpr std::string_view code() { return "verify_hybrid_soft_freshness_expired"; }
  auto fields() const { return std::tie(row_age, window); }
};

using PqcFieldsMismatch = Fixed<"verify_hybrid_pqc_fields_mismatch",
                                "PQC signature without pubkey (or vice versa) — both required">;

struct Base64 {
  StaticText field;
  std::string failure;  // the base64 decoder's own text
  static constexpr std::string_view text = "base64 decode {}: {}";
  static constexpr std::string_view code() { return "verify_hybrid_base64"; }
  auto fields() const { return std::tie(field, failure); }
};

struct InvalidLength {
  StaticText field;
  std::size_t actual;
  std::size_t expected;
  static constexpr std::string_view text = "invalid length for {}: got {}, expected {}";
  static constexpr std::string_view code() { return "verify_hybrid_invalid_length"; }
  auto fields() const { return std::tie(field, actual, expected); }
};

using Crypto = Detail<"verify_hybrid_crypto", "crypto: {}">;

}  // namespace verify_hybrid

using HybridVerifyErrorVariants = Variants<
    verify_hybrid::PendingRejected, verify_hybrid::SoftFreshnessExpired, verify_hybrid::PqcFieldsMismatch,
    verify_hybrid::Base64, verify_hybrid::InvalidLength, verify_hybrid::Crypto>;

class HybridVerifyError : public ErrorOf<HybridVerifyErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<HybridVerifyErrorVariants>;

}  // namespace rodad::errors
