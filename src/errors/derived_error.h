// The derived-data error: failures of detection events and calibration bundles. Codes are
// `derived_` plus the kind.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>

#include "errors/error_base.h"

namespace rodad::errors {

namespace derived {
using InvalidArgument = Detail<"derived_invalid_argument", "invalid argument: {}">;
using Conflict = Detail<"derived_conflict", "conflicts with existing row: {}">;

struct CalibrationVersionNotFound {
  std::int32_t version;
  static constexpr std::string_view text = "calibration version not found: {}";
  static constexpr std::string_view code() { return "derived_calibration_version_not_found"; }
  auto fields() const { return std::tie(version); }
};

using Backend = Detail<"derived_backend", "backend: {}">;
using NotImplemented = StaticDetail<"derived_not_implemented", "not implemented: {}">;
}  // namespace derived

using DerivedErrorVariants = Variants<
    derived::InvalidArgument, derived::Conflict, derived::CalibrationVersionNotFound, derived::Backend,
    derived::NotImplemented>;

class DerivedError : public ErrorOf<DerivedErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<DerivedErrorVariants>;

}  // namespace rodad::errors
