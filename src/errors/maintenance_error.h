// The maintenance error: failures of `maintain`, vacuum, archiving of expired rows and the
// retention policies. Codes are `maintenance_` plus the kind; `backend` comes first.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace maintenance {
using Backend = Detail<"maintenance_backend", "backend: {}">;
using InvalidArgument = Detail<"maintenance_invalid_argument", "invalid argument: {}">;
using Internal = Detail<"maintenance_internal", "internal: {}">;
}  // namespace maintenance

using MaintenanceErrorVariants = Variants<
    maintenance::Backend, maintenance::InvalidArgument, maintenance::Internal>;

class MaintenanceError : public ErrorOf<MaintenanceErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<MaintenanceErrorVariants>;

}  // namespace rodad::errors
