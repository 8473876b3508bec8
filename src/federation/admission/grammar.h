// The grammar of attestation types: which dimensions a "scores" attestation may carry, which
// identity types may emit under a reserved prefix, which types retract earlier attestations, and
// the small parsers that read age bands, capacity assurances and deletion deadlines out of type
// texts. The same reserved-prefix table guards "scores" dimensions here and attestation types in
// the emitter gate (capacity_age.h).
//
// Thread-safety: pure functions over their arguments; any thread, any number at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation_error.h"

namespace rodad::federation::admission {

using errors::FederationError;

struct ReservedPrefix {
  std::string_view prefix;
  std::vector<std::string_view> allowed_identity_types;
};

struct AdmissionPolicy {
  std::vector<std::string_view> morally_charged_stems;
  std::vector<ReservedPrefix> reserved_prefixes;
  bool require_version_segment = true;
  bool forbid_level_exemption = false;
};

// The policy every attestation write is checked under.
AdmissionPolicy default_admission_policy();
// The reserved prefixes in table order; the first whose prefix begins a text decides.
std::vector<ReservedPrefix> reserved_prefix_table();
// The first entry of the table whose prefix begins `text`.
const ReservedPrefix* first_reserved_prefix(const std::vector<ReservedPrefix>& table, std::string_view text);
// Whether one of the comma-separated, trimmed roles of `identity_type` is allowed by the entry.
bool identity_type_allowed(const ReservedPrefix& entry, std::string_view identity_type);
// The refusal naming the entry's allowed types in ascending order.
FederationError reserved_prefix_mismatch(std::string_view text, const ReservedPrefix& entry,
                                         std::string_view identity_type);

// ":v" then digits, then the end or another colon, anywhere but at the start.
bool has_version_segment(std::string_view text);
bool is_exempt_from_version_segment(std::string_view text, bool forbid_level_exemption);
// The last non-empty segment that is not a version ("v" and digits); none when there is none.
std::optional<std::string> attestation_type_stem(std::string_view text);
// "recants", "withdraws" and "supersedes".
bool is_retraction_type(std::string_view attestation_type);

inline constexpr std::uint8_t AGE_BAND_NONE = 255;
// 0 (under 13, minor), 1 (13 to 15), 2 (16 to 17), 3 (adult); AGE_BAND_NONE when no segment is a
// band or two segments disagree.
std::uint8_t parse_age_band(std::string_view text);

struct CapacityAssurance {
  std::string source;     // panel, provider, government
  std::string qualifier;  // non-empty
  std::string status;     // capacitated, incapacitated
  friend bool operator==(const CapacityAssurance&, const CapacityAssurance&) = default;
};
std::optional<CapacityAssurance> parse_capacity_assurance(std::string_view text);
// The days of a "consent:deletion_sla:" type: the first segment that is an unsigned 32-bit number.
std::optional<std::uint32_t> parse_deletion_sla(std::string_view text);

// The grammar of a "scores" dimension (other types pass): emptiness, accord and reserved-prefix
// emitters, the reserved self-declared level, morally charged stems and the version segment.
std::expected<void, FederationError> classify_attestation_type(const AdmissionPolicy& policy,
                                                               std::string_view attestation_type,
                                                               std::optional<std::string_view> dimension,
                                                               std::string_view attester_identity_type);

}  // namespace rodad::federation::admission
