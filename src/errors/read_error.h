// The trace read error: failures of the trace read and analytics queries. Codes are `read_` plus
// the kind.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>
#include <string_view>

#include "errors/error_base.h"
#include "errors/scope_error.h"

namespace rodad::errors {

namespace read {
using InvalidArgument = Detail<"read_invalid_argument", "invalid argument: {}">;
using InvalidCursor = Detail<"read_invalid_cursor", "invalid cursor: {}">;
using Backend = Detail<"read_backend", "backend: {}">;
using ScopeRefused = WrapCoded<"read_scope_refused", "scope refused: {}", ScopeRefusal>;

// A database failure inside a read: the step label ("get_trace_detail summary prepare") comes
// first, so the log says which statement of which query failed.
inline Backend backend_at(std::string_view step, std::string_view db_error) {
  std::string detail;
  detail.reserve(step.size() + 2 + db_error.size());
  detail.append(step).append(": ").append(db_error);
  return Backend{std::move(detail)};
}
}  // namespace read

using ReadErrorVariants = Variants<
    read::InvalidArgument, read::InvalidCursor, read::Backend, read::ScopeRefused>;

class ReadError : public ErrorOf<ReadErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<ReadErrorVariants>;

}  // namespace rodad::errors
