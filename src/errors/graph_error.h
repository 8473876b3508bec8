// The graph memory's error: every failure of a node, edge, query or traversal operation. Codes
// are `nuvragraph_` plus the kind; the variant order is the kinds' declared order.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>
#include <tuple>

#include "errors/error_base.h"

namespace rodad::errors {

namespace graph {
using InvalidArgument = Detail<"nuvragraph_invalid_argument", "invalid argument: {}">;

// The compact attribute text outgrew the cap; both counts in bytes.
struct AttributesTooLarge {
  std::uint64_t size = 0;
  std::uint64_t cap = 0;
  static constexpr std::string_view text = "attributes too large: {} bytes exceeds cap of {}";
  static constexpr std::string_view code() { return "nuvragraph_attributes_too_large"; }
  auto fields() const { return std::tie(size, cap); }
};

using NotAuthorized = Detail<"nuvragraph_not_authorized", "not authorized: {}">;
using Conflict = Detail<"nuvragraph_conflict", "conflict: {}">;
using NotFound = Detail<"nuvragraph_not_found", "not found: {}">;
using Backend = Detail<"nuvragraph_backend", "backend: {}">;
using NotImplemented = StaticDetail<"nuvragraph_not_implemented", "not implemented: {}">;
using Internal = Detail<"nuvragraph_internal", "internal: {}">;
}  // namespace graph

using GraphErrorVariants = Variants<
    graph::InvalidArgument, graph::AttributesTooLarge, graph::NotAuthorized, graph::Conflict,
    graph::NotFound, graph::Backend, graph::NotImplemented, graph::Internal>;

class GraphError : public ErrorOf<GraphErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<GraphErrorVariants>;

}  // namespace rodad::errors
