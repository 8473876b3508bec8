// The feedback mapping and its forms: an inbound feedback message linked to the thought it
// concerns, recorded once under an id of the caller's choosing, and the filter of its listing.
// The store of feedback mappings reads and writes these; nothing here touches it.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::feedback_mappings {

using Instant = codec::Instant;
using FeedbackMappingsError = errors::RecordErrorOf<errors::RecordDomain::feedback_mappings>;

struct FeedbackMapping {
  std::string feedback_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> target_thought_id;  // names a stored thought when present
  std::optional<std::string> feedback_type;      // a free label
  Instant created_at{};
};

// The error is the reader's message with its position, for "FeedbackMapping decode: {}".
std::expected<FeedbackMapping, json::DecodeError> feedback_mapping_from_json(std::string_view text);
// A bare JSON array of mappings, each with its keys in declaration order; "[]" for none.
std::string feedback_mappings_json(const std::vector<FeedbackMapping>& mappings);
// {"feedback":{...},"outcome":"stored"|"already_claimed"}, every object's keys in byte order.
std::string feedback_claim_result_json(bool inserted, const FeedbackMapping& mapping);

// The listing's conditions; a member left out (or null) sets none, an empty text is a value.
struct FeedbackFilter {
  std::optional<std::string> source_message_id;
  std::optional<std::string> feedback_type;
  std::optional<Instant> created_after;   // inclusive
  std::optional<Instant> created_before;  // inclusive
};

std::expected<FeedbackFilter, json::DecodeError> feedback_filter_from_json(std::string_view text);

}  // namespace rodad::feedback_mappings
