/*
 * Writes analytics results as JSON text, straight into a writer without building a value tree
 * first. The two top-level functions each create a writer, open the root object, emit the members
 * in a fixed order and take the finished string; the member writers add one key with its value to
 * an object the caller has already opened. Every begin needs its matching end, since the nesting
 * exists only in the order of the calls. Figures are copied as given, and nothing is computed or
 * cross-checked here.
 */
#include "traces/result_forms.h"

namespace rodad::traces {

namespace {

// `std::map` iterates in key order, so equal maps give equal text. An empty map is written as an
// empty object, not left out.
void write_number_map(json::Writer& w, std::string_view key, const std::map<std::string, double>& m) {
  w.key(key).begin_object();
  for (const auto& [k, v] : m) w.key(k).number(v);
  w.end_object();
}

}  // namespace

// The key is a parameter because the same form is used for more than one score; the actions and
// fragility writers fix theirs.
void write_score_statistics_member(json::Writer& w, std::string_view key, const ScoreStatistics& s) {
  w.key(key).begin_object();
  w.key("mean").number(s.mean);
  w.key("std").number(s.std);
  w.key("p50").number(s.p50);
  w.key("p95").number(s.p95);
  w.key("sample_count").integer(s.sample_count);
  w.end_object();
}

void write_actions_member(json::Writer& w, const ActionStatistics& a) {
  w.key("actions").begin_object();
  write_number_map(w, "distribution", a.distribution);
  w.key("success_rate").number(a.success_rate);
  w.key("sample_count").integer(a.sample_count);
  w.end_object();
}

void write_fragility_member(json::Writer& w, const FragilityStatistics& f) {
  w.key("fragility").begin_object();
  w.key("fragile_trace_rate").number(f.fragile_trace_rate);
  write_number_map(w, "phase_distribution", f.phase_distribution);
  w.key("sample_count").integer(f.sample_count);
  w.end_object();
}

// An array, so the order of the vector is the order in the output; any sorting has to happen
// before the call. No domains gives an empty array.
void write_by_domain_member(json::Writer& w, const std::vector<DomainStatistics>& domains) {
  w.key("by_domain").begin_array();
  for (const auto& d : domains) {
    w.begin_object();
    w.key("domain").string(d.domain);
    w.key("traces").integer(d.traces);
    w.key("avg_plausibility").number(d.avg_plausibility);
    w.key("avg_alignment").number(d.avg_alignment);
    w.key("sample_count").integer(d.sample_count);
    w.end_object();
  }
  w.end_array();
}

// The map is unordered, so the same counts may come out in a different member order. Levels
// missing from the map are not filled in with 0.
void write_by_trace_level_member(json::Writer& w, const std::unordered_map<TraceLevel, std::int64_t>& counts) {
  w.key("by_trace_level").begin_object();
  for (const auto& [level, n] : counts) w.key(codec::token(level)).integer(n);
  w.end_object();
}

std::string write_repository_statistics_json(const RepositoryStatistics& s) {
  json::Writer w(1024);
  w.begin_object();
  // The key is written here and `write_time_window_json` supplies its value; nothing may be
  // written between the two calls.
  w.key("period");
  write_time_window_json(w, s.period);
  w.key("totals").begin_object();
  w.key("traces").integer(s.traces);
  w.key("agents").integer(s.agents);
  w.key("domains").integer(s.domains);
  w.end_object();
  w.key("scores").begin_object();
  write_score_statistics_member(w, "plausibility", s.plausibility);
  write_score_statistics_member(w, "alignment", s.alignment);
  w.end_object();
  w.key("conscience").begin_object();
  w.key("pass_rate").number(s.conscience_pass_rate);
  w.key("override_rate").number(s.conscience_override_rate);
  w.key("by_check").begin_object();
  // Check names are data, used directly as member keys, and come out sorted because the map is
  // ordered.
  for (const auto& [name, c] : s.by_check) {
    w.key(name).begin_object();
    w.key("pass_rate").number(c.pass_rate);
    w.key("sample_count").integer(c.sample_count);
    w.end_object();
  }
  w.end_object();
  // The `by_check` object is closed by now, so this count belongs to `conscience`; each check
  // above has its own, and the report has another near its end.
  w.key("sample_count").integer(s.conscience_sample_count);
  w.end_object();
  write_actions_member(w, s.actions);
  write_fragility_member(w, s.fragility);
  write_by_domain_member(w, s.by_domain);
  w.key("sample_count").integer(s.sample_count);
  w.key("evaluated_at_unix_ms").integer(s.evaluated_at_unix_ms);
  w.key("cache_hit").boolean(s.cache_hit);
  w.end_object();
  return w.take();
}

std::string write_llm_cost_aggregate_json(const LlmCostAggregate& a) {
  json::Writer w(1024);
  w.begin_object();
  w.key("time_window");
  // Without a window the member is still present, as null, so a reader can count on the key.
  if (a.time_window) write_time_window_json(w, *a.time_window);
  else w.null();
  w.key("by_model").begin_object();
  // The name appears twice, as the member key and again inside the entry, so an entry taken out of
  // the map still says which model it describes. Agents and domains below follow the same pattern.
  for (const auto& [model, m] : a.by_model) {
    w.key(model).begin_object();
    w.key("model").string(model);
    w.key("call_count").integer(m.call_count);
    w.key("prompt_tokens").integer(m.prompt_tokens);
    w.key("completion_tokens").integer(m.completion_tokens);
    w.key("cost_usd").number(m.cost_usd);
    w.key("error_count").integer(m.error_count);
    w.end_object();
  }
  w.end_object();
  w.key("by_agent").begin_object();
  for (const auto& [agent, g] : a.by_agent) {
    w.key(agent).begin_object();
    w.key("agent_id_hash").string(agent);
    w.key("agent_name");
    // A missing name becomes null; the hash above it still identifies the agent.
    if (g.agent_name) w.string(*g.agent_name);
    else w.null();
    w.key("call_count").integer(g.call_count);
    w.key("prompt_tokens").integer(g.prompt_tokens);
    w.key("completion_tokens").integer(g.completion_tokens);
    w.key("cost_usd").number(g.cost_usd);
    w.end_object();
  }
  w.end_object();
  w.key("by_domain").begin_object();
  for (const auto& [domain, d] : a.by_domain) {
    w.key(domain).begin_object();
    w.key("deployment_domain").string(domain);
    w.key("call_count").integer(d.call_count);
    w.key("cost_usd").number(d.cost_usd);
    w.end_object();
  }
  w.end_object();
  // Taken from `totals` as stored, not added up from the maps above, so whoever fills the
  // aggregate must keep them in step. Totals share the figures of a model entry but carry no name.
  w.key("totals").begin_object();
  w.key("call_count").integer(a.totals.call_count);
  w.key("prompt_tokens").integer(a.totals.prompt_tokens);
  w.key("completion_tokens").integer(a.totals.completion_tokens);
  w.key("cost_usd").number(a.totals.cost_usd);
  w.key("error_count").integer(a.totals.error_count);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace rodad::traces
