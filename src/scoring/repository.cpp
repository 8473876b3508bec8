/*
 * Turns filter text into a RepositoryFilter, builds the SQL condition for its task classes, and
 * folds per-trace rows into repository statistics. Decoding is driven by a field table whose
 * readers fill one filter object. The fold makes a separate pass over the rows for each group of
 * figures, since each group counts only the rows that carry its values. Nothing is shared between
 * calls, so every result depends on the arguments alone.
 */
#include "scoring/repository.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/record_json.h"
#include "traces/read_records.h"

namespace rodad::scoring {

namespace {

using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

std::expected<std::vector<std::string>, DecodeError> read_strings(const Value& v, Origin o) {
  return json::read_list(v, o, json::read_string);
}

// The index found in TASK_CLASS_NAMES is cast straight to the enum, so the names and the TaskClass
// enumerators must stay in the same order: "discord" is at index 1 and becomes TaskClass::discord.
std::expected<TaskClass, DecodeError> read_task_class(const Value& v, Origin o) {
  auto index = json::read_unit_variant(v, TASK_CLASS_NAMES, o);
  if (!index) return std::unexpected(index.error());
  return static_cast<TaskClass>(*index);
}

std::expected<std::vector<TaskClass>, DecodeError> read_task_classes(const Value& v, Origin o) {
  return json::read_list(v, o, read_task_class);
}

std::expected<void, DecodeError> read_window(const Value& v, Origin o, RepositoryFilter& f) {
  return json::read_into<&RepositoryFilter::window>(v, o, f, traces::time_window_from_value);
}

// The array form of a filter is read by position, so reordering these entries changes what such
// input means. The flag marks a required field.
const Field<RepositoryFilter> FILTER_FIELDS[] = {
    {"window", true, read_window},
    {"agent_id_hashes", false, json::field<&RepositoryFilter::agent_id_hashes, read_strings>},
    {"deployment_domains", false, json::field<&RepositoryFilter::deployment_domains, read_strings>},
    {"cohort_scope_in", false, json::field<&RepositoryFilter::cohort_scope_in, read_strings>},
    {"task_classes", false, json::field<&RepositoryFilter::task_classes, read_task_classes>},
    {"fragility_only", false, json::field<&RepositoryFilter::fragility_only, json::read_bool>},
};

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters stay intact.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Absent and non-finite scores are dropped first, so sample_count can be below the number of rows.
// The deviation divides by k, not k - 1, which gives 0 for a single score.
traces::ScoreStatistics score_statistics(const std::vector<RepositoryRow>& rows,
                                         std::optional<double> RepositoryRow::*column) {
  std::vector<double> values;
  for (const auto& r : rows)
    if (const auto& v = r.*column; v && std::isfinite(*v)) values.push_back(*v);
  traces::ScoreStatistics s;
  const std::size_t k = values.size();
  if (k == 0) return s;
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(k);
  double sq = 0;
  for (double v : values) sq += (v - s.mean) * (v - s.mean);
  s.std = std::sqrt(sq / static_cast<double>(k));
  std::sort(values.begin(), values.end());
  // Nearest rank over the sorted values, so a percentile is always a score that occurs. With k =
  // 10, p50 takes ceil(5) = 5, index 4, and p95 takes ceil(9.5) = 10, index 9.
  const auto rank = [&](double p) {
    const auto r = static_cast<std::size_t>(std::max(std::ceil(p * static_cast<double>(k)), 1.0));
    return values[std::min(k - 1, r - 1)];
  };
  s.p50 = rank(0.5);
  s.p95 = rank(0.95);
  s.sample_count = static_cast<std::int64_t>(k);
  return s;
}

bool is_true(const std::optional<bool>& v) { return v && *v; }

// An empty group yields 0 rather than NaN; the sample count beside a rate tells "no data" from a
// true 0.
double share(std::int64_t part, std::int64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::optional<std::string> task_class_condition(const RepositoryFilter& filter,
                                                std::span<const std::string_view, TASK_CLASS_NAMES.size()> classes) {
  if (filter.task_classes.empty()) return std::nullopt;
  std::vector<std::string> ors;
  // Each condition gets its own parentheses because it may hold AND and OR itself, and the outer
  // pair lets the caller join the result with AND. Two classes A and B give ((A) OR (B)).
  for (TaskClass c : filter.task_classes) ors.push_back(fmt::format("({})", classes[static_cast<int>(c)]));
  return fmt::format("({})", fmt::join(ors, " OR "));
}

std::expected<RepositoryFilter, DecodeError> deserialize_repository_filter(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<RepositoryFilter>(*v, "RepositoryFilter", FILTER_FIELDS, Origin::text);
}

RepositoryStatistics compute_repository_statistics(const records::TimeWindow& window,
                                                   const std::vector<RepositoryRow>& rows,
                                                   std::int64_t evaluated_at_unix_ms) {
  RepositoryStatistics s;
  s.period = window;
  const auto n = static_cast<std::int64_t>(rows.size());
  // The views point into the strings of `rows`, which must stay unchanged while the sets are in
  // use.
  std::set<std::string_view> agents, domains;
  for (const auto& r : rows) {
    if (r.agent_id_hash) agents.insert(*r.agent_id_hash);
    if (r.deployment_domain) domains.insert(*r.deployment_domain);
  }
  s.traces = n;
  s.agents = static_cast<std::int64_t>(agents.size());
  s.domains = static_cast<std::int64_t>(domains.size());
  s.plausibility = score_statistics(rows, &RepositoryRow::plausibility);
  s.alignment = score_statistics(rows, &RepositoryRow::alignment);

  std::int64_t m = 0, passed = 0, overridden = 0;
  for (const auto& r : rows) {
    // A row without a verdict is left out of both rates, even if it carries an override. With four
    // rows, three verdicts and two passes, the pass rate is 2/3.
    if (!r.conscience_passed) continue;
    ++m;
    passed += *r.conscience_passed;
    overridden += is_true(r.action_was_overridden);
  }
  s.conscience_sample_count = m;
  s.conscience_pass_rate = share(passed, m);
  s.conscience_override_rate = share(overridden, m);
  const std::pair<const char*, std::optional<bool> RepositoryRow::*> checks[] = {
      {"entropy", &RepositoryRow::entropy_passed},
      {"coherence", &RepositoryRow::coherence_passed},
      {"optimization_veto", &RepositoryRow::optimization_veto_passed},
      {"epistemic_humility", &RepositoryRow::epistemic_humility_passed},
  };
  // Each check has its own denominator, as a trace may report some checks and not others.
  for (const auto& [name, column] : checks) {
    std::int64_t j = 0, ok = 0;
    for (const auto& r : rows)
      if (const auto& v = r.*column) ++j, ok += *v;
    s.by_check[name] = {share(ok, j), j};
  }

  std::int64_t a = 0, succeeded = 0;
  std::map<std::string, std::int64_t> actions;
  for (const auto& r : rows) {
    if (!r.selected_action) continue;
    ++a;
    // Lowercasing before counting merges spellings that differ only in case into one key.
    ++actions[ascii_lower(*r.selected_action)];
    succeeded += is_true(r.action_success);
  }
  for (const auto& [action, count] : actions) s.actions.distribution[action] = share(count, a);
  s.actions.success_rate = share(succeeded, a);
  s.actions.sample_count = a;

  std::int64_t f = 0, fragile = 0;
  std::map<std::string, std::int64_t> phases;
  for (const auto& r : rows) {
    // Either value makes the row count, so a phase without a flag enlarges f as not fragile, and
    // the phase shares add up to less than 1 when some rows have only a flag.
    if (!r.fragility_flag && !r.fragility_phase) continue;
    ++f;
    fragile += is_true(r.fragility_flag);
    if (r.fragility_phase) ++phases[ascii_lower(*r.fragility_phase)];
  }
  for (const auto& [phase, count] : phases) s.fragility.phase_distribution[phase] = share(count, f);
  s.fragility.fragile_trace_rate = share(fragile, f);
  s.fragility.sample_count = f;

  struct Domain {
    std::int64_t traces = 0, sampled = 0, np = 0, na = 0;
    double sp = 0, sa = 0;
  };
  std::map<std::string, Domain> by_domain;
  for (const auto& r : rows) {
    if (!r.deployment_domain) continue;
    Domain& d = by_domain[*r.deployment_domain];
    ++d.traces;
    // Counts a row once if it has either score, while np and na divide their own sums. One row
    // with only plausibility and another with only alignment give sampled = 2, np = 1, na = 1.
    if (r.plausibility || r.alignment) ++d.sampled;
    if (r.plausibility) d.sp += *r.plausibility, ++d.np;
    if (r.alignment) d.sa += *r.alignment, ++d.na;
  }
  // The map's order makes the output sorted by domain name.
  for (const auto& [domain, d] : by_domain)
    s.by_domain.push_back({domain, d.traces, d.np ? d.sp / static_cast<double>(d.np) : 0.0,
                           d.na ? d.sa / static_cast<double>(d.na) : 0.0, d.sampled});

  s.sample_count = n;
  s.evaluated_at_unix_ms = evaluated_at_unix_ms;
  s.cache_hit = false;
  return s;
}

// Only domain names add their length; other entries cost a flat amount. Four checks, two actions,
// one phase and one five-byte domain give 304 + 256 + 96 + 48 + 69 = 773.
std::uint64_t repository_statistics_cost(const RepositoryStatistics& s) {
  std::uint64_t cost = 304 + 64 * s.by_check.size() + 48 * s.actions.distribution.size() +
                       48 * s.fragility.phase_distribution.size();
  for (const auto& d : s.by_domain) cost += 64 + d.domain.size();
  return cost;
}

}  // namespace rodad::scoring
