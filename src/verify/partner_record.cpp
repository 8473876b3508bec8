/*
 * Checks a JSON record in two separate ways: one function compares neighbouring entries of named
 * arrays, the other canonicalizes the whole record and has verify_founder_quorum count the
 * signatures over those bytes. Neither function calls the other, so a caller that needs sorted
 * sets and a quorum has to run both. Each reports a refusal as an integrity VerifyCoreError.
 */
#include "verify/partner_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/jcs.h"

namespace rodad::verify {

std::expected<void, verify_core::VerifyCoreError> check_set_semantics_sorted(const json::Value& value,
                                                               std::span<const std::string_view> fields) {
  if (!value.is_object()) return {};
  for (const auto name : fields) {
    const json::Value* array = value.find(name);
    if (array == nullptr || !array->is_array()) continue;
    const auto& items = array->items();
    // One non-text item exempts the whole array, which also keeps as_string below to texts. An
    // empty array passes here and then has no pair to compare. With texts, ["a", "a", "b"] is
    // accepted and ["b", "a"] is refused at its first pair.
    if (!std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); })) continue;
    // std::string compares as unsigned bytes, a proper prefix first: the byte order peers use.
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
      if (items[i].as_string() > items[i + 1].as_string())
        return std::unexpected(verify_core::VerifyCoreError::integrity(fmt::format(
            "set-semantics array `{}` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would "
            "diverge",
            name)));
  }
  return {};
}

std::expected<std::uint64_t, verify_core::VerifyCoreError> verify_steward_quorum(const json::Value& record,
                                                                   std::span<const ThresholdMember> stewards,
                                                                   std::span<const ThresholdSignature> signatures,
                                                                   std::uint64_t threshold) {
  // The signed bytes are derived from the record itself, so key order or spacing in the received
  // text does not affect the count.
  const auto bytes = json::jcs_canonicalize(record);
  if (!bytes) return std::unexpected(verify_core::VerifyCoreError::integrity("JCS canonicalization failed: " + bytes.error().cause));
  const auto counted = verify_founder_quorum(crypto::as_bytes(*bytes), stewards, signatures, threshold);
  if (!counted)
    return std::unexpected(
        verify_core::VerifyCoreError::integrity(fmt::format("partner_record steward quorum not met: {}", counted.error().message())));
  return *counted;
}

}  // namespace rodad::verify
