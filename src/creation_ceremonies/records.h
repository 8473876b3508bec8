// The creation-ceremony record and its forms: how a new agent came into being, who took part, and
// how far the ceremony has got (`CeremonyStatus`). The ceremony store reads and writes these and
// embeds the stored record, as a value with sorted keys, in its write outcome.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::creation_ceremonies {

using Instant = codec::Instant;
using CeremonyError = errors::RecordErrorOf<errors::RecordDomain::creation_ceremonies>;

enum class CeremonyStatus : std::uint8_t { pending, in_progress, completed, failed, revoked };

}  // namespace rodad::creation_ceremonies

namespace rodad::codec {
RODAD_WORDS(creation_ceremonies::CeremonyStatus, "pending", "in_progress", "completed", "failed", "revoked");
}  // namespace rodad::codec

namespace rodad::creation_ceremonies {

struct CreationCeremony {
  std::string ceremony_id;
  Instant timestamp{};
  std::string creator_agent_id;
  std::string creator_human_id;
  std::string wise_authority_id;
  std::string new_agent_id;
  std::string new_agent_name;
  std::string new_agent_purpose;
  std::optional<std::string> new_agent_description;
  std::string creation_justification;
  std::optional<std::string> expected_capabilities;
  std::string ethical_considerations;
  std::optional<std::string> template_profile_hash;
  CeremonyStatus ceremony_status = CeremonyStatus::pending;
};

// The error is the reader's message with its position, for "CreationCeremony decode: {}".
std::expected<CreationCeremony, json::DecodeError> deserialize_creation_ceremony(std::string_view text);
void write_creation_ceremony(json::Writer& w, const CreationCeremony& c);
std::string write_creation_ceremony_json(const CreationCeremony& c);
std::string write_ceremony_list_json(const std::vector<CreationCeremony>& ceremonies);
// The same members as a value, for results built as values (its keys sort when written).
json::Value creation_ceremony_value(const CreationCeremony& c);

// The stored and wire word of a status.
inline std::string_view status_text(CeremonyStatus s) { return codec::token(s); }
// Exact, case-sensitive: no trimming, no other spellings.
std::optional<CeremonyStatus> parse_ceremony_status(std::string_view text);
// A stored status word; one the vocabulary lacks is the back-end error naming the column.
std::expected<CeremonyStatus, CeremonyError> stored_ceremony_status(std::string_view text);

// {"ceremony":{...},"outcome":"stored"|"already_claimed"}, every object's keys in byte order.
std::string ceremony_claim_result_json(bool inserted, const CreationCeremony& c);

// The history query's criteria, each optional, combined with AND; the bounds are inclusive.
struct CeremonyFilter {
  std::optional<std::string> creator_agent_id;
  std::optional<std::string> creator_human_id;
  std::optional<std::string> wise_authority_id;
  std::optional<std::string> new_agent_id;
  std::optional<CeremonyStatus> ceremony_status;
  std::optional<Instant> timestamp_after;
  std::optional<Instant> timestamp_before;
};

// An object or a positional array of the seven criteria; for "CeremonyFilter decode: {}".
std::expected<CeremonyFilter, json::DecodeError> deserialize_ceremony_filter(std::string_view text);

}  // namespace rodad::creation_ceremonies
