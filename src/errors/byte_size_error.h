// The byte-size error of the cache and disk-pressure settings: a byte count that does not parse.
// It has no code.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace byte_size {
struct Invalid {
  std::string input;
  std::string reason;
  static constexpr std::string_view text = "invalid byte size {:?}: {}";
  auto fields() const { return std::tie(input, reason); }
};
}  // namespace byte_size

using ByteSizeErrorVariants = Variants<
    byte_size::Invalid>;

class ByteSizeError : public ErrorOf<ByteSizeErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<ByteSizeErrorVariants>;

}  // namespace rodad::errors
