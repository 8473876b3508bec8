// The fountain admission error: a fountain-coded content manifest or its symbols fail
// verification. Codes are `fountain_admit_` plus the kind token; the store error that wraps it
// hands the code on.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace fountain_admit {

using HybridRequired =
    Fixed<"fountain_admit_hybrid_required",
          "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut">;
using HybridVerify =
    Detail<"fountain_admit_hybrid_verify", "fountain manifest hybrid verify failed: {}">;
using Canonicalization = Detail<"fountain_admit_canonicalization",
                                "fountain manifest canonicalization failed: {}">;

// Rejects a manifest by its version number. The values in fields() line up with the placeholders
// of text: version 3 against a supported 2 reads "unsupported fountain manifest_version 3 (this
// build supports 2)".
struct UnsupportedVersion {
  std::uint16_t version;
  std::uint16_t supported;
  static constexpr std::string_view text =
      "unsupported fountain manifest_version {} (this build supports {})";
  static constexpr std::string_view code() { return "fountain_admit_unsupported_version"; }
  // std::tie copies nothing: the tuple refers to the members and must not outlive this object.
  // Both are the same type, so swapping them would still compile and print the versions the wrong
  // way round.
  auto fields() const { return std::tie(version, supported); }
};

// Only the finished sum is kept, so whoever builds the error adds n_source and k_repair first.
// With 10 and 4, expected is 14, and 13 hashes read "symbol_hashes len 13 != n_source + k_repair
// (14)".
struct SymbolHashesLen {
  std::size_t count;
  std::size_t expected;
  static constexpr std::string_view text = "symbol_hashes len {} != n_source + k_repair ({})";
  static constexpr std::string_view code() { return "fountain_admit_symbol_hashes_len"; }
  auto fields() const { return std::tie(count, expected); }
};

struct SymbolIdRange {
  std::uint32_t symbol_id;
  // Wider than symbol_id, so a total above 4294967295 is still reported whole.
  std::uint64_t total;
  static constexpr std::string_view text = "symbol_id {} out of range (total {})";
  static constexpr std::string_view code() { return "fountain_admit_symbol_id_range"; }
  auto fields() const { return std::tie(symbol_id, total); }
};

struct DuplicateSymbolId {
  std::uint32_t symbol_id;
  static constexpr std::string_view text = "duplicate symbol_id {} in the provided set";
  static constexpr std::string_view code() { return "fountain_admit_duplicate_symbol_id"; }
  auto fields() const { return std::tie(symbol_id); }
};

struct SymbolContentId {
  std::string symbol_content_id;
  std::string manifest_content_id;
  // In format syntax {:?} asks for the quoted, escaped form, which makes an empty id or a stray
  // space visible in the message.
  static constexpr std::string_view text = "symbol content_id {:?} != manifest content_id {:?}";
  static constexpr std::string_view code() { return "fountain_admit_symbol_content_id"; }
  auto fields() const { return std::tie(symbol_content_id, manifest_content_id); }
};

struct SymbolHash {
  std::uint32_t symbol_id;
  std::string computed_sha256;
  std::string signed_sha256;
  static constexpr std::string_view text = "symbol {} sha256 {} != signed hash {}";
  static constexpr std::string_view code() { return "fountain_admit_symbol_hash"; }
  // The computed hash goes before the signed one, as in text. Both are strings, so a swap would
  // compile and blame the wrong side.
  auto fields() const { return std::tie(symbol_id, computed_sha256, signed_sha256); }
};

}  // namespace fountain_admit

using FountainAdmitErrorVariants = Variants<
    fountain_admit::HybridRequired, fountain_admit::HybridVerify, fountain_admit::Canonicalization,
    fountain_admit::UnsupportedVersion, fountain_admit::SymbolHashesLen, fountain_admit::SymbolIdRange,
    fountain_admit::DuplicateSymbolId, fountain_admit::SymbolContentId, fountain_admit::SymbolHash>;

// Adds no state of its own. Construction goes through the constructors inherited from ErrorOf.
class FountainAdmitError : public ErrorOf<FountainAdmitErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<FountainAdmitErrorVariants>;

}  // namespace rodad::errors
