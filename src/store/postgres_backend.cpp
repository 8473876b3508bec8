#include "store/postgres_backend.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/log.h"
#include "store/pg_statement.h"
#include "store/timing_log.h"
#include "store/trace_shard.h"

namespace rodad::store {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::store::postgres";

// The runner's view of the dedicated migration-lock connection.
class PgMigrationConnection final : public MigrationConnection {
 public:
  explicit PgMigrationConnection(PgConn& conn) : conn_(conn) {}

  std::expected<void, DbError> execute(std::string_view sql) override { return conn_.exec(sql); }

  std::expected<std::vector<HistoryRow>, DbError> read_history(std::string_view sql) override {
    auto r = conn_.query(std::string(sql).c_str());
    if (!r) return std::unexpected(r.error());
    std::vector<HistoryRow> rows;
    PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i)
      rows.push_back({std::stoll(PQgetvalue(res, i, 0)), PQgetvalue(res, i, 1), PQgetvalue(res, i, 2),
                      PQgetvalue(res, i, 3)});
    return rows;
  }

 private:
  PgConn& conn_;
};

// "label: text", or "label: [SQLSTATE] text" when the server reported the failure.
std::string labelled(std::string_view label, std::string_view text, std::string_view sqlstate) {
  if (sqlstate.empty()) return fmt::format("{}: {}", label, text);
  return fmt::format("{}: [{}] {}", label, sqlstate, text);
}

// Reads a stored integer column; the error names what was there instead.
std::expected<int64_t, std::string> int_column(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::unexpected(std::string("unexpected NULL"));
  const char* text = PQgetvalue(res, row, col);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0')
    return std::unexpected(fmt::format("not an integer: \"{}\"", text));
  return v;
}

std::expected<void, std::string> run_migration_phase(const PostgresBackend& backend) {
  auto connected = PgConn::connect(backend.dsn());
  if (!connected) return std::unexpected(fmt::format("dedicated connect: {}", connected.error()));
  PgConn conn = std::move(*connected);

  const std::string lock_id = std::to_string(MIGRATION_LOCK_ID);
  if (auto r = conn.query("SELECT pg_advisory_lock($1::bigint)", {lock_id}); !r)
    return std::unexpected(labelled("acquire advisory lock", r.error().message, r.error().sqlstate));
  log::info(kLogTarget, "nuvra-persist: migration phase begin (advisory lock acquired)", {{"lock_id", lock_id}});

  const auto started = std::chrono::steady_clock::now();
  std::expected<void, std::string> outcome;
  auto runner = postgres_migrations();
  if (!runner) {
    outcome = std::unexpected(labelled("migrations", runner.error().message, {}));
  } else {
    runner->set_table_name("rodad_ovizara_schema_history");
    PgMigrationConnection mc(conn);
    auto report = runner->run(mc);
    if (report)
      migration_timing_log("postgres", std::chrono::steady_clock::now() - started, report->size(),
                           applied_versions_text(*report));
    else
      outcome = std::unexpected(labelled("migrations", report.error().message, report.error().sqlstate));
  }
  // The lock is a session lock: closing the connection releases it even if this unlock fails.
  (void)conn.query("SELECT pg_advisory_unlock($1::bigint)", {lock_id});
  if (PQstatus(conn.get()) != CONNECTION_OK)
    log::warn(kLogTarget, "migration-lock connection terminated", {{"error", pg_conn_error(conn.get())}});
  return outcome;
}

}  // namespace

namespace {

// Serialises the backfill's batches with the ingest steps that shard a trace's stored rows; held
// to the end of the writer's transaction. The bytes of "trshardk", most significant first.
constexpr std::string_view kTraceShardLock = "SELECT pg_advisory_xact_lock(8390891042009018987)";

constexpr std::string_view kUnshardedColumns =
    "SELECT event_id, ts, agent_id_hash, trace_id, thought_id, event_type, attempt_index FROM reruzuver.trace_events ";

// Writes the shard of every row the selection returned (columns as kUnshardedColumns), as three
// arrays to one UPDATE. The times travel in the text the server gave them. Returns the row count.
std::expected<int, std::string> write_shards(PgConn& conn, const PGresult* res) {
  const int rows = PQntuples(res);
  if (rows == 0) return 0;
  std::string ids = "{", shards = "{";
  std::vector<std::string> times;
  times.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    auto event_id = int_column(res, i, 0);
    if (!event_id) return std::unexpected(fmt::format("decode column 0: {}", event_id.error()));
    for (int col : {1, 3, 4, 5})
      if (PQgetisnull(res, i, col)) return std::unexpected(fmt::format("decode column {}: unexpected NULL", col));
    auto attempt = int_column(res, i, 6);
    if (!attempt) return std::unexpected(fmt::format("decode column 6: {}", attempt.error()));
    const int shard = trace_dedup_shard_key(PQgetvalue(res, i, 2), PQgetvalue(res, i, 3), PQgetvalue(res, i, 4),
                                            PQgetvalue(res, i, 5), stored_attempt_index(*attempt));
    const char* sep = i > 0 ? "," : "";
    ids += sep + std::to_string(*event_id);
    shards += sep + std::to_string(shard);
    times.emplace_back(PQgetvalue(res, i, 1));
  }
  ids += '}';
  shards += '}';
  PgParams params;
  params.text(ids).text_array(times).text(shards);
  auto updated = pg_execute(
      conn,
      "UPDATE reruzuver.trace_events AS t SET shard_key = b.shard FROM unnest($1::bigint[], $2::timestamptz[], "
      "$3::smallint[]) AS b(event_id, ts, shard) WHERE t.event_id = b.event_id AND t.ts = b.ts AND t.shard_key IS NULL",
      params);
  if (!updated) return std::unexpected(labelled("backfill update", updated.error().message, updated.error().sqlstate));
  return rows;
}

}  // namespace

std::expected<int, std::string> backfill_trace_shard_batch(PostgresPool& pool, int rows) {
  static const std::string select = fmt::format("{}WHERE shard_key IS NULL LIMIT $1::int", kUnshardedColumns);
  auto client = pool.get();
  if (!client) return std::unexpected(fmt::format("pool: {}", client.error()));
  PgConn& conn = **client;
  // One transaction a batch: a failure leaves the whole batch unwritten (the pool rolls back what
  // is left open), and the batches before it stay.
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(labelled("backfill begin", begun.error().message, begun.error().sqlstate));
  if (auto locked = conn.exec(kTraceShardLock); !locked)
    return std::unexpected(labelled("backfill lock", locked.error().message, locked.error().sqlstate));
  // The partial index on event_id over the rows still lacking a shard serves this selection.
  auto selected = conn.query(select.c_str(), {std::to_string(rows)});
  if (!selected) return std::unexpected(labelled("backfill select", selected.error().message, selected.error().sqlstate));
  auto filled = write_shards(conn, selected->get());
  if (!filled) return filled;
  if (auto done = conn.exec("COMMIT"); !done)
    return std::unexpected(labelled("backfill commit", done.error().message, done.error().sqlstate));
  return filled;
}

std::expected<void, std::string> shard_stored_rows_of_traces(PgConn& conn, const std::vector<std::string>& trace_ids) {
  static const std::string select =
      fmt::format("{}WHERE trace_id = ANY($1::text[]) AND shard_key IS NULL", kUnshardedColumns);
  if (trace_ids.empty()) return {};
  if (auto locked = conn.exec(kTraceShardLock); !locked) return std::unexpected(locked.error().text());
  PgParams params;
  params.text_array(trace_ids);
  auto selected = pg_execute(conn, select.c_str(), params);
  if (!selected) return std::unexpected(selected.error().text());
  auto filled = write_shards(conn, selected->get());
  if (!filled) return std::unexpected(std::move(filled.error()));
  return {};
}

std::optional<std::string> postgres_dsn_refusal(std::string_view dsn_text) {
  const std::string dsn(dsn_text);
  // libpq reads the text up to its first NUL: what follows (`?sslmode=require`, say) would be
  // dropped without a word.
  if (dsn.find('\0') != std::string::npos) return std::string("dsn parse: the DSN contains a NUL byte");
  if (auto parsed = pg_parse_dsn(dsn); !parsed) return fmt::format("dsn parse: {}", parsed.error());
  return std::nullopt;
}

std::expected<BackendDispatch, std::string> open_postgres_backend(std::string_view dsn_text) {
  const std::string dsn(dsn_text);
  if (auto refused = postgres_dsn_refusal(dsn)) return std::unexpected("connect: backend: " + *refused);
  auto backend = std::make_shared<PostgresBackend>(dsn, default_pool_size());

  if (auto phase = run_migration_phase(*backend); !phase)
    return std::unexpected(fmt::format("migrations: migration: {}", phase.error()));
  // The first batch runs here, so a table the backfill cannot write fails the open; the engine
  // fills the rest in the background.
  auto filled = backfill_trace_shard_batch(backend->pool());
  if (!filled) return std::unexpected(fmt::format("migrations: backend: {}", filled.error()));
  backend->trace_shards().set_pending(*filled > 0);
  // The open's background passes (the audit self-check, the shard backfill) take sessions that
  // exist and open none. A spare opened here, on the caller's thread, keeps a first call after the
  // open from connecting while a pass holds the one session the migrations used.
  backend->pool().keep_open(2);
  log::info(kLogTarget, "nuvra-persist: migration phase complete");
  return BackendDispatch{BackendKind::postgres, nullptr, std::move(backend)};
}

}  // namespace rodad::store
