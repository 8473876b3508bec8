// Goals on SQLite: the insert-or-compare under one lock, the lookup, the filtered listing and the
// retirement, with the row's decoder.
#include "codec/write_errors.h"
#include "crypto/uuid.h"
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

// Stores goals, reads them back and retires them. A goal is written once: a second insert under
// the same id changes nothing and instead returns the stored row hash and retirement time for the
// caller to compare. Afterwards only retirement changes the row, once, setting retired_at and the
// row hash together. The lookup and the listing share the GOAL_COLUMNS list and one decoder that
// picks columns by position.
constexpr const char* kInsert =
    "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
    "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, vazariv_row_hash) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(goal_id) DO NOTHING";
constexpr const char* kStored = "SELECT vazariv_row_hash, retired_at FROM goals WHERE goal_id = ?1";
const std::string kGet = fmt::format("SELECT {} FROM goals WHERE goal_id = ?1", GOAL_COLUMNS);
// The retired_at test keeps the first retirement: a later call matches no row and leaves the
// earlier time and hash.
constexpr const char* kRetire =
    "UPDATE goals SET retired_at = ?2, vazariv_row_hash = ?3 WHERE goal_id = ?1 AND retired_at IS NULL";

// Each index is a position in GOAL_COLUMNS, so a column added or moved there must be matched here.
// The cohort, the deliberation and the retirement time may be NULL and are read as optional.
RowText<codec::Goal> sqlite_row_to_goal(const SqliteRow& row) {
  GoalTexts t;
  DIRECTORY_ROW_TRY(id, sqlite_text(row.text(0)));
  t.goal_id = std::move(id);
  DIRECTORY_ROW_TRY(declarer, sqlite_text(row.text(1)));
  t.declared_by_key_id = std::move(declarer);
  DIRECTORY_ROW_TRY(declared, sqlite_text(row.time(2)));
  t.declared_at = declared;
  DIRECTORY_ROW_TRY(text, sqlite_text(row.text(3)));
  t.goal_text = std::move(text);
  DIRECTORY_ROW_TRY(kind, sqlite_text(row.text(4)));
  t.scope_kind = std::move(kind);
  DIRECTORY_ROW_TRY(cohort, sqlite_text(row.opt_text(5)));
  t.scope_cohort_id = std::move(cohort);
  DIRECTORY_ROW_TRY(dimension, sqlite_text(row.text(6)));
  t.meta_dimension = std::move(dimension);
  DIRECTORY_ROW_TRY(rationale, sqlite_text(row.text(7)));
  t.meta_rationale = std::move(rationale);
  DIRECTORY_ROW_TRY(deliberation, sqlite_text(row.opt_text(8)));
  t.meta_deliberation = std::move(deliberation);
  DIRECTORY_ROW_TRY(retired, sqlite_text(row.opt_time(9)));
  t.retired_at = retired;
  return goal_from_texts(std::move(t));
}

}  // namespace

FedResult<std::optional<FederationDirectory::StoredGoal>> SqliteDirectory::insert_goal_row(const GoalRow& row) {
  const codec::Goal& g = row.goal;
  // get_goal and update_goal_retired build the id with the same function, so the stored text
  // matches theirs.
  const std::string id = crypto::uuid_to_string(g.goal_id);
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::optional<StoredGoal>> {
    auto s = SqliteStmt::prepare(conn, kInsert);
    if (!s) return std::unexpected(backend("insert goal", s.error()));
    s->bind(1, id);
    s->bind(2, g.declared_by_key_id);
    s->bind(3, store_time_text(g.declared_at));
    s->bind(4, g.goal_text);
    s->bind(5, row.goal_text_canonical);
    // The cohort id is written only for a cohort scope; for other kinds the column is NULL, even
    // if the struct holds text there, so a filter on cohort_id finds only cohort goals.
    s->bind(6, codec::token(g.scope.kind));
    s->bind(7, g.scope.kind == codec::GoalScopeKind::cohort ? std::optional<std::string>(g.scope.cohort_id)
                                                            : std::nullopt);
    s->bind(8, codec::token(g.meta_goal_alignment.dimension));
    s->bind(9, g.meta_goal_alignment.rationale);
    s->bind(10, row.deliberation_json);
    s->bind(11, opt_time_text(g.retired_at));
    s->bind(12, row.row_hash);
    if (s->step() != SQLITE_DONE) {
      // ON CONFLICT(goal_id) covers only the repeated id. An unknown foreign key still fails the
      // step, and it is told apart as InvalidArgument.
      if (conn.errcode() == SQLITE_CONSTRAINT_FOREIGNKEY)
        return std::unexpected(
            errors::federation::InvalidArgument{fmt::format("FK constraint violated on put_goal: {}", conn.errmsg())});
      return std::unexpected(backend("insert goal", conn.errmsg()));
    }
    // One changed row means the goal is new, and nullopt says so. DO NOTHING leaves the count at
    // 0, and the stored row is then read for comparison.
    if (conn.changes() == 1) return std::nullopt;
    // The statement runs under the connection lock, so the row it found is still there.
    return query_one<StoredGoal>(
        conn, kStored, "conflict check", [&](SqliteStmt& q) { q.bind(1, id); },
        [](const SqliteRow& r) -> RowText<StoredGoal> {
          DIRECTORY_ROW_TRY(hash, sqlite_text(r.text(0)));
          DIRECTORY_ROW_TRY(retired, sqlite_text(r.opt_time(1)));
          return StoredGoal{std::move(hash), retired};
        });
  });
}

FedResult<std::optional<codec::Goal>> SqliteDirectory::get_goal(const crypto::Uuid& goal_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Goal>(
        conn, kGet, "get_goal", [&](SqliteStmt& s) { s.bind(1, crypto::uuid_to_string(goal_id)); },
        sqlite_row_to_goal);
  });
}

FedResult<std::vector<codec::Goal>> SqliteDirectory::list_goals(const GoalsFilter& f) {
  std::vector<std::string> conditions, params;
  if (!f.include_retired) conditions.emplace_back("retired_at IS NULL");
  // The value is pushed first, so params.size() is already its 1-based number. With a declarer and
  // a cohort given, the text becomes declared_by_key_id = ?1 AND scope_cohort_id = ?2, and the
  // loop below binds params[0] to 1 and params[1] to 2.
  const auto add = [&](std::string_view column, std::string value) {
    params.push_back(std::move(value));
    conditions.push_back(fmt::format("{} = ?{}", column, params.size()));
  };
  if (f.declared_by_key_id) add("declared_by_key_id", *f.declared_by_key_id);
  if (f.m1_dimension) add("meta_dimension", std::string(codec::token(*f.m1_dimension)));
  if (f.scope_kind) add("scope_kind", *f.scope_kind);
  if (f.cohort_id) add("scope_cohort_id", *f.cohort_id);
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;
  const std::string sql = fmt::format("SELECT {} FROM goals {} ORDER BY declared_at, goal_id", GOAL_COLUMNS, where);
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Goal>(
        conn, sql, "list_goals",
        [&](SqliteStmt& s) {
          for (std::size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i + 1), params[i]);
        },
        sqlite_row_to_goal);
  });
}

FedResult<void> SqliteDirectory::update_goal_retired(const crypto::Uuid& goal_id, Instant retired_at,
                                                     const std::string& row_hash) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto n = execute(conn, kRetire, "retire_goal", [&](SqliteStmt& s) {
      s.bind(1, crypto::uuid_to_string(goal_id));
      s.bind(2, store_time_text(retired_at));
      s.bind(3, row_hash);
    });
    // The row count isn't passed on: for an unknown or already retired goal the call also
    // succeeds, with nothing changed.
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
