// The trace tables on PostgreSQL: one pooled client and one transaction per batch, one multi-row
// statement per chunk of rows, its values sent as one array per column. Chunks go as soon as
// enough rows have arrived, so the server stores the first traces while the rest are readied, and
// each chunk is built while the server stores the one before.
#include <fmt/format.h>

#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_pipeline.h"
#include "store/pg_statement.h"
#include "store/postgres_pool.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

using store::PgConn;
using store::PgParams;

// Rows per statement: a batch of any size is stored in chunks inside its one transaction, each
// statement's arrays a few megabytes at most.
constexpr std::size_t ROWS_PER_STATEMENT = 1500;
// Rows that wait for more before a statement goes: few enough that the server starts early, enough
// that a statement's fixed cost is spread over many rows.
constexpr std::size_t ROWS_TO_SEND = 250;
// Fewer for the first statement of a batch, so the server does not wait for a full chunk to start.
constexpr std::size_t FIRST_ROWS_TO_SEND = 50;

// A Cell as one element of an array literal: quoted (so no element can split or end the
// literal), or the unquoted NULL.
template <class CellType>
void append_element(std::string& out, const CellType& cell) {
  // One pass over the text: payloads are kilobytes of JSON with a quote every few bytes, where a
  // search per quote cost more than the copy.
  auto quoted = [&](std::string_view text) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c != '"' && c != '\\') continue;
      out.append(text.data() + run, i - run);
      out += '\\';
      run = i;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) out += "NULL";
        else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) quoted(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) fmt::format_to(std::back_inserter(out), "{}", v);
        else if constexpr (std::is_same_v<T, double>) fmt::format_to(std::back_inserter(out), "\"{}\"", v);
        else if constexpr (std::is_same_v<T, bool>) out += v ? "t" : "f";
        else quoted(store::pg_time_text(v));
      },
      cell);
}

// The 1-based number of the first text cell holding a NUL byte, which PostgreSQL text cannot carry.
template <class Cells>
std::optional<std::size_t> first_with_nul(const Cells& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool nul = std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
            return v.find('\0') != T::npos;
          else return false;
        },
        cells[i]);
    if (nul) return i + 1;
  }
  return std::nullopt;
}

// Rows go to the server as one array per column, read back into rows by unnest: a statement has
// one parameter per column whatever its row count, so the server plans a few dozen parameters
// rather than tens of thousands, and a value shared by many rows can travel (and be parsed) once.
class ColumnArrays {
 public:
  explicit ColumnArrays(std::size_t columns) : literals_(columns, "{") {}
  template <class Cells>
  void add_row(const Cells& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) add(c, cells[c]);
  }
  template <class CellType>
  void add(std::size_t column, const CellType& cell) {
    std::string& l = literals_[column];
    if (l.size() > 1) l += ',';
    append_element(l, cell);
  }
  // The texts of the column arrays, in column order.
  void push_into(PgParams& params) {
    for (auto& l : literals_) {
      l += '}';
      params.text(l);
    }
  }

 private:
  std::vector<std::string> literals_;
};

// The pieces of "SELECT <select> FROM unnest(<arrays>) WITH ORDINALITY AS r(<aliases>, n)" over
// one array parameter per column ($1 onwards); ordered by r.n the rows are inserted in the order
// they were given, which is the order their ids are drawn in and makes the first of two equal
// rows the one that is kept.
struct UnnestRows {
  std::string select, arrays, aliases;
};

UnnestRows unnest_rows(std::string_view column_list, std::span<const std::string_view> types) {
  UnnestRows u;
  std::size_t at = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::size_t comma = std::min(column_list.find(',', at), column_list.size());
    std::string_view name = column_list.substr(at, comma - at);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    at = comma + 1;
    const std::string_view sep = i == 0 ? "" : ", ";
    fmt::format_to(std::back_inserter(u.select), "{}r.{}", sep, name);
    fmt::format_to(std::back_inserter(u.arrays), "{}${}::{}[]", sep, i + 1, types[i]);
    fmt::format_to(std::back_inserter(u.aliases), "{}{}", sep, name);
  }
  return u;
}

// The server-side type of each trace-event column, in TRACE_EVENT_COLUMN_LIST order.
constexpr std::string_view kTraceEventTypes[TRACE_EVENT_COLUMNS] = {
    "text", "text", "text", "text", "text", "int", "timestamptz", "text", "text", "text", "text", "json",
    "int", "int", "float8", "text", "text", "bool", "text", "bool", "bigint", "text", "text", "text",
    "text", "text", "timestamptz", "text", "text", "text", "text", "text", "text", "text", "text", "text",
    "text", "text", "text", "smallint"};

// The same for LLM_CALL_COLUMN_LIST.
constexpr std::string_view kLlmCallTypes[LLM_CALL_COLUMNS] = {
    "text", "text", "text", "bigint", "text", "int", "int", "timestamptz", "float8", "text", "text", "text", "text",
    "text", "int", "int", "int", "int", "float8", "text", "text", "int", "int", "text", "text", "text", "bigint"};

// The transaction lock the events insert holds from its first event id to its commit.
constexpr std::string_view kEventIdOrderLock = "SELECT pg_advisory_xact_lock(7310581204436901)";

// Stored rows carry kilobytes of JSON (the payload, and the trace's features on every one of its
// rows); pglz compressing them took half of the server's time for a batch. lz4 reads back the
// same values at a fraction of the cost; a server built without it keeps its own default.
// The same statement tells the roll-up's insert trigger that the batch's inserts mark their own
// hours, for this transaction alone.
constexpr std::string_view kFastToastCompression =
    "SELECT set_config('rodad.rollup_hours_marked', 'on', true), (SELECT set_config('default_toast_compression', "
    "'lz4', true) FROM pg_settings WHERE name = 'default_toast_compression' AND 'lz4' = ANY(enumvals))";

// Runs `body` on one client inside BEGIN/COMMIT; a failure rolls back before the client goes home.
template <class T, class Body>
std::expected<T, std::string> in_transaction(store::PostgresBackend& db, Body body) {
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(client.error());
  PgConn& conn = **client;
  if (auto b = conn.exec("BEGIN"); !b) return std::unexpected(fmt::format("begin tx: {}", b.error().text()));
  auto r = body(conn);
  if (r) {
    if (auto c = conn.exec("COMMIT"); !c)
      r = std::unexpected(store::pg_commit_failure_text("ingest", c.error(), conn.get()));
  }
  if (!r) (void)conn.exec("ROLLBACK");
  return r;
}

std::string dedup_key(std::string_view shard, std::string_view agent, std::string_view trace, std::string_view thought,
                      std::string_view event_type, std::string_view attempt, std::string_view micros) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", shard, agent, trace, thought, event_type, attempt, micros);
}

std::int64_t micros_of(codec::Instant t) {
  return std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
}

// What the events inserts of one transaction keep from call to call: whether the transaction's
// lock and settings are in place, and the statement the server is running while the next one is
// built, with its rows' places by dedup tuple, read back into ids once its outcome is wanted. At
// most one is in flight, so the server never waits on a client that has stopped reading answers.
struct EventsInFlight {
  bool locked = false;
  std::optional<store::PgPipeline> pipe;
  std::map<std::string, std::deque<std::size_t>> waiting;
  std::size_t count = 0;
  InsertedEvents* into = nullptr;
};

// Reads the outcome of the statement in flight, if there is one, into the ids it was sent for;
// the connection is then free for the next statement.
std::expected<void, std::string> settle(EventsInFlight& flight) {
  if (!flight.pipe) return {};
  InsertedEvents& out = *flight.into;
  auto outcomes = flight.pipe->sync();
  flight.pipe.reset();
  auto& result = outcomes.front();
  if (!result) return std::unexpected(fmt::format("insert trace_events: {}", result.error().text()));
  const PGresult* res = result->get();
  for (int i = 0; i < PQntuples(res); ++i)
    if (PQgetisnull(res, i, 0)) return std::unexpected(held_trace_id_failure(PQgetvalue(res, i, 3)));
  for (int i = 0; i < PQntuples(res); ++i) {
    auto it = flight.waiting.find(dedup_key(PQgetvalue(res, i, 1), PQgetvalue(res, i, 2), PQgetvalue(res, i, 3),
                                            PQgetvalue(res, i, 4), PQgetvalue(res, i, 5), PQgetvalue(res, i, 6),
                                            PQgetvalue(res, i, 7)));
    if (it == flight.waiting.end() || it->second.empty())
      return std::unexpected("insert trace_events: a stored row matches none of the batch");
    out.event_ids[it->second.front()] = std::stoll(PQgetvalue(res, i, 0));
    it->second.pop_front();
    ++out.inserted;
  }
  out.conflicted += flight.count - static_cast<std::size_t>(PQntuples(res));
  flight.waiting.clear();
  return {};
}

// Sends the events `out` does not cover yet once enough of them wait, and all of them when the
// batch's `last` rows have come; each statement is built while the server runs the one before.
std::expected<void, std::string> insert_events_on(PgConn& conn, EventsInFlight& flight,
                                                  const std::vector<TraceEventRow>& rows, InsertedEvents& out,
                                                  bool last) {
  // The features ride with the row as one more column, so a stored row never waits for a second
  // write (an UPDATE of every new row cost as much as the insert itself). They are the same for
  // every row of a trace, and parsing them took a third of the server's time when each row sent
  // its own copy: each distinct text goes once, and the rows name theirs by position.
  static const std::string sql = [] {
    const auto u = unnest_rows(TRACE_EVENT_COLUMN_LIST, kTraceEventTypes);
    // The statement marks the roll-up's hours of the rows it stored, as the insert trigger marks
    // any other writer's (the batch's transaction tells the trigger so: kFastToastCompression).
    // A mark already there is not written again, but it is locked as it is found: a fold that took
    // it and has not committed yet is waited for, and once it has, the mark it took is no mark (the
    // fold never read these rows), so the rows' own mark is written.
    // A trace id whose stored steps another signer holds (steps stored by earlier statements of
    // the batch included), or that an earlier row of the statement gives another signer, comes
    // back as one more row, without an event id, and gives the batch up: its rows go in with the
    // rest and are rolled back with them, so the insert itself is the plain one. The lock the
    // batch took before its first insert keeps every other batch's steps out until this one
    // commits.
    const std::string conflict = fmt::format(fmt::runtime(SIGNER_CONFLICT_SQL),
                                             fmt::arg("events", "reruzuver.trace_events"),
                                             fmt::arg("keys", "reruzuver.federation_keys"),
                                             fmt::arg("trace", "p.trace_id"), fmt::arg("key", "p.signing_key_id"));
    const std::string same = fmt::format(fmt::runtime(SAME_SIGNER_SQL), fmt::arg("keys", "reruzuver.federation_keys"),
                                         fmt::arg("a", "q.signing_key_id"), fmt::arg("b", "p.signing_key_id"));
    // The pairs of trace id and key id are read from their own two arrays, so the rows' other
    // columns (kilobytes of payload) pass through the statement once.
    auto parameter_of = [](std::string_view column) {
      std::size_t n = 1;
      for (std::string_view list = TRACE_EVENT_COLUMN_LIST; !list.starts_with(column); ++n)
        list.remove_prefix(list.find(", ") + 2);
      return n;
    };
    return fmt::format(
        "WITH p AS (SELECT trace_id, signing_key_id, MIN(n) AS n FROM unnest(${6}::text[], ${7}::text[]) WITH "
        "ORDINALITY AS k(trace_id, signing_key_id, n) GROUP BY trace_id, signing_key_id), barred AS (SELECT "
        "p.trace_id FROM p WHERE {8} OR EXISTS (SELECT 1 FROM p q WHERE q.trace_id = p.trace_id AND q.n < p.n AND "
        "q.signing_key_id <> p.signing_key_id AND NOT EXISTS ({9})) ORDER BY p.n LIMIT 1), stored AS (INSERT INTO "
        "reruzuver.trace_events ({0}, extracted_features) SELECT {1}, f.features FROM unnest({2}, ${3}::int[]) "
        "WITH ORDINALITY AS r({4}, features_at, n) LEFT JOIN unnest(${5}::jsonb[]) WITH ORDINALITY AS f(features, "
        "at) ON f.at = r.features_at ORDER BY r.n ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, "
        "event_type, attempt_index, ts) DO NOTHING RETURNING event_id, shard_key, agent_id_hash, trace_id, "
        "thought_id, event_type, attempt_index, (extract(epoch from ts) * 1000000)::bigint AS micros, {10} AS hour), "
        "marked AS (INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash) SELECT "
        "DISTINCT s.hour, s.agent_id_hash FROM stored s WHERE s.agent_id_hash IS NOT NULL AND NOT EXISTS (SELECT 1 "
        "FROM reruzuver.trace_events_factor_rollup_stale m WHERE m.agent_id_hash = s.agent_id_hash AND "
        "m.bucket_start = s.hour FOR KEY SHARE)) SELECT event_id, shard_key, agent_id_hash, trace_id, thought_id, event_type, "
        "attempt_index, micros FROM stored UNION ALL SELECT NULL, NULL, NULL, trace_id, NULL, NULL, NULL, NULL FROM "
        "barred",
        TRACE_EVENT_COLUMN_LIST, u.select, u.arrays, TRACE_EVENT_COLUMNS + 1, u.aliases, TRACE_EVENT_COLUMNS + 2,
        parameter_of("trace_id"), parameter_of("signing_key_id"), conflict, same,
        "date_trunc('hour', ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'");
  }();
  for (std::size_t i = out.event_ids.size(); i < rows.size(); ++i)
    if (rows[i].attempt_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", rows[i].attempt_index));
  if (!flight.locked && !rows.empty()) {
    // Event ids are drawn and committed under one transaction lock, so rows become visible in id
    // order: a reader paging by event_id never passes an id whose row is still to commit. Taken
    // once, with the first rows: each round trip here holds the first statement back. Every
    // insert after it reads the store as of a moment the lock was held, so the look-up of a trace
    // id's signer in it sees every other batch's committed steps, and none are on their way.
    if (auto locked = conn.exec(kEventIdOrderLock); !locked)
      return std::unexpected(fmt::format("insert trace_events: {}", locked.error().text()));
    if (auto fast = conn.exec(kFastToastCompression); !fast)
      return std::unexpected(fmt::format("insert trace_events: {}", fast.error().text()));
    flight.locked = true;
  }
  CellScratch scratch;
  TraceEventCells cells;
  while (rows.size() - out.event_ids.size() >=
         (last ? 1 : out.event_ids.empty() ? FIRST_ROWS_TO_SEND : ROWS_TO_SEND)) {
    const std::size_t first = out.event_ids.size();
    const std::size_t count = std::min(ROWS_PER_STATEMENT, rows.size() - first);
    out.event_ids.resize(first + count, std::nullopt);
    ColumnArrays columns(TRACE_EVENT_COLUMNS + 1);
    std::vector<std::string_view> features;
    // Each stored row comes back with its dedup tuple, so the id finds the row it belongs to.
    std::map<std::string, std::deque<std::size_t>> waiting;
    for (std::size_t i = first; i < first + count; ++i) {
      const auto& r = rows[i];
      trace_event_cells(r, scratch, cells);
      waiting[dedup_key(std::to_string(std::get<std::int64_t>(cells.back())), r.agent_id_hash, r.trace_id,
                        r.thought_id, codec::token(r.event_type), std::to_string(r.attempt_index),
                        std::to_string(micros_of(r.ts)))]
          .push_back(i);
      if (auto nul = first_with_nul(cells))
        return std::unexpected(fmt::format("insert trace_events: column {} holds a NUL byte", *nul));
      if (r.extracted_features && r.extracted_features->find('\0') != std::string::npos)
        return std::unexpected("insert trace_events: extracted_features holds a NUL byte");
      columns.add_row(cells);
      if (!r.extracted_features) {
        columns.add(TRACE_EVENT_COLUMNS, CellView{});
      } else {
        if (features.empty() || features.back() != *r.extracted_features) features.emplace_back(*r.extracted_features);
        columns.add(TRACE_EVENT_COLUMNS, CellView{static_cast<std::int64_t>(features.size())});
      }
    }
    ColumnArrays feature_array(1);
    for (const auto f : features) feature_array.add(0, CellView{f});
    PgParams params;
    columns.push_into(params);
    feature_array.push_into(params);
    if (auto settled = settle(flight); !settled) return settled;
    auto pipe = store::PgPipeline::enter(conn);
    if (!pipe) return std::unexpected(fmt::format("insert trace_events: {}", pipe.error().text()));
    flight.pipe.emplace(std::move(*pipe));
    flight.pipe->send(sql.c_str(), params);
    flight.pipe->flush();
    flight.waiting = std::move(waiting);
    flight.count = count;
    flight.into = &out;
  }
  if (last) return settle(flight);
  return {};
}

std::expected<std::uint64_t, std::string> insert_calls_on(PgConn& conn, const std::vector<LlmCallRow>& rows) {
  static const std::string sql = [] {
    const auto u = unnest_rows(LLM_CALL_COLUMN_LIST, kLlmCallTypes);
    return fmt::format("INSERT INTO reruzuver.trace_llm_calls ({}) SELECT {} FROM unnest({}) WITH ORDINALITY AS r({}, n) "
                       "ORDER BY r.n",
                       LLM_CALL_COLUMN_LIST, u.select, u.arrays, u.aliases);
  }();
  std::uint64_t inserted = 0;
  for (std::size_t first = 0; first < rows.size(); first += ROWS_PER_STATEMENT) {
    const std::size_t count = std::min(ROWS_PER_STATEMENT, rows.size() - first);
    ColumnArrays columns(LLM_CALL_COLUMNS);
    for (std::size_t i = first; i < first + count; ++i) {
      const auto cells = llm_call_cells(rows[i]);
      if (auto nul = first_with_nul(cells))
        return std::unexpected(fmt::format("insert trace_llm_calls: column {} holds a NUL byte", *nul));
      columns.add_row(cells);
    }
    PgParams params;
    columns.push_into(params);
    auto result = store::pg_execute(conn, sql.c_str(), params);
    if (!result) return std::unexpected(fmt::format("insert trace_llm_calls: {}", result.error().text()));
    inserted += store::pg_affected_rows(result->get());
  }
  return inserted;
}

// The lock on the statement, held to the batch's commit, makes the look-up and the insert one
// step against every other batch carrying the same statement.
std::expected<bool, std::string> legacy_stored_elsewhere(PgConn& conn, const TraceEventRow& row) {
  constexpr std::string_view label = "insert trace_events: legacy statement look-up";
  PgParams lock;
  // Keyed on the signature alone, so copies under two key ids of one key queue on it too.
  lock.text("trace_events legacy statement\x1f" + row.signature, store::pg_type::text);
  if (auto locked = store::pg_execute(conn, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", lock); !locked)
    return std::unexpected(fmt::format("{}: {}", label, locked.error().text()));
  PgParams p;
  p.text(row.signing_key_id, store::pg_type::text).text(row.signature, store::pg_type::text).text(row.trace_id, store::pg_type::text);
  p.text(row.thought_id, store::pg_type::text).text(row.agent_id_hash, store::pg_type::text);
  auto found = store::pg_execute(
      conn,
      "SELECT 1 FROM reruzuver.trace_events WHERE schema_version = '2.7.legacy' AND (signing_key_id = $1 OR "
      "signing_key_id IN (SELECT key_id FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = (SELECT "
      "pubkey_ed25519_base64 FROM reruzuver.federation_keys WHERE key_id = $1))) AND signature = $2 AND NOT (trace_id IS NOT DISTINCT FROM $3 AND thought_id IS NOT DISTINCT FROM $4 AND "
      "agent_id_hash IS NOT DISTINCT FROM $5) LIMIT 1",
      p);
  if (!found) return std::unexpected(fmt::format("{}: {}", label, found.error().text()));
  return PQntuples(found->get()) > 0;
}

}  // namespace

std::expected<StoredRows, std::string> insert_trace_rows(store::PostgresBackend& db, const NextTraceRows& next) {
  const bool unsharded = db.trace_shards().pending();
  // A background batch lets this transaction go first while it runs.
  std::optional<store::TraceShardBackfill::Writing> writing;
  if (unsharded) writing.emplace(db.trace_shards());
  return in_transaction<StoredRows>(db, [&](PgConn& conn) {
    EventsInFlight flight;
    LegacyStatements legacy;
    return store_events_then_calls(
        next,
        [&](const auto& rows) -> std::expected<bool, std::string> {
          if (unsharded) {
            if (auto settled = settle(flight); !settled) return std::unexpected(std::move(settled.error()));
            if (auto sharded = shard_stored_rows_first(conn, unsharded, rows); !sharded)
              return std::unexpected(std::move(sharded.error()));
          }
          return legacy.is_new(rows, [&](const TraceEventRow& row) -> std::expected<bool, std::string> {
            if (auto settled = settle(flight); !settled) return std::unexpected(std::move(settled.error()));
            return legacy_stored_elsewhere(conn, row);
          });
        },
        [&](const auto& rows, InsertedEvents& out, bool last) { return insert_events_on(conn, flight, rows, out, last); },
        [&](const auto& rows) { return insert_calls_on(conn, rows); });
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
