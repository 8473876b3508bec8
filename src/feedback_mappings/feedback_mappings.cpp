/*
 * Checks the arguments of each feedback operation, then hands it to a store object made for the
 * engine's back-end. A refused argument returns InvalidArgument before a store is even created.
 * The store objects are short-lived: one is built per call and dropped once its result is
 * returned.
 */
#include "feedback_mappings/feedback_mappings.h"

#include "feedback_mappings/store.h"

namespace rodad::feedback_mappings {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Every kind other than postgres takes the SQLite branch. The pointer for the chosen kind must be
// set, as it is dereferenced unchecked.
std::unique_ptr<FeedbackStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_feedback_store(*backend.postgres);
  return sqlite_feedback_store(*backend.sqlite);
}

std::unexpected<FeedbackMappingsError> refuse(std::string detail) {
  return std::unexpected(FeedbackMappingsError(r::InvalidArgument{std::move(detail)}));
}

}  // namespace

// The trailing space lets the caller put ORDER BY directly after the clause. Without filters the
// result is empty, so the statement has no WHERE at all.
std::string feedback_where_clause(const store::KeysetWhere& where, bool has_filters) {
  return has_filters ? "WHERE " + where.where + " " : std::string();
}

std::expected<std::pair<bool, FeedbackMapping>, FeedbackMappingsError> record_feedback(
    const store::BackendDispatch& backend, const FeedbackMapping& mapping) {
  if (mapping.feedback_id.empty()) return refuse("feedback_id required");
  return store_of(backend)->record(mapping);
}

// The id is checked before the limit, so a call with both wrong reports the missing thought_id.
std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_feedback_for_thought(
    const store::BackendDispatch& backend, std::string_view thought_id, std::int64_t limit) {
  if (thought_id.empty()) return refuse("thought_id required");
  if (auto refusal = agent::page_limit_refusal(limit)) return refuse(*refusal);
  return store_of(backend)->list_for_thought(thought_id, limit);
}

std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_feedback(
    const store::BackendDispatch& backend, const FeedbackFilter& f, std::int64_t limit) {
  if (auto refusal = agent::page_limit_refusal(limit)) return refuse(*refusal);
  // The query carries conditions and limit without any SQL; each back-end renders it in its own
  // dialect.
  store::KeysetQuery q;
  q.filter(ListCondition::source_message_id, f.source_message_id);
  q.filter(ListCondition::feedback_type, f.feedback_type);
  q.filter(ListCondition::created_after, f.created_after);
  q.filter(ListCondition::created_before, f.created_before);
  q.limit = limit;
  return store_of(backend)->list(q);
}

}  // namespace rodad::feedback_mappings
