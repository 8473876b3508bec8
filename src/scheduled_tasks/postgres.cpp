// The scheduled-task bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried) and runs one statement in autocommit,
// so the deferred reference to the originating thought is checked as that statement commits.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "scheduled_tasks/store.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::scheduled_tasks {
namespace {

using namespace store::pg_record_names;

// Fixes the error type, so that the store helpers below can all take this one function as their
// error mapper.
ScheduledTaskError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<ScheduledTaskError>(label, e);
}

// The placeholders follow the order of SCHEDULED_TASK_COLUMNS, and upsert must bind its 15
// parameters in that same order. On conflict, 13 columns are overwritten; `id` is the key, and
// `created_at` is left out so that a rewritten task keeps its first creation time.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver.scheduled_tasks ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15) ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, goal_description = EXCLUDED.goal_description, "
    "status = EXCLUDED.status, defer_until = EXCLUDED.defer_until, schedule_cron = EXCLUDED.schedule_cron, "
    "trigger_prompt = EXCLUDED.trigger_prompt, origin_thought_id = EXCLUDED.origin_thought_id, "
    "last_triggered_at = EXCLUDED.last_triggered_at, next_trigger_at = EXCLUDED.next_trigger_at, "
    "deferral_count = EXCLUDED.deferral_count, deferral_history = EXCLUDED.deferral_history, "
    "created_by_agent = EXCLUDED.created_by_agent, agent_occurrence_id = EXCLUDED.agent_occurrence_id",
    SCHEDULED_TASK_COLUMNS);
// The bound is inclusive and the earliest trigger comes first, so the limit drops the latest ones.
// With triggers at 09:00, 09:05 and 09:10, a time of 09:05 and a limit of 1, the 09:00 task is
// returned. Tasks without a next trigger or in another status are not selected.
const std::string kListDue = fmt::format(
    "SELECT {} FROM reruzuver.scheduled_tasks WHERE agent_occurrence_id = $1 AND next_trigger_at IS NOT NULL AND "
    "next_trigger_at <= $2 AND status IN ('PENDING', 'ACTIVE') ORDER BY next_trigger_at ASC LIMIT $3",
    SCHEDULED_TASK_COLUMNS);

std::expected<ScheduledTask, ScheduledTaskError> task_from_row(const PgRow& row) {
  codec::PgRecordRow<ScheduledTaskError> rd(row);
  ScheduledTask t;
  const std::string status = rd.get<std::string>("status");
  // The text is interpreted only if it was read; otherwise a failed read would be reported as an
  // unknown status.
  if (!rd.failed()) {
    if (auto s = status_from_sql_text(status)) t.status = *s;
    else rd.fail("unknown status: " + status);
  }
  t.id = rd.get<std::string>("id");
  t.name = rd.get<std::string>("name");
  t.goal_description = rd.get<std::string>("goal_description");
  t.defer_until = rd.get<std::optional<Instant>>("defer_until");
  t.schedule_cron = rd.get<std::optional<std::string>>("schedule_cron");
  t.trigger_prompt = rd.get<std::string>("trigger_prompt");
  t.origin_thought_id = rd.get<std::string>("origin_thought_id");
  t.created_at = rd.get<Instant>("created_at");
  t.last_triggered_at = rd.get<std::optional<Instant>>("last_triggered_at");
  t.next_trigger_at = rd.get<std::optional<Instant>>("next_trigger_at");
  t.deferral_count = rd.get<std::int32_t>("deferral_count");
  t.deferral_history = rd.get<std::optional<json::Value>>("deferral_history");
  t.created_by_agent = rd.get<std::optional<std::string>>("created_by_agent");
  t.agent_occurrence_id = rd.get<std::string>("agent_occurrence_id");
  // The row reader remembers failure, so the reads above need no checks of their own. The
  // half-filled task is dropped here and is returned only when no column failed.
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

// Adapts the row decoder to the result-and-index callback that pg_select takes.
std::expected<ScheduledTask, ScheduledTaskError> read_row(const PGresult* result, int i) {
  return task_from_row({result, i});
}

// Keeps only a reference to the backend's pool, so the backend must outlive the store.
class PostgresScheduledTasks final : public ScheduledTaskStore {
 public:
  explicit PostgresScheduledTasks(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, ScheduledTaskError> upsert(const ScheduledTask& t) override {
    // Parameters are positional. An absent optional must still take its place, or each later value
    // would land in the wrong column.
    PgParams p;
    p.text(t.id).text(t.name).text(t.goal_description).text(sql_text(t.status));
    store::pg_optional_time(p, t.defer_until);
    store::pg_optional_text(p, t.schedule_cron);
    p.text(t.trigger_prompt).text(t.origin_thought_id);
    p.text(store::pg_time_text(t.created_at), pg_type::timestamptz);
    store::pg_optional_time(p, t.last_triggered_at);
    store::pg_optional_time(p, t.next_trigger_at);
    p.integer(t.deferral_count, pg_type::int4);
    store::pg_optional_jsonb(p, agent::encode_json_column(t.deferral_history));
    store::pg_optional_text(p, t.created_by_agent);
    p.text(t.agent_occurrence_id);
    // Taken after the parameters are built, so no client is held while the history is encoded.
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    if (auto written = store::pg_write(**client, kUpsert.c_str(), p, "upsert_scheduled_task", pg_error); !written)
      return std::unexpected(std::move(written.error()));
    return {};
  }

  std::expected<std::vector<ScheduledTask>, ScheduledTaskError> list_due(std::string_view occurrence, Instant now,
                                                                         std::int64_t limit) override {
    PgParams p;
    // Binds $1 to $3 of kListDue. The limit is passed unchanged: 0 gives no rows, and PostgreSQL
    // refuses a negative one.
    p.text(occurrence).text(store::pg_time_text(now), pg_type::timestamptz).integer(limit, pg_type::int8);
    return store::pg_select<ScheduledTask, ScheduledTaskError>(pool_, kListDue.c_str(), p, "list_due_scheduled_tasks",
                                                               pg_error, read_row);
  }

  std::expected<bool, ScheduledTaskError> update_after_trigger(const TriggerUpdate& u) override {
    // Built on each call because the SET list depends on which optional parts the update carries.
    const std::string sql =
        fmt::format("UPDATE reruzuver.scheduled_tasks SET {} WHERE id = $1", trigger_update_assignments(u, '$'));
    PgParams p;
    p.text(u.task_id).text(store::pg_time_text(u.last_triggered_at), pg_type::timestamptz);
    // Bound in every case, unlike the history and status below, so the numbering up to $4 is
    // fixed.
    store::pg_optional_time(p, u.next_trigger_at);
    p.integer(u.deferral_count, pg_type::int4);
    // An absent history or status adds no parameter, and PostgreSQL rejects a statement whose
    // parameter count differs from its placeholders. The assignments must therefore number them
    // alike: history is $5, and status is $6 after a history but $5 without one.
    if (u.deferral_history) store::pg_optional_jsonb(p, agent::encode_json_column(u.deferral_history));
    if (u.status) p.text(sql_text(*u.status));
    return store::pg_changed<ScheduledTaskError>(pool_, sql.c_str(), p, "update_after_trigger", pg_error);
  }

 private:
  // Used by upsert alone; the other two operations hand the pool to their helper.
  std::expected<store::PooledClient, ScheduledTaskError> checkout() {
    return store::record_checkout<ScheduledTaskError>(pool_);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<ScheduledTaskStore> postgres_scheduled_task_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresScheduledTasks>(backend);
}

}  // namespace rodad::scheduled_tasks
