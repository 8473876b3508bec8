// The payload checks of the two subject kinds that fill index columns of the contribution row:
// takedown notices (content hash and legal basis) and key grants (recipient, and exactly one
// address: a content hash, or a stream with an epoch). Each answers none for any other subject
// kind, compared byte for byte, and refuses with the node error's invalid-argument kind.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/multimedia.h"
#include "node_governance/contribution.h"
#include "records/node_json.h"

namespace rodad::node_governance {

inline constexpr std::string_view TAKEDOWN_NOTICE = "takedown_notice";
inline constexpr std::string_view KEY_GRANT = "key_grant";

using detection::LegalBasis;

struct TakedownNoticePayload {
  std::string content_sha256;
  std::optional<std::string> perceptual_hash;
  std::vector<std::string> content_holder_key_ids;
  std::string claimant_key_id;
  LegalBasis legal_basis = LegalBasis::dmca_512;
  std::string jurisdiction;
  std::string good_faith_statement;
  std::string claim_text;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> counter_notice_channel;
  Instant asserted_at{};
  Instant expires_at{};
  friend bool operator==(const TakedownNoticePayload&, const TakedownNoticePayload&) = default;
};

// The notice as a caller sends it, decoded only (no hash, text or date checks).
std::expected<TakedownNoticePayload, json::DecodeError> takedown_notice_from_json(std::string_view text);

NodeResult<std::optional<TakedownNoticePayload>> takedown_notice_payload(std::string_view subject_kind,
                                                                         const json::Value& payload);
NodeResult<std::optional<records::KeyGrantPayload>> key_grant_payload(std::string_view subject_kind,
                                                                      const json::Value& payload);

// 64 hexadecimal digits, then none of them upper case.
NodeResult<void> check_content_sha256_hex(std::string_view text);

// 64 hex digits of either case into the 32 bytes; faults in the order odd length, other length,
// first non-hex character: "content_sha256 hex decode: {fault} (got {the text as a JSON string})".
NodeResult<std::array<std::uint8_t, 32>> decode_content_sha256(std::string_view text);

// The column types differ in name only; both hold a signed 64-bit integer.
enum class EpochColumn : std::uint8_t { bigint, integer };
NodeResult<std::int64_t> stream_epoch_column_value(std::uint64_t epoch, EpochColumn column);

}  // namespace rodad::node_governance

namespace rodad::codec {
template <>
struct Vocabulary<detection::LegalBasis> {
  static constexpr std::string_view type_name = "LegalBasis";
  static constexpr auto names = detection::LEGAL_BASIS_NAMES;
};
}  // namespace rodad::codec
