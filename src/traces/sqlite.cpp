// The trace tables on SQLite: one transaction per batch on the engine's connection. The events go
// in multi-row statements compiled once per connection, each stepped as soon as a statement's worth
// of rows has arrived; an event row's values are bound from the row itself, not copied.
#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "common/time.h"
#include "store/sqlite_conn.h"
#include "store/sqlite_stmt_cache.h"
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
  // Immediate: the look-ups that decide what is stored run before the first write.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(fmt::format("{}: {}", label, b.error()));
  auto r = body();
  if (r) {
    if (auto c = conn.exec("COMMIT"); !c) r = std::unexpected(fmt::format("{}: {}", label, c.error()));
  }
  if (!r && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return r;
}

}  // namespace

namespace {

// Rows per INSERT of the events: one statement stores this many, a batch's last rows go by the
// halves of it (128, 64, .., 1), so a handful of fixed texts serve every batch size and each is
// compiled once per connection. Per-statement work (the AUTOINCREMENT counter, opening a cursor
// on the table and each of its indexes) cost as much as the rows themselves when every row ran
// its own statement.
constexpr std::size_t EVENT_ROWS_PER_STATEMENT = 128;
// The first statement of a batch goes with fewer rows: the store would otherwise sit idle until the
// workers had readied a full statement's worth.
constexpr std::size_t FIRST_EVENT_ROWS = 16;

// The INSERT of `rows` events. Each stored row comes back with its dedup tuple: rows come back in
// the order they were given, the ones that met an equal row (stored before or earlier in the same
// statement) left out, which tells the two apart without a lookup per row (insert_event_chunk
// still finds a row that comes back out of order).
const std::string& insert_events_sql(std::size_t rows) {
  static const auto texts = [] {
    std::vector<std::string> out;
    std::string row = "(?";
    for (int i = 1; i < TRACE_EVENT_COLUMNS; ++i) row += ", ?";
    row += ')';
    for (std::size_t n = 1; n <= EVENT_ROWS_PER_STATEMENT; n *= 2) {
      std::string all = row;
      for (std::size_t r = 1; r < n; ++r) (all += ", ") += row;
      out.push_back(fmt::format(
          "INSERT INTO trace_events ({}) VALUES {} ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, "
          "event_type, attempt_index, ts) DO NOTHING RETURNING event_id, shard_key, agent_id_hash, trace_id, "
          "thought_id, event_type, attempt_index, ts",
          TRACE_EVENT_COLUMN_LIST, all));
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(std::countr_zero(rows))];
}

// What one row of a statement borrows while it is bound: its cells, what they are computed from,
// and its times as text. Kept from statement to statement so their buffers are reused.
struct BoundRow {
  CellScratch scratch;
  TraceEventCells cells;
  std::string ts, scrub_ts;
};

constexpr int kTsCell = 6, kScrubTsCell = 26, kShardCell = TRACE_EVENT_COLUMNS - 1;

void bind_row(SqliteStmt& s, int first_index, const TraceEventRow& row, BoundRow& b) {
  trace_event_cells(row, b.scratch, b.cells);
  b.ts = sqlite_ts_text(row.ts);
  b.cells[kTsCell] = std::string_view(b.ts);
  if (row.scrub_timestamp) {
    b.scrub_ts = sqlite_ts_text(*row.scrub_timestamp);
    b.cells[kScrubTsCell] = std::string_view(b.scrub_ts);
  }
  for (int i = 0; i < TRACE_EVENT_COLUMNS; ++i) bind_view(s, first_index + i, b.cells[i]);
}

// Whether the row RETURNING gave is `row`'s: the same dedup tuple, read without copying.
bool returned_row_is(SqliteStmt& s, const TraceEventRow& row, const BoundRow& b) {
  auto text_at = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), col));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s.get(), col)));
  };
  return s.int64(1) == std::get<std::int64_t>(b.cells[kShardCell]) && text_at(2) == row.agent_id_hash &&
         text_at(3) == row.trace_id && text_at(4) == row.thought_id && text_at(5) == codec::token(row.event_type) &&
         s.int64(6) == static_cast<std::int64_t>(row.attempt_index) && text_at(7) == b.ts;
}

// Stores rows [first, first + count) in one statement, count being one of the statement sizes.
std::expected<void, std::string> insert_event_chunk(SqliteConn& conn, const std::vector<TraceEventRow>& rows,
                                                    std::size_t first, std::size_t count, std::vector<BoundRow>& bound,
                                                    InsertedEvents& out) {
  constexpr std::string_view label = "insert trace_events";
  auto stmt = store::cached_statement(conn, insert_events_sql(count));
  if (!stmt) return std::unexpected(fmt::format("{}: {}", label, stmt.error()));
  for (std::size_t k = 0; k < count; ++k)
    bind_row(**stmt, static_cast<int>(k) * TRACE_EVENT_COLUMNS + 1, rows[first + k], bound[k]);
  out.event_ids.resize(first + count, std::nullopt);
  std::size_t at = 0;
  int rc;
  while ((rc = (*stmt)->step()) == SQLITE_ROW) {
    std::size_t k = at;
    while (k < count && !returned_row_is(**stmt, rows[first + k], bound[k])) ++k;
    // SQLite gives RETURNING rows in the order of the VALUES, but does not promise it: a row that
    // comes back out of that order is looked for among the rows no stored row has claimed yet.
    if (k == count)
      for (k = 0; k < count && (out.event_ids[first + k] || !returned_row_is(**stmt, rows[first + k], bound[k]));)
        ++k;
    if (k == count) return std::unexpected(fmt::format("{}: a stored row matches none of the batch", label));
    out.event_ids[first + k] = (*stmt)->int64(0);
    at = k + 1;
    ++out.inserted;
  }
  if (rc != SQLITE_DONE) return std::unexpected(fmt::format("{}: {}", label, conn.errmsg()));
  out.conflicted += count - static_cast<std::size_t>(std::count_if(
                                out.event_ids.begin() + static_cast<std::ptrdiff_t>(first), out.event_ids.end(),
                                [](const auto& id) { return id.has_value(); }));
  return {};
}

// Stores the events `out` does not cover yet whenever a full statement's worth waits, and all of
// them when the batch's `last` rows have come.
std::expected<void, std::string> insert_events_locked(SqliteConn& conn, std::vector<BoundRow>& bound,
                                                      const std::vector<TraceEventRow>& rows, InsertedEvents& out,
                                                      bool last) {
  if (bound.empty()) bound.resize(EVENT_ROWS_PER_STATEMENT);
  for (;;) {
    const std::size_t waiting = rows.size() - out.event_ids.size();
    const std::size_t wanted = out.event_ids.empty() ? FIRST_EVENT_ROWS : EVENT_ROWS_PER_STATEMENT;
    if (waiting == 0 || (!last && waiting < wanted)) return {};
    const std::size_t count = std::bit_floor(std::min(waiting, last ? EVENT_ROWS_PER_STATEMENT : wanted));
    if (auto stored = insert_event_chunk(conn, rows, out.event_ids.size(), count, bound, out); !stored) return stored;
  }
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

// The connection is the only writer while the batch's transaction holds it, so the look-up and
// the insert that follows it are one step.
std::expected<bool, std::string> legacy_stored_elsewhere(SqliteConn& conn, const TraceEventRow& row) {
  constexpr std::string_view label = "insert trace_events: legacy statement look-up";
  auto stmt = store::cached_statement(
      conn,
      "SELECT 1 FROM trace_events WHERE schema_version = '2.7.legacy' AND signing_key_id IN (SELECT key_id FROM "
      "federation_keys WHERE pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM federation_keys WHERE "
      "key_id = ?1) UNION SELECT ?1) AND signature = ?2 AND NOT (trace_id IS ?3 AND thought_id IS ?4 AND "
      "agent_id_hash IS ?5) LIMIT 1");
  if (!stmt) return std::unexpected(fmt::format("{}: {}", label, stmt.error()));
  (*stmt)->bind(1, std::string_view(row.signing_key_id));
  (*stmt)->bind(2, std::string_view(row.signature));
  (*stmt)->bind(3, std::string_view(row.trace_id));
  (*stmt)->bind(4, std::string_view(row.thought_id));
  (*stmt)->bind(5, std::string_view(row.agent_id_hash));
  const int rc = (*stmt)->step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(fmt::format("{}: {}", label, conn.errmsg()));
  return rc == SQLITE_ROW;
}

// The batch's transaction holds the database's write lock from its start, so no other writer
// stores under the trace id between this look-up and the insert that follows it.
std::expected<bool, std::string> held_by_another_signer(SqliteConn& conn, const TraceEventRow& row) {
  constexpr std::string_view label = "insert trace_events: trace signer look-up";
  static const std::string sql =
      fmt::format("SELECT {}", fmt::format(fmt::runtime(SIGNER_CONFLICT_SQL), fmt::arg("events", "trace_events"),
                                           fmt::arg("keys", "federation_keys"), fmt::arg("trace", "?1"),
                                           fmt::arg("key", "?2")));
  auto stmt = store::cached_statement(conn, sql);
  if (!stmt) return std::unexpected(fmt::format("{}: {}", label, stmt.error()));
  (*stmt)->bind(1, std::string_view(row.trace_id));
  (*stmt)->bind(2, std::string_view(row.signing_key_id));
  if ((*stmt)->step() != SQLITE_ROW) return std::unexpected(fmt::format("{}: {}", label, conn.errmsg()));
  return (*stmt)->int64(0) != 0;
}

std::expected<bool, std::string> same_signer(SqliteConn& conn, const std::string& a, const std::string& b) {
  constexpr std::string_view label = "insert trace_events: trace signer look-up";
  static const std::string sql = fmt::format(fmt::runtime(SAME_SIGNER_SQL), fmt::arg("keys", "federation_keys"),
                                             fmt::arg("a", "?1"), fmt::arg("b", "?2"));
  auto stmt = store::cached_statement(conn, sql);
  if (!stmt) return std::unexpected(fmt::format("{}: {}", label, stmt.error()));
  (*stmt)->bind(1, std::string_view(a));
  (*stmt)->bind(2, std::string_view(b));
  const int rc = (*stmt)->step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(fmt::format("{}: {}", label, conn.errmsg()));
  return rc == SQLITE_ROW;
}

}  // namespace

std::expected<StoredRows, std::string> insert_trace_rows(store::SqliteBackend& db, const NextTraceRows& next) {
  return db.with_conn([&](SqliteConn& conn) {
    const bool unsharded = db.trace_shards().pending();
    return in_transaction<StoredRows>(conn, "insert trace_events", [&] {
      std::vector<BoundRow> bound;
      LegacyStatements legacy;
      TraceSigners signers;
      return store_events_then_calls(
          next,
          [&](const auto& rows) -> std::expected<bool, std::string> {
            if (auto sharded = shard_stored_rows_first(conn, unsharded, rows); !sharded)
              return std::unexpected(std::move(sharded.error()));
            // In the order the PostgreSQL body decides: the statement first, then its trace id's signer.
            auto fresh =
                legacy.is_new(rows, [&](const TraceEventRow& row) { return legacy_stored_elsewhere(conn, row); });
            if (!fresh || !*fresh || rows.empty()) return fresh;
            auto own = signers.is_own(rows, [&](const std::string& a, const std::string& b) {
              return same_signer(conn, a, b);
            });
            if (!own) return own;
            if (!*own) return std::unexpected(held_trace_id_failure(rows.front().trace_id));
            auto held = held_by_another_signer(conn, rows.front());
            if (!held) return std::unexpected(std::move(held.error()));
            if (*held) return std::unexpected(held_trace_id_failure(rows.front().trace_id));
            signers.claim(rows);
            return true;
          },
          [&](const auto& rows, InsertedEvents& out, bool last) {
            return insert_events_locked(conn, bound, rows, out, last);
          },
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
