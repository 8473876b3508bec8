// The scheduled-task bodies on SQLite. Every body runs on the calling thread and holds the
// engine's connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text
// with six fractional digits and "Z", so the due listing's text comparison is a time comparison;
// the deferral history is stored as compact text with object keys in byte order.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "scheduled_tasks/store.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::scheduled_tasks {
namespace {

using namespace store::sqlite_record_names;

// The shared error mapper fixed to this domain's error type; its first argument names the step
// that failed.
constexpr const auto& sqlite_error = store::record_sqlite_error_of<ScheduledTaskError>;

// Value ?n belongs to the nth name in SCHEDULED_TASK_COLUMNS, so a new column touches that list,
// the VALUES numbers, the conflict assignments and the bind calls in upsert. created_at is missing
// from the assignments on purpose: a task keeps its first creation time when it is written again.
// The column list is a compile-time constant, so building this string at start-up doesn't depend
// on the order in which source files are initialised.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver_scheduled_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15) ON CONFLICT(id) DO UPDATE SET name = excluded.name, goal_description = excluded.goal_description, "
    "status = excluded.status, defer_until = excluded.defer_until, schedule_cron = excluded.schedule_cron, "
    "trigger_prompt = excluded.trigger_prompt, origin_thought_id = excluded.origin_thought_id, "
    "last_triggered_at = excluded.last_triggered_at, next_trigger_at = excluded.next_trigger_at, "
    "deferral_count = excluded.deferral_count, deferral_history = excluded.deferral_history, "
    "created_by_agent = excluded.created_by_agent, agent_occurrence_id = excluded.agent_occurrence_id",
    SCHEDULED_TASK_COLUMNS);
// A task due exactly at ?2 is included. Tasks that share a next_trigger_at come in no fixed order,
// as nothing breaks the tie. defer_until plays no part in the choice.
const std::string kListDue = fmt::format(
    "SELECT {} FROM reruzuver_scheduled_tasks WHERE agent_occurrence_id = ?1 AND next_trigger_at IS NOT NULL AND "
    "next_trigger_at <= ?2 AND status IN ('PENDING', 'ACTIVE') ORDER BY next_trigger_at ASC LIMIT ?3",
    SCHEDULED_TASK_COLUMNS);

// Works in two passes over the row: first every column is fetched, with times and history kept as
// raw text, then those texts are parsed. A column that can't be read near the end of the row is
// thus met before a malformed time near its start. The reader remembers a failure, so the single
// reads need no checks of their own.
std::expected<ScheduledTask, ScheduledTaskError> task_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<ScheduledTaskError> rd(row);
  ScheduledTask t;
  t.id = rd.text("id");
  t.name = rd.text("name");
  t.goal_description = rd.text("goal_description");
  const std::string status = rd.text("status");
  // The word is looked up only while all reads so far have succeeded, so the text compared really
  // came from the column. A stored word outside the four capitals, even "pending", fails the whole
  // row.
  if (!rd.failed()) {
    if (auto s = status_from_sql_text(status)) t.status = *s;
    else rd.fail("unknown status: " + status);
  }
  const auto defer_until = rd.opt_text("defer_until");
  t.schedule_cron = rd.opt_text("schedule_cron");
  t.trigger_prompt = rd.text("trigger_prompt");
  t.origin_thought_id = rd.text("origin_thought_id");
  const std::string created_at = rd.text("created_at");
  const auto last_triggered_at = rd.opt_text("last_triggered_at");
  const auto next_trigger_at = rd.opt_text("next_trigger_at");
  t.deferral_count = rd.i32("deferral_count");
  const auto history = rd.opt_text("deferral_history");
  t.created_by_agent = rd.opt_text("created_by_agent");
  t.agent_occurrence_id = rd.text("agent_occurrence_id");
  t.defer_until = rd.opt_time(defer_until);
  t.created_at = rd.time(created_at);
  t.last_triggered_at = rd.opt_time(last_triggered_at);
  t.next_trigger_at = rd.opt_time(next_trigger_at);
  t.deferral_history = rd.json(history);
  // The one exit for failures: a partly filled task is never returned.
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

// Fits task_from_row to the row callback of sqlite_rows; the statement must be standing on a row.
std::expected<ScheduledTask, ScheduledTaskError> read_row(const SqliteStmt& s) {
  return task_from_row(SqliteRow(s.get()));
}

// Keeps only a reference to the back-end, which must outlive the store. Each method turns its
// values into column text first and enters with_conn afterwards, so formatting isn't done under
// the connection lock.
class SqliteScheduledTasks final : public ScheduledTaskStore {
 public:
  explicit SqliteScheduledTasks(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, ScheduledTaskError> upsert(const ScheduledTask& t) override {
    // These locals are declared outside the lambdas and so outlive the statement they are bound
    // to.
    const std::string created_at = store::sqlite_time_text(t.created_at);
    const auto defer_until = store::sqlite_time_column(t.defer_until);
    const auto last_triggered_at = store::sqlite_time_column(t.last_triggered_at);
    const auto next_trigger_at = store::sqlite_time_column(t.next_trigger_at);
    const auto history = agent::encode_json_column(t.deferral_history);
    return backend_.with_conn([&](SqliteConn& conn) {
      using R = std::expected<void, ScheduledTaskError>;
      // The body commits as its own last step and returns the commit's result, so a failed commit
      // reaches the caller as a failed upsert. An earlier error returns before the commit is
      // tried.
      return store::in_write_transaction(conn, "upsert_scheduled_task begin", [&]() -> R {
        constexpr std::string_view kInsert = "upsert_scheduled_task insert";
        auto s = SqliteStmt::prepare(conn, kUpsert);
        if (!s) return std::unexpected(sqlite_error(kInsert, conn, s.error()));
        s->bind(1, t.id);
        s->bind(2, t.name);
        s->bind(3, t.goal_description);
        // The capital form is required: a lower-case "pending" would never match the status list
        // in kListDue, and status_from_sql_text would refuse it on reading.
        s->bind(4, sql_text(t.status));
        s->bind(5, defer_until);
        s->bind(6, t.schedule_cron);
        s->bind(7, t.trigger_prompt);
        s->bind(8, t.origin_thought_id);
        s->bind(9, created_at);
        s->bind(10, last_triggered_at);
        s->bind(11, next_trigger_at);
        s->bind(12, int64_t{t.deferral_count});
        s->bind(13, history);
        s->bind(14, t.created_by_agent);
        s->bind(15, t.agent_occurrence_id);
        // An INSERT without RETURNING yields no rows, so SQLITE_DONE is the only successful
        // outcome.
        if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(kInsert, conn));
        return store::sqlite_commit<ScheduledTaskError>(conn, "upsert_scheduled_task commit");
      });
    });
  }

  std::expected<std::vector<ScheduledTask>, ScheduledTaskError> list_due(std::string_view occurrence, Instant now,
                                                                         std::int64_t limit) override {
    // Must be formatted just like the stored times, because SQLite compares the two as text. With
    // a variable number of digits, "03:04:05Z" would sort after "03:04:05.5Z", since 'Z' is
    // greater than '.'.
    const std::string now_text = store::sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<ScheduledTask>, ScheduledTaskError> {
      auto s = SqliteStmt::prepare(conn, kListDue);
      if (!s) return std::unexpected(sqlite_error("list_due_scheduled_tasks prepare", conn, s.error()));
      s->bind(1, occurrence);
      s->bind(2, now_text);
      s->bind(3, limit);
      return store::sqlite_rows<ScheduledTask, ScheduledTaskError>(conn, *s, "list_due_scheduled_tasks row", read_row);
    });
  }

  std::expected<bool, ScheduledTaskError> update_after_trigger(const TriggerUpdate& u) override {
    // The text depends on which optional members are given, so it is built per call; the values
    // themselves are bound, not written into it.
    const std::string sql = fmt::format("UPDATE reruzuver_scheduled_tasks SET {} WHERE id = ?1",
                                        trigger_update_assignments(u, '?'));
    const std::string last_triggered_at = store::sqlite_time_text(u.last_triggered_at);
    // An absent time ends up as NULL, which takes the task out of the due listing until a later
    // write sets one.
    const auto next_trigger_at = store::sqlite_time_column(u.next_trigger_at);
    const auto history = agent::encode_json_column(u.deferral_history);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, ScheduledTaskError> {
      // ON CONFLICT(id) in kUpsert needs id to be unique, so this changes one row at most.
      return store::sqlite_change<ScheduledTaskError>(conn, sql, "update_after_trigger exec", [&](SqliteStmt& s) {
        s.bind(1, u.task_id);
        s.bind(2, last_triggered_at);
        s.bind(3, next_trigger_at);
        s.bind(4, int64_t{u.deferral_count});
        // Repeats the counting of trigger_update_assignments: the history, if there is one, takes
        // 5 and the status the next free number. If the order or the conditions differed between
        // the two, a value would land in the wrong column.
        int next = 5;
        if (history) s.bind(next++, *history);
        if (u.status) s.bind(next, sql_text(*u.status));
      });
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<ScheduledTaskStore> sqlite_scheduled_task_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteScheduledTasks>(backend);
}

}  // namespace rodad::scheduled_tasks
