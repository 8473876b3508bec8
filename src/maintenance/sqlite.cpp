// The maintenance bodies on SQLite. Every body runs inline on the calling thread and holds the
// engine's connection lock for its whole operation. Stored times are compared through
// julianday(), never as text: rows written by column defaults carry a blank where RFC 3339 has
// a 'T', and the blank sorts below it.
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "maintenance/store.h"
#include "store/sqlite_backend.h"

namespace rodad::maintenance {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;
namespace m = errors::maintenance;
namespace r = errors::record;

// A failed SQLite step: its extended result code and text.
struct Failure {
  int code;
  std::string text;
};

Failure failure_of(const SqliteConn& conn) { return {conn.errcode(), conn.errmsg()}; }
Failure failure_of(const SqliteConn& conn, std::string text) { return {conn.errcode(), std::move(text)}; }

// Any constraint (CHECK, UNIQUE, NOT NULL, PRIMARY KEY, FOREIGN KEY) refuses the input; every
// other failure is the back-end's.
MaintenanceLockError locks_sqlite_error(std::string_view context, const Failure& f) {
  std::string detail = fmt::format("{}: {}", context, f.text);
  if ((f.code & 0xff) == SQLITE_CONSTRAINT) return r::InvalidArgument{std::move(detail)};
  return r::Backend{std::move(detail)};
}

MaintenanceError backend(std::string_view step, std::string_view text) {
  return m::Backend{fmt::format("{}: {}", step, text)};
}

constexpr const char* kSelectLock =
    "SELECT lock_key, locked_by, locked_at, lock_timeout_seconds, metadata FROM reruzuver_maintenance_locks "
    "WHERE lock_key = ?1";

// SQLite 3.40 has no 'subsec' modifier (it would write NULL, and a NULL locked_at is free for
// anyone); strftime's %f gives the same milliseconds.
constexpr const char* kUpsertLock =
    "INSERT INTO reruzuver_maintenance_locks (lock_key, locked_by, locked_at, lock_timeout_seconds, metadata) "
    "VALUES (?1, ?2, strftime('%Y-%m-%d %H:%M:%f', 'now'), ?3, ?4) "
    "ON CONFLICT (lock_key) DO UPDATE SET locked_by = excluded.locked_by, locked_at = excluded.locked_at, "
    "lock_timeout_seconds = excluded.lock_timeout_seconds, metadata = excluded.metadata "
    "WHERE reruzuver_maintenance_locks.locked_by IS NULL OR reruzuver_maintenance_locks.locked_at IS NULL "
    "OR reruzuver_maintenance_locks.locked_by = excluded.locked_by "
    "OR julianday('now') > julianday(reruzuver_maintenance_locks.locked_at) + "
    "(reruzuver_maintenance_locks.lock_timeout_seconds / 86400.0)";

std::expected<MaintenanceLock, MaintenanceLockError> lock_from_row(const SqliteRow& row) {
  const auto fail = [](std::string_view column, const codec::SqliteError& e) {
    return std::unexpected(MaintenanceLockError(r::Backend{fmt::format("decode {}: {}", column, e.message())}));
  };
  MaintenanceLock lock;
  auto key = row.text("lock_key");
  if (!key) return fail("lock_key", key.error());
  lock.lock_key = std::move(*key);
  auto by = row.opt_text("locked_by");
  if (!by) return fail("locked_by", by.error());
  lock.locked_by = std::move(*by);
  auto at = row.opt_text("locked_at");
  if (!at) return fail("locked_at", at.error());
  auto timeout = row.i64("lock_timeout_seconds");
  if (!timeout) return fail("lock_timeout_seconds", timeout.error());
  if (*timeout < INT32_MIN || *timeout > INT32_MAX)
    return fail("lock_timeout_seconds",
                codec::SqliteError::conversion(3, codec::StorageClass::Integer, "out of range for 32 bits"));
  lock.lock_timeout_seconds = static_cast<int32_t>(*timeout);
  auto metadata = row.opt_text("metadata");
  if (!metadata) return fail("metadata", metadata.error());

  if (*at) {
    auto parsed = parse_stored_lock_time(**at);
    if (!parsed) return std::unexpected(MaintenanceLockError(r::Backend{std::move(parsed.error())}));
    lock.locked_at = *parsed;
  }
  if (*metadata) {
    auto value = decode_metadata(**metadata);
    if (!value)
      return std::unexpected(
          MaintenanceLockError(r::Backend{fmt::format("json decode: {} (raw={})", value.error(), **metadata)}));
    lock.metadata = std::move(*value);
  }
  return lock;
}

// Reads the one row of kSelectLock; none when there is no row.
std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> read_lock(SqliteConn& conn,
                                                                            std::string_view lock_key,
                                                                            std::string_view context) {
  auto s = SqliteStmt::prepare(conn, kSelectLock);
  if (!s) return std::unexpected(locks_sqlite_error(context, failure_of(conn, s.error())));
  s->bind(1, lock_key);
  const int rc = s->step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(locks_sqlite_error(context, failure_of(conn)));
  auto lock = lock_from_row(SqliteRow(s->get()));
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::move(*lock);
}

// The five policy columns, read by name.
std::expected<RetentionPolicy, std::string> policy_from_row(const SqliteRow& row) {
  RetentionPolicy p;
  auto column = row.text("time_column");
  if (!column) return std::unexpected(column.error().message());
  p.time_column = std::move(*column);
  auto keep = row.i64("min_keep_secs");
  if (!keep) return std::unexpected(keep.error().message());
  p.min_keep_secs = stored_count(*keep);
  auto trigger = row.opt_i64("pressure_trigger_bytes");
  if (!trigger) return std::unexpected(trigger.error().message());
  if (*trigger) p.pressure_trigger_bytes = stored_count(**trigger);
  auto target = row.opt_i64("pressure_target_bytes");
  if (!target) return std::unexpected(target.error().message());
  if (*target) p.pressure_target_bytes = stored_count(**target);
  auto interval = row.i64("interval_secs");
  if (!interval) return std::unexpected(interval.error().message());
  p.interval_secs = stored_count(*interval);
  return p;
}

std::optional<int64_t> as_stored(const std::optional<uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// SQLite compares the column through julianday(), which reads RFC 3339 text, and reads any
// number as a Julian day: only a column declared as text or as a date or time holds what the
// sweep can age. The declared type's affinity decides first, as SQLite's own rules do.
bool declares_time(std::string_view declared) {
  std::string upper(declared);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("INT")) return false;
  return has("CHAR") || has("CLOB") || has("TEXT") || has("DATE") || has("TIME");
}

constexpr std::string_view kTimeColumns = "a column declared TEXT or as a date or time";

// SQLite compares column names without regard to ASCII case.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Checks a policy's names against the schema (check_time_column), the table resolved as the
// DELETE resolves it: in the schema it names, else temp first, then main, then the attached ones
// in their order. A qualified column ("table.column") is looked up by its last part.
std::expected<ColumnType, MaintenanceError> check_column_kind(SqliteConn& conn, std::string_view step,
                                                              std::string_view table_name,
                                                              std::string_view time_column) {
  const size_t dot = table_name.find('.');
  const std::optional<std::string_view> schema =
      dot == std::string_view::npos ? std::nullopt : std::optional(table_name.substr(0, dot));
  const std::string_view table = dot == std::string_view::npos ? table_name : table_name.substr(dot + 1);
  const std::string_view column = time_column.substr(time_column.rfind('.') + 1);
  PolicyTarget target;
  auto found = SqliteStmt::prepare(
      conn,
      "SELECT t.schema, t.type FROM pragma_table_list(?1) t JOIN pragma_database_list d ON d.name = t.schema "
      "WHERE ?2 IS NULL OR t.schema = ?2 ORDER BY CASE d.name WHEN 'temp' THEN -1 ELSE d.seq END LIMIT 1");
  if (!found) return std::unexpected(backend(step, found.error()));
  found->bind(1, table);
  found->bind(2, schema);
  int rc = found->step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(backend(step, found->error()));
  if (rc == SQLITE_ROW) {
    const std::string in_schema = found->text(0);
    const std::string type = found->text(1);
    // A shadow table holds a virtual table's own index: it is the engine's, not the caller's.
    if (type == "table" || type == "virtual") target.table = PolicyTarget::Table::table;
    else if (type == "shadow") target.table = PolicyTarget::Table::system;
    else target = {PolicyTarget::Table::other, type, std::nullopt, std::nullopt};
    if (target.table == PolicyTarget::Table::table) {
      auto s = SqliteStmt::prepare(conn, "SELECT name, type FROM pragma_table_info(?1, ?2)");
      if (!s) return std::unexpected(backend(step, s.error()));
      s->bind(1, table);
      s->bind(2, std::string_view(in_schema));
      while ((rc = s->step()) == SQLITE_ROW) {
        const std::string name = s->text(0);
        if (!target.signed_column && holds_signed_rows(name)) target.signed_column = name;
        if (target.column || !std::ranges::equal(name, column, {}, ascii_lower, ascii_lower)) continue;
        const std::string declared = s->text(1);
        target.column = ColumnType{declared, declares_time(declared), false};
      }
      if (rc != SQLITE_DONE) return std::unexpected(backend(step, s->error()));
    }
  }
  return check_time_column(table_name, time_column, target, kTimeColumns);
}

class SqliteSweep final : public SweepSession {
 public:
  explicit SqliteSweep(SqliteConn& conn) : conn_(conn) {}

  std::expected<uint64_t, MaintenanceError> database_size() override {
    auto pages = pragma("PRAGMA page_count");
    if (!pages) return std::unexpected(pages.error());
    auto page_size = pragma("PRAGMA page_size");
    if (!page_size) return std::unexpected(page_size.error());
    return *pages * *page_size;
  }

  std::expected<ColumnType, MaintenanceError> check_target(std::string_view table,
                                                           std::string_view column) override {
    return check_column_kind(conn_, "run_retention", table, column);
  }

  // julianday() reads text without an offset as UTC, so every declared kind compares alike.
  std::expected<uint64_t, MaintenanceError> delete_before(std::string_view table, std::string_view column,
                                                          const ColumnType&, const Cutoff& cutoff) override {
    const std::string sql = fmt::format("DELETE FROM {} WHERE julianday({}) < julianday(?1)", table, column);
    auto s = SqliteStmt::prepare(conn_, sql);
    if (!s) return std::unexpected(backend("run_retention", s.error()));
    s->bind(1, cutoff.sqlite_text());
    if (s->step() != SQLITE_DONE) return std::unexpected(backend("run_retention", s->error()));
    return static_cast<uint64_t>(conn_.changes());
  }

 private:
  std::expected<uint64_t, MaintenanceError> pragma(const char* sql) {
    auto s = SqliteStmt::prepare(conn_, sql);
    if (!s) return std::unexpected(backend("run_retention", s.error()));
    if (s->step() != SQLITE_ROW) return std::unexpected(backend("run_retention", s->error()));
    const int64_t v = s->int64(0);
    return v < 1 ? 0 : static_cast<uint64_t>(v);
  }

  SqliteConn& conn_;
};

// In ARCHIVE_STEPS order; telemetry alone reads another column under a caller's window.
constexpr std::array<ArchiveSql, ARCHIVE_STEPS.size()> kArchiveSql = {{
    {"DELETE FROM nuvragraph_telemetry_metrics WHERE julianday(expires_at) < julianday('now')",
     "DELETE telemetry",
     "DELETE FROM nuvragraph_telemetry_metrics WHERE julianday(observed_at) < julianday('now', ?1)",
     "DELETE telemetry (custom)"},
    {"DELETE FROM reruzuver_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
     "DELETE secrets access_log"},
    {"DELETE FROM reruzuver_incident_records WHERE state = 'closed' AND julianday(last_seen_at) < julianday('now', ?1)",
     "DELETE incidents"},
    {"DELETE FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < julianday('now', ?1)",
     "DELETE federation_keys"},
}};

class SqliteMaintenance final : public MaintenanceStore {
 public:
  explicit SqliteMaintenance(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> try_acquire_lock(
      const LockClaim& claim) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> {
      // BEGIN IMMEDIATE takes the write lock before the upsert, so nothing can write between
      // the decision and the read-back, in this process or another.
      if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(locks_sqlite_error("try_acquire_lock begin", failure_of(conn, begun.error())));
      auto outcome = acquire_in_transaction(conn, claim);
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return outcome;
    });
  }

  std::expected<bool, MaintenanceLockError> release_lock(std::string_view lock_key,
                                                         std::string_view locked_by) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, MaintenanceLockError> {
      constexpr std::string_view kContext = "release_lock exec";
      auto s = SqliteStmt::prepare(conn,
                                   "UPDATE reruzuver_maintenance_locks SET locked_by = NULL, locked_at = NULL "
                                   "WHERE lock_key = ?1 AND locked_by = ?2");
      if (!s) return std::unexpected(locks_sqlite_error(kContext, failure_of(conn, s.error())));
      s->bind(1, lock_key);
      s->bind(2, locked_by);
      if (s->step() != SQLITE_DONE) return std::unexpected(locks_sqlite_error(kContext, failure_of(conn)));
      return conn.changes() != 0;
    });
  }

  std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> get_lock(std::string_view lock_key) override {
    return backend_.with_conn([&](SqliteConn& conn) { return read_lock(conn, lock_key, "get_lock query"); });
  }

  std::expected<void, MaintenanceError> set_retention(const RetentionPolicyRow& row) override {
    const std::string updated_at =
        time::format_rfc3339(time::now(), time::Suffix::plus_zero, time::Fraction::grouped);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, MaintenanceError> {
      if (auto kind = check_column_kind(conn, "set_retention", row.table_name, row.policy.time_column); !kind)
        return std::unexpected(std::move(kind.error()));
      auto s = SqliteStmt::prepare(
          conn,
          "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
          "pressure_target_bytes, interval_secs, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
          "ON CONFLICT(table_name) DO UPDATE SET time_column = excluded.time_column, "
          "min_keep_secs = excluded.min_keep_secs, pressure_trigger_bytes = excluded.pressure_trigger_bytes, "
          "pressure_target_bytes = excluded.pressure_target_bytes, interval_secs = excluded.interval_secs, "
          "updated_at = excluded.updated_at");
      if (!s) return std::unexpected(backend("set_retention", s.error()));
      const RetentionPolicy& p = row.policy;
      s->bind(1, row.table_name);
      s->bind(2, p.time_column);
      s->bind(3, static_cast<int64_t>(p.min_keep_secs));
      s->bind(4, as_stored(p.pressure_trigger_bytes));
      s->bind(5, as_stored(p.pressure_target_bytes));
      s->bind(6, static_cast<int64_t>(p.interval_secs));
      s->bind(7, updated_at);
      if (s->step() != SQLITE_DONE) return std::unexpected(backend("set_retention", s->error()));
      return {};
    });
  }

  std::expected<std::optional<RetentionPolicy>, MaintenanceError> get_retention(
      std::string_view table_name) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<RetentionPolicy>, MaintenanceError> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, "
                                   "interval_secs FROM retention_policies WHERE table_name = ?1");
      if (!s) return std::unexpected(backend("get_retention", s.error()));
      s->bind(1, table_name);
      const int rc = s->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(backend("get_retention", s->error()));
      auto policy = policy_from_row(SqliteRow(s->get()));
      if (!policy) return std::unexpected(backend("get_retention", policy.error()));
      return std::move(*policy);
    });
  }

  std::expected<std::vector<RetentionPolicyRow>, MaintenanceError> list_retention() override {
    return backend_.with_conn([](SqliteConn& conn) -> std::expected<std::vector<RetentionPolicyRow>, MaintenanceError> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
                                   "pressure_target_bytes, interval_secs FROM retention_policies ORDER BY table_name");
      if (!s) return std::unexpected(backend("list_retention", s.error()));
      std::vector<RetentionPolicyRow> rows;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        const SqliteRow row(s->get());
        auto table = row.text("table_name");
        if (!table) return std::unexpected(backend("list_retention", table.error().message()));
        auto policy = policy_from_row(row);
        if (!policy) return std::unexpected(backend("list_retention", policy.error()));
        rows.push_back({std::move(*table), std::move(*policy)});
      }
      if (rc != SQLITE_DONE) return std::unexpected(backend("list_retention", s->error()));
      return rows;
    });
  }

  std::expected<void, SweepError> sweep(const SweepPass& pass) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      SqliteSweep session(conn);
      return pass(session);
    });
  }

  std::expected<VacuumReport, MaintenanceError> vacuum() override {
    // The clock starts before the wait for the connection, so a wait counts in the report.
    const auto started = std::chrono::steady_clock::now();
    auto done = backend_.with_conn([](SqliteConn& conn) { return conn.exec("VACUUM; ANALYZE;"); });
    if (!done) return std::unexpected(backend("VACUUM", done.error()));
    return VacuumReport{"sqlite", elapsed_ms(std::chrono::steady_clock::now() - started)};
  }

  std::expected<ArchiveReport, MaintenanceError> archive_expired(const ArchiveWindow& window) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<ArchiveReport, MaintenanceError> {
      std::vector<std::string> keys_left;
      auto report = run_archive_steps(kArchiveSql, window, [&](const char* sql, std::string_view label,
                                                               std::optional<uint64_t> seconds)
                                                               -> std::expected<uint64_t, MaintenanceError> {
        auto s = SqliteStmt::prepare(conn, sql);
        if (!s) return std::unexpected(backend(label, s.error()));
        if (seconds) s->bind(1, fmt::format("-{} seconds", *seconds));
        if (s->step() == SQLITE_DONE) return static_cast<uint64_t>(conn.changes());
        if (label != kArchiveSql.back().label || conn.errcode() != SQLITE_CONSTRAINT_FOREIGNKEY)
          return std::unexpected(backend(label, s->error()));
        return expired_keys_one_by_one(conn, label, *seconds, keys_left);
      });
      if (report) report->federation_keys_left = std::move(keys_left);
      return report;
    });
  }

 private:
  // The expired keys, each deleted alone; a key a stored row still refers to is left in `left`.
  static std::expected<uint64_t, MaintenanceError> expired_keys_one_by_one(SqliteConn& conn, std::string_view label,
                                                                           uint64_t seconds,
                                                                           std::vector<std::string>& left) {
    const std::string age = fmt::format("-{} seconds", seconds);
    auto listed = SqliteStmt::prepare(conn,
                                      "SELECT key_id, scrub_key_id FROM federation_keys WHERE valid_until IS NOT NULL "
                                      "AND julianday(valid_until) < julianday('now', ?1) ORDER BY key_id");
    if (!listed) return std::unexpected(backend(label, listed.error()));
    listed->bind(1, age);
    std::vector<ExpiredKey> keys;
    int rc;
    while ((rc = listed->step()) == SQLITE_ROW) keys.push_back({listed->text(0), listed->text(1)});
    if (rc != SQLITE_DONE) return std::unexpected(backend(label, listed->error()));
    return delete_keys_one_by_one(
        keys, left, [&](const std::string& id) -> std::expected<std::optional<uint64_t>, MaintenanceError> {
          auto s = SqliteStmt::prepare(conn,
                                       "DELETE FROM federation_keys WHERE key_id = ?1 AND valid_until IS NOT NULL AND "
                                       "julianday(valid_until) < julianday('now', ?2)");
          if (!s) return std::unexpected(backend(label, s.error()));
          s->bind(1, std::string_view(id));
          s->bind(2, age);
          if (s->step() == SQLITE_DONE) return static_cast<uint64_t>(conn.changes());
          if (conn.errcode() == SQLITE_CONSTRAINT_FOREIGNKEY) return std::nullopt;
          return std::unexpected(backend(label, s->error()));
        });
  }

  // Steps after BEGIN IMMEDIATE; the caller rolls back whatever is left open.
  static std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> acquire_in_transaction(
      SqliteConn& conn, const LockClaim& claim) {
    auto upsert = SqliteStmt::prepare(conn, kUpsertLock);
    if (!upsert) return std::unexpected(locks_sqlite_error("try_acquire_lock upsert", failure_of(conn, upsert.error())));
    upsert->bind(1, claim.lock_key);
    upsert->bind(2, claim.locked_by);
    upsert->bind(3, int64_t{claim.timeout_seconds});
    upsert->bind(4, claim.metadata);
    if (upsert->step() != SQLITE_DONE)
      return std::unexpected(locks_sqlite_error("try_acquire_lock upsert", failure_of(conn)));
    if (conn.changes() == 0) {
      if (auto c = conn.exec("COMMIT"); !c)
        return std::unexpected(locks_sqlite_error("try_acquire_lock commit-noop", failure_of(conn, c.error())));
      return std::nullopt;
    }
    auto lock = read_lock(conn, claim.lock_key, "try_acquire_lock readback");
    if (!lock) return lock;
    if (!*lock)
      return std::unexpected(MaintenanceLockError(r::Backend{"try_acquire_lock readback: query returned no rows"}));
    if (auto c = conn.exec("COMMIT"); !c)
      return std::unexpected(locks_sqlite_error("try_acquire_lock commit", failure_of(conn, c.error())));
    return lock;
  }

  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<MaintenanceStore> sqlite_maintenance_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteMaintenance>(backend);
}

}  // namespace rodad::maintenance
