// The transparency error: failures of the transparency logs (the audit chain's Merkle store and
// the per-stream logs) around the Merkle arithmetic of verify/merkle.h, which itself never fails.
// It has no code; the logs' own errors embed its message.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>

#include "errors/error_base.h"

namespace rodad::errors {

namespace transparency {

using Storage = Detail<kNoCode, "transparency storage error: {}">;
// The storage not reached (no pooled connection, or one lost under the read): shown as any other
// storage failure, but one that may pass when sent again.
struct Unreached {
  std::string detail;
  static constexpr std::string_view text = "transparency storage error: {}";
  auto fields() const { return std::tie(detail); }
};
using LeafSerialization = Detail<kNoCode, "leaf serialization failed: {}">;

struct IndexOutOfRange {
  std::uint64_t index;
  std::uint64_t tree_size;
  static constexpr std::string_view text = "index {} out of range (tree_size={})";
  auto fields() const { return std::tie(index, tree_size); }
};

struct ConsistencyRange {
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t tree_size;
  static constexpr std::string_view text =
      "invalid consistency-proof range: from={} to={} (tree_size={})";
  auto fields() const { return std::tie(from, to, tree_size); }
};

using TreeHeadSigning = Detail<kNoCode, "STH signing failed: {}">;
using WitnessConsistency = Detail<kNoCode, "witness consistency proof invalid: {}">;

}  // namespace transparency

using TransparencyErrorVariants = Variants<
    transparency::Storage, transparency::LeafSerialization, transparency::IndexOutOfRange,
    transparency::ConsistencyRange, transparency::TreeHeadSigning, transparency::WitnessConsistency,
    transparency::Unreached>;

class TransparencyError : public ErrorOf<TransparencyErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<TransparencyErrorVariants>;

}  // namespace rodad::errors
