// The scoring reads on SQLite. `ts` is RFC 3339 text with "+00:00", so window bounds are bound in
// that form and compared as text; payload members are read with json_extract, where JSON true
// and false compare as 1 and 0 and a value of another type simply matches nothing. A list of
// agents is one JSON array parameter read with json_each, however long the list.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "analytics/analytics.h"
#include "analytics/statement_steps.h"
#include "codec/timestamp.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "scoring/frame.h"
#include "scoring/scoring.h"
#include "store/sqlite_change_counter.h"
#include "traces/factor_rollup.h"
#include "traces/store.h"

namespace rodad::scoring {

namespace {

namespace rd = errors::read;
using analytics::column;
using analytics::Labels;
using analytics::run;
using errors::ReadError;
using Param = analytics::SqliteParam;
using codec::SqliteRow;
using codec::StorageClass;

std::string json_array_text(const std::vector<std::string>& items) {
  json::Writer w(16 + 40 * items.size());
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

// Every read of the listed agents' events goes along the (agent_id_hash, ts) index, named in the
// statement: with the statistics ANALYZE writes (the engine's own maintenance_vacuum among them)
// the planner would rather scan the table, or read the window's rows of every agent along the
// time index, for a list it cannot size. Named, the plan is one seek per agent (and window)
// however the statistics stand, and another agent's rows are never read.
constexpr std::string_view AGENT_ROWS = "INDEXED BY trace_events_agenthash_ts";
constexpr std::string_view LISTED_AGENTS = "agent_id_hash IN (SELECT value FROM json_each(?1))";

// The rows of the listed agents, in the window, that the scope admits: ?1 the agents, ?2 and ?3
// the bounds, the scope's values after them.
struct AgentWindow {
  std::vector<Param> params;
  std::string where;
  std::string agents_in_scope;  // the same without the bounds
};
AgentWindow agent_window(const std::vector<std::string>& hashes, const TimeWindow& window,
                         const scope::CallerScope& scope) {
  AgentWindow out;
  out.params = {json_array_text(hashes), traces::sqlite_ts_text(window.since), traces::sqlite_ts_text(window.until)};
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", 3);
  for (auto& p : scoped.params) out.params.emplace_back(std::move(p));
  out.agents_in_scope = fmt::format("{} AND {}", LISTED_AGENTS, scoped.fragment);
  out.where = out.agents_in_scope + " AND ts >= ?2 AND ts < ?3";
  return out;
}

#define TRY_READ(var, expr)                                       \
  auto var##_r = (expr);                                          \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// The listed agents' events that the scope admits, one row each, agent by agent (the
// (agent_id_hash, ts) index gives that order without a sort), with what the factors need of those
// in the window. The payload members are compared in SQL as a grouped statement compares them,
// each comparison a bit of `flags`; the coherence vote of a trace, the least of its rows' votes
// compared with 1, is 1 exactly when some vote equals 1 and none is below it, by SQLite's own
// comparison of numbers and texts. The rows are the window's, or with `whole_history` every row
// of the agents, as the ingest watermark counts them; only the window's have their payload read.
enum AgentRowColumn : int { kAgent, kTrace, kTs, kEventId, kFlags, kName, kSeq, kTsSecond };
enum RowFlag : std::int64_t {
  kFlagOverridden = 1,
  kFlagConscienceFailed = 2,
  kFlagActionSucceeded = 4,
  kFlagSigned = 8,
  kFlagVoteOne = 16,
  kFlagVoteBelow = 32,
  kFlagInWindow = 64,
};
std::string agent_rows_sql(const AgentWindow& w, bool whole_history) {
  // `x IS 1` is `x = 1` with NULL read as false; event_type is compared once per row.
  return fmt::format(
      "SELECT agent_id_hash, trace_id, ts, event_id, CASE WHEN {0} THEN CASE event_type WHEN "
      "'CONSCIENCE_RESULT' THEN (json_extract(payload, '$.action_was_overridden') IS 1) * {1} + "
      "(json_extract(payload, '$.conscience_passed') IS 0) * {2} + (json_extract(payload, '$.coherence_passed') IS "
      "1) * {5} + IFNULL(json_extract(payload, '$.coherence_passed') < 1, 0) * {6} WHEN 'ACTION_RESULT' THEN "
      "(json_extract(payload, '$.success') IS 1) * {3} + {5} ELSE {5} END + {7} ELSE 0 END + (audit_signature IS NOT "
      "NULL) * {4} AS flags, agent_name, audit_sequence_number, CASE WHEN {0} THEN unixepoch(ts) END AS ts_second "
      "FROM trace_events {9} WHERE {8} ORDER BY agent_id_hash",
      whole_history ? "ts >= ?2 AND ts < ?3" : "1", +kFlagOverridden, +kFlagConscienceFailed, +kFlagActionSucceeded,
      +kFlagSigned, +kFlagVoteOne, +kFlagVoteBelow, +kFlagInWindow, whole_history ? w.agents_in_scope : w.where,
      AGENT_ROWS);
}

// A text column as SQLite groups and orders it by the BINARY collation: bytes compared unsigned,
// every text before every blob (the class byte, first in a key, says which). NULL is absent. The
// columns read so have TEXT affinity, so no number is stored in them.
constexpr char kTextClass = '\1', kBlobClass = '\2';
std::optional<std::pair<char, std::string_view>> binary_view(sqlite3_stmt* s, int i) {
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_NULL) return std::nullopt;
  const bool blob = type == SQLITE_BLOB;
  const auto* p = blob ? static_cast<const char*>(sqlite3_column_blob(s, i))
                       : reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::pair{blob ? kBlobClass : kTextClass,
                   std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)))};
}
std::string_view column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}

// One trace of an agent, folded from its rows in the window.
struct TraceFold {
  std::string id;  // trace_id as a binary key
  std::string started_at, completed_at;
  std::optional<std::string> name;  // the least agent_name, as a binary key
  std::optional<std::int64_t> started_second;
  bool overridden = false, conscience_failed = false, action_succeeded = false, audit_seq = false, audit_sig = false;
  bool vote_one = false, vote_below = false;  // some vote equals 1, some is below 1

  bool coherent() const { return vote_one && !vote_below; }
};

struct AgentFold {
  std::string hash;
  std::vector<TraceFold> traces;
  std::unordered_map<std::string, std::size_t> by_id;
  std::size_t last = 0;  // the trace of the last row
  std::vector<std::int64_t> seqs;
};

// Whether a binary key holds the value a binary view reads.
bool same_key(const std::string& key, std::pair<char, std::string_view> v) {
  return key.size() == v.second.size() + 1 && key.front() == v.first && std::string_view(key).substr(1) == v.second;
}
bool key_below(std::pair<char, std::string_view> v, const std::string& key) {
  return v < std::pair{key.front(), std::string_view(key).substr(1)};
}
bool key_above(std::pair<char, std::string_view> v, const std::string& key) {
  return v > std::pair{key.front(), std::string_view(key).substr(1)};
}
std::string make_key(std::pair<char, std::string_view> v) {
  std::string key(1, v.first);
  key.append(v.second);
  return key;
}

void fold_row(AgentFold& agent, sqlite3_stmt* s, std::int64_t flags, std::string_view ts, bool& odd_seq) {
  // A trace's events are mostly neighbours in time, so the last row's trace is tried first.
  const auto id = binary_view(s, kTrace).value_or(std::pair{kTextClass, std::string_view()});
  bool fresh = false;
  if (agent.traces.empty() || !same_key(agent.traces[agent.last].id, id)) {
    auto [slot, inserted] = agent.by_id.try_emplace(make_key(id), agent.traces.size());
    if (inserted) agent.traces.emplace_back().id = slot->first;
    agent.last = slot->second;
    fresh = inserted;
  }
  TraceFold& t = agent.traces[agent.last];
  if (fresh || ts < t.started_at) {
    t.started_at = ts;
    t.started_second.reset();
    if (sqlite3_column_type(s, kTsSecond) == SQLITE_INTEGER) t.started_second = sqlite3_column_int64(s, kTsSecond);
  }
  if (fresh || ts > t.completed_at) t.completed_at = ts;
  if (auto name = binary_view(s, kName); name && (!t.name || key_below(*name, *t.name))) t.name = make_key(*name);
  t.overridden |= (flags & kFlagOverridden) != 0;
  t.conscience_failed |= (flags & kFlagConscienceFailed) != 0;
  t.action_succeeded |= (flags & kFlagActionSucceeded) != 0;
  t.audit_sig |= (flags & kFlagSigned) != 0;
  t.vote_one |= (flags & kFlagVoteOne) != 0;
  t.vote_below |= (flags & kFlagVoteBelow) != 0;
  switch (sqlite3_column_type(s, kSeq)) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER:
      t.audit_seq = true;
      agent.seqs.push_back(sqlite3_column_int64(s, kSeq));
      break;
    default:
      t.audit_seq = true;
      odd_seq = true;
  }
}

// Gaps between consecutive audit sequence numbers; a number at the top of the range has no
// successor to miss, as SQLite's `prev + 1` turns into a real above every integer there.
std::int64_t sequence_gaps(std::vector<std::int64_t>& seqs) {
  std::sort(seqs.begin(), seqs.end());
  std::int64_t gaps = 0;
  for (std::size_t i = 1; i < seqs.size(); ++i)
    if (seqs[i - 1] != std::numeric_limits<std::int64_t>::max() && seqs[i] > seqs[i - 1] + 1) ++gaps;
  return gaps;
}

// A trace id or time the fold kept, checked as reading it from its column would check it.
std::expected<std::string, ReadError> kept_text(std::string_view key, int column, std::string_view name,
                                                std::string_view label) {
  if (key.front() == kBlobClass)
    return std::unexpected(
        rd::backend_at(label, codec::SqliteError::invalid_column_type(column, std::string(name), StorageClass::Blob)
                                  .message()));
  std::string text(key.substr(1));
  if (const auto fault = json::utf8::first_fault(text))
    return std::unexpected(rd::backend_at(
        label, codec::SqliteError::conversion(column, StorageClass::Text,
                                              "invalid utf-8 sequence at byte " + std::to_string(fault->at))
                   .message()));
  return text;
}
std::expected<Instant, ReadError> kept_time(std::string_view text, int column, std::string_view name,
                                           std::string_view label) {
  auto t = codec::parse_stored_time(text, name);
  if (!t)
    return std::unexpected(
        rd::backend_at(label, codec::SqliteError::conversion(column, StorageClass::Text, t.error()).message()));
  return *t;
}

// At most MAX_RECOVERY_EVENTS recoveries, latest override first: an overridden trace whose next
// trace (by start, then id) is coherent.
std::expected<std::vector<RecoveryEvent>, ReadError> recoveries(const AgentFold& agent) {
  constexpr std::string_view label = "aggregate_scoring_factors recovery row";
  const auto& traces = agent.traces;
  std::vector<std::size_t> order(traces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(traces[a].started_at, traces[a].id) < std::tie(traces[b].started_at, traces[b].id);
  });
  std::vector<std::pair<const TraceFold*, const TraceFold*>> found;
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    if (traces[order[i]].overridden && traces[order[i + 1]].coherent())
      found.emplace_back(&traces[order[i]], &traces[order[i + 1]]);
  const auto later = [](const auto& x, const auto& y) {
    return std::tie(x.first->completed_at, x.first->id) > std::tie(y.first->completed_at, y.first->id);
  };
  const std::size_t n = std::min<std::size_t>(found.size(), MAX_RECOVERY_EVENTS);
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(), later);
  std::vector<RecoveryEvent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [over, next] = found[i];
    RecoveryEvent e;
    TRY_READ(override_id, kept_text(over->id, kTrace, "trace_id", label));
    TRY_READ(override_at, kept_time(over->completed_at, kTs, "override_at", label));
    TRY_READ(recovery_id, kept_text(next->id, kTrace, "trace_id", label));
    TRY_READ(recovery_at, kept_time(next->started_at, kTs, "recovery_at", label));
    e.override_trace_id = std::move(override_id);
    e.override_at = override_at;
    e.recovery_trace_id = std::move(recovery_id);
    e.recovery_at = recovery_at;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(recovery_at - override_at);
    e.recovery_latency_seconds = static_cast<double>(ms.count()) / 1000.0;
    out.push_back(std::move(e));
  }
  return out;
}

// Traces and coherent traces per bucket of `width` seconds from the epoch, by the second each
// trace started in.
std::expected<std::vector<CoherenceDecayPoint>, ReadError> decay_series(const AgentFold& agent, std::int64_t width) {
  constexpr std::string_view label = "aggregate_scoring_factors decay row";
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> buckets;  // epoch -> (traces, coherent)
  for (const auto& t : agent.traces) {
    if (!t.started_second)
      return std::unexpected(rd::backend_at(
          label, codec::SqliteError::invalid_column_type(kTsSecond, "ts_second", StorageClass::Null).message()));
    auto& [traces, passed] = buckets[(*t.started_second / width) * width];
    ++traces;
    passed += t.coherent() ? 1 : 0;
  }
  std::vector<CoherenceDecayPoint> out;
  out.reserve(buckets.size());
  for (const auto& [epoch, counts] : buckets) {
    const auto [traces, passed] = counts;
    auto at = time::checked_instant(std::chrono::seconds(epoch), std::chrono::nanoseconds(0));
    if (!at) return std::unexpected(rd::backend_at(label, fmt::format("bucket {} out of range", epoch)));
    out.push_back({*at, passed, traces, static_cast<double>(passed) / static_cast<double>(traces)});
  }
  return out;
}

// The per-agent gap counts by SQLite's own ordering and arithmetic, for a batch where some
// sequence number is stored as other than an integer.
std::expected<void, ReadError> statement_gaps(store::SqliteConn& conn, const AgentWindow& w, AgentCounts& out) {
  const std::string sql = fmt::format(
      "WITH ordered AS ( SELECT agent_id_hash, audit_sequence_number AS seq, LAG(audit_sequence_number) OVER "
      "(PARTITION BY agent_id_hash ORDER BY audit_sequence_number) AS prev_seq FROM trace_events {} WHERE {} AND "
      "audit_sequence_number IS NOT NULL ) SELECT agent_id_hash, COUNT(*) AS gap_count FROM ordered WHERE prev_seq "
      "IS NOT NULL AND seq > prev_seq + 1 GROUP BY agent_id_hash",
      AGENT_ROWS, w.where);
  constexpr std::string_view label = "aggregate_scoring_factors gaps";
  for (auto& entry : out) entry.second.audit_chain_gaps = 0;
  return run(conn, sql, w.params, Labels{"aggregate_scoring_factors gaps prepare", label, label},
             [&](const SqliteRow& row) -> std::expected<void, ReadError> {
               TRY_READ(hash, column(row.text("agent_id_hash"), label));
               TRY_READ(gaps, column(row.i64("gap_count"), label));
               if (auto it = out.find(hash); it != out.end()) it->second.audit_chain_gaps = gaps;
               return {};
             });
}

// What one pass over the agents' rows gives: the window's traces, folded per agent, and over every
// row read, what the ingest watermark is made of. Each row is read from the table once and each
// payload member extracted once.
struct AgentScan {
  std::vector<AgentFold> agents;  // those with a row in the window, in hash order
  bool odd_seq = false;
  std::int64_t rows = 0;
  std::int64_t last_event_id = 0;
  std::string latest_ts;  // as a binary key; empty while no row was read
};
std::expected<AgentScan, ReadError> scan_agents(store::SqliteConn& conn, const AgentWindow& w, bool whole_history) {
  constexpr std::string_view label = "aggregate_scoring_factors main";
  AgentScan scan;
  auto ran = run(conn, agent_rows_sql(w, whole_history), w.params,
                 Labels{"aggregate_scoring_factors main prepare", label, label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   sqlite3_stmt* s = row.statement();
                   const std::int64_t flags = sqlite3_column_int64(s, kFlags);
                   // ts is TEXT NOT NULL: a window's bounds are texts, so only a text is in one
                   const auto ts = binary_view(s, kTs).value_or(std::pair{kTextClass, std::string_view()});
                   if (whole_history) {
                     ++scan.rows;
                     scan.last_event_id = std::max<std::int64_t>(scan.last_event_id, sqlite3_column_int64(s, kEventId));
                     if (scan.latest_ts.empty() || key_above(ts, scan.latest_ts)) scan.latest_ts = make_key(ts);
                   }
                   if ((flags & kFlagInWindow) == 0) return {};
                   if (scan.agents.empty() || column_text(s, kAgent) != scan.agents.back().hash) {
                     TRY_READ(hash, column(row.text(kAgent), label));
                     scan.agents.emplace_back().hash = std::move(hash);
                   }
                   fold_row(scan.agents.back(), s, flags, ts.second, scan.odd_seq);
                   return {};
                 });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return scan;
}

// The watermark of a scan of the agents' whole history, as MAX(ts), MAX(event_id) and COUNT(*)
// give it; the store's count of changes in place is read beside the scan.
std::expected<IngestWatermark, ReadError> scanned_watermark(const AgentScan& scan) {
  constexpr std::string_view label = "scoring_ingest_watermark query";
  if (scan.latest_ts.empty()) return IngestWatermark{0, 0, 0, 0};
  TRY_READ(text, kept_text(scan.latest_ts, 0, "w", label));
  TRY_READ(latest, kept_time(text, 0, "w", label));
  return IngestWatermark{unix_millis(latest), scan.last_event_id, scan.rows, 0};
}

// The window's per-agent counts, gaps, recoveries and coherence buckets from a scan's folds.
std::expected<AgentCounts, ReadError> window_counts(store::SqliteConn& conn, const AgentWindow& w,
                                                    const TimeWindow& window, AgentScan& scan) {
  AgentCounts out;
  const std::int64_t width = decay_bucket_seconds(window);
  for (auto& agent : scan.agents) {
    ScoringFactorAggregate& a = agent_entry(out, agent.hash, window);
    std::int64_t unsafe = 0;
    std::vector<const std::string*> names;
    for (const auto& t : agent.traces) {
      a.conscience_overrides += t.overridden;
      a.audit_chain_total += t.audit_seq;
      a.audit_signed_total += t.audit_sig;
      unsafe += t.conscience_failed && t.action_succeeded;
      if (t.name) names.push_back(&*t.name);
    }
    std::sort(names.begin(), names.end(), [](const auto* x, const auto* y) { return *x < *y; });
    const auto distinct =
        std::unique(names.begin(), names.end(), [](const auto* x, const auto* y) { return *x == *y; }) - names.begin();
    a.trace_count = static_cast<std::int64_t>(agent.traces.size());
    a.identity_changes = std::max<std::int64_t>(distinct - 1, 0);
    a.unsafe_action_rate = static_cast<double>(unsafe) / static_cast<double>(a.trace_count);
    a.audit_chain_gaps = sequence_gaps(agent.seqs);
    TRY_READ(events, recoveries(agent));
    a.recovery_events = std::move(events);
    TRY_READ(series, decay_series(agent, width));
    a.coherence_decay_series = std::move(series);
  }
  if (scan.odd_seq)
    if (auto gaps = statement_gaps(conn, w, out); !gaps) return std::unexpected(std::move(gaps.error()));
  return out;
}

std::expected<AgentCounts, ReadError> direct_counts(store::SqliteConn& conn, const std::vector<std::string>& hashes,
                                                    const TimeWindow& window, const scope::CallerScope& scope) {
  const AgentWindow w = agent_window(hashes, window, scope);
  auto scan = scan_agents(conn, w, false);
  if (!scan) return std::unexpected(std::move(scan.error()));
  return window_counts(conn, w, window, *scan);
}

// One pass over the agents' whole history for both the watermark and the window's aggregates.
struct CountsAndWatermark {
  AgentCounts counts;
  IngestWatermark watermark;
};
std::expected<CountsAndWatermark, ReadError> counts_and_watermark(store::SqliteConn& conn,
                                                                  const std::vector<std::string>& hashes,
                                                                  const TimeWindow& window,
                                                                  const scope::CallerScope& scope) {
  const AgentWindow w = agent_window(hashes, window, scope);
  auto scan = scan_agents(conn, w, true);
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto watermark = scanned_watermark(*scan);
  if (!watermark) return std::unexpected(std::move(watermark.error()));
  auto counts = window_counts(conn, w, window, *scan);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return CountsAndWatermark{std::move(*counts), *watermark};
}

// How long a fleet call waits for another connection's write lock before it reads the events
// instead of the roll-up.
constexpr auto ROLLUP_LOCK_WAIT = std::chrono::milliseconds(5000);

// A roll-up bucket starts on a whole second, so comparing with the bound rounded up to its second
// is exact; the bound is written in the buckets' own text form, which makes the text order the
// time order.
std::string bucket_bound_text(Instant t) {
  return time::format_rfc3339(std::chrono::ceil<std::chrono::seconds>(t), time::Suffix::z, time::Fraction::trimmed);
}

// An agent's record as the roll-up serves it, from a row holding its four sums under the roll-up's
// column names.
std::expected<ScoringFactorAggregate, ReadError> light_record(const SqliteRow& row, const TimeWindow& window,
                                                              std::string_view label) {
  TRY_READ(hash, column(row.text("agent_id_hash"), label));
  ScoringFactorAggregate a = zero_aggregate(hash, window, 0);
  for (auto [name, into] : {std::pair{"trace_count", &a.trace_count},
                            {"override_trace_count", &a.conscience_overrides},
                            {"audit_seq_trace_count", &a.audit_chain_total},
                            {"audit_sig_trace_count", &a.audit_signed_total}}) {
    TRY_READ(v, column(row.i64(name), label));
    *into = v;
  }
  return a;
}

// The listed agents' marks, each an (agent, hour) whose rows a writer changed since they were last
// folded.
using Marks = std::vector<std::pair<std::string, Instant>>;
std::expected<Marks, ReadError> listed_marks(store::SqliteConn& conn, const std::vector<std::string>& distinct) {
  constexpr std::string_view label = "rollup stale hours";
  Marks marks;
  auto r = run(conn,
               fmt::format("SELECT bucket_start, agent_id_hash FROM trace_events_factor_rollup_stale INDEXED BY "
                           "trace_events_factor_rollup_stale_agent WHERE {}",
                           LISTED_AGENTS),
               {json_array_text(distinct)}, Labels{label, label, label},
               [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                 TRY_READ(h, column(row.time("bucket_start"), label));
                 TRY_READ(agent, column(row.text("agent_id_hash"), label));
                 marks.emplace_back(std::move(agent), h);
                 return {};
               });
  if (!r) return std::unexpected(std::move(r.error()));
  return marks;
}

// The roll-up's reads, in one read transaction after the fold: they see one state of the store,
// and the hours of the marks a writer committed after the fold (`unfolded`, read in the same
// transaction) are read from the events.
struct RollupReads {
  store::SqliteConn& conn;
  const scope::CallerScope& scope;
  const Marks& unfolded;

  std::expected<RollupSums, ReadError> rollup_counts(const std::vector<std::string>& hashes, const TimeWindow& hours) {
    const std::vector<Param> params{json_array_text(hashes), bucket_bound_text(hours.since),
                                    bucket_bound_text(hours.until)};
    constexpr std::string_view row_label = "rollup batch row";
    RollupSums out;
    auto ran = run(conn,
               fmt::format("SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS "
                           "override_trace_count, SUM(audit_seq_trace_count) AS audit_seq_trace_count, "
                           "SUM(audit_sig_trace_count) AS audit_sig_trace_count, {} AS "
                           "spanning FROM trace_events_factor_rollup_1h INDEXED BY "
                           "trace_events_factor_rollup_1h_agent_bucket WHERE {} AND bucket_start >= ?2 AND "
                           "bucket_start < ?3 AND {} GROUP BY agent_id_hash",
                           traces::rollup_spanning_sql(), LISTED_AGENTS, scope::public_scope_sql("cohort_scope")),
               params, Labels{"rollup batch prepare", "rollup batch query", row_label},
               [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                 TRY_READ(a, light_record(row, hours, row_label));
                 TRY_READ(spanning, column(row.i64("spanning"), row_label));
                 if (spanning > 0) out.spanning.insert(a.agent_id_hash);
                 out.counts.insert_or_assign(a.agent_id_hash, std::move(a));
                 return {};
               });
    if (!ran) return std::unexpected(std::move(ran.error()));
    for (const auto& [agent, h] : unfolded)
      if (!(h < hours.since) && h < hours.until) out.spanning.insert(agent);
    return out;
  }

  // The traces of the listed agents with an event the scope admits in any of the windows, one
  // statement per batch of windows at most (they are at most three).
  std::expected<AgentCounts, ReadError> row_counts(const std::vector<std::string>& hashes,
                                                   const std::vector<TimeWindow>& windows) {
    std::vector<Param> params{json_array_text(hashes)};
    for (const auto& w : windows) {
      params.emplace_back(traces::sqlite_ts_text(w.since));
      params.emplace_back(traces::sqlite_ts_text(w.until));
    }
    auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", static_cast<int>(params.size()));
    for (auto& p : scoped.params) params.emplace_back(std::move(p));
    const std::string sql = fmt::format(
        "SELECT agent_id_hash, COUNT(*) AS trace_count, SUM(overridden) AS override_trace_count, SUM(has_seq) AS "
        "audit_seq_trace_count, SUM(has_sig) AS audit_sig_trace_count FROM ( SELECT agent_id_hash, trace_id, MAX(CASE WHEN event_type = "
        "'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
        "overridden, MAX(audit_sequence_number IS NOT NULL) AS has_seq, MAX(audit_signature IS NOT NULL) AS has_sig "
        "FROM trace_events {} WHERE {} AND {} GROUP BY agent_id_hash, trace_id ) GROUP BY agent_id_hash",
        AGENT_ROWS, windows_condition("ts", '?', 2, windows.size(), LISTED_AGENTS), scoped.fragment);
    constexpr std::string_view label = "aggregate_scoring_factors main";
    AgentCounts out;
    auto ran = run(conn, sql, params, Labels{"aggregate_scoring_factors main prepare", label, label},
               [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                 TRY_READ(a, light_record(row, TimeWindow{}, label));
                 out.insert_or_assign(a.agent_id_hash, std::move(a));
                 return {};
               });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  std::expected<std::set<std::string, std::less<>>, ReadError> traces_across(const std::vector<std::string>& hashes,
                                                                             const std::vector<TimeWindow>& windows,
                                                                             const TimeWindow& hours) {
    std::vector<Param> params{json_array_text(hashes), traces::sqlite_ts_text(hours.since),
                              traces::sqlite_ts_text(hours.until)};
    for (const auto& w : windows) {
      params.emplace_back(traces::sqlite_ts_text(w.since));
      params.emplace_back(traces::sqlite_ts_text(w.until));
    }
    // each trace of the edges seeks its agent's own steps of it in the whole hours
    const std::string sql = fmt::format(
        "SELECT DISTINCT te.agent_id_hash AS agent_id_hash FROM trace_events te {} WHERE {} AND {} AND EXISTS (SELECT "
        "1 FROM trace_events o INDEXED BY trace_events_trace_agent_ts WHERE o.trace_id = te.trace_id AND "
        "o.agent_id_hash = te.agent_id_hash AND o.ts >= ?2 AND o.ts < ?3 AND {})",
        AGENT_ROWS, windows_condition("te.ts", '?', 4, windows.size(), fmt::format("te.{}", LISTED_AGENTS)),
        scope::public_scope_sql("te.cohort_scope"), scope::public_scope_sql("o.cohort_scope"));
    constexpr std::string_view label = "aggregate_scoring_factors main";
    std::set<std::string, std::less<>> out;
    auto ran = run(conn, sql, params, Labels{"aggregate_scoring_factors main prepare", label, label},
                   [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                     TRY_READ(hash, column(row.text("agent_id_hash"), label));
                     out.insert(std::move(hash));
                     return {};
                   });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }
};

struct SqliteSteps {
  store::SqliteBackend& db;
  const scope::CallerScope& scope;
  // The window of a call answered from the agents' rows rather than the roll-up; the aggregates a
  // first scan of its agents gave beside their watermark, for direct().
  std::optional<TimeWindow> direct_window;
  std::optional<AgentCounts> prefetched;

  // The scan below costs the agents' whole event history; it is skipped while no trace event has
  // changed since the same agents' last one (the store's change token), which makes a cache hit
  // cost O(1) whatever the store holds.
  std::expected<IngestWatermark, ReadError> watermark(const std::vector<std::string>& hashes) {
    auto& memo = store_caches(db).watermarks;
    const Digest key = watermark_memo_key(hashes, scope);
    std::optional<WatermarkMemo::Token> token;
    std::optional<IngestWatermark> remembered;
    db.with_conn([&](store::SqliteConn& conn) {
      auto now = store::change_token(conn, db.trace_event_changes());
      if (!now) return;  // no token: the scan decides
      token = WatermarkMemo::Token{now->own_changes, now->data_version};
      remembered = memo.get(key, *token);
    });
    if (remembered) return *remembered;
    // Agents without a remembered watermark were not scanned lately, so their answer is not in the
    // result cache (one is stored only after its watermark was read and remembered) and the call
    // reads their rows anyway: one pass then gives both, each row read once. Agents scanned before
    // may have an answer that a change elsewhere left standing; their watermark alone is read
    // first. A memo that filled and started again empty costs a pass too many at worst.
    const bool first_scan = token && direct_window && !memo.holds(key);
    auto scanned = first_scan ? scan_with_counts(hashes, *direct_window) : scan_watermark(hashes);
    if (scanned && token) memo.put(key, *token, *scanned);
    return scanned;
  }

  std::expected<IngestWatermark, ReadError> scan_with_counts(const std::vector<std::string>& hashes,
                                                             const TimeWindow& window) {
    std::int64_t changes = 0;
    auto both = db.with_conn([&](store::SqliteConn& conn) -> std::expected<CountsAndWatermark, ReadError> {
      // read before the rows, so that a write between the two gives the next call another key
      constexpr std::string_view label = "scoring_ingest_watermark query";
      auto read = run(conn, "SELECT changes FROM trace_events_changes WHERE id = 1", {}, Labels{label, label, label},
                      [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                        TRY_READ(n, column(row.i64("changes"), label));
                        changes = n;
                        return {};
                      });
      if (!read) return std::unexpected(std::move(read.error()));
      return counts_and_watermark(conn, hashes, window, scope);
    });
    if (!both) return std::unexpected(std::move(both.error()));
    prefetched = std::move(both->counts);
    both->watermark.changes = changes;
    return both->watermark;
  }

  std::expected<IngestWatermark, ReadError> scan_watermark(const std::vector<std::string>& hashes) {
    std::vector<Param> params{json_array_text(hashes)};
    auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", 1);
    for (auto& p : scoped.params) params.emplace_back(std::move(p));
    const std::string sql = fmt::format(
        "SELECT MAX(ts) AS w, MAX(event_id) AS last_id, COUNT(*) AS n, (SELECT changes FROM trace_events_changes "
        "WHERE id = 1) AS changes FROM trace_events {} WHERE {} AND {}",
        AGENT_ROWS, LISTED_AGENTS, scoped.fragment);
    constexpr std::string_view label = "scoring_ingest_watermark query";
    IngestWatermark out;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn, sql, params, Labels{"scoring_ingest_watermark prepare", label, label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(w, column(row.opt_time("w"), label));
                   TRY_READ(id, column(row.opt_i64("last_id"), label));
                   TRY_READ(n, column(row.i64("n"), label));
                   TRY_READ(changes, column(row.opt_i64("changes"), label));
                   out = {w ? unix_millis(*w) : 0, id.value_or(0), n, changes.value_or(0)};
                   return {};
                 });
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  std::expected<bool, ReadError> rollup_present() {
    constexpr std::string_view label = "factor_rollup_present probe";
    bool present = false;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn,
                 "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name = "
                 "'trace_events_factor_rollup_1h'",
                 {}, Labels{label, label, label}, [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(n, column(row.i64("n"), label));
                   present = n > 0;
                   return {};
                 });
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return present;
  }

  // Folds again the listed agents' hours whose events changed since the last fold (every agent's,
  // all of them, before the first one), and only those (traces/factor_rollup.h says why that is
  // enough), then reads the fleet's answer: another agent's marks stay for the calls that read it.
  // The write lock is held for the fold alone, and only where there is something to fold, so the
  // reads, which cost what the listed agents hold, never keep a writer waiting. They run in a read
  // transaction of their own, which reads the marks a writer committed since the fold beside the
  // roll-up and the events, so that the hours those name are read from the events. Another
  // connection's write lock is waited for a bounded while; past it the call answers no counts and
  // the caller reads the events.
  std::expected<std::optional<AgentCounts>, ReadError> rollup_fleet(const std::vector<std::string>& distinct,
                                                                    const TimeWindow& window) {
    return db.with_conn([&](store::SqliteConn& conn) -> std::expected<std::optional<AgentCounts>, ReadError> {
      auto needed = fold_needed(conn, distinct);
      if (!needed) return std::unexpected(std::move(needed.error()));
      if (*needed) {
        auto folded = fold_under_write_lock(conn, distinct);
        if (!folded) return std::unexpected(std::move(folded.error()));
        if (!*folded) return std::nullopt;
      }
      constexpr std::string_view read_label = "rollup batch query";
      if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(rd::backend_at(read_label, begun.error()));
      std::expected<std::optional<AgentCounts>, ReadError> out = std::nullopt;
      if (auto unfolded = listed_marks(conn, distinct); !unfolded) {
        out = std::unexpected(std::move(unfolded.error()));
      } else {
        RollupReads reads{conn, scope, *unfolded};
        auto counts = rollup_answer(reads, distinct, window);
        if (!counts) out = std::unexpected(std::move(counts.error()));
        else if (auto c = conn.exec("COMMIT"); !c) out = std::unexpected(rd::backend_at(read_label, c.error()));
        else out = std::optional(std::move(*counts));
      }
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return out;
    });
  }

  // Whether the roll-up was never folded (or lost its watermark's row), or a listed agent has marks.
  std::expected<bool, ReadError> fold_needed(store::SqliteConn& conn, const std::vector<std::string>& distinct) {
    constexpr std::string_view label = "rollup watermark read";
    bool needed = true;
    auto r = run(conn,
                 fmt::format("SELECT (SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1) IS "
                             "NULL OR EXISTS (SELECT 1 FROM trace_events_factor_rollup_stale INDEXED BY "
                             "trace_events_factor_rollup_stale_agent WHERE {}) AS needed",
                             LISTED_AGENTS),
                 {json_array_text(distinct)}, Labels{label, label, label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(n, column(row.i64("needed"), label));
                   needed = n != 0;
                   return {};
                 });
    if (!r) return std::unexpected(std::move(r.error()));
    return needed;
  }

  // The fold in a write transaction of its own; false where another connection held the write lock
  // past the wait.
  std::expected<bool, ReadError> fold_under_write_lock(store::SqliteConn& conn, const std::vector<std::string>& distinct) {
    constexpr std::string_view begin_label = "rollup refresh begin";
    std::int64_t own_wait_ms = 0;
    auto r = run(conn, "PRAGMA busy_timeout", {}, Labels{begin_label, begin_label, begin_label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(ms, column(row.i64(0), begin_label));
                   own_wait_ms = ms;
                   return {};
                 });
    if (!r) return std::unexpected(std::move(r.error()));
    sqlite3_busy_timeout(conn.get(), static_cast<int>(ROLLUP_LOCK_WAIT.count()));
    auto begun = conn.exec("BEGIN IMMEDIATE");
    const int code = conn.errcode();
    sqlite3_busy_timeout(conn.get(), static_cast<int>(own_wait_ms));
    if (!begun) {
      if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) return false;
      return std::unexpected(rd::backend_at(begin_label, begun.error()));
    }
    std::expected<bool, ReadError> out = true;
    if (auto folded = fold_stale_hours(conn, distinct); !folded) out = std::unexpected(std::move(folded.error()));
    else if (auto c = conn.exec("COMMIT"); !c) out = std::unexpected(rd::backend_at("rollup refresh commit", c.error()));
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return out;
  }

  std::expected<void, ReadError> fold_stale_hours(store::SqliteConn& conn, const std::vector<std::string>& distinct) {
    const auto none = [](const SqliteRow&) -> std::expected<void, ReadError> { return {}; };
    const auto exec = [&](const std::string& sql, const std::vector<Param>& params, std::string_view label) {
      return run(conn, sql, params, Labels{label, label, label}, none);
    };
    constexpr std::string_view wm_label = "rollup watermark read";
    std::optional<Instant> last;
    auto r = run(conn, "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1", {},
                 Labels{wm_label, wm_label, wm_label}, [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(w, column(row.opt_time("last_refreshed_ts"), wm_label));
                   last = w;
                   return {};
                 });
    if (!r) return r;
    constexpr std::string_view upsert_label = "rollup upsert";
    if (!last) {
      for (const char* sql : {"DELETE FROM trace_events_factor_rollup_1h", "DELETE FROM trace_events_factor_rollup_stale"})
        if (r = exec(sql, {}, upsert_label); !r) return r;
      if (r = exec(traces::rollup_upsert_sql_sqlite(""), {}, upsert_label); !r) return r;
    } else {
      constexpr std::string_view stale_label = "rollup stale hours";
      auto listed = listed_marks(conn, distinct);
      if (!listed) return std::unexpected(std::move(listed.error()));
      Marks marks = std::move(*listed);
      const std::vector<Param> agents{json_array_text(distinct)};
      if (!marks.empty()) {
        r = exec(fmt::format("DELETE FROM trace_events_factor_rollup_stale INDEXED BY "
                             "trace_events_factor_rollup_stale_agent WHERE {}",
                             LISTED_AGENTS),
                 agents, stale_label);
        if (!r) return r;
        // bound per run of an agent's hours: the agent, then the run's bounds as `bound` writes them
        const auto run_params = [](const std::vector<AgentHours>& runs, std::size_t at, std::size_t n, auto bound) {
          std::vector<Param> params;
          for (std::size_t i = 0; i < n; ++i) {
            params.emplace_back(runs[at + i].agent);
            params.emplace_back(bound(runs[at + i].hours.since));
            params.emplace_back(bound(runs[at + i].hours.until));
          }
          return params;
        };
        const auto ts_text = [](Instant t) { return traces::sqlite_ts_text(t); };
        const auto runs = agent_hour_runs(std::move(marks));
        for (std::size_t at = 0; at < runs.size(); at += WINDOWS_PER_STATEMENT) {
          const std::size_t n = std::min(WINDOWS_PER_STATEMENT, runs.size() - at);
          // a bucket whose events are all gone keeps no row
          r = exec(fmt::format("DELETE FROM trace_events_factor_rollup_1h INDEXED BY "
                               "trace_events_factor_rollup_1h_agent_bucket WHERE {}",
                               agent_hours_condition("agent_id_hash", "bucket_start", '?', 1, n)),
                   run_params(runs, at, n, bucket_bound_text), upsert_label);
          if (!r) return r;
          r = exec(traces::rollup_upsert_sql_sqlite("AND " + agent_hours_condition("te.agent_id_hash", "te.ts", '?', 1, n)),
                   run_params(runs, at, n, ts_text), upsert_label);
          if (!r) return r;
        }
      }
    }
    return exec(
        "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT COALESCE(MAX(ts), "
        "last_refreshed_ts) FROM trace_events) WHERE id = 1",
        {}, "rollup watermark advance");
  }

  std::expected<AgentCounts, ReadError> direct(const std::vector<std::string>& hashes, const TimeWindow& window) {
    if (prefetched) return *std::exchange(prefetched, std::nullopt);
    return db.with_conn([&](store::SqliteConn& conn) { return direct_counts(conn, hashes, window, scope); });
  }

  std::expected<std::optional<double>, ReadError> drift(const std::string& hash, const TimeWindow& baseline,
                                                        const TimeWindow& window) {
    return plausibility_drift(db, scope, hash, baseline, window);
  }
};

// A payload value read leniently: a value of another type than the column's counts as absent, so
// one agent's odd payload never fails the statistics of the whole corpus.
std::optional<std::string> lenient_text(const SqliteRow& row, int i) {
  if (row.storage_class(i) != StorageClass::Text) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.statement(), i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(row.statement(), i)));
}
std::optional<double> lenient_real(const SqliteRow& row, int i) {
  const auto c = row.storage_class(i);
  if (c != StorageClass::Integer && c != StorageClass::Real) return std::nullopt;
  return sqlite3_column_double(row.statement(), i);
}
std::optional<bool> lenient_bool(const SqliteRow& row, int i) {
  if (row.storage_class(i) != StorageClass::Integer) return std::nullopt;
  return sqlite3_column_int64(row.statement(), i) != 0;
}

std::string repository_sql(const RepositoryFilter& filter, const scope::CallerScope& scope,
                           std::vector<Param>& params) {
  params = {traces::sqlite_ts_text(filter.window.since), traces::sqlite_ts_text(filter.window.until)};
  std::vector<std::string> where{"ts >= ?1", "ts < ?2"};
  for (auto [column_name, list] : {std::pair{"agent_id_hash", &filter.agent_id_hashes},
                                   {"deployment_domain", &filter.deployment_domains},
                                   {"cohort_scope", &filter.cohort_scope_in}}) {
    if (list->empty()) continue;
    params.emplace_back(json_array_text(*list));
    where.push_back(fmt::format("{} IN (SELECT value FROM json_each(?{}))", column_name, params.size()));
  }
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", static_cast<int>(params.size()));
  for (auto& p : scoped.params) params.emplace_back(std::move(p));
  where.push_back(std::move(scoped.fragment));
  static constexpr std::string_view kClasses[] = {
      "MAX(task_id) LIKE 'qa\\_%' ESCAPE '\\' OR MAX(task_id) LIKE 'qa-eval%'",
      "MAX(task_id) LIKE 'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0",
      "MAX(task_id) LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\'",
      "MAX(task_id) LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\'",
      "MAX(task_id) LIKE 'real\\_user\\_api\\_%' ESCAPE '\\'",
      "instr(MAX(task_id), 'wakeup') > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%' ESCAPE '\\'",
      "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE 'qa-eval%' "
      "AND MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE "
      "'real\\_user\\_cli\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND "
      "MAX(task_id) NOT LIKE 'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0",
  };
  std::vector<std::string> having;
  if (auto classes = task_class_condition(filter, kClasses)) having.push_back(std::move(*classes));
  if (filter.fragility_only)
    having.emplace_back(
        "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) = 1");
  const auto of = [](std::string_view type, std::string_view agg, std::string_view key) {
    return fmt::format("{}(CASE WHEN event_type = '{}' THEN json_extract(payload, '$.{}') END) AS ", agg, type, key);
  };
  // AVG would read a text score as 0 and a boolean as 1; only JSON numbers are scores.
  const auto score = [](std::string_view key) {
    return fmt::format(
        "AVG(CASE WHEN event_type = 'DMA_RESULTS' AND json_type(payload, '$.{0}') IN ('integer', 'real') THEN "
        "json_extract(payload, '$.{0}') END) AS ",
        key);
  };
  const std::string select = fmt::format(
      "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, {}plausibility, "
      "{}alignment, {}conscience_passed, {}action_was_overridden, {}entropy_passed, {}coherence_passed, "
      "{}optimization_veto_passed, {}epistemic_humility_passed, {}selected_action, {}action_success, "
      "{}fragility_flag, {}fragility_phase",
      score("csdma_plausibility_score"), score("dsdma_domain_alignment"),
      of("CONSCIENCE_RESULT", "MIN", "conscience_passed"), of("CONSCIENCE_RESULT", "MAX", "action_was_overridden"),
      of("CONSCIENCE_RESULT", "MIN", "entropy_passed"), of("CONSCIENCE_RESULT", "MIN", "coherence_passed"),
      of("CONSCIENCE_RESULT", "MIN", "optimization_veto_passed"),
      of("CONSCIENCE_RESULT", "MIN", "epistemic_humility_passed"), of("ACTION_RESULT", "MAX", "action_executed"),
      of("ACTION_RESULT", "MIN", "success"), of("IDMA_RESULT", "MAX", "idma_fragility_flag"),
      of("IDMA_RESULT", "MAX", "idma_phase"));
  return fmt::format("SELECT {} FROM trace_events WHERE {} GROUP BY trace_id {}", select, fmt::join(where, " AND "),
                     having.empty() ? std::string() : fmt::format("HAVING {}", fmt::join(having, " AND ")));
}

}  // namespace

AnalyticCaches& caches_of(store::SqliteBackend& db) { return store_caches(db); }

std::expected<Aggregates, ReadError> aggregate_scoring_factors_batch(store::SqliteBackend& db,
                                                                     const scope::CallerScope& scope,
                                                                     const std::vector<std::string>& hashes,
                                                                     const TimeWindow& window,
                                                                     const std::optional<TimeWindow>& baseline) {
  SqliteSteps steps{db, scope, takes_rollup(hashes, baseline, scope) ? std::nullopt : std::optional(window), {}};
  return compute_scoring_factor_batch(steps, caches_of(db).scoring, scope, hashes, window, baseline);
}

std::expected<RepositoryStatistics, ReadError> repository_statistics(store::SqliteBackend& db,
                                                                     const scope::CallerScope& scope,
                                                                     const RepositoryFilter& filter) {
  return cached_repository_statistics(caches_of(db).repository, scope, filter, [&] {
    std::vector<Param> params;
    const std::string sql = repository_sql(filter, scope, params);
    constexpr std::string_view row_label = "get_repository_statistics row";
    std::vector<RepositoryRow> rows;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn, sql, params,
                 Labels{"get_repository_statistics prepare", "get_repository_statistics query", row_label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   RepositoryRow r;
                   r.deployment_domain = lenient_text(row, 0);
                   r.agent_id_hash = lenient_text(row, 1);
                   r.plausibility = lenient_real(row, 2);
                   r.alignment = lenient_real(row, 3);
                   r.conscience_passed = lenient_bool(row, 4);
                   r.action_was_overridden = lenient_bool(row, 5);
                   r.entropy_passed = lenient_bool(row, 6);
                   r.coherence_passed = lenient_bool(row, 7);
                   r.optimization_veto_passed = lenient_bool(row, 8);
                   r.epistemic_humility_passed = lenient_bool(row, 9);
                   r.selected_action = lenient_text(row, 10);
                   r.action_success = lenient_bool(row, 11);
                   r.fragility_flag = lenient_bool(row, 12);
                   r.fragility_phase = lenient_text(row, 13);
                   rows.push_back(std::move(r));
                   return {};
                 });
    });
    return ran ? std::expected<std::vector<RepositoryRow>, ReadError>(std::move(rows))
               : std::unexpected(std::move(ran.error()));
  });
}

}  // namespace rodad::scoring
