// The task bodies on PostgreSQL. Each takes one client from the pool with a single checkout (a
// failure is reported at once, never retried). Only the shared claim opens a transaction; every
// other statement commits by itself, so the deferred references of the task table are checked
// at the end of the statement that broke them.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "tasks/store.h"

namespace rodad::tasks {
namespace {

using namespace store::pg_record_names;

// Fixes the error type, so that the function can be handed to pg_select and pg_changed as their
// error mapper.
TaskError pg_error(std::string_view label, const DbError& e) { return store::record_pg_error<TaskError>(label, e); }

const std::string kSelectById = fmt::format("SELECT {} FROM reruzuver.tasks WHERE task_id = $1", TASK_COLUMNS);
// Replaces every column but the key, so an empty optional in the new task clears the stored value.
// Only a conflict on task_id is handled here; a clash on the correlation index still comes back as
// an error, which upsert examines.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver.tasks ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
    "$17, $18) ON CONFLICT (task_id) DO UPDATE SET channel_id = EXCLUDED.channel_id, "
    "created_at = EXCLUDED.created_at, description = EXCLUDED.description, status = EXCLUDED.status, "
    "priority = EXCLUDED.priority, updated_at = EXCLUDED.updated_at, parent_task_id = EXCLUDED.parent_task_id, "
    "context_json = EXCLUDED.context_json, outcome_json = EXCLUDED.outcome_json, "
    "retry_count = EXCLUDED.retry_count, signed_by = EXCLUDED.signed_by, signature = EXCLUDED.signature, "
    "signed_at = EXCLUDED.signed_at, updated_info_available = EXCLUDED.updated_info_available, "
    "updated_info_content = EXCLUDED.updated_info_content, agent_occurrence_id = EXCLUDED.agent_occurrence_id, "
    "images_json = EXCLUDED.images_json",
    TASK_COLUMNS);
// The same condition as the correlation index, so only the row that index holds can answer.
const std::string kSelectByCorrelation = fmt::format(
    "SELECT {} FROM reruzuver.tasks WHERE agent_occurrence_id = $1 AND context_json->>'correlation_id' = $2 "
    "AND jsonb_typeof(context_json->'correlation_id') = 'string'",
    TASK_COLUMNS);
// RETURNING yields one row when the insert took place and none when the task_id was already there;
// claim tells the two apart by that count.
const std::string kClaim = fmt::format(
    "INSERT INTO reruzuver.tasks ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
    "$17, $18) ON CONFLICT (task_id) DO NOTHING RETURNING task_id",
    TASK_COLUMNS);
// A NULL outcome keeps the stored one through COALESCE, so this statement can set an outcome but
// not clear it.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver.tasks SET status = $1, updated_at = $2, outcome_json = COALESCE($3, outcome_json) "
    "WHERE task_id = $4";
constexpr const char* kDelete = "DELETE FROM reruzuver.tasks WHERE task_id = $1";
// Compared with the constraint name in PostgreSQL's error, so it must stay equal to the index's
// name in the schema.
constexpr const char* kCorrelationIndex = "tasks_correlation_id_unique";

// Both updated_at bounds include their value, while the created_at pair forms a half-open range: a
// task created exactly at the upper bound is left out.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "agent_occurrence_id = ${}", "status = ${}",        "channel_id = ${}", "parent_task_id = ${}",
    "updated_at >= ${}",         "updated_at <= ${}",   "created_at < ${}", "created_at >= ${}",
};
// The row comparison follows the list's ORDER BY, both columns descending. task_id breaks ties:
// after a page ending at (10:00, "b"), a task "a" of the same time still comes on the next page.
constexpr store::KeysetDialect kListDialect{kListConditions, "(updated_at, task_id) < (${}, ${})", "TRUE"};

// Columns are read by name, so their order in the SELECT does not matter here, unlike in
// task_params. The row borrows the result's pointer, so the result must live until the task is
// built.
std::expected<Task, TaskError> task_from_row(const PgRow& row) {
  codec::PgRecordRow<TaskError> rd(row);
  Task t;
  t.status = rd.status<TaskStatus>(rd.get<std::string>("status"));
  t.task_id = rd.get<std::string>("task_id");
  t.channel_id = rd.get<std::string>("channel_id");
  t.description = rd.get<std::string>("description");
  t.priority = rd.get<std::int32_t>("priority");
  t.created_at = rd.get<Instant>("created_at");
  t.updated_at = rd.get<Instant>("updated_at");
  t.parent_task_id = rd.get<std::optional<std::string>>("parent_task_id");
  t.context = rd.get<std::optional<json::Value>>("context_json");
  t.outcome = rd.get<std::optional<json::Value>>("outcome_json");
  t.retry_count = rd.get<std::int32_t>("retry_count");
  t.signed_by = rd.get<std::optional<std::string>>("signed_by");
  t.signature = rd.get<std::optional<std::string>>("signature");
  t.signed_at = rd.get<std::optional<Instant>>("signed_at");
  t.updated_info_available = rd.get<bool>("updated_info_available");
  t.updated_info_content = rd.get<std::optional<std::string>>("updated_info_content");
  t.agent_occurrence_id = rd.get<std::string>("agent_occurrence_id");
  t.images = rd.get<std::optional<json::Value>>("images_json");
  // The reader keeps a failure instead of stopping the reads, so this one test covers all the
  // fields above and a partly filled task is never returned.
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

// Parameter n for column n.
PgParams task_params(const Task& t) {
  // kUpsert and kClaim share these parameters. A new column needs a placeholder in both, a call
  // here at the same position, and a place in the upsert's SET list, without which an existing row
  // would keep its old value.
  PgParams p;
  p.text(t.task_id).text(t.channel_id).text(t.description).text(status_text(t.status));
  p.integer(t.priority, pg_type::int4);
  p.text(store::pg_time_text(t.created_at), pg_type::timestamptz);
  p.text(store::pg_time_text(t.updated_at), pg_type::timestamptz);
  store::pg_optional_text(p, t.parent_task_id);
  store::pg_optional_jsonb(p, agent::encode_json_column(t.context));
  store::pg_optional_jsonb(p, agent::encode_json_column(t.outcome));
  p.integer(t.retry_count, pg_type::int4);
  store::pg_optional_text(p, t.signed_by);
  store::pg_optional_text(p, t.signature);
  store::pg_optional_time(p, t.signed_at);
  p.boolean(t.updated_info_available);
  store::pg_optional_text(p, t.updated_info_content);
  p.text(t.agent_occurrence_id);
  store::pg_optional_jsonb(p, agent::encode_json_column(t.images));
  return p;
}

// The one row a read must find; any other count fails under `label`.
std::expected<Task, TaskError> exactly_one(const store::PgResult& result, std::string_view label) {
  // After an upsert the count can be zero although the write succeeded: the two statements are
  // separate transactions, and another session may delete the task between them.
  if (PQntuples(result.get()) != 1)
    return std::unexpected(
        TaskError(r::Backend{fmt::format("{}: query returned an unexpected number of rows", label)}));
  return task_from_row({result.get(), 0});
}

class PostgresTasks final : public TaskStore {
 public:
  explicit PostgresTasks(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<std::optional<Task>, TaskError> get(std::string_view task_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kSelectById.c_str(), PgParams().text(task_id));
    if (!result) return std::unexpected(pg_error("get_task", result.error()));
    // A missing task is an ordinary answer here, whereas read_one treats it as an error.
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto task = task_from_row({result->get(), 0});
    if (!task) return std::unexpected(std::move(task.error()));
    return std::move(*task);
  }

  std::expected<std::vector<Task>, TaskError> list(const store::KeysetQuery& query) override {
    // One call yields both the condition text and its values, which keeps the parameter numbers in
    // step with them; the LIMIT is a parameter too, under the number returned here.
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver.tasks WHERE {} ORDER BY updated_at DESC, task_id DESC LIMIT ${}",
                    TASK_COLUMNS, where.where, where.limit_number);
    return store::pg_select<Task, TaskError>(pool_, sql.c_str(), store::pg_list_params(where.values), "list_tasks",
                                             pg_error, [](const PGresult* r, int i) { return task_from_row({r, i}); });
  }

  // Stores the task, or returns the one that already holds its correlation id. If task A holds
  // "c1" and a new task B of the same occurrence brings "c1", B is not written and the answer is
  // already_exists with A.
  std::expected<std::pair<UpsertOutcome, Task>, TaskError> upsert(
      const Task& task, const std::optional<std::string>& correlation_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto written = store::pg_execute(**client, kUpsert.c_str(), task_params(task));
    if (written) {
      auto row = read_one(**client, kSelectById, PgParams().text(task.task_id), "upsert_task readback");
      // The upsert committed by itself: the task is stored whatever its read-back says.
      if (!row)
        return std::unexpected(TaskError(r::Backend{store::after_commit_text("upsert_task", row.error().message())}));
      return std::pair(UpsertOutcome::stored, std::move(*row));
    }
    const DbError& e = written.error();
    // The statement commits by itself, so a connection lost before the answer leaves it unknown
    // whether the task was stored. This is tested first and gets its own text, apart from errors
    // the server reported.
    if (store::pg_commit_unanswered(e, (*client)->get()))
      return std::unexpected(TaskError(r::Backend{store::lost_commit_text("upsert_task", e.text())}));
    // 23505 is PostgreSQL's code for any unique violation, so the constraint name is needed as
    // well to know that the correlation id is what clashed.
    if (e.sqlstate != "23505" || e.constraint != kCorrelationIndex) return std::unexpected(pg_error("upsert_task", e));
    // Without the id there is no key to find the holder by, so the clash is returned as an error.
    if (!correlation_id)
      return std::unexpected(TaskError(r::Backend{fmt::format(
          "upsert_task: tasks_correlation_id_unique fired with no correlation_id: {}", e.message)}));
    // The failed insert was a transaction of its own, so the same client can run this query at
    // once; inside an open transaction PostgreSQL would refuse it until a rollback. The occurrence
    // is part of the key, as the same correlation id may exist under another one.
    auto holder = read_one(**client, kSelectByCorrelation, PgParams().text(task.agent_occurrence_id).text(*correlation_id),
                           "upsert_task correlation readback");
    if (!holder) return std::unexpected(std::move(holder.error()));
    return std::pair(UpsertOutcome::already_exists, std::move(*holder));
  }

  // The flag is true for the caller whose insert made the row. When two sessions claim "t1" at
  // once, the second insert waits for the first transaction; if that commits, the second inserts
  // nothing and, at PostgreSQL's default isolation, reads the first one's row and returns false
  // with it.
  std::expected<std::pair<bool, Task>, TaskError> claim(const Task& task) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(TaskError(r::Backend{fmt::format("begin tx: {}", begun.error().message)}));
    // The pool rolls back whatever a failure leaves open when the client goes back.
    auto inserted = store::pg_execute(conn, kClaim.c_str(), task_params(task));
    if (!inserted) return std::unexpected(pg_error("try_claim_shared_task insert", inserted.error()));
    // Reading before the commit, on the same connection, shows this call's own insert. If the read
    // fails, the return skips the COMMIT and the claim is not kept.
    auto row = read_one(conn, kSelectById, PgParams().text(task.task_id), "try_claim_shared_task readback");
    if (!row) return std::unexpected(std::move(row.error()));
    // A parent that does not exist is found only here, the reference being deferred; it is the
    // caller's conflict like the same refusal at the insert.
    if (auto done = conn.exec("COMMIT"); !done) {
      // A COMMIT without an answer may or may not have taken effect, so it is kept apart from a
      // refused one, after which nothing of the claim is stored.
      if (store::pg_commit_unanswered(done.error(), conn.get()))
        return std::unexpected(
            TaskError(r::Backend{store::lost_commit_text("try_claim_shared_task", done.error().text())}));
      return std::unexpected(pg_error("commit", done.error()));
    }
    // The count comes from the insert's RETURNING, since the read-back finds a row in either case.
    return std::pair(PQntuples(inserted->get()) == 1, std::move(*row));
  }

  // The WHERE tests the id alone, so the new status replaces whatever status is stored.
  std::expected<bool, TaskError> update_status(std::string_view task_id, TaskStatus status, Instant now,
                                               const std::optional<json::Value>& outcome) override {
    PgParams params;
    params.text(status_text(status)).text(store::pg_time_text(now), pg_type::timestamptz);
    // The calls must keep the order of $1 to $4 in kUpdateStatus: status, time, outcome, then the
    // id.
    store::pg_optional_jsonb(params, agent::encode_json_column(outcome)).text(task_id);
    return store::pg_changed<TaskError>(pool_, kUpdateStatus, params, "update_task_status", pg_error);
  }

  std::expected<bool, TaskError> remove(std::string_view task_id) override {
    return store::pg_changed<TaskError>(pool_, kDelete, PgParams().text(task_id), "delete_task", pg_error);
  }

 private:
  std::expected<store::PooledClient, TaskError> checkout() { return store::record_checkout<TaskError>(pool_); }

  // Takes the connection from its caller instead of checking out a client: on another one, claim's
  // read-back would not see the row it has not yet committed.
  static std::expected<Task, TaskError> read_one(store::PgConn& conn, const std::string& sql, const PgParams& params,
                                                 std::string_view label) {
    auto result = store::pg_execute(conn, sql.c_str(), params);
    if (!result) return std::unexpected(pg_error(label, result.error()));
    return exactly_one(*result, label);
  }

  store::PostgresPool& pool_;
};

}  // namespace

// The store keeps a reference to the backend's pool, so the backend must outlive it.
std::unique_ptr<TaskStore> postgres_task_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresTasks>(backend);
}

}  // namespace rodad::tasks
