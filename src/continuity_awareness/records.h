// The continuity-awareness record and its forms: what an agent keeps when it shuts down so that
// it can pick up its existence again, with the graph-memory node (identifier and `GraphScope`)
// that preserves its state. The continuity store reads and writes these and embeds the stored
// record, as a value with sorted keys, in its write outcome.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::continuity_awareness {

using Instant = codec::Instant;
using codec::GraphScope;
using ContinuityError = errors::RecordErrorOf<errors::RecordDomain::continuity_awareness>;

struct ContinuityAwareness {
  std::string id;
  std::string agent_id;
  Instant shutdown_timestamp{};
  bool is_terminal = false;
  std::string shutdown_reason;
  std::optional<Instant> expected_reactivation;
  std::string initiated_by;
  std::string final_thoughts;
  std::optional<json::Value> unfinished_tasks;
  std::optional<std::string> reactivation_instructions;
  std::optional<json::Value> deferred_goals;
  std::string preservation_node_id;
  GraphScope preservation_scope = GraphScope::LOCAL;
  std::int32_t reactivation_count = 0;
};

// The error is the reader's message with its position, for "ContinuityAwareness decode: {}".
std::expected<ContinuityAwareness, json::DecodeError> deserialize_continuity_awareness(std::string_view text);
void write_continuity_awareness(json::Writer& w, const ContinuityAwareness& r);
std::string write_continuity_awareness_json(const ContinuityAwareness& r);
// The same members as a value, for results built as values (its keys sort when written).
json::Value continuity_awareness_value(const ContinuityAwareness& r);

// {"outcome":"stored"|"already_claimed","record":{...}}, every object's keys in byte order.
std::string continuity_claim_result_json(bool inserted, const ContinuityAwareness& r);

}  // namespace rodad::continuity_awareness
