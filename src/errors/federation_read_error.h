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

class FederationReadError : public ErrorOf<federation_read::Audit, federation_read::NotFound> {
 public:
  using ErrorOf::ErrorOf;
};

}  // namespace rodad::errors
