// Goals on PostgreSQL: the insert-or-compare, the lookup, the filtered listing and the retirement,
// with the row's decoder.
#include "codec/write_errors.h"
#include "crypto/uuid.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// A goal id already present is no error: the statement succeeds with zero rows affected, which
// insert_goal_row reads as a conflict to compare.
constexpr const char* kInsert =
    "INSERT INTO reruzuver.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
    "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, vazariv_row_hash) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (goal_id) DO NOTHING";
constexpr const char* kStored = "SELECT vazariv_row_hash, retired_at FROM reruzuver.goals WHERE goal_id = $1";
// The id and the deliberation reference come back as text.
constexpr std::string_view kSelect =
    "SELECT goal_id::text, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation::text, retired_at FROM reruzuver.goals";
const std::string kGet = std::string(kSelect) + " WHERE goal_id = $1";
// The first retirement stands. A later one matches no row, so neither the retirement time nor the
// row hash moves again.
constexpr const char* kRetire =
    "UPDATE reruzuver.goals SET retired_at = $2, vazariv_row_hash = $3 WHERE goal_id = $1 AND retired_at IS NULL";

// Reads by position, so the numbers 0 to 9 follow the column order of kSelect and both must change
// together. The fields are gathered as texts and times, and goal_from_texts at the end makes the
// goal or reports why it cannot.
RowText<codec::Goal> pg_row_to_goal(const PgRow& row) {
  GoalTexts t;
  DIRECTORY_ROW_TRY(id, pg_position<std::string>(row, 0));
  t.goal_id = std::move(id);
  DIRECTORY_ROW_TRY(declarer, pg_position<std::string>(row, 1));
  t.declared_by_key_id = std::move(declarer);
  DIRECTORY_ROW_TRY(declared, pg_position<Instant>(row, 2));
  t.declared_at = declared;
  DIRECTORY_ROW_TRY(text, pg_position<std::string>(row, 3));
  t.goal_text = std::move(text);
  DIRECTORY_ROW_TRY(kind, pg_position<std::string>(row, 4));
  t.scope_kind = std::move(kind);
  DIRECTORY_ROW_TRY(cohort, pg_position<std::optional<std::string>>(row, 5));
  t.scope_cohort_id = std::move(cohort);
  DIRECTORY_ROW_TRY(dimension, pg_position<std::string>(row, 6));
  t.meta_dimension = std::move(dimension);
  DIRECTORY_ROW_TRY(rationale, pg_position<std::string>(row, 7));
  t.meta_rationale = std::move(rationale);
  DIRECTORY_ROW_TRY(deliberation, pg_position<std::optional<std::string>>(row, 8));
  t.meta_deliberation = std::move(deliberation);
  DIRECTORY_ROW_TRY(retired, pg_position<std::optional<Instant>>(row, 9));
  t.retired_at = retired;
  return goal_from_texts(std::move(t));
}

// Binds the id with the uuid type, so it is matched as a uuid and not as text.
PgParams& uuid_param(PgParams& p, const crypto::Uuid& id) { return p.text(crypto::uuid_to_string(id), pg_type::uuid); }

}  // namespace

// nullopt means there is nothing to compare: the row went in, or it vanished before it could be
// read. A StoredGoal means the id was taken, and it carries the stored hash and retirement time
// for the caller to judge whether this is the same goal. The insert and the read are separate
// statements without a transaction around them.
FedResult<std::optional<FederationDirectory::StoredGoal>> PostgresDirectory::insert_goal_row(const GoalRow& row) {
  const codec::Goal& g = row.goal;
  PgParams p;
  uuid_param(p, g.goal_id).text(g.declared_by_key_id);
  time_param(p, g.declared_at).text(g.goal_text).text(row.goal_text_canonical).text(codec::token(g.scope.kind));
  // A cohort id is stored for the cohort scope alone; for another kind the column is NULL even if
  // the goal object carries some text there.
  if (g.scope.kind == codec::GoalScopeKind::cohort) p.text(g.scope.cohort_id);
  else p.null();
  p.text(codec::token(g.meta_goal_alignment.dimension)).text(g.meta_goal_alignment.rationale);
  if (row.deliberation_json) p.text(*row.deliberation_json, 3802 /* jsonb */);
  else p.null();
  opt_time(p, g.retired_at).text(row.row_hash);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  auto inserted = store::pg_execute(**client, kInsert, p);
  if (!inserted) {
    // Asked before the error is sorted as a refusal: when the connection is lost the server's
    // answer may be missing, and the goal may be stored all the same.
    if (auto lost = lost_write("insert goal", inserted.error(), **client)) return std::unexpected(std::move(*lost));
    if (codec::is_pg_foreign_key_failure(pg_failure_of(inserted.error())))
      return std::unexpected(
          fe::InvalidArgument{fmt::format("FK constraint violated on put_goal: {}", inserted.error().text())});
    return std::unexpected(backend("insert goal", inserted.error().text()));
  }
  // With a single row in VALUES the count is 1 or 0: 1 is this call's own insert, 0 is the
  // conflict.
  if (store::pg_affected_rows(inserted->get()) == 1) return std::nullopt;
  PgParams q;
  uuid_param(q, g.goal_id);
  auto stored = store::pg_execute(**client, kStored, q);
  if (!stored) return std::unexpected(backend("put_goal conflict check", stored.error().text()));
  // The row may have gone between the two statements: nothing to compare with, nothing written.
  if (PQntuples(stored->get()) == 0) return std::nullopt;
  const PgRow r{stored->get(), 0};
  auto hash = pg_position<std::string>(r, 0);
  if (!hash) return std::unexpected(backend("put_goal conflict check", hash.error()));
  // The retirement time goes back with the hash because kRetire rewrites both. A goal put again
  // after its retirement can therefore differ from the stored hash without differing in content.
  auto retired = pg_position<std::optional<Instant>>(r, 1);
  if (!retired) return std::unexpected(backend("put_goal conflict check", retired.error()));
  return std::optional<StoredGoal>(StoredGoal{std::move(*hash), *retired});
}

FedResult<std::optional<codec::Goal>> PostgresDirectory::get_goal(const crypto::Uuid& goal_id) {
  PgParams p;
  uuid_param(p, goal_id);
  return one<codec::Goal>(kGet.c_str(), p, "get_goal", pg_row_to_goal);
}

// The filters that are set are joined with AND; retired goals are left out unless asked for. With
// a declarer and a cohort id the clause reads WHERE retired_at IS NULL AND declared_by_key_id = $1
// AND scope_cohort_id = $2. With no condition there is no WHERE at all.
FedResult<std::vector<codec::Goal>> PostgresDirectory::list_goals(const GoalsFilter& f) {
  std::vector<std::string> conditions;
  PgParams p;
  int n = 0;
  if (!f.include_retired) conditions.emplace_back("retired_at IS NULL");
  // Binds the value and numbers its placeholder in one step, so the two cannot drift apart
  // whichever filters are present. The column name is put into the SQL as text and must be a
  // literal, as it is in the calls below; the value travels as a parameter.
  const auto add = [&](std::string_view column_name, std::string_view value) {
    p.text(value);
    conditions.push_back(fmt::format("{} = ${}", column_name, ++n));
  };
  if (f.declared_by_key_id) add("declared_by_key_id", *f.declared_by_key_id);
  if (f.m1_dimension) add("meta_dimension", codec::token(*f.m1_dimension));
  if (f.scope_kind) add("scope_kind", *f.scope_kind);
  if (f.cohort_id) add("scope_cohort_id", *f.cohort_id);
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? " WHERE " : " AND ") + c;
  // The id settles goals declared at the same instant, so the order is the same on each call.
  const std::string sql = std::string(kSelect) + where + " ORDER BY declared_at, goal_id";
  return all<codec::Goal>(sql.c_str(), p, "list_goals", pg_row_to_goal);
}

FedResult<void> PostgresDirectory::update_goal_retired(const crypto::Uuid& goal_id, Instant retired_at,
                                                       const std::string& row_hash) {
  PgParams p;
  uuid_param(p, goal_id);
  time_param(p, retired_at).text(row_hash);
  // The number of changed rows is not passed on: an unknown goal and one already retired also end
  // in success here.
  auto r = write(kRetire, p, "retire_goal");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace postgres_store
}  // namespace rodad::federation
