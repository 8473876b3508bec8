#include "store/sqlite_backend.h"

#include <chrono>

#include <fmt/format.h>

#include "store/migrations.h"
#include "store/timing_log.h"

namespace rodad::store {
namespace {

constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
    "PRAGMA busy_timeout = 30000;";

// The runner's view of the locked SQLite connection.
class SqliteMigrationConnection final : public MigrationConnection {
 public:
  explicit SqliteMigrationConnection(SqliteConn& conn) : conn_(conn) {}

  std::expected<void, DbError> execute(std::string_view sql) override {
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

}  // namespace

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
  if (auto r = conn.exec(kPragmas); !r)
    return std::unexpected(backend_open_error(fmt::format("sqlite pragmas: {}", r.error())));

  auto backend = std::make_shared<SqliteBackend>(std::move(conn));
  auto migrated = backend->with_conn([](SqliteConn& c) -> std::expected<void, std::string> {
    const auto started = std::chrono::steady_clock::now();
    auto runner = sqlite_migrations();
    if (!runner) return std::unexpected(runner.error().message);
    SqliteMigrationConnection mc(c);
    auto report = runner->run(mc);
    if (!report) return std::unexpected(report.error().message);
    migration_timing_log("sqlite", std::chrono::steady_clock::now() - started, report->size(),
                         applied_versions_text(*report));
    return {};
  });
  if (!migrated)
    return std::unexpected(fmt::format("migrations: migration: sqlite migrations: {}", migrated.error()));

  // The trace shard-key backfill and genesis seeding join here with the tables they work on.
  return BackendDispatch{BackendKind::sqlite, std::move(backend), nullptr};
}

}  // namespace rodad::store
