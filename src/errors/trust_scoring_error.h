// The trust-scoring error: the trust-score lookup behind the replication admission gate of blob
// writes and the trust gate of node contributions failed. It has no code; callers embed its
// message as "trust_scoring: {}".
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace trust_scoring {

struct KeyNotFound {
  std::string key_id;
  static constexpr std::string_view text = "key_id not found: {}";
  auto fields() const { return std::tie(key_id); }
};

using Backend = Detail<kNoCode, "backend: {}">;

}  // namespace trust_scoring

using TrustScoringErrorVariants = Variants<
    trust_scoring::KeyNotFound, trust_scoring::Backend>;

class TrustScoringError : public ErrorOf<TrustScoringErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<TrustScoringErrorVariants>;

}  // namespace rodad::errors
