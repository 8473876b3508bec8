// The incident error: every failure of recording, moving, listing and correlating incidents.
// Codes are `incident_` plus the kind. The first six kinds keep their declared order; `conflict`
// comes last, for an incident id that is already taken.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace incident {
using InvalidArgument = Detail<"incident_invalid_argument", "invalid argument: {}">;
using InvalidTransition = Detail<"incident_invalid_transition", "invalid transition: {}">;
using NotFound = Detail<"incident_not_found", "not found: {}">;
using Backend = Detail<"incident_backend", "backend: {}">;
using NotImplemented = Detail<"incident_not_implemented", "not implemented: {}">;
using Internal = Detail<"incident_internal", "internal: {}">;
// Retrying cannot help a report whose id another incident holds, so it is the caller's conflict.
using Conflict = Detail<"incident_conflict", "conflict: {}">;
}  // namespace incident

using IncidentErrorVariants = Variants<
    incident::InvalidArgument, incident::InvalidTransition, incident::NotFound, incident::Backend,
    incident::NotImplemented, incident::Internal, incident::Conflict>;

class IncidentError : public ErrorOf<IncidentErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<IncidentErrorVariants>;

}  // namespace rodad::errors
