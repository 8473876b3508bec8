// The one interface behind which each back-end keeps its deferral-report SQL: sqlite.cpp
// implements it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL
// pool. The argument checks and the queue's conditions are decided outside
// (deferral_reports.cpp); the bodies here assume their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deferral_reports/records.h"
#include "store/backend.h"
#include "store/keyset.h"

namespace rodad::deferral_reports {

// Every read of the table selects these, in table order.
inline constexpr std::string_view DEFERRAL_COLUMNS =
    "message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes";

// The queue's conditions after "resolved_at IS NULL", in the order they enter the query.
enum class ListCondition : std::size_t { task_id, thought_id, created_after, created_before };
inline constexpr std::size_t LIST_CONDITION_COUNT = 4;

class DeferralStore {
 public:
  virtual ~DeferralStore() = default;

  // Inserts the report unless its message id is taken; whether it did, and the row as stored.
  virtual std::expected<std::pair<bool, DeferralReport>, DeferralReportsError> record(const DeferralReport& r) = 0;
  virtual std::expected<std::optional<DeferralReport>, DeferralReportsError> get(std::string_view message_id) = 0;
  // Unresolved reports newest first by (created_at, message_id), at most `query.limit`; the
  // query carries no cursor.
  virtual std::expected<std::vector<DeferralReport>, DeferralReportsError> list_active(
      const store::KeysetQuery& query) = 0;
  // False when no report has the id.
  virtual std::expected<bool, DeferralReportsError> resolve(std::string_view message_id, Instant resolved_at,
                                                            const std::optional<std::string>& notes) = 0;
};

std::unique_ptr<DeferralStore> sqlite_deferral_store(store::SqliteBackend& backend);
std::unique_ptr<DeferralStore> postgres_deferral_store(store::PostgresBackend& backend);

// "resolved_at IS NULL" and the query's conditions, joined.
std::string active_where(const store::KeysetWhere& where, bool has_filters);

}  // namespace rodad::deferral_reports
