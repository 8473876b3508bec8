// The aggregation-meta error: signed aggregation metadata fails verification. Codes are
// `aggregation_meta_` plus the kind token; the store error that wraps it hands the code on.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace aggregation_meta {
using HybridRequired = Fixed<"aggregation_meta_hybrid_required",
                             "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)">;
// The detail names the missing aggregator.
using MissingPubkey =
    StaticDetail<"aggregation_meta_missing_pubkey",
                 "aggregation_meta verify: composite manifest envelope missing aggregator {}">;
using Invalid = StaticDetail<"aggregation_meta_invalid",
                             "aggregation_meta verify: malformed verification input ({})">;
using MemberCommitment =
    Fixed<"aggregation_meta_member_commitment",
          "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment">;
using Dominated =
    Fixed<"aggregation_meta_dominated",
          "aggregation_meta §19.7.1.2 dominance gate: effective source count below the noise-floor "
          "ratio (n_eff too low, or a version-1 tier with no signed n_eff)">;
}  // namespace aggregation_meta

using AggregationMetaErrorVariants = Variants<
    aggregation_meta::HybridRequired, aggregation_meta::MissingPubkey, aggregation_meta::Invalid,
    aggregation_meta::MemberCommitment, aggregation_meta::Dominated>;

class AggregationMetaError : public ErrorOf<AggregationMetaErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<AggregationMetaErrorVariants>;

}  // namespace rodad::errors
