// The JSON forms of the analytics results that are written member by member: the repository
// statistics over a window, the LLM cost roll-up over a filter, the scrub aggregate's per-level
// counts, and the shared member writers they are made of. Numbers go through the writer's one
// double layout (1.0, 0.25, 1e-7, 2.5e+16; NaN and infinities as null); maps whose order is
// defined are written in ascending byte order of their keys.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/writer.h"
#include "traces/read_records.h"

namespace rodad::traces {

struct ScoreStatistics {
  double mean = 0, std = 0, p50 = 0, p95 = 0;
  std::int64_t sample_count = 0;
};

struct ActionStatistics {
  std::map<std::string, double> distribution;
  double success_rate = 0;
  std::int64_t sample_count = 0;
};

struct FragilityStatistics {
  double fragile_trace_rate = 0;
  std::map<std::string, double> phase_distribution;
  std::int64_t sample_count = 0;
};

struct DomainStatistics {
  std::string domain;
  std::int64_t traces = 0;
  double avg_plausibility = 0, avg_alignment = 0;
  std::int64_t sample_count = 0;
};

struct CheckStatistics {
  double pass_rate = 0;
  std::int64_t sample_count = 0;
};

struct RepositoryStatistics {
  TimeWindow period;
  std::int64_t traces = 0, agents = 0, domains = 0;
  ScoreStatistics plausibility, alignment;
  double conscience_pass_rate = 0, conscience_override_rate = 0;
  std::map<std::string, CheckStatistics> by_check;
  std::int64_t conscience_sample_count = 0;
  ActionStatistics actions;
  FragilityStatistics fragility;
  std::vector<DomainStatistics> by_domain;
  std::int64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

struct ModelCost {
  std::int64_t call_count = 0, prompt_tokens = 0, completion_tokens = 0;
  double cost_usd = 0;
  std::int64_t error_count = 0;
};
struct AgentCost {
  std::optional<std::string> agent_name;
  std::int64_t call_count = 0, prompt_tokens = 0, completion_tokens = 0;
  double cost_usd = 0;
};
struct DomainCost {
  std::int64_t call_count = 0;
  double cost_usd = 0;
};

// The member order of the three maps is not part of the form; consumers look members up by key.
struct LlmCostAggregate {
  std::optional<TimeWindow> time_window;
  std::unordered_map<std::string, ModelCost> by_model;
  std::unordered_map<std::string, AgentCost> by_agent;
  std::unordered_map<std::string, DomainCost> by_domain;
  ModelCost totals;
};

// Member writers: each writes its key, then the value.
void write_score_statistics_member(json::Writer& w, std::string_view key, const ScoreStatistics& s);
void write_actions_member(json::Writer& w, const ActionStatistics& a);
void write_fragility_member(json::Writer& w, const FragilityStatistics& f);
void write_by_domain_member(json::Writer& w, const std::vector<DomainStatistics>& domains);
// Counts per trace level, in the map's own order.
void write_by_trace_level_member(json::Writer& w, const std::unordered_map<TraceLevel, std::int64_t>& counts);

std::string write_repository_statistics_json(const RepositoryStatistics& s);
std::string write_llm_cost_aggregate_json(const LlmCostAggregate& a);

}  // namespace rodad::traces
