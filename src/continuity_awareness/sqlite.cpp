// The continuity bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text with six
// fractional digits and "Z", so ordering by the text is ordering by time; the two JSON members
// are stored as compact text with object keys in byte order. The connection enforces foreign
// keys, so a missing graph node refuses the insert itself.
#include <fmt/format.h>

#include <limits>

#include "codec/record_rows.h"
#include "continuity_awareness/store.h"
#include "json/json.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::continuity_awareness {
namespace {

using namespace store::sqlite_record_names;

constexpr store::SqliteClassifier<ContinuityError> kClassify = &store::record_sqlite_key_error<ContinuityError>;
constexpr const auto& sqlite_error = store::record_sqlite_error_of<ContinuityError, kClassify>;

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver_continuity_awareness WHERE id = ?1", CONTINUITY_COLUMNS);
const std::string kSelectLatest = fmt::format(
    "SELECT {} FROM reruzuver_continuity_awareness WHERE agent_id = ?1 ORDER BY shutdown_timestamp DESC LIMIT 1",
    CONTINUITY_COLUMNS);
const std::string kInsert = fmt::format(
    "INSERT OR IGNORE INTO reruzuver_continuity_awareness ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14)",
    CONTINUITY_COLUMNS);
// The count is a 32-bit number wherever it is read back; at the top the new value is NULL, which
// the column refuses, so the row keeps its count instead of one no reader could decode.
constexpr const char* kReactivate =
    "UPDATE reruzuver_continuity_awareness SET reactivation_count = CASE WHEN reactivation_count < 2147483647 THEN "
    "reactivation_count + 1 END WHERE id = ( SELECT id FROM reruzuver_continuity_awareness WHERE agent_id = ?1 AND "
    "is_terminal = 0 ORDER BY shutdown_timestamp DESC LIMIT 1 )";

// A stored JSON member: NULL and the empty text are absent.
std::expected<std::optional<json::Value>, ContinuityError> json_from_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto v = json::parse(*text);
  if (!v)
    return std::unexpected(
        ContinuityError(r::Backend{fmt::format("decode JSON: {} (raw={})", v.error().to_string(), *text)}));
  return std::move(*v);
}

// Every column is read first; then the scope word, the two times, the JSON texts and the
// count's range are judged, in that order.
std::expected<ContinuityAwareness, ContinuityError> continuity_from_sqlite_row(const SqliteRow& row) {
  codec::SqliteRecordRow<ContinuityError> rd(row);
  ContinuityAwareness c;
  c.id = rd.text("id");
  c.agent_id = rd.text("agent_id");
  const std::string shutdown = rd.text("shutdown_timestamp");
  const std::int64_t terminal = rd.i64("is_terminal");
  c.shutdown_reason = rd.text("shutdown_reason");
  const auto expected = rd.opt_text("expected_reactivation");
  c.initiated_by = rd.text("initiated_by");
  c.final_thoughts = rd.text("final_thoughts");
  const auto unfinished = rd.opt_text("unfinished_tasks");
  c.reactivation_instructions = rd.opt_text("reactivation_instructions");
  const auto deferred = rd.opt_text("deferred_goals");
  c.preservation_node_id = rd.text("preservation_node_id");
  const std::string scope = rd.text("preservation_scope");
  const std::int64_t count = rd.i64("reactivation_count");
  if (rd.failed()) return std::unexpected(rd.take());
  const auto parsed_scope = agent::parse_word<GraphScope>(scope);
  if (!parsed_scope)
    return std::unexpected(
        ContinuityError(r::Backend{fmt::format("decode preservation_scope: unknown vocabulary `{}`", scope)}));
  c.preservation_scope = *parsed_scope;
  c.expected_reactivation = rd.opt_time(expected);
  c.shutdown_timestamp = rd.time(shutdown);
  if (rd.failed()) return std::unexpected(rd.take());
  auto tasks = json_from_text(unfinished);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  c.unfinished_tasks = std::move(*tasks);
  auto goals = json_from_text(deferred);
  if (!goals) return std::unexpected(std::move(goals.error()));
  c.deferred_goals = std::move(*goals);
  c.is_terminal = terminal != 0;
  if (count < std::numeric_limits<std::int32_t>::min() || count > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(ContinuityError(
        r::Backend{"decode reactivation_count: out of range integral type conversion attempted"}));
  c.reactivation_count = static_cast<std::int32_t>(count);
  return c;
}

std::expected<ContinuityAwareness, ContinuityError> read_row(const SqliteStmt& s) {
  return continuity_from_sqlite_row(SqliteRow(s.get()));
}

// The first row of `sql` bound to `key`, none when there is no row.
std::expected<std::optional<ContinuityAwareness>, ContinuityError> first_record(SqliteConn& conn,
                                                                                const std::string& sql,
                                                                                std::string_view key,
                                                                                std::string_view label) {
  return store::sqlite_first<ContinuityAwareness, ContinuityError, kClassify>(
      conn, sql, label, [&](SqliteStmt& s) { s.bind(1, key); }, read_row);
}

// Every value the insert binds, prepared before the connection is taken.
struct InsertValues {
  std::string shutdown;
  std::optional<std::string> expected;
  std::optional<std::string> unfinished;
  std::optional<std::string> deferred;
};

class SqliteContinuity final : public ContinuityStore {
 public:
  explicit SqliteContinuity(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::pair<bool, ContinuityAwareness>, ContinuityError> record(const ContinuityAwareness& c) override {
    using R = std::expected<std::pair<bool, ContinuityAwareness>, ContinuityError>;
    const InsertValues v{store::sqlite_time_text(c.shutdown_timestamp), store::sqlite_time_column(c.expected_reactivation),
                         agent::encode_json_column(c.unfinished_tasks), agent::encode_json_column(c.deferred_goals)};
    return backend_.with_conn([&](SqliteConn& conn) -> R {
      return store::immediate_transaction(
          conn, [&](const std::string& text) { return sqlite_error("record_shutdown begin", conn, text); },
          [&]() -> R {
            constexpr std::string_view kInsertLabel = "record_shutdown insert";
            auto s = SqliteStmt::prepare(conn, kInsert);
            if (!s) return std::unexpected(sqlite_error(kInsertLabel, conn, s.error()));
            s->bind(1, c.id);
            s->bind(2, c.agent_id);
            s->bind(3, v.shutdown);
            s->bind(4, std::int64_t{c.is_terminal ? 1 : 0});
            s->bind(5, c.shutdown_reason);
            s->bind(6, v.expected);
            s->bind(7, c.initiated_by);
            s->bind(8, c.final_thoughts);
            s->bind(9, v.unfinished);
            s->bind(10, c.reactivation_instructions);
            s->bind(11, v.deferred);
            s->bind(12, c.preservation_node_id);
            s->bind(13, codec::token(c.preservation_scope));
            s->bind(14, std::int64_t{c.reactivation_count});
            if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(kInsertLabel, conn));
            const bool inserted = conn.changes() > 0;
            constexpr std::string_view kReadback = "record_shutdown readback";
            auto row = first_record(conn, kSelectById, c.id, kReadback);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row)
              return std::unexpected(
                  ContinuityError(r::Backend{fmt::format("{}: Query returned no rows", kReadback)}));
            if (auto done = store::sqlite_commit<ContinuityError, kClassify>(conn, "record_shutdown commit"); !done)
              return std::unexpected(std::move(done.error()));
            return std::pair(inserted, std::move(**row));
          });
    });
  }

  std::expected<std::optional<ContinuityAwareness>, ContinuityError> latest(std::string_view agent_id) override {
    return backend_.with_conn(
        [&](SqliteConn& conn) { return first_record(conn, kSelectLatest, agent_id, "get_latest_shutdown query"); });
  }

  std::expected<Reactivation, ContinuityError> reactivate(std::string_view agent_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<Reactivation, ContinuityError> {
      constexpr std::string_view kLabel = "record_reactivation exec";
      auto s = SqliteStmt::prepare(conn, kReactivate);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, agent_id);
      if (s->step() != SQLITE_DONE) {
        // Only the count's CASE can leave a column NULL: the counter is at its top, which
        // PostgreSQL's INTEGER column refuses as out of range too.
        if (conn.errcode() == SQLITE_CONSTRAINT_NOTNULL) return Reactivation::at_top;
        return std::unexpected(sqlite_error(kLabel, conn));
      }
      return conn.changes() > 0 ? Reactivation::raised : Reactivation::none;
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<ContinuityStore> sqlite_continuity_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteContinuity>(backend);
}

}  // namespace rodad::continuity_awareness
