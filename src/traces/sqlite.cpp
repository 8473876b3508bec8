// The trace tables on SQLite: one transaction per batch on the engine's connection, each statement
// prepared once and stepped once per row as the rows arrive; an event row's values are bound from
// the row itself, not copied.
#include <fmt/format.h>

#include "common/time.h"
#include "store/sqlite_conn.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

using store::SqliteConn;
using store::SqliteStmt;

void bind_cell(SqliteStmt& s, int index, const Cell& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) s.bind_null(index);
        else if constexpr (std::is_same_v<T, std::string>) s.bind(index, std::string_view(v));
        else if constexpr (std::is_same_v<T, std::int64_t>) s.bind(index, v);
        else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(s.get(), index, v);
        else if constexpr (std::is_same_v<T, bool>) s.bind(index, std::int64_t{v ? 1 : 0});
        else s.bind(index, std::string_view(sqlite_ts_text(v)));
      },
      cell);
}

// The text stays where it is until the statement is stepped and reset; times are copied, being
// formatted here.
void bind_view(SqliteStmt& s, int index, const CellView& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) s.bind_null(index);
        else if constexpr (std::is_same_v<T, std::string_view>)
          sqlite3_bind_text(s.get(), index, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        else if constexpr (std::is_same_v<T, std::int64_t>) s.bind(index, v);
        else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(s.get(), index, v);
        else if constexpr (std::is_same_v<T, bool>) s.bind(index, std::int64_t{v ? 1 : 0});
        else s.bind(index, std::string_view(sqlite_ts_text(v)));
      },
      cell);
}

std::string placeholders(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  return out;
}

// Runs `body` between BEGIN DEFERRED and COMMIT; whatever is left open is rolled back.
template <class T, class Body>
std::expected<T, std::string> in_transaction(SqliteConn& conn, std::string_view label, Body body) {
  if (auto b = conn.exec("BEGIN DEFERRED"); !b) return std::unexpected(fmt::format("{}: {}", label, b.error()));
  auto r = body();
  if (r) {
    if (auto c = conn.exec("COMMIT"); !c) r = std::unexpected(fmt::format("{}: {}", label, c.error()));
  }
  if (!r && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return r;
}

}  // namespace

namespace {

// Stores the events `out` does not cover yet, each as soon as it is given.
std::expected<void, std::string> insert_events_locked(SqliteConn& conn, std::optional<SqliteStmt>& stmt,
                                                      const std::vector<TraceEventRow>& rows, InsertedEvents& out) {
  static const std::string sql = fmt::format(
      "INSERT INTO trace_events ({}) VALUES ({}) ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, "
      "event_type, attempt_index, ts) DO NOTHING RETURNING event_id",
      TRACE_EVENT_COLUMN_LIST, placeholders(TRACE_EVENT_COLUMNS));
  constexpr std::string_view label = "insert trace_events";
  if (out.event_ids.size() == rows.size()) return {};
  if (!stmt) {
    auto prepared = SqliteStmt::prepare(conn, sql);
    if (!prepared) return std::unexpected(fmt::format("{}: {}", label, prepared.error()));
    stmt.emplace(std::move(*prepared));
  }
  CellScratch scratch;
  TraceEventCells cells;
  for (std::size_t r = out.event_ids.size(); r < rows.size(); ++r) {
    trace_event_cells(rows[r], scratch, cells);
    for (int i = 0; i < TRACE_EVENT_COLUMNS; ++i) bind_view(*stmt, i + 1, cells[i]);
    int rc = stmt->step();
    std::optional<std::int64_t> id;
    if (rc == SQLITE_ROW) {
      id = stmt->int64(0);
      rc = stmt->step();
    }
    if (rc != SQLITE_DONE) {
      const std::string failure = fmt::format("{}: {}", label, conn.errmsg());
      stmt->reset();
      return std::unexpected(failure);
    }
    stmt->reset();
    out.event_ids.push_back(id);
    ++(id ? out.inserted : out.conflicted);
  }
  return {};
}

std::expected<std::uint64_t, std::string> insert_calls_locked(SqliteConn& conn, const std::vector<LlmCallRow>& rows) {
  static const std::string sql = fmt::format("INSERT INTO trace_llm_calls ({}) VALUES ({})", LLM_CALL_COLUMN_LIST,
                                             placeholders(LLM_CALL_COLUMNS));
  constexpr std::string_view label = "insert trace_llm_calls";
  if (rows.empty()) return 0;
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(fmt::format("{}: {}", label, stmt.error()));
  std::uint64_t inserted = 0;
  for (const auto& row : rows) {
    const auto cells = llm_call_cells(row);
    for (int i = 0; i < LLM_CALL_COLUMNS; ++i) bind_cell(*stmt, i + 1, cells[i]);
    if (stmt->step() != SQLITE_DONE) return std::unexpected(fmt::format("{}: {}", label, conn.errmsg()));
    inserted += static_cast<std::uint64_t>(conn.changes());
    stmt->reset();
  }
  return inserted;
}

}  // namespace

std::expected<StoredRows, std::string> insert_trace_rows(store::SqliteBackend& db, const NextTraceRows& next) {
  return db.with_conn([&](SqliteConn& conn) {
    const bool unsharded = db.trace_shards().pending();
    return in_transaction<StoredRows>(conn, "insert trace_events", [&] {
      std::optional<SqliteStmt> events_stmt;
      return store_events_then_calls(
          next, [&](const auto& rows) { return shard_stored_rows_first(conn, unsharded, rows); },
          [&](const auto& rows, InsertedEvents& out, bool) { return insert_events_locked(conn, events_stmt, rows, out); },
          [&](const auto& rows) { return insert_calls_locked(conn, rows); });
    });
  });
}

std::expected<KeySample, std::string> sample_public_keys(store::SqliteBackend& db) {
  // Validity compared as instants: the stored text and SQLite's own time have different shapes.
  constexpr const char* usable = "valid_until IS NULL OR julianday(valid_until) > julianday('now')";
  return db.with_conn([&](SqliteConn& conn) -> std::expected<KeySample, std::string> {
    KeySample sample;
    auto count = SqliteStmt::prepare(conn, fmt::format("SELECT COUNT(*) FROM federation_keys WHERE {}", usable));
    if (!count || count->step() != SQLITE_ROW) return std::unexpected("sample_public_keys: " + conn.errmsg());
    sample.count = std::max<std::int64_t>(0, count->int64(0));
    auto ids = SqliteStmt::prepare(
        conn, fmt::format("SELECT key_id FROM federation_keys WHERE {} ORDER BY key_id LIMIT ?1", usable));
    if (!ids) return std::unexpected("sample_public_keys: " + ids.error());
    ids->bind(1, std::int64_t{5});
    int rc;
    while ((rc = ids->step()) == SQLITE_ROW) sample.first_ids.push_back(ids->text(0));
    if (rc != SQLITE_DONE) return std::unexpected("sample_public_keys: " + conn.errmsg());
    return sample;
  });
}

}  // namespace rodad::traces
