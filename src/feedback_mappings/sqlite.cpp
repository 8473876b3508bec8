// The feedback-mapping bodies on SQLite. Every body runs on the calling thread and holds the
// engine's connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text
// with six fractional digits and "Z", so the listings' text comparisons are time comparisons. The
// thought reference is immediate here: a mapping naming a missing thought is refused at its
// INSERT.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "feedback_mappings/store.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::feedback_mappings {
namespace {

using namespace store::sqlite_record_names;

// This family marks which key refused a write, as its PostgreSQL side does: a missing thought
// ("{} FK: {}") and a taken id ("{} UNIQUE: {}") are conflicts; any other constraint refuses the
// input; the rest is the back-end's.
FeedbackMappingsError sqlite_error(std::string_view label, const SqliteConn& conn, std::string_view text) {
  return store::record_sqlite_key_error<FeedbackMappingsError>(label, conn.errcode(), text);
}
FeedbackMappingsError sqlite_error(std::string_view label, const SqliteConn& conn) {
  return sqlite_error(label, conn, conn.errmsg());
}

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver_feedback_mappings WHERE feedback_id = ?1", FEEDBACK_COLUMNS);
const std::string kInsert = fmt::format(
    "INSERT OR IGNORE INTO reruzuver_feedback_mappings ({}) VALUES (?1, ?2, ?3, ?4, ?5)", FEEDBACK_COLUMNS);
const std::string kForThought = fmt::format(
    "SELECT {} FROM reruzuver_feedback_mappings WHERE target_thought_id = ?1 ORDER BY created_at DESC, "
    "feedback_id DESC LIMIT ?2",
    FEEDBACK_COLUMNS);

constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "source_message_id = ?{}", "feedback_type = ?{}", "created_at >= ?{}", "created_at <= ?{}"};
constexpr store::KeysetDialect kListDialect{kListConditions, "", ""};

std::expected<FeedbackMapping, FeedbackMappingsError> mapping_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<FeedbackMappingsError> rd(row);
  FeedbackMapping m;
  m.feedback_id = rd.text("feedback_id");
  m.source_message_id = rd.opt_text("source_message_id");
  m.target_thought_id = rd.opt_text("target_thought_id");
  m.feedback_type = rd.opt_text("feedback_type");
  m.created_at = rd.time(rd.text("created_at"));
  if (rd.failed()) return std::unexpected(rd.take());
  return m;
}

// Every row of a prepared statement; a read meets no constraint, so a failed step is the
// back-end's as any record store names it.
std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> all_rows(SqliteConn& conn, SqliteStmt& s,
                                                                           std::string_view row_label) {
  return store::sqlite_rows<FeedbackMapping, FeedbackMappingsError>(
      conn, s, row_label, [](const SqliteStmt& st) { return mapping_from_row(SqliteRow(st.get())); });
}

class SqliteFeedback final : public FeedbackStore {
 public:
  explicit SqliteFeedback(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::pair<bool, FeedbackMapping>, FeedbackMappingsError> record(const FeedbackMapping& m) override {
    using R = std::expected<std::pair<bool, FeedbackMapping>, FeedbackMappingsError>;
    const std::string created_at = store::sqlite_time_text(m.created_at);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::in_write_transaction(conn, "record_feedback begin", [&]() -> R {
        auto s = SqliteStmt::prepare(conn, kInsert);
        if (!s) return std::unexpected(sqlite_error("record_feedback insert", conn, s.error()));
        s->bind(1, m.feedback_id);
        s->bind(2, m.source_message_id);
        s->bind(3, m.target_thought_id);
        s->bind(4, m.feedback_type);
        s->bind(5, created_at);
        if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error("record_feedback insert", conn));
        const bool inserted = conn.changes() > 0;
        constexpr std::string_view kReadback = "record_feedback readback";
        auto row = store::sqlite_first<FeedbackMapping, FeedbackMappingsError>(
            conn, kSelectById, kReadback, [&](SqliteStmt& q) { q.bind(1, m.feedback_id); },
            [](const SqliteStmt& q) { return mapping_from_row(SqliteRow(q.get())); });
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row)
          return std::unexpected(FeedbackMappingsError(r::Backend{fmt::format("{}: Query returned no rows", kReadback)}));
        if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(sqlite_error("record_feedback commit", conn, c.error()));
        return std::pair(inserted, std::move(**row));
      });
    });
  }

  std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_for_thought(std::string_view thought_id,
                                                                                       std::int64_t limit) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> {
      auto s = SqliteStmt::prepare(conn, kForThought);
      if (!s) return std::unexpected(sqlite_error("list_feedback_for_thought prepare", conn, s.error()));
      s->bind(1, thought_id);
      s->bind(2, limit);
      return all_rows(conn, *s, "list_feedback_for_thought row");
    });
  }

  std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_feedback_mappings {}ORDER BY created_at DESC, feedback_id DESC LIMIT ?{}",
        FEEDBACK_COLUMNS, feedback_where_clause(where, !query.filters.empty()), where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("list_feedback prepare", conn, s.error()));
      store::bind_list_values(*s, where.values);
      return all_rows(conn, *s, "list_feedback row");
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<FeedbackStore> sqlite_feedback_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteFeedback>(backend);
}

}  // namespace rodad::feedback_mappings
