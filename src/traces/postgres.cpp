// The trace tables on PostgreSQL: one pooled client and one transaction per call, one multi-row
// statement per chunk of rows that fits the protocol's 65,535 parameters.
#include <fmt/format.h>

#include <deque>
#include <limits>
#include <map>

#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_pool.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

using store::PgConn;
using store::PgParams;

constexpr std::size_t MAX_PARAMETERS = 65535;
constexpr Oid kJsonb = 3802;

void push_cell(PgParams& p, const Cell& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) p.null();
        else if constexpr (std::is_same_v<T, std::string>) p.text(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) p.integer(v);
        else if constexpr (std::is_same_v<T, double>) p.real(v);
        else if constexpr (std::is_same_v<T, bool>) p.boolean(v);
        else p.text(store::pg_time_text(v), store::pg_type::timestamptz);
      },
      cell);
}

// "($1,$2,...),($41,...)": one group of `columns` numbered placeholders per row.
std::string value_groups(std::size_t rows, int columns) {
  std::string out;
  out.reserve(rows * static_cast<std::size_t>(columns) * 6);
  for (std::size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "(" : ",(";
    for (int c = 1; c <= columns; ++c) fmt::format_to(std::back_inserter(out), "{}${}", c == 1 ? "" : ",", r * columns + c);
    out += ')';
  }
  return out;
}

// The transaction lock the events insert holds from its first event id to its commit.
constexpr std::string_view kEventIdOrderLock = "SELECT pg_advisory_xact_lock(7310581204436901)";

// Stored rows carry kilobytes of JSON (the payload, and the trace's features on every one of its
// rows); pglz compressing them took half of the server's time for a batch. lz4 reads back the
// same values at a fraction of the cost; a server built without it keeps its own default.
constexpr std::string_view kFastToastCompression =
    "SELECT set_config('default_toast_compression', 'lz4', true) FROM pg_settings "
    "WHERE name = 'default_toast_compression' AND 'lz4' = ANY(enumvals)";

// Runs `body` on one client inside BEGIN/COMMIT; a failure rolls back before the client goes home.
template <class T, class Body>
std::expected<T, std::string> in_transaction(store::PostgresBackend& db, Body body) {
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(client.error());
  PgConn& conn = **client;
  if (auto b = conn.exec("BEGIN"); !b) return std::unexpected(fmt::format("begin tx: {}", b.error().text()));
  auto r = body(conn);
  if (r) {
    if (auto c = conn.exec("COMMIT"); !c) r = std::unexpected(fmt::format("commit: {}", c.error().text()));
  }
  if (!r) (void)conn.exec("ROLLBACK");
  return r;
}

std::string dedup_key(std::string_view shard, std::string_view agent, std::string_view trace, std::string_view thought,
                      std::string_view event_type, std::string_view attempt, std::string_view micros) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", shard, agent, trace, thought, event_type, attempt, micros);
}

std::int64_t micros_of(codec::Instant t) {
  const auto ns = t.time_since_epoch().count();
  return ns >= 0 ? ns / 1000 : -((-ns + 999) / 1000);
}

}  // namespace

std::expected<InsertedEvents, std::string> insert_trace_events(store::PostgresBackend& db,
                                                               const std::vector<TraceEventRow>& rows) {
  if (rows.empty()) return InsertedEvents{};
  for (const auto& row : rows)
    if (row.attempt_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", row.attempt_index));
  // The features ride with the row as one more column, so a stored row never waits for a second
  // write (an UPDATE of every new row cost as much as the insert itself).
  constexpr int columns = TRACE_EVENT_COLUMNS + 1;
  const std::size_t per_statement = MAX_PARAMETERS / columns;
  return in_transaction<InsertedEvents>(db, [&](PgConn& conn) -> std::expected<InsertedEvents, std::string> {
    // Event ids are drawn and committed under one transaction lock, so rows become visible in id
    // order: a reader paging by event_id never passes an id whose row is still to commit.
    if (auto locked = conn.exec(kEventIdOrderLock); !locked)
      return std::unexpected(fmt::format("insert trace_events: {}", locked.error().text()));
    if (auto fast = conn.exec(kFastToastCompression); !fast)
      return std::unexpected(fmt::format("insert trace_events: {}", fast.error().text()));
    InsertedEvents out;
    out.event_ids.assign(rows.size(), std::nullopt);
    for (std::size_t first = 0; first < rows.size(); first += per_statement) {
      const std::size_t count = std::min(per_statement, rows.size() - first);
      PgParams params;
      // Each stored row comes back with its dedup tuple, so the id finds the row it belongs to.
      std::map<std::string, std::deque<std::size_t>> waiting;
      for (std::size_t i = first; i < first + count; ++i) {
        const auto cells = trace_event_cells(rows[i]);
        for (const auto& cell : cells) push_cell(params, cell);
        const auto& r = rows[i];
        if (r.extracted_features) params.text(*r.extracted_features, kJsonb);
        else params.null(kJsonb);
        waiting[dedup_key(std::to_string(std::get<std::int64_t>(cells.back())), r.agent_id_hash, r.trace_id,
                          r.thought_id, codec::token(r.event_type), std::to_string(r.attempt_index),
                          std::to_string(micros_of(r.ts)))]
            .push_back(i);
      }
      if (auto nul = params.first_with_nul())
        return std::unexpected(fmt::format("insert trace_events: parameter {} holds a NUL byte", *nul));
      const std::string sql = fmt::format(
          "INSERT INTO reruzuver.trace_events ({}, extracted_features) VALUES {} ON CONFLICT (shard_key, agent_id_hash, trace_id, "
          "thought_id, event_type, attempt_index, ts) DO NOTHING RETURNING event_id, shard_key, agent_id_hash, "
          "trace_id, thought_id, event_type, attempt_index, (extract(epoch from ts) * 1000000)::bigint",
          TRACE_EVENT_COLUMN_LIST, value_groups(count, columns));
      auto result = store::pg_execute(conn, sql.c_str(), params);
      if (!result) return std::unexpected(fmt::format("insert trace_events: {}", result.error().text()));
      const PGresult* res = result->get();
      for (int i = 0; i < PQntuples(res); ++i) {
        auto it = waiting.find(dedup_key(PQgetvalue(res, i, 1), PQgetvalue(res, i, 2), PQgetvalue(res, i, 3),
                                         PQgetvalue(res, i, 4), PQgetvalue(res, i, 5), PQgetvalue(res, i, 6),
                                         PQgetvalue(res, i, 7)));
        if (it == waiting.end() || it->second.empty())
          return std::unexpected("insert trace_events: a stored row matches none of the batch");
        out.event_ids[it->second.front()] = std::stoll(PQgetvalue(res, i, 0));
        it->second.pop_front();
        ++out.inserted;
      }
    }
    out.conflicted = rows.size() - out.inserted;
    return out;
  });
}

std::expected<std::uint64_t, std::string> insert_trace_llm_calls(store::PostgresBackend& db,
                                                                 const std::vector<LlmCallRow>& rows) {
  if (rows.empty()) return 0;
  const std::size_t per_statement = MAX_PARAMETERS / LLM_CALL_COLUMNS;
  return in_transaction<std::uint64_t>(db, [&](PgConn& conn) -> std::expected<std::uint64_t, std::string> {
    std::uint64_t inserted = 0;
    for (std::size_t first = 0; first < rows.size(); first += per_statement) {
      const std::size_t count = std::min(per_statement, rows.size() - first);
      PgParams params;
      for (std::size_t i = first; i < first + count; ++i)
        for (const auto& cell : llm_call_cells(rows[i])) push_cell(params, cell);
      if (auto nul = params.first_with_nul())
        return std::unexpected(fmt::format("insert trace_llm_calls: parameter {} holds a NUL byte", *nul));
      const std::string sql = fmt::format("INSERT INTO reruzuver.trace_llm_calls ({}) VALUES {}", LLM_CALL_COLUMN_LIST,
                                          value_groups(count, LLM_CALL_COLUMNS));
      auto result = store::pg_execute(conn, sql.c_str(), params);
      if (!result) return std::unexpected(fmt::format("insert trace_llm_calls: {}", result.error().text()));
      inserted += store::pg_affected_rows(result->get());
    }
    return inserted;
  });
}

std::expected<KeySample, std::string> sample_public_keys(store::PostgresBackend& db) {
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(client.error());
  auto r = store::pg_execute(
      **client,
      "SELECT (SELECT COUNT(*) FROM reruzuver.federation_keys WHERE valid_until IS NULL OR valid_until > NOW()), "
      "ARRAY(SELECT key_id FROM reruzuver.federation_keys WHERE valid_until IS NULL OR valid_until > NOW() "
      "ORDER BY key_id LIMIT 5)::text");
  if (!r) return std::unexpected("sample_public_keys: " + r.error().text());
  KeySample sample;
  sample.count = std::max<std::int64_t>(0, std::stoll(PQgetvalue(r->get(), 0, 0)));
  // "{a,b}" with quotes around ids that need them; the ids here are for a log line only.
  std::string ids = PQgetvalue(r->get(), 0, 1);
  if (ids.size() > 2) {
    std::string item;
    for (char c : ids.substr(1, ids.size() - 2)) {
      if (c == ',') {
        sample.first_ids.push_back(item);
        item.clear();
      } else if (c != '"') {
        item += c;
      }
    }
    sample.first_ids.push_back(item);
  }
  return sample;
}

}  // namespace rodad::traces
