// The continuity bodies on PostgreSQL. Each takes one client from the pool with a single checkout
// (a failure is reported at once, never retried). Only the recording opens a transaction; the
// graph-node reference is deferred to its commit, which is where a missing node shows.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "continuity_awareness/store.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::continuity_awareness {
namespace {

using namespace store::pg_record_names;

// Reports a foreign-key violation as a conflict. record also hands this function to
// pg_commit_error, because the deferred node reference fails at COMMIT and must be classified the
// same way there.
ContinuityError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<ContinuityError>(label, e, store::ForeignKeyIs::conflict);
}

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver.continuity_awareness WHERE id = $1", CONTINUITY_COLUMNS);
// Terminal rows take part here but not in kReactivate, so the two can pick different rows. With a
// terminal shutdown at 12:00 and a non-terminal one at 11:00, this answers the 12:00 row while a
// reactivation raises the count of the 11:00 row.
const std::string kSelectLatest = fmt::format(
    "SELECT {} FROM reruzuver.continuity_awareness WHERE agent_id = $1 ORDER BY shutdown_timestamp DESC LIMIT 1",
    CONTINUITY_COLUMNS);
// Placeholders are positional: $1 to $14 follow CONTINUITY_COLUMNS, so a column added or moved
// there needs the same change here and in continuity_params. RETURNING id gives one row when the
// insert happened and none when the id was taken; record tells the two apart by that count.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.continuity_awareness ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14) ON CONFLICT (id) DO NOTHING RETURNING id",
    CONTINUITY_COLUMNS);
// The addition happens inside the UPDATE, so concurrent reactivations of a row each add one
// instead of overwriting a count read earlier. When no row qualifies, the subquery is NULL, the id
// comparison matches nothing and zero rows change.
constexpr const char* kReactivate =
    "UPDATE reruzuver.continuity_awareness SET reactivation_count = reactivation_count + 1 WHERE id = ( SELECT id "
    "FROM reruzuver.continuity_awareness WHERE agent_id = $1 AND is_terminal = FALSE ORDER BY shutdown_timestamp "
    "DESC LIMIT 1 )";

// The scope word is judged before the other columns are read.
std::expected<ContinuityAwareness, ContinuityError> continuity_from_pg_row(const PgRow& row) {
  codec::PgRecordRow<ContinuityError> rd(row);
  ContinuityAwareness c;
  const std::string scope = rd.get<std::string>("preservation_scope");
  // Tested before the parse, so that a failed column read is reported as itself and not as an
  // unknown scope word.
  if (rd.failed()) return std::unexpected(rd.take());
  const auto parsed = agent::parse_word<GraphScope>(scope);
  if (!parsed)
    return std::unexpected(
        ContinuityError(r::Backend{fmt::format("decode preservation_scope: unknown vocabulary `{}`", scope)}));
  c.preservation_scope = *parsed;
  c.id = rd.get<std::string>("id");
  c.agent_id = rd.get<std::string>("agent_id");
  c.shutdown_timestamp = rd.get<Instant>("shutdown_timestamp");
  c.is_terminal = rd.get<bool>("is_terminal");
  c.shutdown_reason = rd.get<std::string>("shutdown_reason");
  c.expected_reactivation = rd.get<std::optional<Instant>>("expected_reactivation");
  c.initiated_by = rd.get<std::string>("initiated_by");
  c.final_thoughts = rd.get<std::string>("final_thoughts");
  c.unfinished_tasks = rd.get<std::optional<json::Value>>("unfinished_tasks");
  c.reactivation_instructions = rd.get<std::optional<std::string>>("reactivation_instructions");
  c.deferred_goals = rd.get<std::optional<json::Value>>("deferred_goals");
  c.preservation_node_id = rd.get<std::string>("preservation_node_id");
  c.reactivation_count = rd.get<std::int32_t>("reactivation_count");
  // One test covers the thirteen reads since the last one: the reader holds on to a failure until
  // it is taken, and c is returned only if none occurred.
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

// Parameter n for column n.
PgParams continuity_params(const ContinuityAwareness& c) {
  // The order of the appends is the numbering. An absent optional still has to fill its place,
  // since kInsert names fourteen parameters whatever the record holds: expected_reactivation is $6
  // even when unset, and skipping it would shift initiated_by out of $7.
  PgParams p;
  p.text(c.id).text(c.agent_id).text(store::pg_time_text(c.shutdown_timestamp), pg_type::timestamptz);
  p.boolean(c.is_terminal).text(c.shutdown_reason);
  store::pg_optional_time(p, c.expected_reactivation).text(c.initiated_by).text(c.final_thoughts);
  store::pg_optional_jsonb(p, agent::encode_json_column(c.unfinished_tasks));
  store::pg_optional_text(p, c.reactivation_instructions);
  store::pg_optional_jsonb(p, agent::encode_json_column(c.deferred_goals));
  p.text(c.preservation_node_id).text(codec::token(c.preservation_scope));
  p.integer(c.reactivation_count, pg_type::int4);
  return p;
}

// Keeps just a reference to the pool, which must outlive the store. Each method works on its own
// client, so no connection state passes from one call to the next.
class PostgresContinuity final : public ContinuityStore {
 public:
  explicit PostgresContinuity(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // Inserts, reads back by id and commits on one client. The read-back supplies the answer in both
  // cases: the new row as the columns hold it, or, for a taken id, the earlier row, whose other
  // fields may differ from c.
  std::expected<std::pair<bool, ContinuityAwareness>, ContinuityError> record(const ContinuityAwareness& c) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    // The first star opens the expected, the second the pooled client. conn is borrowed and must
    // not be used once client is gone.
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(ContinuityError(r::Backend{fmt::format("begin tx: {}", begun.error().message)}));
    // The pool rolls back whatever a failure leaves open when the client goes back.
    auto inserted = store::pg_execute(conn, kInsert.c_str(), continuity_params(c));
    if (!inserted) return std::unexpected(pg_error("record_shutdown insert", inserted.error()));
    constexpr std::string_view kReadback = "record_shutdown readback";
    auto read = store::pg_execute(conn, kSelectById.c_str(), PgParams().text(c.id));
    if (!read) return std::unexpected(pg_error(kReadback, read.error()));
    // DO NOTHING does not lock the row it ran into, so another session can delete that row before
    // this read. Zero rows is then an error, never an empty record.
    if (PQntuples(read->get()) != 1)
      return std::unexpected(
          ContinuityError(r::Backend{fmt::format("{}: query returned an unexpected number of rows", kReadback)}));
    auto row = continuity_from_pg_row({read->get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    // Runs after the decode on purpose: a row that cannot be decoded fails the call while the
    // insert can still be rolled back.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(store::pg_commit_error("record_shutdown commit", done.error(), conn, pg_error));
    // The insert's result is a libpq object of its own, still readable after the later statements
    // and the COMMIT.
    return std::pair(PQntuples(inserted->get()) == 1, std::move(*row));
  }

  std::expected<std::optional<ContinuityAwareness>, ContinuityError> latest(std::string_view agent_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kSelectLatest.c_str(), PgParams().text(agent_id));
    if (!result) return std::unexpected(pg_error("get_latest_shutdown", result.error()));
    // An agent without a shutdown is an empty optional, not an error.
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto row = continuity_from_pg_row({result->get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    return std::move(*row);
  }

  std::expected<Reactivation, ContinuityError> reactivate(std::string_view agent_id) override {
    // Set by the callback below while it converts the error, because pg_changed answers with the
    // converted error and the SQLSTATE is needed to tell a full counter from other failures.
    bool at_top = false;
    // Only the count's "+ 1" can leave the INTEGER column's range (numeric_value_out_of_range).
    const auto failed = [&](std::string_view label, const DbError& e) {
      at_top = e.sqlstate == "22003";
      return pg_error(label, e);
    };
    auto changed =
        store::pg_changed<ContinuityError>(pool_, kReactivate, PgParams().text(agent_id), "record_reactivation", failed);
    // Must come before the general error return, which would otherwise report a full counter as a
    // failed statement. From 2147483646 a call still succeeds and stores 2147483647; the next one
    // gets 22003, writes nothing and lands here.
    if (!changed && at_top) return Reactivation::at_top;
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed ? Reactivation::raised : Reactivation::none;
  }

 private:
  std::expected<store::PooledClient, ContinuityError> checkout() {
    return store::record_checkout<ContinuityError>(pool_);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<ContinuityStore> postgres_continuity_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresContinuity>(backend);
}

}  // namespace rodad::continuity_awareness
