// The federation backfill error. It has no code of its own: at the boundary an audit variant is
// handed on, unwrapped, to the audit conversion and an emit variant to the federation-emit
// conversion.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/audit_error.h"
#include "errors/error_base.h"
#include "errors/federation_emit_error.h"

namespace rodad::errors {

namespace federation_backfill {
using Emit = Wrap<"emit: {}", FederationEmitError>;
using Audit = Wrap<"audit: {}", AuditError>;
using InvalidArgument = Detail<kNoCode, "invalid argument: {}">;
}  // namespace federation_backfill

using FederationBackfillErrorVariants = Variants<
    federation_backfill::Emit, federation_backfill::Audit, federation_backfill::InvalidArgument>;

class FederationBackfillError : public ErrorOf<FederationBackfillErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<FederationBackfillErrorVariants>;

}  // namespace rodad::errors
