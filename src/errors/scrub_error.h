// The scrub error: the trace scrubber (a Python callable) failed, or the content handed to it or
// returned by it is not valid JSON.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace scrub {

// The detail is the text of the failure the scrubber itself reported.
using External = Detail<"scrub_external", "scrubber raised: {}">;

struct Internal {
  JsonFailure failure;
  static constexpr std::string_view text = "internal: {}";
  static constexpr std::string_view code() { return "scrub_internal"; }
  auto fields() const { return std::tie(failure); }
};

}  // namespace scrub

using ScrubErrorVariants = Variants<
    scrub::External, scrub::Internal>;

class ScrubError : public ErrorOf<ScrubErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<ScrubErrorVariants>;

}  // namespace rodad::errors
