// The correlation bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried) and runs one statement that commits by
// itself.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "correlations/store.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_errors.h"

namespace rodad::correlations {
namespace {

using namespace store::pg_record_names;

// Fixes the error type of the shared mapper, so that it can be passed as a callback to pg_write
// and pg_changed.
CorrelationError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<CorrelationError>(label, e);
}

// The twenty placeholders follow the order of CORRELATION_COLUMNS, and correlation_params must
// bind in that same order. When the id already exists the statement succeeds without touching the
// row, so the first record stays as written.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.service_correlations ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15, $16, $17, $18, $19, $20) ON CONFLICT (correlation_id) DO NOTHING",
    CORRELATION_COLUMNS);
const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver.service_correlations WHERE correlation_id = $1", CORRELATION_COLUMNS);
// A null $3 keeps the response already stored, so a status can change without losing it. An
// unknown id matches no row and is not an SQL error.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver.service_correlations SET status = $1, updated_at = $2, "
    "response_data = COALESCE($3, response_data) WHERE correlation_id = $4";

// The texts stand in the order in which query_of adds the conditions. The braces take a parameter
// number, so 3 makes "trace_id = $3". The time bounds are inclusive at both ends.
constexpr std::array<std::string_view, QUERY_CONDITION_COUNT> kQueryConditions = {
    "service_type = ${}",        "correlation_type = ${}", "trace_id = ${}",   "metric_name = ${}",
    "agent_occurrence_id = ${}", "retention_policy = ${}", "timestamp >= ${}", "timestamp <= ${}",
    "updated_at >= ${}",         "updated_at <= ${}",
};
// The row comparison continues strictly after the cursor in descending order, with the id breaking
// ties in updated_at. After a cursor (T, "m"), the row (T, "k") still follows, while (T, "m")
// itself is not repeated.
constexpr store::KeysetDialect kQueryDialect{kQueryConditions, "(updated_at, correlation_id) < (${}, ${})", "TRUE"};

// Columns are fetched by name, so the order of the reads need not follow the SELECT list. Failures
// are held in the reader and asked for once at the end; until then c may be partly filled and must
// not be used.
std::expected<Correlation, CorrelationError> correlation_from_row(const PgRow& row) {
  codec::PgRecordRow<CorrelationError> rd(row);
  Correlation c;
  // Enum columns are stored as words. One that is not known to the enum has to fail the row rather
  // than leave a default value in it.
  c.status = rd.word<CorrelationStatus>("status", rd.get<std::string>("status"));
  c.correlation_type = rd.word<CorrelationType>("correlation_type", rd.get<std::string>("correlation_type"));
  c.retention_policy = rd.word<CorrelationRetention>("retention_policy", rd.get<std::string>("retention_policy"));
  c.metric_value = rd.get<std::optional<double>>("metric_value");
  c.correlation_id = rd.get<std::string>("correlation_id");
  c.service_type = rd.get<std::string>("service_type");
  c.handler_name = rd.get<std::string>("handler_name");
  c.action_type = rd.get<std::string>("action_type");
  c.request_data = rd.get<std::optional<json::Value>>("request_data");
  c.response_data = rd.get<std::optional<json::Value>>("response_data");
  c.created_at = rd.get<Instant>("created_at");
  c.updated_at = rd.get<Instant>("updated_at");
  c.timestamp = rd.get<std::optional<Instant>>("timestamp");
  c.metric_name = rd.get<std::optional<std::string>>("metric_name");
  c.log_level = rd.get<std::optional<std::string>>("log_level");
  c.trace_id = rd.get<std::optional<std::string>>("trace_id");
  c.span_id = rd.get<std::optional<std::string>>("span_id");
  c.parent_span_id = rd.get<std::optional<std::string>>("parent_span_id");
  c.tags = rd.get<std::optional<json::Value>>("tags");
  c.agent_occurrence_id = rd.get<std::string>("agent_occurrence_id");
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

// Returns the same list for chaining. An absent value is bound as a null and not left out, which
// would shift the number of every later parameter.
PgParams& optional_text(PgParams& p, const std::optional<std::string>& v) { return v ? p.text(*v) : p.null(); }
// Times travel as text with the type stated, so the server reads them as timestamptz.
PgParams& time_param(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }

// Parameter n for column n.
PgParams correlation_params(const Correlation& c) {
  // To check the order after a change: status is $7, timestamp $11, metric_value $13 and
  // agent_occurrence_id $20.
  PgParams p;
  p.text(c.correlation_id).text(c.service_type).text(c.handler_name).text(c.action_type);
  store::pg_optional_jsonb(p, agent::encode_json_column(c.request_data));
  store::pg_optional_jsonb(p, agent::encode_json_column(c.response_data));
  p.text(status_text(c.status));
  time_param(p, c.created_at);
  time_param(p, c.updated_at);
  p.text(codec::token(c.correlation_type));
  // The null carries the column's type, as the present value does.
  if (c.timestamp) time_param(p, *c.timestamp);
  else p.null(pg_type::timestamptz);
  optional_text(p, c.metric_name);
  if (c.metric_value) p.real(*c.metric_value);
  else p.null(pg_type::float8);
  optional_text(p, c.log_level);
  optional_text(p, c.trace_id);
  optional_text(p, c.span_id);
  optional_text(p, c.parent_span_id);
  store::pg_optional_jsonb(p, agent::encode_json_column(c.tags));
  p.text(codec::token(c.retention_policy)).text(c.agent_occurrence_id);
  return p;
}

// Holds nothing but the pool reference, so an instance can be made for a single call.
class PostgresCorrelations final : public CorrelationStore {
 public:
  explicit PostgresCorrelations(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, CorrelationError> record(const Correlation& c) override {
    // Built before the checkout, so no pool client is held while the JSON columns are encoded.
    const PgParams params = correlation_params(c);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    if (auto done = store::pg_write(**client, kInsert.c_str(), params, "record_correlation", pg_error); !done)
      return std::unexpected(std::move(done.error()));
    return {};
  }

  std::expected<std::optional<Correlation>, CorrelationError> get(std::string_view correlation_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    // The temporary parameter list lives until the end of this full expression, which covers the
    // call.
    auto result = store::pg_execute(**client, kSelectById.c_str(), PgParams().text(correlation_id));
    if (!result) return std::unexpected(pg_error("get_correlation", result.error()));
    // No row is a successful answer with an empty optional, not an error. More than one cannot
    // occur, since ON CONFLICT (correlation_id) requires a unique index on that column.
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto c = correlation_from_row({result->get(), 0});
    if (!c) return std::unexpected(std::move(c.error()));
    return std::move(*c);
  }

  std::expected<bool, CorrelationError> update_status(std::string_view correlation_id, CorrelationStatus status,
                                                      Instant now,
                                                      const std::optional<json::Value>& response) override {
    // Bound in the order of kUpdateStatus: status, time, response, id. The id is chained after the
    // response, which takes its place as $3 even when absent.
    PgParams params;
    params.text(status_text(status));
    time_param(params, now);
    store::pg_optional_jsonb(params, agent::encode_json_column(response)).text(correlation_id);
    // Takes the pool itself, so there is no checkout in this method.
    return store::pg_changed<CorrelationError>(pool_, kUpdateStatus, params, "update_correlation_status", pg_error);
  }

  std::expected<std::vector<Correlation>, CorrelationError> query(const store::KeysetQuery& query) override {
    // Yields the WHERE text, the values in the order of their numbers, and the number that belongs
    // to the limit.
    const store::KeysetWhere where = store::keyset_where(query, kQueryDialect);
    // The ORDER BY must use the same columns and direction as the comparison in kQueryDialect, or
    // pages would skip or repeat rows. If the limit is parameter 4, the text ends in "LIMIT $4".
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.service_correlations WHERE {} ORDER BY updated_at DESC, correlation_id DESC "
        "LIMIT ${}",
        CORRELATION_COLUMNS, where.where, where.limit_number);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), store::pg_list_params(where.values));
    if (!result) return std::unexpected(pg_error("query_correlations", result.error()));
    std::vector<Correlation> rows;
    rows.reserve(static_cast<size_t>(PQntuples(result->get())));
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto c = correlation_from_row({result->get(), i});
      // One unreadable row fails the whole query; the rows decoded so far are dropped, so a caller
      // never takes a partial page for a full one.
      if (!c) return std::unexpected(std::move(c.error()));
      rows.push_back(std::move(*c));
    }
    return rows;
  }

 private:
  // Gives pool failures the "pool: " prefix, which tells them apart from errors of a statement.
  std::expected<store::PooledClient, CorrelationError> checkout() {
    auto client = pool_.get();
    if (!client) return std::unexpected(CorrelationError(r::Backend{fmt::format("pool: {}", client.error())}));
    return std::move(*client);
  }

  // Not owned: the back-end must outlive the store.
  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<CorrelationStore> postgres_correlation_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresCorrelations>(backend);
}

}  // namespace rodad::correlations
