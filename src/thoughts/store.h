// The one interface behind which each back-end keeps its thought SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The argument
// checks and the listing's conditions are decided outside (thoughts.cpp).
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation; the PostgreSQL bodies take
// one pool client with a single checkout and hold no other.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "store/keyset.h"
#include "thoughts/records.h"

namespace rodad::thoughts {

// The 15 columns in table order.
inline constexpr std::array<std::string_view, 15> THOUGHT_COLUMN_NAMES = {
    "thought_id",   "source_task_id",    "channel_id",        "thought_type",      "status",
    "created_at",   "updated_at",        "round_number",      "content",           "context_json",
    "thought_depth", "ponder_notes_json", "parent_thought_id", "final_action_json", "agent_occurrence_id"};

// The column list, each name after `prefix` ("t." for a joined table).
std::string thought_columns(std::string_view prefix = {});

// The listing's conditions in the order they enter the query; each dialect names them in this
// order.
enum class ListCondition : std::size_t {
  source_task_id,
  status,
  agent_occurrence_id,
  parent_thought_id,
  updated_after,
  updated_before,
  created_before,
  created_after,
};
inline constexpr std::size_t LIST_CONDITION_COUNT = 8;

// How many levels below the root the descendants walk follows parent links at most. Links that
// loop back to the root end the walk by themselves; the cap bounds a chain of any other shape.
inline constexpr int MAX_WALK_DEPTH = 10'000;

class ThoughtStore {
 public:
  virtual ~ThoughtStore() = default;

  virtual std::expected<void, ThoughtError> upsert(const Thought& thought) = 0;
  // Whether a task with this id is stored: names the missing record of a refused upsert.
  virtual std::expected<bool, ThoughtError> task_stored(std::string_view task_id) = 0;
  virtual std::expected<bool, ThoughtError> update_status(std::string_view thought_id, ThoughtStatus status,
                                                          Instant now,
                                                          const std::optional<json::Value>& final_action) = 0;
  virtual std::expected<std::optional<Thought>, ThoughtError> get(std::string_view thought_id) = 0;
  // Newest first by (updated_at, thought_id), at most `query.limit` rows.
  virtual std::expected<std::vector<Thought>, ThoughtError> list(const store::KeysetQuery& query) = 0;
  virtual std::expected<bool, ThoughtError> remove(std::string_view thought_id) = 0;
  // The root and every thought below it, by stored depth, then id.
  virtual std::expected<std::vector<Thought>, ThoughtError> descendants(std::string_view thought_id) = 0;
};

std::unique_ptr<ThoughtStore> sqlite_thought_store(store::SqliteBackend& backend);
std::unique_ptr<ThoughtStore> postgres_thought_store(store::PostgresBackend& backend);

}  // namespace rodad::thoughts
