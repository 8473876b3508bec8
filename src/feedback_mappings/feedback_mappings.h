// The feedback-mapping store as the engine's methods reach it: write-once recording under the
// feedback id, the listing of one thought's feedback and the filtered listing, each on the
// engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are feedback-mapping errors
// ("feedback_mappings_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "feedback_mappings/records.h"
#include "store/backend.h"

namespace rodad::feedback_mappings {

// (inserted, the row as stored).
std::expected<std::pair<bool, FeedbackMapping>, FeedbackMappingsError> record_feedback(
    const store::BackendDispatch& backend, const FeedbackMapping& mapping);
std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_feedback_for_thought(
    const store::BackendDispatch& backend, std::string_view thought_id, std::int64_t limit);
std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_feedback(
    const store::BackendDispatch& backend, const FeedbackFilter& filter, std::int64_t limit);

}  // namespace rodad::feedback_mappings
