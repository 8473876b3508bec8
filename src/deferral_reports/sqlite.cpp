// The deferral-report bodies on SQLite. Every body runs on the calling thread and holds the
// engine's connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text
// with six fractional digits and "Z", so the queue's text comparisons are time comparisons; the
// package is stored as compact text with object keys in byte order. The task and thought
// references are immediate here: a report naming a missing one is refused at its INSERT.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "deferral_reports/store.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::deferral_reports {
namespace {

using namespace store::sqlite_record_names;

constexpr const auto& sqlite_error = store::record_sqlite_error_of<DeferralReportsError>;

// The column list is spliced in from DEFERRAL_COLUMNS, so this string and the next are built once
// at start-up and shared by every store object.
const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver_deferral_reports WHERE message_id = ?1", DEFERRAL_COLUMNS);
// The seven parameters follow the order of DEFERRAL_COLUMNS, and the binds in `record` follow the
// same order. OR IGNORE turns a taken message id into a statement that succeeds and changes no
// row; SQLite does not extend that to foreign keys, so a missing task or thought still fails.
const std::string kInsert = fmt::format(
    "INSERT OR IGNORE INTO reruzuver_deferral_reports ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", DEFERRAL_COLUMNS);
// The id is the only condition, so resolving a report that is already resolved replaces its
// earlier time and notes.
constexpr const char* kResolve =
    "UPDATE reruzuver_deferral_reports SET resolved_at = ?1, resolution_notes = ?2 WHERE message_id = ?3";

// Entries stand in the order of the ListCondition enumerators, with `{}` kept open for the
// parameter number. Reordering one without the other would compare a value with the wrong column.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "task_id = ?{}", "thought_id = ?{}", "created_at >= ?{}", "created_at <= ?{}"};
constexpr store::KeysetDialect kListDialect{kListConditions, "", ""};

// All columns are fetched before the package and the times are parsed. The row reader remembers a
// failure, so the single check at the end covers every member and a half-filled report is never
// returned.
std::expected<DeferralReport, DeferralReportsError> report_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<DeferralReportsError> rd(row);
  DeferralReport d;
  d.message_id = rd.text("message_id");
  d.task_id = rd.text("task_id");
  d.thought_id = rd.text("thought_id");
  const auto package = rd.opt_text("package");
  const std::string created_at = rd.text("created_at");
  const auto resolved_at = rd.opt_text("resolved_at");
  d.resolution_notes = rd.opt_text("resolution_notes");
  d.package = rd.json(package);
  d.created_at = rd.time(created_at);
  d.resolved_at = rd.opt_time(resolved_at);
  if (rd.failed()) return std::unexpected(rd.take());
  return d;
}

std::expected<DeferralReport, DeferralReportsError> read_row(const SqliteStmt& s) {
  return report_from_row(SqliteRow(s.get()));
}

// The report of the message id, none when there is no row; preparing and stepping fail under
// `label`.
std::expected<std::optional<DeferralReport>, DeferralReportsError> first_report(SqliteConn& conn,
                                                                                std::string_view message_id,
                                                                                std::string_view label) {
  // Both `get` and the read-back in `record` come through here, so they read a row the same way
  // and differ only in the label their errors carry.
  return store::sqlite_first<DeferralReport, DeferralReportsError>(
      conn, kSelectById, label, [&](SqliteStmt& s) { s.bind(1, message_id); }, read_row);
}

class SqliteDeferrals final : public DeferralStore {
 public:
  // Only a reference is kept, so the backend has to outlive the store.
  explicit SqliteDeferrals(store::SqliteBackend& backend) : backend_(backend) {}

  // Inserts and then reads the row back within one write transaction, so the report returned is
  // the one the table holds. If m1 is stored with notes "a" and a second report comes with m1 and
  // notes "b", the second call returns false and the report with notes "a".
  std::expected<std::pair<bool, DeferralReport>, DeferralReportsError> record(const DeferralReport& d) override {
    using R = std::expected<std::pair<bool, DeferralReport>, DeferralReportsError>;
    // The column texts are made before the connection is taken, which keeps encoding out of the
    // locked part, and as locals of the outer function they outlive the statement they are bound
    // to.
    const auto package = agent::encode_json_column(d.package);
    const std::string created_at = store::sqlite_time_text(d.created_at);
    const auto resolved_at = store::sqlite_time_column(d.resolved_at);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::in_write_transaction(conn, "record_deferral begin", [&]() -> R {
        auto s = SqliteStmt::prepare(conn, kInsert);
        if (!s) return std::unexpected(sqlite_error("record_deferral insert", conn, s.error()));
        s->bind(1, d.message_id);
        s->bind(2, d.task_id);
        s->bind(3, d.thought_id);
        s->bind(4, package);
        s->bind(5, created_at);
        s->bind(6, resolved_at);
        s->bind(7, d.resolution_notes);
        if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error("record_deferral insert", conn));
        // The change count belongs to the connection and not to the statement, so it is taken
        // before anything else can write: 1 for a new row, 0 for an ignored one.
        const bool inserted = conn.changes() > 0;
        constexpr std::string_view kReadback = "record_deferral readback";
        auto row = first_report(conn, d.message_id, kReadback);
        if (!row) return std::unexpected(std::move(row.error()));
        // An insert can also be ignored for a constraint other than the message id, which leaves
        // no row to read back. That becomes an error here instead of a dereference of an empty
        // optional.
        if (!*row)
          return std::unexpected(DeferralReportsError(r::Backend{fmt::format("{}: Query returned no rows", kReadback)}));
        // The commit comes last, so each failure above returns without reaching it.
        if (auto c = store::sqlite_commit<DeferralReportsError>(conn, "record_deferral commit"); !c)
          return std::unexpected(std::move(c.error()));
        return std::pair(inserted, std::move(**row));
      });
    });
  }

  std::expected<std::optional<DeferralReport>, DeferralReportsError> get(std::string_view message_id) override {
    return backend_.with_conn([&](SqliteConn& conn) { return first_report(conn, message_id, "get_deferral query"); });
  }

  std::expected<std::vector<DeferralReport>, DeferralReportsError> list_active(
      const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    // message_id breaks ties between equal times, so the order is fully determined and LIMIT cuts
    // at a definite row. The limit is itself a parameter, numbered by the keyset builder, and is
    // bound along with the condition values.
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_deferral_reports WHERE {} ORDER BY created_at DESC, message_id DESC LIMIT ?{}",
        DEFERRAL_COLUMNS, active_where(where, !query.filters.empty()), where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<DeferralReport>, DeferralReportsError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("list_active_deferrals prepare", conn, s.error()));
      store::bind_list_values(*s, where.values);
      return store::sqlite_rows<DeferralReport, DeferralReportsError>(conn, *s, "list_active_deferrals row", read_row);
    });
  }

  std::expected<bool, DeferralReportsError> resolve(std::string_view message_id, Instant resolved_at,
                                                    const std::optional<std::string>& notes) override {
    const std::string resolved_text = store::sqlite_time_text(resolved_at);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, DeferralReportsError> {
      // The parameters follow kResolve, where the message id is number 3, unlike the select, where
      // it is number 1.
      return store::sqlite_change<DeferralReportsError>(conn, kResolve, "resolve_deferral exec", [&](SqliteStmt& s) {
        s.bind(1, resolved_text);
        s.bind(2, notes);
        s.bind(3, message_id);
      });
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<DeferralStore> sqlite_deferral_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteDeferrals>(backend);
}

}  // namespace rodad::deferral_reports
