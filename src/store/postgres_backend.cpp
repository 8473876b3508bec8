#include "store/postgres_backend.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"
#include "store/pg_statement.h"
#include "store/timing_log.h"
#include "store/trace_shard.h"

namespace rodad::store {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::store::postgres";
constexpr auto kLockWaitReport = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(200);
// How long a lock session's unacknowledged data may wait for its peer, on both sides.
constexpr int kLockSessionUserTimeoutMs = 30'000;

// An advisory lock a start may wait on: its key, its name in the log, and whether it is held to
// the end of the transaction (else of the session).
struct AdvisoryLock {
  std::int64_t key;
  std::string_view name;
  bool in_transaction;
};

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

// Whoever holds advisory lock `key` in this database, as the server's views say: its backend's
// pid and its application name, "unknown" where they cannot be said (the lock let go as it was
// looked up, or the views refused), the name empty where the session gave none.
struct LockHolder {
  std::string pid = "unknown";
  std::string application_name = "unknown";
};

LockHolder holder_of(PgConn& conn, std::int64_t key) {
  const auto bits = static_cast<std::uint64_t>(key);
  auto r = conn.query(
      "SELECT l.pid, a.application_name FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND l.classid = $1::oid AND "
      "l.objid = $2::oid AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())",
      {std::to_string(bits >> 32), std::to_string(bits & 0xffffffffu)});
  LockHolder holder;
  if (!r || PQntuples(r->get()) == 0) return holder;
  holder.pid = PQgetvalue(r->get(), 0, 0);
  if (!PQgetisnull(r->get(), 0, 1)) holder.application_name = PQgetvalue(r->get(), 0, 1);
  return holder;
}

// A time setting as the server shows it ("0", "1500ms", "2s", "1min", "3h", "1d"); zero for none,
// or for a form it does not show.
std::chrono::milliseconds setting_duration(std::string_view shown) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(shown.data(), shown.data() + shown.size(), n);
  if (ec != std::errc{} || n <= 0) return std::chrono::milliseconds(0);
  const std::string_view unit(end, static_cast<size_t>(shown.data() + shown.size() - end));
  constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"ms", 1}, {"", 1}, {"s", 1000}, {"min", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  for (const auto& [name, ms] : kUnits)
    if (unit == name) return std::chrono::milliseconds(n > INT64_MAX / ms ? INT64_MAX : n * ms);
  return std::chrono::milliseconds(0);
}

std::expected<void, DbError> take_advisory_lock(PgConn& conn, const AdvisoryLock& lock) {
  const std::string key = std::to_string(lock.key);
  const char* scope = lock.in_transaction ? "true" : "false";
  // Tried first, in one round trip with the session's lock_timeout, its keepalives and its user
  // timeout. The server ends a session whose peer has stopped answering only once TCP says so: by
  // keepalives while nothing is in flight (two hours by the systems' defaults), by the retransmit
  // timer while the server still has unacknowledged data for it (about fifteen minutes of
  // tcp_retries2), so a lock held by a process that died behind a partition would hold every start
  // that long. The keepalives and the user timeout, which bounds the retransmits too, end it within
  // half a minute, for as long as the lock is held.
  const std::string try_sql = fmt::format(
      "SELECT {0}($1::bigint), current_setting('lock_timeout'), set_config('tcp_keepalives_idle', '15', {1}), "
      "set_config('tcp_keepalives_interval', '5', {1}), set_config('tcp_keepalives_count', '3', {1}), "
      "set_config('tcp_user_timeout', '{2}', {1})",
      lock.in_transaction ? "pg_try_advisory_xact_lock" : "pg_try_advisory_lock", scope, kLockSessionUserTimeoutMs);
  auto tried = conn.query(try_sql.c_str(), {key});
  if (!tried) return std::unexpected(std::move(tried.error()));
  if (std::string_view(PQgetvalue(tried->get(), 0, 0)) == "t") return {};
  // Taken by another session: the wait is said as it begins and again every kLockWaitReport, with
  // the holder as the server names it, so that an operator can tell a start that waits from one
  // that hangs, and which session to end. The wait is as long as the session's own lock_timeout
  // lets it be (the DSN's or the server's; none by default). The lock is tried again every
  // kLockRetry rather than waited for with a bounded statement: a wait cut off by a timeout is an
  // ERROR in the server's log, one every spell.
  const std::string configured = PQgetvalue(tried->get(), 0, 1);
  const auto limit = setting_duration(configured);
  const auto since = std::chrono::steady_clock::now();
  const std::string retry_sql = fmt::format(
      "SELECT {}($1::bigint)", lock.in_transaction ? "pg_try_advisory_xact_lock" : "pg_try_advisory_lock");
  auto next_report = since;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_report) {
      const LockHolder holder = holder_of(conn, lock.key);
      log::warn(kLogTarget, fmt::format("nuvra-persist: waiting for the {}, which another session holds", lock.name),
                {{"lock_id", key},
                 {"holder_pid", holder.pid},
                 {"holder_application_name", holder.application_name},
                 {"waited_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count())}});
      next_report += kLockWaitReport;
    }
    auto wake = std::min(now + kLockRetry, next_report);
    if (limit.count() > 0) {
      if (now - since >= limit)
        return std::unexpected(DbError{fmt::format("the {} was not free within the session's lock_timeout ({})",
                                                   lock.name, configured),
                                       "55P03"});
      wake = std::min(wake, since + limit);
    }
    std::this_thread::sleep_until(wake);
    auto got = conn.query(retry_sql.c_str(), {key});
    if (!got) return std::unexpected(std::move(got.error()));
    if (std::string_view(PQgetvalue(got->get(), 0, 0)) == "t") return {};
  }
}

std::expected<void, std::string> run_migration_phase(const PostgresBackend& backend) {
  // The client probes the server too, where the DSN says nothing of it: a start waiting on the
  // lock behind a partition ends with an error rather than waiting for a server that is gone.
  constexpr std::pair<const char*, const char*> kProbeTheServer[] = {
      {"keepalives_idle", "15"}, {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"}};
  auto connected = PgConn::connect(backend.dsn(), kProbeTheServer);
  if (!connected) return std::unexpected(fmt::format("dedicated connect: {}", connected.error()));
  PgConn conn = std::move(*connected);

  const std::string lock_id = std::to_string(MIGRATION_LOCK_ID);
  if (auto r = take_advisory_lock(conn, {MIGRATION_LOCK_ID, "migration lock", false}); !r)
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
// to the end of the writer's transaction. Meant as the bytes of "trshardk" but not quite them
// (0x74726ef223f4726b): kept as it is, since every engine that shards rows takes this key.
constexpr AdvisoryLock kTraceShardLock{8390891042009018987, "trace-shard backfill lock", true};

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
  if (auto locked = take_advisory_lock(conn, kTraceShardLock); !locked)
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
  if (auto locked = take_advisory_lock(conn, kTraceShardLock); !locked) return std::unexpected(locked.error().text());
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
