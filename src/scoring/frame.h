// The dialect-free frame of a scoring computation: read the ingest watermark, answer from the
// cache, choose the roll-up or the direct path, fill the cache. Each back-end supplies the steps
// as a `Steps` object with these members (every one returning std::expected<..., ReadError>):
//   watermark(distinct hashes) -> IngestWatermark
//   rollup_present() -> bool
//   rollup_fleet(distinct hashes, window) -> std::optional<AgentCounts>
//                                                           (the roll-up brought up to date and the
//                                                            fleet's answer, `rollup_answer` below;
//                                                            none when it could not be brought up
//                                                            to date, so it is not read)
// and `rollup_answer` asks of the object it is given:
//   rollup_counts(distinct hashes, whole hours) -> RollupSums (agent → record, zero ones absent,
//                                                            and the agents with traces the hours
//                                                            cannot count once)
//   row_counts(distinct hashes, windows) -> AgentCounts     (the roll-up's counts of the traces with
//                                                            events in any of the windows, read
//                                                            from the events)
//   traces_across(distinct hashes, windows, hours) -> std::set<std::string, std::less<>>
//                                                           (the agents with a trace that has events
//                                                            both in the windows and in the hours)
//   direct(distinct hashes, window) -> AgentCounts          (agent → full record without drift)
//   drift(hash, baseline, window) -> std::optional<double>
//
// Thread-safety: as the steps; the cache guards itself.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "common/time.h"
#include "errors/read_error.h"
#include "scope/scope.h"
#include "scoring/aggregate.h"
#include "scoring/cache.h"
#include "scoring/repository.h"

namespace rodad::scoring {

using AgentCounts = std::map<std::string, ScoringFactorAggregate, std::less<>>;

inline std::vector<std::string> distinct_hashes(const std::vector<std::string>& hashes) {
  std::vector<std::string> out(hashes);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The agent's record in `counts`, created as the window's zero record at its first use.
inline ScoringFactorAggregate& agent_entry(AgentCounts& counts, const std::string& h, const TimeWindow& window) {
  auto it = counts.find(h);
  if (it == counts.end()) it = counts.emplace(h, zero_aggregate(h, window, 0)).first;
  return it->second;
}

// What the roll-up's whole hours say of a list of agents: the summed counts, and the agents with
// a trace there whose events fall in another hour or grouping too, whose sums would count it
// again.
struct RollupSums {
  AgentCounts counts;
  std::set<std::string, std::less<>> spanning;
};

// A window as the fleet answer reads it: the whole hours inside it that are over by `now`, from
// the roll-up, and the rest (the parts off the hour, the hour not yet over and any later one)
// from the events. Without such an hour the whole window is read from the events.
struct WindowParts {
  std::optional<TimeWindow> hours;
  std::vector<TimeWindow> events;
};
inline WindowParts split_window(const TimeWindow& w, Instant now) {
  using std::chrono::hours;
  if (!(w.since < w.until)) return {std::nullopt, {w}};
  const Instant first = std::chrono::ceil<hours>(w.since);
  const Instant end = std::min(std::chrono::floor<hours>(w.until), std::chrono::floor<hours>(now));
  if (!(first < end)) return {std::nullopt, {w}};
  WindowParts parts{TimeWindow{first, end}, {}};
  if (w.since < first) parts.events.push_back({w.since, first});
  if (end < w.until) parts.events.push_back({end, w.until});
  return parts;
}

// A run [since, until) of an agent's consecutive whole hours.
struct AgentHours {
  std::string agent;
  TimeWindow hours;
};

// (agent, hour start) marks, in any order and repeated, as runs of consecutive hours per agent.
inline std::vector<AgentHours> agent_hour_runs(std::vector<std::pair<std::string, Instant>> marks) {
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  std::vector<AgentHours> runs;
  for (auto& [agent, h] : marks) {
    if (!runs.empty() && runs.back().agent == agent && runs.back().hours.until == h)
      runs.back().hours.until = h + std::chrono::hours(1);
    else
      runs.push_back({std::move(agent), {h, h + std::chrono::hours(1)}});
  }
  return runs;
}

// "((agent = p1 AND col >= p2 AND col < p3) OR ...)" for `count` runs whose agent and bounds are
// the parameters from `first` on, each written `mark` and its number.
inline std::string agent_hours_condition(std::string_view agent_column, std::string_view column, char mark, int first,
                                         std::size_t count) {
  std::string out = "(";
  for (std::size_t i = 0; i < count; ++i) {
    const int p = first + 3 * static_cast<int>(i);
    out += fmt::format("{}({} = {}{} AND {} >= {}{} AND {} < {}{})", i ? " OR " : "", agent_column, mark, p, column,
                       mark, p + 1, column, mark, p + 2);
  }
  return out + ")";
}

// "((col >= p1 AND col < p2) OR ...)" for `count` windows whose bounds are the parameters from
// `first` on, each written `mark` and its number ("?" on SQLite, "$" on PostgreSQL). With `each`,
// every term opens with it ("(each AND col >= p1 ...)"), so that SQLite seeks every window along
// an index that leads with what `each` names.
inline std::string windows_condition(std::string_view column, char mark, int first, std::size_t count,
                                     std::string_view each = {}) {
  std::string out = "(";
  for (std::size_t i = 0; i < count; ++i) {
    const int lo = first + 2 * static_cast<int>(i);
    out += fmt::format("{}({}{}{} >= {}{} AND {} < {}{})", i ? " OR " : "", each, each.empty() ? "" : " AND ", column,
                       mark, lo, column, mark, lo + 1);
  }
  return out + ")";
}

// At most this many runs go into one statement, so that no statement binds more parameters than
// SQLite takes, however scattered the hours to fold are.
inline constexpr std::size_t WINDOWS_PER_STATEMENT = 200;

// The fleet's roll-up answer: each agent's whole hours summed, beside the rest of the window read
// from its events; an agent whose traces the hours would count twice is read from its events
// whole. The traces of the two parts are then distinct, so each is counted once.
template <class Steps>
std::expected<AgentCounts, errors::ReadError> rollup_answer(Steps& steps, const std::vector<std::string>& distinct,
                                                             const TimeWindow& window) {
  const WindowParts parts = split_window(window, time::now());
  if (!parts.hours) return steps.row_counts(distinct, parts.events);
  auto sums = steps.rollup_counts(distinct, *parts.hours);
  if (!sums) return std::unexpected(std::move(sums.error()));
  AgentCounts out = std::move(sums->counts);
  std::vector<std::string> summed, spanning;
  for (const auto& h : distinct) (sums->spanning.contains(h) ? spanning : summed).push_back(h);
  if (!parts.events.empty() && !summed.empty()) {
    auto rest = steps.row_counts(summed, parts.events);
    if (!rest) return std::unexpected(std::move(rest.error()));
    // A trace that reached the summed hours from the rest of the window after they were folded (a
    // write between the fold and these reads) is asked for after the rest was read, so that one
    // read or the other sees it; its agent is read from the events whole.
    auto across = steps.traces_across(summed, parts.events, *parts.hours);
    if (!across) return std::unexpected(std::move(across.error()));
    for (const auto& h : summed) {
      if (across->contains(h)) {
        spanning.push_back(h);
        continue;
      }
      auto r = rest->find(h);
      if (r == rest->end()) continue;
      ScoringFactorAggregate& a = agent_entry(out, h, window);
      a.trace_count += r->second.trace_count;
      a.conscience_overrides += r->second.conscience_overrides;
      a.audit_chain_total += r->second.audit_chain_total;
      a.audit_signed_total += r->second.audit_signed_total;
    }
  }
  if (!spanning.empty()) {
    auto whole = steps.row_counts(spanning, {window});
    if (!whole) return std::unexpected(std::move(whole.error()));
    for (const auto& h : spanning) out.erase(h);
    for (auto& [h, r] : *whole) out.insert_or_assign(h, std::move(r));
  }
  return out;
}

// Whether a batch is the unauthenticated fleet question, which the hourly roll-up answers when
// the store has one; every other batch is answered from the agents' rows.
inline bool takes_rollup(const std::vector<std::string>& hashes, const std::optional<TimeWindow>& baseline,
                         const scope::CallerScope& scope) {
  return hashes.size() >= 2 && !baseline && std::holds_alternative<scope::Unauthenticated>(scope);
}

template <class Steps>
std::expected<std::vector<ScoringFactorAggregate>, errors::ReadError> compute_scoring_factor_batch(
    Steps& steps, ResultCache<std::vector<ScoringFactorAggregate>>& cache, const scope::CallerScope& scope,
    const std::vector<std::string>& hashes, const TimeWindow& window, const std::optional<TimeWindow>& baseline) {
  std::vector<ScoringFactorAggregate> out;
  if (hashes.empty()) return out;
  const auto distinct = distinct_hashes(hashes);

  auto watermark = steps.watermark(distinct);
  if (!watermark) return std::unexpected(std::move(watermark.error()));
  const CacheKey key = scoring_cache_key(hashes, window, baseline, scope, *watermark, cache.limits().bucket_width);
  if (auto hit = cache.get(key)) return reorder_aggregates_by_request(*hit, hashes);
  const std::uint64_t generation = cache.generation();

  AgentCounts by_agent;
  const bool fleet = takes_rollup(hashes, baseline, scope);
  bool rolled_up = false;
  // A roll-up another connection is still building (or erasing from) answers neither zeros nor
  // stale counts: such a call reads the agents' rows, and its answer, shaped unlike the roll-up's
  // for the same question, is not kept for the next caller.
  bool cacheable = true;
  if (fleet) {
    auto present = steps.rollup_present();
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) {
      auto counts = steps.rollup_fleet(distinct, window);
      if (!counts) return std::unexpected(std::move(counts.error()));
      if (*counts) {
        by_agent = std::move(**counts);
        rolled_up = true;
      } else {
        cacheable = false;
      }
    }
  }
  if (!rolled_up) {
    auto counts = steps.direct(distinct, window);
    if (!counts) return std::unexpected(std::move(counts.error()));
    by_agent = std::move(*counts);
    if (baseline) {
      for (const auto& h : distinct) {
        auto z = steps.drift(h, *baseline, window);
        if (!z) return std::unexpected(std::move(z.error()));
        if (auto it = by_agent.find(h); it != by_agent.end()) it->second.drift_z_score = *z;
        else if (*z) by_agent.emplace(h, zero_aggregate(h, window, 0)).first->second.drift_z_score = *z;
      }
    }
  }

  const std::int64_t now_ms = unix_millis(time::now());
  out.reserve(hashes.size());
  for (const auto& h : hashes) {
    auto it = by_agent.find(h);
    ScoringFactorAggregate a = it != by_agent.end() ? it->second : zero_aggregate(h, window, 0);
    a.agent_id_hash = h;
    a.window = window;
    a.evaluated_at_unix_ms = now_ms;
    a.cache_hit = false;
    out.push_back(std::move(a));
  }
  if (cacheable) cache.insert_unless_cleared(generation, key, out, scoring_list_cost(out));
  return out;
}

// The store's pair of caches, made on first use.
template <class Db>
AnalyticCaches& store_caches(Db& db) {
  return *db.analytic_caches().get_or_make([] { return std::make_shared<AnalyticCaches>(); });
}

// After an erasure has committed: nothing computed from the erased rows is answered again.
template <class Db>
void forget_analytic_results(Db& db) {
  auto& caches = store_caches(db);
  caches.scoring.clear();
  caches.repository.clear();
}

// The plausibility drift of one agent against a baseline: the significance of the comparison of
// the two windows, none when one of them holds no score.
template <class Db>
std::expected<std::optional<double>, errors::ReadError> plausibility_drift(Db& db, const scope::CallerScope& scope,
                                                                          const std::string& hash,
                                                                          const TimeWindow& baseline,
                                                                          const TimeWindow& window) {
  auto rows = analytics::temporal_drift(db, hash, baseline, window, scope);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& r : *rows)
    if (r.deviation_metric == analytics::DeviationMetric::csdma_plausibility) return r.significance;
  return std::nullopt;
}

// Repository statistics through the cache; `read_rows()` runs the back-end's grouped statement
// only on a miss.
template <class ReadRows>
std::expected<RepositoryStatistics, errors::ReadError> cached_repository_statistics(
    ResultCache<RepositoryStatistics>& cache, const scope::CallerScope& scope, const RepositoryFilter& filter,
    ReadRows&& read_rows) {
  const CacheKey key = repository_statistics_cache_key(filter, scope, cache.limits().bucket_width);
  if (auto hit = cache.get(key)) {
    RepositoryStatistics s = *hit;
    s.cache_hit = true;
    return s;
  }
  const std::uint64_t generation = cache.generation();
  std::expected<std::vector<RepositoryRow>, errors::ReadError> rows = read_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto stats = compute_repository_statistics(filter.window, *rows, unix_millis(time::now()));
  cache.insert_unless_cleared(generation, key, stats, repository_statistics_cost(stats));
  return stats;
}

}  // namespace rodad::scoring
