// The JSON forms of the per-key trust of the federation directory: the grant a caller asks for,
// the list filter, and a key's trust columns as read back.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.h"
#include "json/decode.h"

namespace rodad::trust_grants {

// The filter as given: the vocabulary texts are checked by `parse_trust_filter`.
struct TrustFilterWire {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;
};

// A grant as the caller wrote it. `trusted_by` may be left out, and is not the caller's to choose:
// the engine writes its own key there. Where the caller gives one it is held to the grant's rules
// (not empty, not the trusted key) before the engine's key replaces it.
struct KeyTrustGrantRequest {
  federation::TrustGrant grant;  // `trusted_by` as given, empty when left out
  bool names_truster = false;
};
std::expected<KeyTrustGrantRequest, json::DecodeError> decode_key_trust_grant(std::string_view text);
std::expected<TrustFilterWire, json::DecodeError> decode_trust_filter_wire(std::string_view text);
// "unknown trust_type: {}" or "unknown trust_relationship: {}".
std::expected<federation::TrustFilter, std::string> parse_trust_filter(const TrustFilterWire& wire);
std::string write_trust_row(const federation::TrustRow& row);
std::string write_trust_rows(const std::vector<federation::TrustRow>& rows);

}  // namespace rodad::trust_grants
