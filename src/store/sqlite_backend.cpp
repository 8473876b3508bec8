#include "store/sqlite_backend.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "store/migrations.h"
#include "store/timing_log.h"
#include "store/trace_shard.h"

namespace rodad::store {
namespace {

constexpr std::string_view kJournalMode = "PRAGMA journal_mode = WAL;";
constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON;\nPRAGMA synchronous = NORMAL;\nPRAGMA busy_timeout = 30000;";
constexpr int kBusyTimeoutMs = 30000;

// The runner's view of the locked SQLite connection. The migration phase runs inside one
// BEGIN IMMEDIATE transaction that the open holds, so that a second process waits for the first
// and then reads the history it wrote; the runner's own transactions become savepoints in it.
class SqliteMigrationConnection final : public MigrationConnection {
 public:
  explicit SqliteMigrationConnection(SqliteConn& conn) : conn_(conn) {}

  std::expected<void, DbError> execute(std::string_view sql) override {
    if (sql == "BEGIN DEFERRED") sql = "SAVEPOINT migration_step";
    else if (sql == "COMMIT") sql = "RELEASE migration_step";
    else if (sql == "ROLLBACK") sql = "ROLLBACK TO migration_step; RELEASE migration_step";
    auto r = conn_.exec(sql);
    if (!r) return std::unexpected(DbError{std::move(r.error()), {}});
    return {};
  }

  std::expected<std::vector<HistoryRow>, DbError> read_history(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return std::unexpected(DbError{conn_.errmsg(), {}});
    std::vector<HistoryRow> rows;
    int rc;
    const auto text = [&](int col) {
      const auto* p = sqlite3_column_text(stmt, col);
      return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, col)) : std::string();
    };
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int64(stmt, 0), text(1), text(2), text(3)});
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(DbError{conn_.errmsg(), {}});
    return rows;
  }

 private:
  SqliteConn& conn_;
};

std::string backend_open_error(std::string_view detail) {
  return fmt::format("sqlite open: backend: {}", detail);
}

// The switch to write-ahead logging answers "database is locked" at once, without the busy
// handler, while another process is creating or switching the same file; it is retried until the
// busy time-out has passed.
std::expected<void, std::string> enter_wal_mode(SqliteConn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto r = conn.exec(kJournalMode);
    if (r) return r;
    const int primary = conn.errcode() & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The migration phase under the database's write lock, taken before the history is read.
std::expected<void, std::string> migrate(SqliteConn& c) {
  const auto started = std::chrono::steady_clock::now();
  auto runner = sqlite_migrations();
  if (!runner) return std::unexpected(runner.error().message);
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  SqliteMigrationConnection mc(c);
  auto report = runner->run(mc);
  // What the runner applied before a failing migration stays applied, as it would have without
  // the enclosing transaction; the failing one was rolled back to its savepoint.
  if (auto committed = c.exec("COMMIT"); !committed) {
    if (c.in_transaction()) (void)c.exec("ROLLBACK");
    if (report) return std::unexpected(committed.error());
  }
  if (!report) return std::unexpected(report.error().message);
  migration_timing_log("sqlite", std::chrono::steady_clock::now() - started, report->size(),
                       applied_versions_text(*report));
  return {};
}

}  // namespace

std::expected<void, std::string> backfill_trace_dedup_shard_keys(SqliteConn& conn) {
  struct Row {
    int64_t event_id, attempt_index;
    std::string agent_id_hash, trace_id, thought_id, event_type;
  };
  for (;;) {
    std::vector<Row> rows;
    {
      auto select = SqliteStmt::prepare(
          conn, "SELECT event_id, agent_id_hash, trace_id, thought_id, event_type, attempt_index "
                "FROM trace_events WHERE shard_key IS NULL LIMIT ?1");
      if (!select) return std::unexpected(select.error());
      select->bind(1, int64_t{TRACE_SHARD_BACKFILL_BATCH});
      int rc;
      while ((rc = select->step()) == SQLITE_ROW)
        rows.push_back({select->int64(0), select->int64(5), select->text(1), select->text(2), select->text(3),
                        select->text(4)});
      if (rc != SQLITE_DONE) return std::unexpected(select->error());
    }
    if (rows.empty()) return {};

    const auto fail = [&conn](std::string text) -> std::expected<void, std::string> {
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return std::unexpected(std::move(text));
    };
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return fail(r.error());
    {
      auto update = SqliteStmt::prepare(conn, "UPDATE trace_events SET shard_key = ?1 WHERE event_id = ?2");
      if (!update) return fail(update.error());
      for (const Row& row : rows) {
        // An attempt index outside the unsigned 32-bit range counts as 0, as ingest stores none such.
        const uint32_t attempt = row.attempt_index >= 0 && row.attempt_index <= UINT32_MAX
                                     ? static_cast<uint32_t>(row.attempt_index)
                                     : 0;
        update->bind(1, int64_t{trace_dedup_shard_key(row.agent_id_hash, row.trace_id, row.thought_id,
                                                      row.event_type, attempt)});
        update->bind(2, row.event_id);
        if (update->step() != SQLITE_DONE) return fail(update->error());
        update->reset();
      }
    }
    if (auto r = conn.exec("COMMIT"); !r) return fail(r.error());
  }
}

std::string sqlite_path_from_dsn(std::string_view dsn) {
  if (dsn.starts_with("sqlite:///")) return std::string(dsn.substr(10));
  if (dsn.starts_with("sqlite://")) return std::string(dsn.substr(9));
  return std::string(dsn);
}

std::expected<BackendDispatch, std::string> open_sqlite_backend(std::string_view dsn, bool in_memory) {
  SqliteConn conn;
  if (in_memory) {
    auto c = SqliteConn::open(":memory:");
    if (!c) return std::unexpected(backend_open_error(fmt::format("sqlite open in-memory: {}", c.error())));
    conn = std::move(*c);
  } else {
    const std::string path = sqlite_path_from_dsn(dsn);
    if (path.find('\0') != std::string::npos)
      return std::unexpected(backend_open_error("sqlite open: path contains a NUL byte"));
    auto c = SqliteConn::open(path);
    if (!c) return std::unexpected(backend_open_error(fmt::format("sqlite open: {}", c.error())));
    conn = std::move(*c);
  }
  // The batch sets the busy time-out last, after journal_mode, which needs the file's lock: another
  // process writing, or closing its last connection, would fail this open at once. The handler is
  // installed first so the batch waits as every later statement does; the batch then sets the same value.
  sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
  if (auto r = enter_wal_mode(conn); !r)
    return std::unexpected(backend_open_error(fmt::format("sqlite pragmas: {}", r.error())));
  if (auto r = conn.exec(kPragmas); !r)
    return std::unexpected(backend_open_error(fmt::format("sqlite pragmas: {}", r.error())));

  auto backend = std::make_shared<SqliteBackend>(std::move(conn));
  auto migrated = backend->with_conn(migrate);
  if (!migrated)
    return std::unexpected(fmt::format("migrations: migration: sqlite migrations: {}", migrated.error()));
  if (auto filled = backend->with_conn([](SqliteConn& c) { return backfill_trace_dedup_shard_keys(c); }); !filled)
    return std::unexpected(fmt::format("migrations: backend: backfill trace shard_key: {}", filled.error()));

  // Genesis seeding joins here with the federation tables it writes.
  return BackendDispatch{BackendKind::sqlite, std::move(backend), nullptr};
}

}  // namespace rodad::store
