// The feedback-mapping bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried). Recording runs its insert and
// read-back in one transaction; the thought reference is deferred, so a mapping naming a missing
// thought is refused at COMMIT.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "feedback_mappings/store.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::feedback_mappings {
namespace {

using namespace store::pg_record_names;

// Also passed as a callback to pg_commit_error, so statement and commit failures share one
// mapping.
FeedbackMappingsError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<FeedbackMappingsError>(label, e);
}

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver.feedback_mappings WHERE feedback_id = $1", FEEDBACK_COLUMNS);
// On a conflict DO NOTHING leaves the stored row as it is and RETURNING yields no row. record
// relies on that count to tell a new mapping from an existing one. The placeholders follow the
// order of FEEDBACK_COLUMNS, and the parameters bound in record must do the same.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.feedback_mappings ({}) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (feedback_id) DO NOTHING "
    "RETURNING feedback_id",
    FEEDBACK_COLUMNS);
// feedback_id breaks ties between equal timestamps; without it, which rows fall inside the LIMIT
// could vary between calls.
const std::string kForThought = fmt::format(
    "SELECT {} FROM reruzuver.feedback_mappings WHERE target_thought_id = $1 ORDER BY created_at DESC, "
    "feedback_id DESC LIMIT $2",
    FEEDBACK_COLUMNS);

// The dollar sign is literal and the braces take the parameter number, so a condition bound first
// reads "feedback_type = $1". The entries stand in the order in which list_feedback adds its
// filters, and >= with <= includes rows exactly on either bound.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "source_message_id = ${}", "feedback_type = ${}", "created_at >= ${}", "created_at <= ${}"};
constexpr store::KeysetDialect kListDialect{kListConditions, "", ""};

// Columns are read by name, and the row reader remembers a failure, so one check after the last
// read covers all five. The half-filled mapping is dropped in that case.
std::expected<FeedbackMapping, FeedbackMappingsError> mapping_from_row(const PgRow& row) {
  codec::PgRecordRow<FeedbackMappingsError> rd(row);
  FeedbackMapping m;
  m.feedback_id = rd.get<std::string>("feedback_id");
  m.source_message_id = rd.get<std::optional<std::string>>("source_message_id");
  m.target_thought_id = rd.get<std::optional<std::string>>("target_thought_id");
  m.feedback_type = rd.get<std::optional<std::string>>("feedback_type");
  m.created_at = rd.get<Instant>("created_at");
  if (rd.failed()) return std::unexpected(rd.take());
  return m;
}

std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> all_rows(const store::PgResult& result) {
  return store::pg_rows<FeedbackMapping, FeedbackMappingsError>(
      result, [](const PGresult* r, int i) { return mapping_from_row({r, i}); });
}

// Holds only a reference to the pool, so the backend must outlive it. Each operation borrows its
// own client and keeps it until the method returns.
class PostgresFeedback final : public FeedbackStore {
 public:
  explicit PostgresFeedback(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // Inserts, reads the row back and commits. When the id is already taken, the caller gets false
  // and the stored row, even if the mapping passed in differs: recording "f1" with type "a" and
  // then "b" returns the row with "a" the second time.
  std::expected<std::pair<bool, FeedbackMapping>, FeedbackMappingsError> record(const FeedbackMapping& m) override {
    PgParams p;
    p.text(m.feedback_id);
    store::pg_optional_text(p, m.source_message_id);
    store::pg_optional_text(p, m.target_thought_id);
    store::pg_optional_text(p, m.feedback_type);
    // The time travels as text with an explicit timestamptz type, so the server does not have to
    // infer the parameter's type.
    p.text(store::pg_time_text(m.created_at), pg_type::timestamptz);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(FeedbackMappingsError(r::Backend{fmt::format("begin tx: {}", begun.error().message)}));
    // The pool rolls back whatever a failure leaves open when the client goes back.
    auto inserted = store::pg_execute(conn, kInsert.c_str(), p);
    // A conflict on feedback_id is not an error here; it arrives as a successful result with zero
    // rows.
    if (!inserted) return std::unexpected(pg_error("record_feedback insert", inserted.error()));
    constexpr std::string_view kReadback = "record_feedback readback";
    auto read = store::pg_execute(conn, kSelectById.c_str(), PgParams().text(m.feedback_id));
    if (!read) return std::unexpected(pg_error(kReadback, read.error()));
    // The insert either stored the row or met an existing one, so exactly one is expected. The
    // check also guards the access to row 0 below.
    if (PQntuples(read->get()) != 1)
      return std::unexpected(FeedbackMappingsError(
          r::Backend{fmt::format("{}: query returned an unexpected number of rows", kReadback)}));
    auto row = mapping_from_row({read->get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    // Success is reported only after this point, because the deferred thought reference is checked
    // here. A row that was inserted and read back can still be refused.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(store::pg_commit_error("record_feedback commit", done.error(), conn, pg_error));
    // One returned id means this call inserted the row; none means the id was already recorded.
    return std::pair(PQntuples(inserted->get()) == 1, std::move(*row));
  }

  std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list_for_thought(std::string_view thought_id,
                                                                                       std::int64_t limit) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kForThought.c_str(), PgParams().text(thought_id).integer(limit, pg_type::int8));
    if (!result) return std::unexpected(pg_error("list_feedback_for_thought", result.error()));
    return all_rows(*result);
  }

  // The statement is built per call because its conditions vary with the filter. Filter values are
  // bound as parameters and never written into the SQL text.
  std::expected<std::vector<FeedbackMapping>, FeedbackMappingsError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    // The LIMIT placeholder comes after a varying number of conditions, so its number is taken
    // from keyset_where instead of being fixed.
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.feedback_mappings {}ORDER BY created_at DESC, feedback_id DESC LIMIT ${}",
        FEEDBACK_COLUMNS, feedback_where_clause(where, !query.filters.empty()), where.limit_number);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), store::pg_list_params(where.values));
    if (!result) return std::unexpected(pg_error("list_feedback", result.error()));
    return all_rows(*result);
  }

 private:
  std::expected<store::PooledClient, FeedbackMappingsError> checkout() {
    return store::record_checkout<FeedbackMappingsError>(pool_);
  }

  store::PostgresPool& pool_;
};

}  // namespace

// The returned store refers to the backend's pool and does not own it.
std::unique_ptr<FeedbackStore> postgres_feedback_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresFeedback>(backend);
}

}  // namespace rodad::feedback_mappings
