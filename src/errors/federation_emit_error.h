// The federation-emit error: the audit-chained emission of a trust grant failed. It has no code
// of its own; its audit variant carries the audit error whole.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>
#include <string>

#include "errors/audit_error.h"
#include "errors/error_base.h"

namespace rodad::errors {

namespace federation_emit {

using Audit = Wrap<"audit: {}", AuditError>;
using Signing = Detail<kNoCode, "signing: {}">;
using InvalidArgument = Detail<kNoCode, "invalid argument: {}">;

struct MissingTreeHead {
  std::string tenant;
  static constexpr std::string_view text =
      "post-emit STH missing for tenant {} — Merkle hook may be disabled";
  auto fields() const { return std::tie(tenant); }
};

struct MissingProjection {
  std::int64_t chain_event_id;
  static constexpr std::string_view text = "post-emit projection missing for chain_event_id {}";
  auto fields() const { return std::tie(chain_event_id); }
};

}  // namespace federation_emit

using FederationEmitErrorVariants = Variants<
    federation_emit::Audit, federation_emit::Signing, federation_emit::InvalidArgument,
    federation_emit::MissingTreeHead, federation_emit::MissingProjection>;

class FederationEmitError : public ErrorOf<FederationEmitErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<FederationEmitErrorVariants>;

}  // namespace rodad::errors
