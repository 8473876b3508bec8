// The refusal of the read-scope and write-scope filters: why a caller may not read or write a
// row under its cohort scope. It is never a code by itself: the error that carries it answers
// `read_scope_refused`, `write_scope_refused` or `federation_write_scope_refused`. Its tokens
// travel on as the detail of trace-ingest rejections.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace scope {
using WrongIdentity = Fixed<"scope_wrong_identity",
                            "caller identity does not match emitter identity for self-scoped row">;
using NoFamilyMembership =
    Fixed<"scope_no_family_membership",
          "caller's identity is not a member of any family containing the emitter's identity">;
using NoCommunityMembership =
    Fixed<"scope_no_community_membership",
          "caller's identity is not a member of any community containing the emitter's identity">;
using BoundaryAuthFailed =
    Fixed<"scope_boundary_auth_failed", "occurrence_key_id could not be resolved to an admission">;
using UnauthenticatedSuppressedCohort =
    Fixed<"scope_unauthenticated_suppressed_cohort",
          "unauthenticated caller cannot read structurally-invisible cohort scopes">;
// The detail is the offending label.
using InvalidCohortScope = Detail<"scope_invalid_cohort_scope",
                                  "cohort_scope label is not in the closed ZDT vocabulary: {}">;
}  // namespace scope

using ScopeRefusalVariants = Variants<
    scope::WrongIdentity, scope::NoFamilyMembership, scope::NoCommunityMembership, scope::BoundaryAuthFailed,
    scope::UnauthenticatedSuppressedCohort, scope::InvalidCohortScope>;

class ScopeRefusal : public ErrorOf<ScopeRefusalVariants> {
 public:
  using ErrorOf::ErrorOf;
  // The refusal's kind token ("scope_wrong_identity", ...).
  std::string_view token() const { return ErrorOf::code(); }

 private:
  using ErrorOf::code;  // a token, never an error code
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<ScopeRefusalVariants>;

}  // namespace rodad::errors
