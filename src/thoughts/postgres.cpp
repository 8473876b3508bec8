// The thought bodies on PostgreSQL. Each takes one client from the pool with a single checkout
// (a failure is reported at once, never retried) and runs one statement in its own implicit
// transaction, so the deferred references of the thoughts table are checked at the end of the
// statement that broke them.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "thoughts/store.h"

namespace rodad::thoughts {
namespace {

using namespace store::pg_record_names;

// Gives the shared error builder a plain function form, so run can call it directly and write can
// hand it to pg_write.
ThoughtError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<ThoughtError>(label, e);
}

// thought_columns() must name its fifteen columns in the order in which thought_params appends
// them, since $1 to $15 match by position alone. A conflict on thought_id replaces all the other
// columns, created_at included, and an absent optional member overwrites a stored value with NULL.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver.thoughts ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
    "ON CONFLICT (thought_id) DO UPDATE SET created_at = EXCLUDED.created_at, "
    "source_task_id = EXCLUDED.source_task_id, channel_id = EXCLUDED.channel_id, "
    "thought_type = EXCLUDED.thought_type, status = EXCLUDED.status, updated_at = EXCLUDED.updated_at, "
    "round_number = EXCLUDED.round_number, content = EXCLUDED.content, context_json = EXCLUDED.context_json, "
    "thought_depth = EXCLUDED.thought_depth, ponder_notes_json = EXCLUDED.ponder_notes_json, "
    "parent_thought_id = EXCLUDED.parent_thought_id, final_action_json = EXCLUDED.final_action_json, "
    "agent_occurrence_id = EXCLUDED.agent_occurrence_id",
    thought_columns());
const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver.thoughts WHERE thought_id = $1", thought_columns());
// UNION and the root's exclusion end the walk when parent links loop back to the root, which is
// the only loop a walk from it can enter.
const std::string kDescendants = fmt::format(
    "WITH RECURSIVE descendants({0}, walk_depth) AS ("
    "SELECT {0}, 0 FROM reruzuver.thoughts WHERE thought_id = $1 "
    "UNION SELECT {1}, d.walk_depth + 1 FROM reruzuver.thoughts t JOIN descendants d "
    "ON t.parent_thought_id = d.thought_id WHERE t.thought_id <> $1 AND d.walk_depth < {2}) "
    "SELECT {0} FROM descendants ORDER BY thought_depth, thought_id",
    thought_columns(), thought_columns("t."), MAX_WALK_DEPTH);
// A NULL $3 makes COALESCE fall back to the stored column, so a status change without an action
// keeps the earlier one. This statement can set or replace final_action_json but cannot empty it,
// while the upsert can.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver.thoughts SET status = $1, updated_at = $2, "
    "final_action_json = COALESCE($3, final_action_json) WHERE thought_id = $4";
constexpr const char* kDelete = "DELETE FROM reruzuver.thoughts WHERE thought_id = $1";

// The entries follow the member order of ThoughtFilter, and a position here stands for one filter
// member, so the order must not change on this side alone. The braces take the placeholder number:
// with 3, the second entry becomes "status = $3". The created_before bound is exclusive, the other
// three time bounds are inclusive.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "source_task_id = ${}", "status = ${}",        "agent_occurrence_id = ${}", "parent_thought_id = ${}",
    "updated_at >= ${}",    "updated_at <= ${}",   "created_at < ${}",          "created_at >= ${}",
};
// The pair comparison has to mirror the listing's ORDER BY, with thought_id breaking ties. After a
// cursor at (10:00, b), the row (10:00, a) still qualifies although its time is equal, while
// (10:00, c) does not. TRUE gives WHERE a valid expression when there is nothing to filter by.
constexpr store::KeysetDialect kListDialect{kListConditions, "(updated_at, thought_id) < (${}, ${})", "TRUE"};

// Columns are read by name, so their order in the SELECT does not matter here. The reader
// remembers a failure, and the single check at the end turns it into the error; until then the
// fields of t may be meaningless and must not be acted on.
std::expected<Thought, ThoughtError> thought_from_row(const PgRow& row) {
  codec::PgRecordRow<ThoughtError> rd(row);
  Thought t;
  t.thought_id = rd.get<std::string>("thought_id");
  t.source_task_id = rd.get<std::string>("source_task_id");
  t.channel_id = rd.get<std::optional<std::string>>("channel_id");
  t.thought_type = rd.get<std::string>("thought_type");
  t.status = rd.status<ThoughtStatus>(rd.get<std::string>("status"));
  t.created_at = rd.get<Instant>("created_at");
  t.updated_at = rd.get<Instant>("updated_at");
  t.round_number = rd.get<std::int32_t>("round_number");
  t.content = rd.get<std::string>("content");
  t.context = rd.get<std::optional<json::Value>>("context_json");
  t.thought_depth = rd.get<std::int32_t>("thought_depth");
  t.ponder_notes = rd.get<std::optional<json::Value>>("ponder_notes_json");
  t.parent_thought_id = rd.get<std::optional<std::string>>("parent_thought_id");
  t.final_action = rd.get<std::optional<json::Value>>("final_action_json");
  t.agent_occurrence_id = rd.get<std::string>("agent_occurrence_id");
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

// Appends the values of kUpsert strictly in column order. An absent member still has to append a
// null to hold its place: without a channel_id, $3 is null and thought_type stays $4; skipping it
// would shift every later value by one.
PgParams thought_params(const Thought& t) {
  PgParams p;
  p.text(t.thought_id).text(t.source_task_id);
  if (t.channel_id) p.text(*t.channel_id);
  else p.null();
  p.text(t.thought_type).text(status_text(t.status));
  p.text(store::pg_time_text(t.created_at), pg_type::timestamptz);
  p.text(store::pg_time_text(t.updated_at), pg_type::timestamptz);
  p.integer(t.round_number, pg_type::int4).text(t.content);
  store::pg_optional_jsonb(p, agent::encode_json_column(t.context));
  p.integer(t.thought_depth, pg_type::int4);
  store::pg_optional_jsonb(p, agent::encode_json_column(t.ponder_notes));
  if (t.parent_thought_id) p.text(*t.parent_thought_id);
  else p.null();
  store::pg_optional_jsonb(p, agent::encode_json_column(t.final_action));
  p.text(t.agent_occurrence_id);
  return p;
}

// Each row is addressed as the result plus a row index, so the result must stay alive until the
// conversion is done. The returned thoughts own their strings and no longer need it.
std::expected<std::vector<Thought>, ThoughtError> thoughts_of(const store::PgResult& result) {
  return store::pg_rows<Thought, ThoughtError>(result,
                                              [](const PGresult* r, int i) { return thought_from_row({r, i}); });
}

// Reads go through run and single-statement writes through write. No state is kept between calls
// beyond the pool reference, so two calls may land on different clients and share no transaction.
class PostgresThoughts final : public ThoughtStore {
 public:
  explicit PostgresThoughts(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, ThoughtError> upsert(const Thought& thought) override {
    auto result = write(kUpsert.c_str(), thought_params(thought), "upsert_thought");
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  // The answer holds only for the moment of the lookup, because a later upsert runs in a
  // transaction of its own and the task may be gone by then.
  std::expected<bool, ThoughtError> task_stored(std::string_view task_id) override {
    auto result = run("SELECT 1 FROM reruzuver.tasks WHERE task_id = $1", PgParams().text(task_id), "task lookup");
    if (!result) return std::unexpected(std::move(result.error()));
    return PQntuples(result->get()) > 0;
  }

  // False means that no row has this id, which is not an error. A row that already holds the same
  // values still counts as affected, so repeating a call gives true again.
  std::expected<bool, ThoughtError> update_status(std::string_view thought_id, ThoughtStatus status, Instant now,
                                                  const std::optional<json::Value>& final_action) override {
    PgParams params;
    params.text(status_text(status)).text(store::pg_time_text(now), pg_type::timestamptz);
    store::pg_optional_jsonb(params, agent::encode_json_column(final_action)).text(thought_id);
    auto result = write(kUpdateStatus, params, "update_thought_status");
    if (!result) return std::unexpected(std::move(result.error()));
    return store::pg_affected_rows(result->get()) > 0;
  }

  std::expected<std::optional<Thought>, ThoughtError> get(std::string_view thought_id) override {
    auto result = run(kSelectById.c_str(), PgParams().text(thought_id), "get_thought");
    if (!result) return std::unexpected(std::move(result.error()));
    // An unknown id is an empty optional inside a successful result, which callers must keep apart
    // from the error case.
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto thought = thought_from_row({result->get(), 0});
    if (!thought) return std::unexpected(std::move(thought.error()));
    return std::move(*thought);
  }

  // Only the WHERE text and the placeholder numbers go into the SQL; the filter values travel as
  // parameters. LIMIT is a parameter too, so where.values has to carry the limit at the position
  // limit_number names. A thought updated between two pages moves ahead of the cursor and does not
  // show up on the later ones.
  std::expected<std::vector<Thought>, ThoughtError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.thoughts WHERE {} ORDER BY updated_at DESC, thought_id DESC LIMIT ${}",
        thought_columns(), where.where, where.limit_number);
    auto result = run(sql.c_str(), store::pg_list_params(where.values), "list_thoughts");
    if (!result) return std::unexpected(std::move(result.error()));
    return thoughts_of(*result);
  }

  std::expected<bool, ThoughtError> remove(std::string_view thought_id) override {
    auto result = write(kDelete, PgParams().text(thought_id), "delete_thought");
    if (!result) return std::unexpected(std::move(result.error()));
    return store::pg_affected_rows(result->get()) > 0;
  }

  // The root itself comes back too, at walk_depth 0, and an unknown id gives an empty list. Rows
  // deeper than MAX_WALK_DEPTH are left out without an error: were it 2, grandchildren would be
  // returned but not their children. The order follows the stored thought_depth, not the distance
  // walked.
  std::expected<std::vector<Thought>, ThoughtError> descendants(std::string_view thought_id) override {
    auto result = run(kDescendants.c_str(), PgParams().text(thought_id), "get_descendants");
    if (!result) return std::unexpected(std::move(result.error()));
    return thoughts_of(*result);
  }

 private:
  // One statement on one client taken for it; the client goes back when the call ends.
  std::expected<store::PgResult, ThoughtError> run(const char* sql, const PgParams& params, std::string_view label) {
    // A failed checkout keeps its own error and does not get the label. The result may leave this
    // function after the client has gone back, because a PGresult does not depend on its
    // connection.
    auto client = store::record_checkout<ThoughtError>(pool_);
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql, params);
    if (!result) return std::unexpected(pg_error(label, result.error()));
    return std::move(*result);
  }

  // One write, which commits by itself, on one client taken for it.
  std::expected<store::PgResult, ThoughtError> write(const char* sql, const PgParams& params, std::string_view label) {
    auto client = store::record_checkout<ThoughtError>(pool_);
    if (!client) return std::unexpected(std::move(client.error()));
    return store::pg_write(**client, sql, params, label, pg_error);
  }

  // Not owned: the pool must outlive this store.
  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<ThoughtStore> postgres_thought_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresThoughts>(backend);
}

}  // namespace rodad::thoughts
