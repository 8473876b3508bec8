// The audit error: failures of the audit chain (its stores on both back-ends, chain verification,
// entry listing and canonicalisation) and of its Merkle store. Codes are `audit_` plus the kind.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace audit {
using InvalidArgument = Detail<"audit_invalid_argument", "invalid argument: {}">;
using ChainIntegrity = Detail<"audit_chain_integrity", "chain integrity: {}">;
using Signature = Detail<"audit_signature", "signature: {}">;
using Conflict = Detail<"audit_conflict", "conflict: {}">;
using NotFound = Detail<"audit_not_found", "not found: {}">;
using Backend = Detail<"audit_backend", "backend: {}">;
using NotImplemented = StaticDetail<"audit_not_implemented", "not implemented: {}">;
using Internal = Detail<"audit_internal", "internal: {}">;
using Merkle = Detail<"audit_merkle", "merkle: {}">;
using TrustGrant = Detail<"audit_trust_grant", "trust_grant: {}">;
// A step of a write cut off by a lost connection before the write committed: nothing of it is
// stored, so it is the retryable back-end kind, whatever kind the step reports; the text is the
// step's own, whole.
using Interrupted = Detail<"audit_backend", "{}">;
// A read the store was not reached for (no pooled connection, or one lost under the statement):
// the back-end's failure in code and text, which the reads whose other back-end failures are not
// sent again raise as the one that is.
struct Unreached {
  std::string detail;
  static constexpr std::string_view text = "backend: {}";
  static constexpr std::string_view code() { return "audit_backend"; }
  auto fields() const { return std::tie(detail); }
};
}  // namespace audit

using AuditErrorVariants = Variants<
    audit::InvalidArgument, audit::ChainIntegrity, audit::Signature, audit::Conflict, audit::NotFound,
    audit::Backend, audit::NotImplemented, audit::Internal, audit::Merkle, audit::TrustGrant, audit::Interrupted,
    audit::Unreached>;

class AuditError : public ErrorOf<AuditErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<AuditErrorVariants>;

}  // namespace rodad::errors
