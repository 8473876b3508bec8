// The telemetry store's error: every failure of recording, listing and consolidating metric
// observations, also reported by the time-series summaries. Codes are `telemetry_` plus the
// kind; the variant order is the kinds' declared order.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace telemetry {
using InvalidArgument = Detail<"telemetry_invalid_argument", "invalid argument: {}">;
using LockContention = Detail<"telemetry_lock_contention", "lock contention: {}">;
using Backend = Detail<"telemetry_backend", "backend: {}">;
using NotImplemented = StaticDetail<"telemetry_not_implemented", "not implemented: {}">;
using Internal = Detail<"telemetry_internal", "internal: {}">;
}  // namespace telemetry

using TelemetryErrorVariants = Variants<
    telemetry::InvalidArgument, telemetry::LockContention, telemetry::Backend, telemetry::NotImplemented,
    telemetry::Internal>;

class TelemetryError : public ErrorOf<TelemetryErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<TelemetryErrorVariants>;

}  // namespace rodad::errors
