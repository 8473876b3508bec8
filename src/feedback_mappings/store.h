// The one interface behind which each back-end keeps its feedback-mapping SQL: sqlite.cpp
// implements it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL
// pool. The argument checks and the listing's conditions are decided outside
// (feedback_mappings.cpp); the bodies here assume their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "feedback_mappings/records.h"
#include "store/backend.h"
#include "store/keyset.h"

namespace rodad::feedback_mappings {

// Every read of the table selects these, in table order.
inline constexpr std::string_view FEEDBACK_COLUMNS =
    "feedback_id, source_message_id, target_thought_id, feedback_type, created_at";

// The listing's conditions in the order they enter the query.
enum class ListCondition : std::size_t { source_message_id, feedback_type, created_after, created_before };
inline constexpr std::size_t LIST_CONDITION_COUNT = 4;

class FeedbackStore {
 public:
  virtual ~FeedbackStore() = default;

  // Inserts the mapping unless its id is taken; whether it did, and the row as stored.
  virtual std::expected<std::pair<bool, FeedbackMapping>, FeedbackMappingsError> record(const FeedbackMapping& m) = 0;
  // Newest first by (created_at, feedback_id), at most `limit`.
  virtual std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_for_thought(
      std::string_view thought_id, std::int64_t limit) = 0;
  // The query carries no cursor; no condition means no WHERE clause.
  virtual std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list(
      const store::KeysetQuery& query) = 0;
};

std::unique_ptr<FeedbackStore> sqlite_feedback_store(store::SqliteBackend& backend);
std::unique_ptr<FeedbackStore> postgres_feedback_store(store::PostgresBackend& backend);

// "WHERE {conditions} " or nothing.
std::string feedback_where_clause(const store::KeysetWhere& where, bool has_filters);

}  // namespace rodad::feedback_mappings
