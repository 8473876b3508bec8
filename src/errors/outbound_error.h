// The outbound queue error. Codes are `outbound_` plus the kind.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace outbound {
using InvalidArgument = Detail<"outbound_invalid_argument", "invalid argument: {}">;

struct NotFound {
  std::string queue_id;
  static constexpr std::string_view text = "queue_id not found: {}";
  static constexpr std::string_view code() { return "outbound_not_found"; }
  auto fields() const { return std::tie(queue_id); }
};

using InvalidTransition = Detail<"outbound_invalid_transition", "invalid state transition: {}">;
using Backend = Detail<"outbound_backend", "backend: {}">;
}  // namespace outbound

using OutboundQueueErrorVariants = Variants<
    outbound::InvalidArgument, outbound::NotFound, outbound::InvalidTransition, outbound::Backend>;

class OutboundQueueError : public ErrorOf<OutboundQueueErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<OutboundQueueErrorVariants>;

}  // namespace rodad::errors
