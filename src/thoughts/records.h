// The thought record and its forms: the `Thought` with its JSON reader and writer, the
// `ThoughtStatus` vocabulary, the listing's filter, cursor and page, the bare list of the
// descendants walk, and the rules a thought passes before it is written. Nothing here touches
// the store.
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

namespace rodad::thoughts {

using Instant = codec::Instant;
using ThoughtError = errors::RecordErrorOf<errors::RecordDomain::thoughts>;

enum class ThoughtStatus : std::uint8_t { pending, processing, completed, failed, deferred };

}  // namespace rodad::thoughts

namespace rodad::codec {
RODAD_WORDS(thoughts::ThoughtStatus, "pending", "processing", "completed", "failed", "deferred");
}  // namespace rodad::codec

namespace rodad::thoughts {

inline std::string_view status_text(ThoughtStatus s) { return codec::token(s); }
// Exact, case-sensitive: no trimming, no other spellings.
std::optional<ThoughtStatus> parse_thought_status(std::string_view text);

// The type a thought takes when its JSON names none; the column's default too.
inline constexpr std::string_view DEFAULT_THOUGHT_TYPE = "standard";

struct Thought {
  std::string thought_id;
  std::string source_task_id;
  std::optional<std::string> channel_id;
  std::string thought_type{DEFAULT_THOUGHT_TYPE};
  ThoughtStatus status = ThoughtStatus::pending;
  Instant created_at{};
  Instant updated_at{};
  std::int32_t round_number = 0;
  std::string content;
  std::optional<json::Value> context;
  std::int32_t thought_depth = 0;
  std::optional<json::Value> ponder_notes;
  std::optional<std::string> parent_thought_id;
  std::optional<json::Value> final_action;
  std::string agent_occurrence_id;
};

// The error is the reader's message with its position, for "Thought decode: {}".
std::expected<Thought, json::DecodeError> thought_from_json(std::string_view text);
// Compact, declaration order, absent optional members left out.
void write_thought(json::Writer& w, const Thought& thought);
std::string thought_json(const Thought& thought);
// A bare JSON array of thoughts, "[]" for none.
std::string thoughts_json(const std::vector<Thought>& thoughts);

// The write-side rules, in this order: non-empty thought_id, source_task_id, content,
// agent_occurrence_id and thought_type, then round_number and thought_depth not below 0.
std::expected<void, ThoughtError> validate_thought(const Thought& thought);

// ---------------------------------------------------------------------------------------------
// Listing

struct ThoughtFilter {
  std::optional<std::string> source_task_id;
  std::optional<ThoughtStatus> status;
  std::optional<std::string> agent_occurrence_id;
  std::optional<std::string> parent_thought_id;
  std::optional<Instant> updated_after;
  std::optional<Instant> updated_before;
  std::optional<Instant> created_before;
  std::optional<Instant> created_after;
};

using ThoughtCursor = codec::agent::RecordCursor;

std::expected<ThoughtFilter, json::DecodeError> thought_filter_from_json(std::string_view text);
std::expected<ThoughtCursor, json::DecodeError> thought_cursor_from_json(std::string_view text);

using ThoughtPage = codec::agent::RecordPage<Thought>;

std::string thought_page_json(const ThoughtPage& page);

}  // namespace rodad::thoughts
