// The one interface behind which each back-end keeps its continuity SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The argument
// checks are made outside (continuity.cpp); the bodies assume their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "continuity_awareness/records.h"
#include "store/backend.h"

namespace rodad::continuity_awareness {

// The fourteen columns in table order; every statement that reads whole rows lists them so.
inline constexpr std::string_view CONTINUITY_COLUMNS =
    "id, agent_id, shutdown_timestamp, is_terminal, shutdown_reason, expected_reactivation, initiated_by, "
    "final_thoughts, unfinished_tasks, reactivation_instructions, deferred_goals, preservation_node_id, "
    "preservation_scope, reactivation_count";

class ContinuityStore {
 public:
  virtual ~ContinuityStore() = default;

  // Inserts the record unless its id is taken; whether it did, and the row as stored. A graph
  // node that does not exist under the record's scope refuses it as a conflict.
  virtual std::expected<std::pair<bool, ContinuityAwareness>, ContinuityError> record(
      const ContinuityAwareness& r) = 0;
  // The agent's shutdown with the latest time, terminal or not.
  virtual std::expected<std::optional<ContinuityAwareness>, ContinuityError> latest(std::string_view agent_id) = 0;
  // Adds one to the count of the agent's latest non-terminal shutdown: `none` when there is none,
  // `at_top` (nothing written) when its count is 2147483647 already, the most the column holds.
  enum class Reactivation { raised, none, at_top };
  virtual std::expected<Reactivation, ContinuityError> reactivate(std::string_view agent_id) = 0;
};

std::unique_ptr<ContinuityStore> sqlite_continuity_store(store::SqliteBackend& backend);
std::unique_ptr<ContinuityStore> postgres_continuity_store(store::PostgresBackend& backend);

}  // namespace rodad::continuity_awareness
