// The federation read error. It has no code of its own: at the boundary an audit variant is
// handed on, unwrapped, to the audit conversion, so it answers its `audit_` code.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/audit_error.h"
#include "errors/error_base.h"

namespace rodad::errors {

namespace federation_read {
using Audit = Wrap<"audit: {}", AuditError>;
using NotFound = Detail<kNoCode, "not found: {}">;
}  // namespace federation_read

using FederationReadErrorVariants = Variants<
    federation_read::Audit, federation_read::NotFound>;

class FederationReadError : public ErrorOf<FederationReadErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<FederationReadErrorVariants>;

}  // namespace rodad::errors
