// The two checks a multi-signer partner record needs before its signatures mean anything: arrays
// that stand for sets must be sorted (otherwise two signers holding the same set would produce
// different RFC 8785 bytes and their signatures would not agree), and the record's RFC 8785
// bytes must carry an M-of-N quorum of its founder stewards' hybrid signatures.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "json/json.h"
#include "verify_core/verify_core_error.h"
#include "verify/threshold.h"

namespace rodad::verify {

// The set-valued fields of a partner record.
inline constexpr std::array<std::string_view, 4> PARTNER_RECORD_SET_FIELDS{
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted", "geographic_restrictions"};

// Each named top-level array of texts must be in non-decreasing byte order (repeats allowed). A
// value that is not an object, an absent name, a non-array value or an array holding anything
// but texts is not checked. The first unsorted field, in the order given, is the one reported.
std::expected<void, verify_core::VerifyCoreError> check_set_semantics_sorted(const json::Value& value,
                                                               std::span<const std::string_view> fields);

// The number of founder stewards whose signature over the record's RFC 8785 bytes counted; a
// refusal carries the threshold error's message.
std::expected<std::uint64_t, verify_core::VerifyCoreError> verify_steward_quorum(const json::Value& record,
                                                                   std::span<const ThresholdMember> stewards,
                                                                   std::span<const ThresholdSignature> signatures,
                                                                   std::uint64_t threshold);

}  // namespace rodad::verify
