// The deferral-report bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried). Recording runs its insert and
// read-back in one transaction; the task and thought references are deferred, so a report naming
// a missing one is refused at COMMIT.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "deferral_reports/store.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::deferral_reports {
namespace {

using namespace store::pg_record_names;

// Fixes the error type, so that this can be passed as a plain function to the store helpers that
// take an error maker.
DeferralReportsError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<DeferralReportsError>(label, e);
}

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver.deferral_reports WHERE message_id = $1", DEFERRAL_COLUMNS);
// RETURNING yields one row for a new report and none when the message id is taken; `record`
// derives its inserted flag from that count.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.deferral_reports ({}) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (message_id) DO "
    "NOTHING RETURNING message_id",
    DEFERRAL_COLUMNS);
// The condition is the id alone, so resolving a report again replaces both the time and the notes.
constexpr const char* kResolve =
    "UPDATE reruzuver.deferral_reports SET resolved_at = $1, resolution_notes = $2 WHERE message_id = $3";

// The entries follow the order of `ListCondition`, and the braces take the parameter number: with
// number 2 the second entry reads `thought_id = $2`.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "task_id = ${}", "thought_id = ${}", "created_at >= ${}", "created_at <= ${}"};
constexpr store::KeysetDialect kListDialect{kListConditions, "", ""};

// The reader collects a failure from any column, and one check after the last read covers them
// all; `d` must not be used before it.
std::expected<DeferralReport, DeferralReportsError> report_from_row(const PgRow& row) {
  codec::PgRecordRow<DeferralReportsError> rd(row);
  DeferralReport d;
  d.message_id = rd.get<std::string>("message_id");
  d.task_id = rd.get<std::string>("task_id");
  d.thought_id = rd.get<std::string>("thought_id");
  d.package = rd.get<std::optional<json::Value>>("package");
  d.created_at = rd.get<Instant>("created_at");
  d.resolved_at = rd.get<std::optional<Instant>>("resolved_at");
  d.resolution_notes = rd.get<std::optional<std::string>>("resolution_notes");
  if (rd.failed()) return std::unexpected(rd.take());
  return d;
}

std::expected<DeferralReport, DeferralReportsError> read_row(const PGresult* result, int i) {
  return report_from_row({result, i});
}

// Keeps a reference to the back-end's pool, so the back-end must outlive the store. No client is
// held between calls.
class PostgresDeferrals final : public DeferralStore {
 public:
  explicit PostgresDeferrals(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<std::pair<bool, DeferralReport>, DeferralReportsError> record(const DeferralReport& d) override {
    PgParams p;
    // Parameters are numbered by the order in which they are added, so this must match
    // `DEFERRAL_COLUMNS`: the ids fill $1 to $3.
    p.text(d.message_id).text(d.task_id).text(d.thought_id);
    // Both branches add exactly one parameter. Without the null, created_at would move from $5 to
    // $4 and everything after it would shift too.
    if (d.package) p.text(*agent::encode_json_column(d.package), pg_type::jsonb);
    else p.null(pg_type::jsonb);
    p.text(store::pg_time_text(d.created_at), pg_type::timestamptz);
    store::pg_optional_time(p, d.resolved_at);
    store::pg_optional_text(p, d.resolution_notes);
    // The parameters are complete before a client is taken, so encoding the package does not keep
    // one busy.
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(DeferralReportsError(r::Backend{fmt::format("begin tx: {}", begun.error().message)}));
    // The pool rolls back whatever a failure leaves open when the client goes back.
    auto inserted = store::pg_execute(conn, kInsert.c_str(), p);
    if (!inserted) return std::unexpected(pg_error("record_deferral insert", inserted.error()));
    constexpr std::string_view kReadback = "record_deferral readback";
    // The insert returns nothing for an existing report, so a second statement is needed to fetch
    // the row. At PostgreSQL's default isolation level it also sees a report that another session
    // committed while the insert waited on the same id.
    auto read = store::pg_execute(conn, kSelectById.c_str(), PgParams().text(d.message_id));
    if (!read) return std::unexpected(pg_error(kReadback, read.error()));
    if (PQntuples(read->get()) != 1)
      return std::unexpected(DeferralReportsError(
          r::Backend{fmt::format("{}: query returned an unexpected number of rows", kReadback)}));
    auto row = report_from_row({read->get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    // A good read-back is not yet success: a report with an unknown task_id passes the insert and
    // the SELECT and fails only at this point.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(store::pg_commit_error("record_deferral commit", done.error(), conn, pg_error));
    // The result of the insert, kept until now, gives the flag: one returned row means stored,
    // none means the id was already taken.
    return std::pair(PQntuples(inserted->get()) == 1, std::move(*row));
  }

  std::expected<std::optional<DeferralReport>, DeferralReportsError> get(std::string_view message_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kSelectById.c_str(), PgParams().text(message_id));
    if (!result) return std::unexpected(pg_error("get_deferral", result.error()));
    // An unknown id is an ordinary empty answer, not an error.
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto report = report_from_row({result->get(), 0});
    if (!report) return std::unexpected(std::move(report.error()));
    return std::move(*report);
  }

  std::expected<std::vector<DeferralReport>, DeferralReportsError> list_active(
      const store::KeysetQuery& query) override {
    // The fixed `resolved_at IS NULL` part takes no parameter, so it can be put in front without
    // disturbing the placeholder numbers.
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.deferral_reports WHERE {} ORDER BY created_at DESC, message_id DESC LIMIT ${}",
        DEFERRAL_COLUMNS, active_where(where, !query.filters.empty()), where.limit_number);
    // `pg_select` is given the pool itself, so no client is checked out here; `read_row` turns
    // each result row into a report.
    return store::pg_select<DeferralReport, DeferralReportsError>(pool_, sql.c_str(),
                                                                  store::pg_list_params(where.values),
                                                                  "list_active_deferrals", pg_error, read_row);
  }

  std::expected<bool, DeferralReportsError> resolve(std::string_view message_id, Instant resolved_at,
                                                    const std::optional<std::string>& notes) override {
    PgParams p;
    p.text(store::pg_time_text(resolved_at), pg_type::timestamptz);
    // Absent notes must still fill $2; otherwise the message id would land there instead of in $3.
    store::pg_optional_text(p, notes).text(message_id);
    return store::pg_changed<DeferralReportsError>(pool_, kResolve, p, "resolve_deferral", pg_error);
  }

 private:
  std::expected<store::PooledClient, DeferralReportsError> checkout() {
    return store::record_checkout<DeferralReportsError>(pool_);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<DeferralStore> postgres_deferral_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresDeferrals>(backend);
}

}  // namespace rodad::deferral_reports
