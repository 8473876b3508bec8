// The correlation bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text with six
// fractional digits and "Z", so the query's text comparisons are time comparisons; JSON members
// are stored as compact text with object keys in byte order.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "correlations/store.h"
#include "store/record_errors.h"
#include "store/record_names.h"
#include "store/sqlite_backend.h"

namespace rodad::correlations {
namespace {

using namespace store::sqlite_record_names;

// Takes both code and message from the connection, so call it right after the failing step, before
// another call on that connection replaces them.
CorrelationError sqlite_error(std::string_view label, const SqliteConn& conn) {
  return store::record_sqlite_error<CorrelationError>(label, conn.errcode(), conn.errmsg());
}
// For failures whose message the caller already holds, as after a failed prepare or exec; only the
// code is still taken from the connection.
CorrelationError sqlite_error(std::string_view label, const SqliteConn& conn, std::string_view text) {
  return store::record_sqlite_error<CorrelationError>(label, conn.errcode(), text);
}

// The twenty parameters stand in the order of CORRELATION_COLUMNS. The conflict clause names
// correlation_id alone, so a taken id ends as a successful statement that changes no row, while a
// breach of some other constraint still fails.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver_service_correlations ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, ?19, ?20) ON CONFLICT(correlation_id) DO NOTHING",
    CORRELATION_COLUMNS);
const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver_service_correlations WHERE correlation_id = ?1", CORRELATION_COLUMNS);
// A null ?3 makes COALESCE fall back to the stored response_data, so a status change without a
// response keeps the earlier one. It also means that this statement can replace a response but
// cannot set the column back to NULL.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver_service_correlations SET status = ?1, updated_at = ?2, "
    "response_data = COALESCE(?3, response_data) WHERE correlation_id = ?4";

// Indexed by QueryCondition, so the order here must follow that enum: slot 6 is timestamp_after
// and slot 7 timestamp_before. The braces take the parameter number. A row whose timestamp is NULL
// meets neither timestamp bound, since a comparison with NULL is not true in SQL.
constexpr std::array<std::string_view, QUERY_CONDITION_COUNT> kQueryConditions = {
    "service_type = ?{}",        "correlation_type = ?{}", "trace_id = ?{}",   "metric_name = ?{}",
    "agent_occurrence_id = ?{}", "retention_policy = ?{}", "timestamp >= ?{}", "timestamp <= ?{}",
    "updated_at >= ?{}",         "updated_at <= ?{}",
};
// The row-value comparison goes by updated_at first and by correlation_id on a tie, matching the
// query's descending order. After a cursor at (T, "m"), a row (T, "k") is still to come and (T,
// "p") is not. The last text keeps the WHERE clause valid when there is no condition.
constexpr store::KeysetDialect kQueryDialect{kQueryConditions, "(updated_at, correlation_id) < (?{}, ?{})", "1=1"};

// Columns are read first and the JSON and time texts converted after, so a row with several
// faults reports the first column read.
std::expected<Correlation, CorrelationError> correlation_from_row(const SqliteRow& row) {
  // The reader remembers a failure instead of returning it from each call, so the columns can be
  // read in a row and tested once at the end.
  codec::SqliteRecordRow<CorrelationError> rd(row);
  Correlation c;
  c.correlation_id = rd.text("correlation_id");
  c.service_type = rd.text("service_type");
  c.handler_name = rd.text("handler_name");
  c.action_type = rd.text("action_type");
  const auto request = rd.opt_text("request_data");
  const auto response = rd.opt_text("response_data");
  // Vocabulary words are converted as they are read, unlike times and JSON, so an unknown status
  // is reported ahead of a fault in a later column.
  c.status = rd.word<CorrelationStatus>("status", rd.text("status"));
  const std::string created_at = rd.text("created_at");
  const std::string updated_at = rd.text("updated_at");
  c.correlation_type = rd.word<CorrelationType>("correlation_type", rd.text("correlation_type"));
  const auto timestamp = rd.opt_text("timestamp");
  c.metric_name = rd.opt_text("metric_name");
  // This column is read from the row directly and not through rd, so the guard is needed to keep
  // an earlier column's failure as the one reported.
  if (!rd.failed()) {
    // REAL affinity hands back integers as reals already; a text or blob is a fault.
    auto value = row.opt_f64("metric_value");
    // The expected holds an optional of its own: a NULL column is a success with an empty
    // optional, which leaves metric_value absent.
    if (value) c.metric_value = *value;
    else rd.fail_column("metric_value", value.error().message());
  }
  c.log_level = rd.opt_text("log_level");
  c.trace_id = rd.opt_text("trace_id");
  c.span_id = rd.opt_text("span_id");
  c.parent_span_id = rd.opt_text("parent_span_id");
  const auto tags = rd.opt_text("tags");
  c.retention_policy = rd.word<CorrelationRetention>("retention_policy", rd.text("retention_policy"));
  c.agent_occurrence_id = rd.text("agent_occurrence_id");
  c.request_data = rd.json(request);
  c.response_data = rd.json(response);
  c.created_at = rd.time(created_at);
  c.updated_at = rd.time(updated_at);
  c.timestamp = rd.opt_time(timestamp);
  c.tags = rd.json(tags);
  // A record with a failed column is dropped here, so callers never get one that is half filled.
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

// An absent time becomes SQL NULL; a present one gets the same text form as created_at and
// updated_at, which the timestamp bounds rely on.
std::optional<std::string> time_column(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return store::sqlite_time_text(*t);
}

// Column n from parameter n.
void bind_correlation(SqliteStmt& s, const Correlation& c) {
  // The numbers must stay in step with CORRELATION_COLUMNS and the placeholders of kInsert. A
  // column put in the middle shifts each later number: one added before metric_value would move
  // that from 13 to 14.
  s.bind(1, c.correlation_id);
  s.bind(2, c.service_type);
  s.bind(3, c.handler_name);
  s.bind(4, c.action_type);
  s.bind(5, agent::encode_json_column(c.request_data));
  s.bind(6, agent::encode_json_column(c.response_data));
  s.bind(7, status_text(c.status));
  s.bind(8, store::sqlite_time_text(c.created_at));
  s.bind(9, store::sqlite_time_text(c.updated_at));
  s.bind(10, codec::token(c.correlation_type));
  s.bind(11, time_column(c.timestamp));
  s.bind(12, c.metric_name);
  // Bound as a double so that the column holds a number; an absent value becomes NULL, and so
  // stays distinct from 0.0.
  if (c.metric_value) sqlite3_bind_double(s.get(), 13, *c.metric_value);
  else s.bind_null(13);
  s.bind(14, c.log_level);
  s.bind(15, c.trace_id);
  s.bind(16, c.span_id);
  s.bind(17, c.parent_span_id);
  s.bind(18, agent::encode_json_column(c.tags));
  s.bind(19, codec::token(c.retention_policy));
  s.bind(20, c.agent_occurrence_id);
}

// Each operation goes through with_conn, and its statement is created and destroyed inside that
// call, so no statement outlives the connection lock.
class SqliteCorrelations final : public CorrelationStore {
 public:
  explicit SqliteCorrelations(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, CorrelationError> record(const Correlation& c) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      // An immediate transaction takes SQLite's write lock at its start, so contention shows up as
      // a begin error and not halfway through. The COMMIT is issued by insert, as its last step.
      return store::immediate_transaction(
          conn, [&](const std::string& text) { return sqlite_error("record_correlation begin", conn, text); },
          [&] { return insert(conn, c); });
    });
  }

  std::expected<std::optional<Correlation>, CorrelationError> get(std::string_view correlation_id) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<Correlation>, CorrelationError> {
      constexpr std::string_view kLabel = "get_correlation query";
      auto s = SqliteStmt::prepare(conn, kSelectById);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, correlation_id);
      const int rc = s->step();
      // Finished without a row means that the id is unknown, which is a success with an empty
      // optional. One step is enough: the conflict clause of kInsert requires correlation_id to be
      // unique.
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(kLabel, conn));
      // The row is converted while the statement still stands on it; SQLite's column data does not
      // last beyond the next step or the end of the statement.
      auto c = correlation_from_row(SqliteRow(s->get()));
      if (!c) return std::unexpected(std::move(c.error()));
      return std::move(*c);
    });
  }

  std::expected<bool, CorrelationError> update_status(std::string_view correlation_id, CorrelationStatus status,
                                                      Instant now,
                                                      const std::optional<json::Value>& response) override {
    // Both texts are made before the lock is taken, which keeps the encoding out of the locked
    // section, and they live until the statement has run.
    const std::optional<std::string> response_text = agent::encode_json_column(response);
    const std::string updated_at = store::sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, CorrelationError> {
      constexpr std::string_view kLabel = "update_correlation_status exec";
      auto s = SqliteStmt::prepare(conn, kUpdateStatus);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, status_text(status));
      s->bind(2, updated_at);
      s->bind(3, response_text);
      s->bind(4, correlation_id);
      if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(kLabel, conn));
      // SQLite counts the rows the WHERE clause matched even when the new values equal the old, so
      // setting the same status again still gives true.
      return conn.changes() > 0;
    });
  }

  std::expected<std::vector<Correlation>, CorrelationError> query(const store::KeysetQuery& query) override {
    // The statement text is built before the lock is taken. The number of the LIMIT parameter
    // comes from keyset_where because it varies with the criteria and the cursor in use.
    const store::KeysetWhere where = store::keyset_where(query, kQueryDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_service_correlations WHERE {} ORDER BY updated_at DESC, correlation_id DESC "
        "LIMIT ?{}",
        CORRELATION_COLUMNS, where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<Correlation>, CorrelationError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("query_correlations prepare", conn, s.error()));
      store::bind_list_values(*s, where.values);
      std::vector<Correlation> rows;
      int rc;
      // The loop ends on any code but SQLITE_ROW, so rc must be looked at afterwards to tell the
      // end of the rows from a failure. One unreadable row, or an error midway, fails the whole
      // query, and the rows gathered so far are dropped.
      while ((rc = s->step()) == SQLITE_ROW) {
        auto c = correlation_from_row(SqliteRow(s->get()));
        if (!c) return std::unexpected(std::move(c.error()));
        rows.push_back(std::move(*c));
      }
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error("query_correlations row", conn));
      return rows;
    });
  }

 private:
  // A taken id also reaches SQLITE_DONE, so the transaction commits with nothing changed and the
  // caller gets plain success. The result does not tell a new record from a duplicate.
  static std::expected<void, CorrelationError> insert(SqliteConn& conn, const Correlation& c) {
    constexpr std::string_view kLabel = "record_correlation insert";
    auto s = SqliteStmt::prepare(conn, kInsert);
    if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
    bind_correlation(*s, c);
    if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(kLabel, conn));
    // The insert has run to its end by now, which matters because SQLite refuses a COMMIT while a
    // write statement is still in progress.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(sqlite_error("record_correlation commit", conn, done.error()));
    return {};
  }

  // Not owned: the backend must outlive this store.
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<CorrelationStore> sqlite_correlation_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteCorrelations>(backend);
}

}  // namespace rodad::correlations
