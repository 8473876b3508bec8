// The thought bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text with six
// fractional digits and "Z"; JSON members as compact text with object keys in byte order.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"
#include "thoughts/store.h"

namespace rodad::thoughts {
namespace {

using namespace store::sqlite_record_names;

// The calls here come in two forms: with an error object when prepare or exec returned one, and
// without it after a failed step, which yields only a result code. All of them happen while the
// connection lock is held, so no other thread can change the connection's error state first.
constexpr const auto& sqlite_error = store::record_sqlite_error_of<ThoughtError>;

// The numbers ?1 to ?15 have to agree with the column order of thought_columns() and with the
// indexes in bind_thought. On a conflict the whole row takes the new values, so an absent optional
// member erases what was stored.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver_thoughts ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT(thought_id) DO UPDATE SET created_at = excluded.created_at, "
    "source_task_id = excluded.source_task_id, channel_id = excluded.channel_id, "
    "thought_type = excluded.thought_type, status = excluded.status, updated_at = excluded.updated_at, "
    "round_number = excluded.round_number, content = excluded.content, context_json = excluded.context_json, "
    "thought_depth = excluded.thought_depth, ponder_notes_json = excluded.ponder_notes_json, "
    "parent_thought_id = excluded.parent_thought_id, final_action_json = excluded.final_action_json, "
    "agent_occurrence_id = excluded.agent_occurrence_id",
    thought_columns());
const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver_thoughts WHERE thought_id = ?1", thought_columns());
// UNION and the root's exclusion end the walk when parent links loop back to the root, which is
// the only loop a walk from it can enter.
const std::string kDescendants = fmt::format(
    "WITH RECURSIVE descendants({0}, walk_depth) AS ("
    "SELECT {0}, 0 FROM reruzuver_thoughts WHERE thought_id = ?1 "
    "UNION SELECT {1}, d.walk_depth + 1 FROM reruzuver_thoughts t JOIN descendants d "
    "ON t.parent_thought_id = d.thought_id WHERE t.thought_id <> ?1 AND d.walk_depth < {2}) "
    "SELECT {0} FROM descendants ORDER BY thought_depth, thought_id",
    thought_columns(), thought_columns("t."), MAX_WALK_DEPTH);
// When ?3 is NULL, the action already stored stays in place.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver_thoughts SET status = ?1, updated_at = ?2, "
    "final_action_json = COALESCE(?3, final_action_json) WHERE thought_id = ?4";
constexpr const char* kDelete = "DELETE FROM reruzuver_thoughts WHERE thought_id = ?1";

// The positions must stay in step with ThoughtFilter, as in the PostgreSQL store. The time bounds
// compare text, which works only because the stored width is fixed: with trimmed fractions,
// "00.5Z" would sort after "00.500001Z", since "Z" is greater than "0". A bound must therefore be
// formatted exactly like the stored times.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "source_task_id = ?{}", "status = ?{}",        "agent_occurrence_id = ?{}", "parent_thought_id = ?{}",
    "updated_at >= ?{}",    "updated_at <= ?{}",   "created_at < ?{}",          "created_at >= ?{}",
};
// Compares time text first and thought_id on a tie, matching the descending sort of the listing,
// so rows that share an updated_at are neither repeated nor skipped at a page border. "1=1" fills
// the WHERE clause when no condition applies.
constexpr store::KeysetDialect kListDialect{kListConditions, "(updated_at, thought_id) < (?{}, ?{})", "1=1"};

// Times and JSON are stored as text, so those fields take two steps: fetch the column, then parse
// it through the same reader. Both steps report into rd, which is why one check at the end covers
// the whole row.
std::expected<Thought, ThoughtError> thought_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<ThoughtError> rd(row);
  Thought t;
  t.thought_id = rd.text("thought_id");
  t.source_task_id = rd.text("source_task_id");
  t.channel_id = rd.opt_text("channel_id");
  t.thought_type = rd.text("thought_type");
  t.status = rd.status<ThoughtStatus>(rd.text("status"));
  t.created_at = rd.time(rd.text("created_at"));
  t.updated_at = rd.time(rd.text("updated_at"));
  t.round_number = rd.i32("round_number");
  t.content = rd.text("content");
  t.context = rd.json(rd.opt_text("context_json"));
  t.thought_depth = rd.i32("thought_depth");
  t.ponder_notes = rd.json(rd.opt_text("ponder_notes_json"));
  t.parent_thought_id = rd.opt_text("parent_thought_id");
  t.final_action = rd.json(rd.opt_text("final_action_json"));
  t.agent_occurrence_id = rd.text("agent_occurrence_id");
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

// SQLite parameter indexes start at 1. Each value names its index, so an absent optional leaves
// its own column NULL without shifting the others. Inserting a column in the middle means
// renumbering here and in kUpsert together.
void bind_thought(SqliteStmt& s, const Thought& t) {
  s.bind(1, t.thought_id);
  s.bind(2, t.source_task_id);
  s.bind(3, t.channel_id);
  s.bind(4, t.thought_type);
  s.bind(5, status_text(t.status));
  s.bind(6, store::sqlite_time_text(t.created_at));
  s.bind(7, store::sqlite_time_text(t.updated_at));
  // Widens the 32-bit value to the 64-bit integer that is bound; the braces would reject a
  // narrowing conversion at compile time.
  s.bind(8, int64_t{t.round_number});
  s.bind(9, t.content);
  s.bind(10, agent::encode_json_column(t.context));
  s.bind(11, int64_t{t.thought_depth});
  s.bind(12, agent::encode_json_column(t.ponder_notes));
  s.bind(13, t.parent_thought_id);
  s.bind(14, agent::encode_json_column(t.final_action));
  s.bind(15, t.agent_occurrence_id);
}

// Every row of a read, in order. Preparing fails under "{op} prepare", stepping under "{op} row";
// a row that does not read keeps the reader's own error.
template <class Bind>
std::expected<std::vector<Thought>, ThoughtError> read_thoughts(SqliteConn& conn, const std::string& sql,
                                                                std::string_view op, Bind bind) {
  // The caller must already hold the connection, as the conn passed in comes from with_conn. For a
  // listing, the labels come out as "list_thoughts prepare" and "list_thoughts row".
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(sqlite_error(fmt::format("{} prepare", op), conn, s.error()));
  bind(*s);
  return store::sqlite_rows<Thought, ThoughtError>(conn, *s, fmt::format("{} row", op), [](const SqliteStmt& st) {
    return thought_from_row(SqliteRow(st.get()));
  });
}

// Every public method does its database work inside with_conn, and the helpers take the SqliteConn
// they are given. A helper should not call with_conn itself, since the lock is already held at
// that point.
class SqliteThoughts final : public ThoughtStore {
 public:
  explicit SqliteThoughts(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, ThoughtError> upsert(const Thought& thought) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, ThoughtError> {
      // IMMEDIATE takes the write lock at once, so a database that is busy with another writer
      // fails here, before anything has been written.
      if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(sqlite_error("upsert_thought begin", conn, begun.error()));
      auto written = write(conn, thought);
      // After a successful COMMIT no transaction is open and this does nothing. After a failed
      // insert or commit one may still be open, and it must end here or the next BEGIN on this
      // shared connection would fail. The check is needed because SQLite rolls back by itself on
      // some errors. The ROLLBACK result is dropped so that the caller sees the first error, which
      // write has already built.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return written;
    });
  }

  std::expected<bool, ThoughtError> update_status(std::string_view thought_id, ThoughtStatus status, Instant now,
                                                  const std::optional<json::Value>& final_action) override {
    // Both texts are made before the lock is taken, which keeps formatting out of the locked
    // section, and they live until the statement has run.
    const std::string updated_at = store::sqlite_time_text(now);
    const std::optional<std::string> action = agent::encode_json_column(final_action);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::sqlite_change<ThoughtError>(conn, kUpdateStatus, "update_thought_status exec", [&](SqliteStmt& s) {
        s.bind(1, status_text(status));
        s.bind(2, updated_at);
        s.bind(3, action);
        s.bind(4, thought_id);
      });
    });
  }

  std::expected<bool, ThoughtError> task_stored(std::string_view task_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, ThoughtError> {
      constexpr std::string_view kLabel = "task lookup";
      auto s = SqliteStmt::prepare(conn, "SELECT 1 FROM reruzuver_tasks WHERE task_id = ?1");
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, task_id);
      const int rc = s->step();
      // Only these two codes answer the question. Any other, such as SQLITE_BUSY, has to become an
      // error, or a failed lookup would pass for a missing task.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(sqlite_error(kLabel, conn));
      return rc == SQLITE_ROW;
    });
  }

  std::expected<std::optional<Thought>, ThoughtError> get(std::string_view thought_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<Thought>, ThoughtError> {
      constexpr std::string_view kLabel = "get_thought query";
      auto s = SqliteStmt::prepare(conn, kSelectById);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, thought_id);
      // One step is enough: thought_id is unique, as the conflict clause of the upsert requires,
      // so there is at most one row. SQLITE_DONE on this first step means that the id is unknown.
      const int rc = s->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(kLabel, conn));
      // The row is readable only while the statement stays on it, so the thought is built before s
      // goes out of scope.
      auto thought = thought_from_row(SqliteRow(s->get()));
      if (!thought) return std::unexpected(std::move(thought.error()));
      return std::move(*thought);
    });
  }

  // The SQL text is put together before the lock is taken. The WHERE text, the limit's number and
  // the values all come from one keyset_where result and must be used together, since the numbers
  // refer to positions in where.values.
  std::expected<std::vector<Thought>, ThoughtError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_thoughts WHERE {} ORDER BY updated_at DESC, thought_id DESC LIMIT ?{}",
        thought_columns(), where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) {
      return read_thoughts(conn, sql, "list_thoughts",
                           [&](SqliteStmt& s) { store::bind_list_values(s, where.values); });
    });
  }

  std::expected<bool, ThoughtError> remove(std::string_view thought_id) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::sqlite_change<ThoughtError>(conn, kDelete, "delete_thought exec",
                                                [&](SqliteStmt& s) { s.bind(1, thought_id); });
    });
  }

  // kDescendants uses ?1 twice, for the starting row and for keeping the root out of the recursive
  // part, and a single bind serves both. The root is part of the result, and an unknown id gives
  // an empty list.
  std::expected<std::vector<Thought>, ThoughtError> descendants(std::string_view thought_id) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return read_thoughts(conn, kDescendants, "get_descendants", [&](SqliteStmt& s) { s.bind(1, thought_id); });
    });
  }

 private:
  // The statement and the commit, after BEGIN IMMEDIATE; the caller rolls back what is left open.
  static std::expected<void, ThoughtError> write(SqliteConn& conn, const Thought& thought) {
    auto s = SqliteStmt::prepare(conn, kUpsert);
    if (!s) return std::unexpected(sqlite_error("upsert_thought insert", conn, s.error()));
    bind_thought(*s, thought);
    // The upsert returns no rows, so SQLITE_DONE is the one code that means success.
    if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error("upsert_thought insert", conn));
    // A COMMIT can fail and leave the transaction open, for example when the database is busy;
    // upsert then rolls it back. The error is built here, before that ROLLBACK can replace the
    // connection's message.
    if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(sqlite_error("upsert_thought commit", conn, c.error()));
    return {};
  }

  store::SqliteBackend& backend_;
};

}  // namespace

// The store keeps a reference to the backend, so the backend must outlive the returned object.
std::unique_ptr<ThoughtStore> sqlite_thought_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteThoughts>(backend);
}

}  // namespace rodad::thoughts
