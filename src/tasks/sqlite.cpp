// The task bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text with six
// fractional digits and "Z", so the listing's text comparisons are time comparisons; JSON members
// are stored as compact text with object keys in byte order.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"
#include "tasks/store.h"

namespace rodad::tasks {
namespace {

using namespace store::sqlite_record_names;

// Called with the statement's error code after a failed prepare, and without one after a failed
// step.
constexpr const auto& sqlite_error = store::record_sqlite_error_of<TaskError>;
constexpr auto commit = store::sqlite_commit<TaskError>;

// Formatted once at start-up. `TASK_COLUMNS` is a compile-time constant, so it is ready whatever
// order the program's globals are initialised in.
const std::string kSelectById = fmt::format("SELECT {} FROM reruzuver_tasks WHERE task_id = ?1", TASK_COLUMNS);
// On a taken id all 17 other columns are replaced, `created_at` included, and an absent optional
// overwrites what was stored: upserting a task without an outcome erases the old one. A column
// added to the table must also join the SET list, or a conflict would keep its old value.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18) ON CONFLICT(task_id) DO UPDATE SET channel_id = excluded.channel_id, "
    "description = excluded.description, status = excluded.status, priority = excluded.priority, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, parent_task_id = excluded.parent_task_id, "
    "context_json = excluded.context_json, outcome_json = excluded.outcome_json, "
    "retry_count = excluded.retry_count, signed_by = excluded.signed_by, signature = excluded.signature, "
    "signed_at = excluded.signed_at, updated_info_available = excluded.updated_info_available, "
    "updated_info_content = excluded.updated_info_content, agent_occurrence_id = excluded.agent_occurrence_id, "
    "images_json = excluded.images_json",
    TASK_COLUMNS);
// The same condition as the correlation index, so only the row that index holds can answer.
const std::string kSelectByCorrelation = fmt::format(
    "SELECT {} FROM reruzuver_tasks WHERE agent_occurrence_id = ?1 AND "
    "json_extract(context_json, '$.correlation_id') = ?2 AND json_type(context_json, '$.correlation_id') = 'text'",
    TASK_COLUMNS);
// Only the id decides a claim; a clash on the correlation index is an error, not a claim lost.
const std::string kClaim = fmt::format(
    "INSERT INTO reruzuver_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18) ON CONFLICT(task_id) DO NOTHING",
    TASK_COLUMNS);
// A NULL third parameter keeps the stored outcome, so this statement can replace an outcome but
// not clear it. With {"a":1} stored, a status change without an outcome leaves {"a":1} in place.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver_tasks SET status = ?1, updated_at = ?2, outcome_json = COALESCE(?3, outcome_json) "
    "WHERE task_id = ?4";
constexpr const char* kDelete = "DELETE FROM reruzuver_tasks WHERE task_id = ?1";

// Position decides meaning: entry n belongs to the n-th `ListCondition`, so the two must be
// reordered together. An entry left out would still compile, as an empty string at the end. The
// bounds differ: a task created exactly at T matches a `created_after` of T but not a
// `created_before` of T, while both `updated_at` bounds include their own instant.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "agent_occurrence_id = ?{}", "status = ?{}",        "channel_id = ?{}", "parent_task_id = ?{}",
    "updated_at >= ?{}",         "updated_at <= ?{}",   "created_at < ?{}", "created_at >= ?{}",
};
// The strict row comparison matches the listing's descending order on both columns. After a cursor
// at (T, "m"), the row (T, "k") still follows and (T, "m") is not repeated; comparing `updated_at`
// alone would skip or repeat tasks that share an instant. "1=1" holds for every row, which keeps
// the WHERE clause valid without conditions.
constexpr store::KeysetDialect kListDialect{kListConditions, "(updated_at, task_id) < (?{}, ?{})", "1=1"};

// The reader keeps a failure to itself, so the calls below go unchecked one by one and the outcome
// is asked for once, at the end.
std::expected<Task, TaskError> task_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<TaskError> rd(row);
  Task t;
  t.task_id = rd.text("task_id");
  t.channel_id = rd.text("channel_id");
  t.description = rd.text("description");
  t.status = rd.status<TaskStatus>(rd.text("status"));
  t.priority = rd.i32("priority");
  // Only the raw text is taken here. These two times and the three JSON columns are converted
  // after the last column has been read.
  const std::string created_at = rd.text("created_at");
  const std::string updated_at = rd.text("updated_at");
  t.parent_task_id = rd.opt_text("parent_task_id");
  const auto context = rd.opt_text("context_json");
  const auto outcome = rd.opt_text("outcome_json");
  t.retry_count = rd.i32("retry_count");
  t.signed_by = rd.opt_text("signed_by");
  t.signature = rd.opt_text("signature");
  t.signed_at = rd.opt_time(rd.opt_text("signed_at"));
  t.updated_info_available = rd.flag("updated_info_available");
  t.updated_info_content = rd.opt_text("updated_info_content");
  t.agent_occurrence_id = rd.text("agent_occurrence_id");
  const auto images = rd.opt_text("images_json");
  t.created_at = rd.time(created_at);
  t.updated_at = rd.time(updated_at);
  t.context = rd.json(context);
  t.outcome = rd.json(outcome);
  t.images = rd.json(images);
  // Has to come before the return: after a failure `t` may hold members that were never properly
  // read.
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

// Gives single reads and listings the same row reader, so a stored row decodes alike on both
// paths.
std::expected<Task, TaskError> read_row(const SqliteStmt& s) { return task_from_row(SqliteRow(s.get())); }

// Column n from parameter n.
void bind_task(SqliteStmt& s, const Task& t) {
  // Serves both `kUpsert` and `kClaim`, which list the same 18 columns. SQLite treats an unbound
  // parameter as NULL, so a bind forgotten here would not fail by itself but send NULL to its
  // column.
  s.bind(1, t.task_id);
  s.bind(2, t.channel_id);
  s.bind(3, t.description);
  s.bind(4, status_text(t.status));
  s.bind(5, int64_t{t.priority});
  s.bind(6, store::sqlite_time_text(t.created_at));
  s.bind(7, store::sqlite_time_text(t.updated_at));
  s.bind(8, t.parent_task_id);
  // The encoded text is itself optional, so an absent context stays distinct from one that holds a
  // JSON value.
  s.bind(9, agent::encode_json_column(t.context));
  s.bind(10, agent::encode_json_column(t.outcome));
  s.bind(11, int64_t{t.retry_count});
  s.bind(12, t.signed_by);
  s.bind(13, t.signature);
  s.bind(14, store::sqlite_time_column(t.signed_at));
  s.bind(15, int64_t{t.updated_info_available ? 1 : 0});
  s.bind(16, t.updated_info_content);
  s.bind(17, t.agent_occurrence_id);
  s.bind(18, agent::encode_json_column(t.images));
}

// The first row's task, none when there is no row. Preparing and stepping fail under `label`; a
// row that does not read keeps the reader's own error.
template <class Bind>
std::expected<std::optional<Task>, TaskError> first_task(SqliteConn& conn, const std::string& sql,
                                                         std::string_view label, Bind bind) {
  return store::sqlite_first<Task, TaskError>(conn, sql, label, bind, read_row);
}

// A read that must find its row.
std::expected<Task, TaskError> required(std::expected<std::optional<Task>, TaskError> r, std::string_view label) {
  // An error passes through unchanged, keeping its kind; only a successful read without a row is
  // turned into a new error, such as "upsert_task readback: Query returned no rows".
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(TaskError(r::Backend{fmt::format("{}: Query returned no rows", label)}));
  // The first star opens the expected, the second the optional inside it; both were checked above.
  return std::move(**r);
}

// Holds no state besides the backend reference and prepares its statements anew in each call.
// `upsert` and `claim` write and then read back, so they run in an explicit write transaction; the
// other methods run a single statement each and open none.
class SqliteTasks final : public TaskStore {
 public:
  explicit SqliteTasks(store::SqliteBackend& backend) : backend_(backend) {}

  // A missing id is a success with an empty optional, not an error, unlike the readbacks that go
  // through `required`.
  std::expected<std::optional<Task>, TaskError> get(std::string_view task_id) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return first_task(conn, kSelectById, "get_task query", [&](SqliteStmt& s) { s.bind(1, task_id); });
    });
  }

  std::expected<std::vector<Task>, TaskError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    // The text depends on which conditions the query carries, so it is built per call, before the
    // connection is taken. Only placeholders enter it; the values are bound afterwards. Both sort
    // columns descend together, as the cursor comparison in `kListDialect` requires.
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver_tasks WHERE {} ORDER BY updated_at DESC, task_id DESC LIMIT ?{}",
                    TASK_COLUMNS, where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<Task>, TaskError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("list_tasks prepare", conn, s.error()));
      store::bind_list_values(*s, where.values);
      return store::sqlite_rows<Task, TaskError>(conn, *s, "list_tasks row", read_row);
    });
  }

  std::expected<std::pair<UpsertOutcome, Task>, TaskError> upsert(
      const Task& task, const std::optional<std::string>& correlation_id) override {
    using R = std::expected<std::pair<UpsertOutcome, Task>, TaskError>;
    return backend_.with_conn([&](SqliteConn& conn) {
      // The transaction makes the write and the readback one unit, so no other writer can change
      // the row between them. The body commits on its own successful paths, and a return with an
      // error skips the commit.
      return store::in_write_transaction(conn, "upsert_task begin", [&]() -> R {
        auto s = SqliteStmt::prepare(conn, kUpsert);
        if (!s) return std::unexpected(sqlite_error("upsert_task insert", conn, s.error()));
        bind_task(*s, task);
        // The row is read back instead of returning `task`, because the stored form can differ: a
        // context of {"b":1,"a":2} is kept as {"a":2,"b":1}.
        if (s->step() == SQLITE_DONE) {
          auto row = required(first_task(conn, kSelectById, "upsert_task readback",
                                         [&](SqliteStmt& q) { q.bind(1, task.task_id); }),
                              "upsert_task readback");
          if (!row) return std::unexpected(std::move(row.error()));
          // Committed before the result is returned, so `stored` is reported only once the commit
          // has succeeded.
          if (auto c = commit(conn, "upsert_task commit"); !c) return std::unexpected(std::move(c.error()));
          return std::pair(UpsertOutcome::stored, std::move(*row));
        }
        // The key conflict is resolved by the statement itself; the one unique constraint left to
        // refuse it is the correlation index.
        if (conn.errcode() != SQLITE_CONSTRAINT_UNIQUE) return std::unexpected(sqlite_error("upsert_task insert", conn));
        // Without an id there is no holder to look up, so the refusal is reported as a backend
        // error. The message is taken before any other statement runs on the connection, as that
        // could replace it.
        if (!correlation_id)
          return std::unexpected(TaskError(r::Backend{fmt::format(
              "upsert_task: tasks_correlation_id_unique fired with no correlation_id: {}", conn.errmsg())}));
        // A refusal by a unique index undoes only its own statement and leaves the transaction
        // open, so the holder can be read within it and cannot disappear in between.
        auto holder = required(first_task(conn, kSelectByCorrelation, "upsert_task correlation readback",
                                          [&](SqliteStmt& q) {
                                            // Both values are needed, since two occurrences may
                                            // each have a task with the same correlation id.
                                            q.bind(1, task.agent_occurrence_id);
                                            q.bind(2, *correlation_id);
                                          }),
                               "upsert_task correlation readback");
        if (!holder) return std::unexpected(std::move(holder.error()));
        if (auto c = commit(conn, "upsert_task commit"); !c) return std::unexpected(std::move(c.error()));
        // The returned task is the holder, usually under another id. If "t1" holds "c" and "t2" of
        // the same occurrence is upserted with "c", the caller gets `already_exists` with "t1",
        // and nothing of "t2" is written.
        return std::pair(UpsertOutcome::already_exists, std::move(*holder));
      });
    });
  }

  // Unlike `upsert`, this leaves an existing row of the same id untouched, so of several callers
  // claiming one id a single one inserts it and the others receive that row.
  std::expected<std::pair<bool, Task>, TaskError> claim(const Task& task) override {
    using R = std::expected<std::pair<bool, Task>, TaskError>;
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::in_write_transaction(conn, "try_claim_shared_task begin", [&]() -> R {
        constexpr std::string_view kInsert = "try_claim_shared_task insert";
        auto s = SqliteStmt::prepare(conn, kClaim);
        if (!s) return std::unexpected(sqlite_error(kInsert, conn, s.error()));
        bind_task(*s, task);
        if (s->step() != SQLITE_DONE) {
          // Another task of the occurrence holds the correlation id: the claim cannot succeed on a
          // retry, so it is the caller's conflict, as on PostgreSQL.
          if (conn.errcode() == SQLITE_CONSTRAINT_UNIQUE)
            return std::unexpected(TaskError(r::Conflict{fmt::format("{}: {}", kInsert, conn.errmsg())}));
          return std::unexpected(sqlite_error(kInsert, conn));
        }
        // A lost claim also ends in SQLITE_DONE, so the step result cannot tell the two cases
        // apart. The change count can: 1 when the row went in, 0 when DO NOTHING applied.
        const bool inserted = conn.changes() == 1;
        // On a lost claim this reads the earlier claimant's row, whose members may differ from
        // those of `task`.
        auto row = required(first_task(conn, kSelectById, "try_claim_shared_task readback",
                                       [&](SqliteStmt& q) { q.bind(1, task.task_id); }),
                            "try_claim_shared_task readback");
        if (!row) return std::unexpected(std::move(row.error()));
        if (auto c = commit(conn, "try_claim_shared_task commit"); !c) return std::unexpected(std::move(c.error()));
        return std::pair(inserted, std::move(*row));
      });
    });
  }

  // The previous status is not consulted, so a completed task can be set back to pending here;
  // rules on transitions would have to be applied by the caller. `now` is stored without comparing
  // it to the old `updated_at`, and it decides the task's new place in the listing.
  std::expected<bool, TaskError> update_status(std::string_view task_id, TaskStatus status, Instant now,
                                               const std::optional<json::Value>& outcome) override {
    // Both texts are made before the connection is taken, so the lock is not held while an outcome
    // is encoded.
    const std::string updated_at = store::sqlite_time_text(now);
    const std::optional<std::string> outcome_text = agent::encode_json_column(outcome);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, TaskError> {
      return store::sqlite_change<TaskError>(conn, kUpdateStatus, "update_task_status exec", [&](SqliteStmt& s) {
        s.bind(1, status_text(status));
        s.bind(2, updated_at);
        // An absent outcome is bound as NULL, on which the COALESCE in `kUpdateStatus` relies to
        // keep the stored one.
        s.bind(3, outcome_text);
        s.bind(4, task_id);
      });
    });
  }

  // Deletes by id alone, whatever the status, so an active task is removed just like a finished
  // one.
  std::expected<bool, TaskError> remove(std::string_view task_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, TaskError> {
      return store::sqlite_change<TaskError>(conn, kDelete, "delete_task exec", [&](SqliteStmt& s) {
        s.bind(1, task_id);
      });
    });
  }

 private:
  // Not owned: the backend must outlive every store made from it.
  store::SqliteBackend& backend_;
};

}  // namespace

// The class is local to this unit, so callers hold it only as a `TaskStore` and destroy it through
// that base's virtual destructor.
std::unique_ptr<TaskStore> sqlite_task_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteTasks>(backend);
}

}  // namespace rodad::tasks
