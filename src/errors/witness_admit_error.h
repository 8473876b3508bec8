// The wholeness-witness admission error. Codes are `witness_admit_` plus the kind; the federation
// error that wraps it hands the code on without a `federation_` prefix.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>

#include "errors/error_base.h"

namespace rodad::errors {

namespace witness_admit {

using HybridRequired = Fixed<"witness_admit_hybrid_required",
                             "wholeness witness classical-only / ML-DSA-65 half missing "
                             "(PQC-mandatory) — §19.0 hard cut">;
using HybridVerify =
    Detail<"witness_admit_hybrid_verify", "wholeness witness hybrid verify failed: {}">;
using NamespaceInvalid =
    Fixed<"witness_admit_namespace_invalid",
          "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2">;
using RootMismatch =
    Fixed<"witness_admit_root_mismatch",
          "wholeness witness root mismatch (signed root != recompute over disclosed leaves)">;
using MalformedKey =
    Detail<"witness_admit_malformed_key", "wholeness witness malformed producer key: {}">;
using MalformedSignature =
    Detail<"witness_admit_malformed_signature", "wholeness witness malformed signature: {}">;

struct UnsupportedVersion {
  std::uint16_t got;
  std::uint16_t supported;
  static constexpr std::string_view text =
      "unsupported wholeness witness_version {} (this build supports {})";
  static constexpr std::string_view code() { return "witness_admit_unsupported_version"; }
  auto fields() const { return std::tie(got, supported); }
};

using MalformedRoot = Fixed<"witness_admit_malformed_root",
                            "wholeness witness malformed merkle_root (not 64 hex chars)">;

}  // namespace witness_admit

using WitnessAdmitErrorVariants = Variants<
    witness_admit::HybridRequired, witness_admit::HybridVerify, witness_admit::NamespaceInvalid,
    witness_admit::RootMismatch, witness_admit::MalformedKey, witness_admit::MalformedSignature,
    witness_admit::UnsupportedVersion, witness_admit::MalformedRoot>;

class WitnessAdmitError : public ErrorOf<WitnessAdmitErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<WitnessAdmitErrorVariants>;

}  // namespace rodad::errors
