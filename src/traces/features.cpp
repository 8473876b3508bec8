/*
 * Folds a trace's components, in one pass and in their stored order, into a feature record of
 * timestamps, counts, model names and payload copies. The helpers report a missing or wrongly
 * typed payload member as no value, so it does not erase what an earlier component supplied. When
 * an event type repeats, the last timestamp and the last usable count win, but the first payload
 * copy stays.
 */
#include "traces/features.h"

namespace rodad::traces {

namespace {

using codec::TraceEventType;
using json::Value;

// An empty array yields 0, a real count; no value means the key is missing or holds something
// else.
std::optional<std::uint32_t> array_length(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  if (!v || !v->is_array()) return std::nullopt;
  return static_cast<std::uint32_t>(v->items().size());
}

// The first key holding an array wins even if that array is empty, so an empty "checks" hides a
// filled "ethical_checks".
std::optional<std::uint32_t> first_array_length(const Value& data, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (auto n = array_length(data, key)) return n;
  return std::nullopt;
}

// The pointer aims into `s` and is valid only as long as it; null means the event type has no
// timestamp slot.
std::optional<codec::Instant>* slot_of(records::StepTimestamps& s, TraceEventType e) {
  switch (e) {
    case TraceEventType::THOUGHT_START: return &s.thought_start;
    case TraceEventType::SNAPSHOT_AND_CONTEXT: return &s.snapshot;
    case TraceEventType::DMA_RESULTS: return &s.dma_results;
    case TraceEventType::ASPDMA_RESULT: return &s.aspdma;
    case TraceEventType::IDMA_RESULT: return &s.idma;
    case TraceEventType::TSASPDMA_RESULT: return &s.tsaspdma;
    case TraceEventType::CONSCIENCE_RESULT: return &s.conscience;
    case TraceEventType::ACTION_RESULT: return &s.action_result;
    default: return nullptr;
  }
}

// THOUGHT_START and SNAPSHOT_AND_CONTEXT have timestamp slots but no key here, so their payloads
// are not copied.
const char* blob_key(TraceEventType e) {
  switch (e) {
    case TraceEventType::DMA_RESULTS: return "dma_results";
    case TraceEventType::IDMA_RESULT: return "idma_result";
    case TraceEventType::ASPDMA_RESULT: return "aspdma_result";
    case TraceEventType::TSASPDMA_RESULT: return "tsaspdma_result";
    case TraceEventType::CONSCIENCE_RESULT: return "conscience_result";
    case TraceEventType::ACTION_RESULT: return "action_result";
    default: return nullptr;
  }
}

// context_tokens: the first of its rules that applies; a negative integer ends the rules.
std::optional<std::uint32_t> context_tokens(const Value& data) {
  for (const auto key : {"context_tokens", "total_tokens"}) {
    const Value* v = data.find(key);
    if (!v || !v->is_number()) continue;
    if (auto i = v->as_int64()) {
      if (*i < 0) return std::nullopt;
      return static_cast<std::uint32_t>(*i);
    }
  }
  // Last resort is an estimate from the text's size, rounded down: size 10 gives 2, size 3 gives
  // 0.
  if (const Value* g = data.find("gathered_context"); g && g->is_string())
    return static_cast<std::uint32_t>(g->as_string().size() / 4);
  return std::nullopt;
}

void keep(std::optional<std::uint32_t>& into, std::optional<std::uint32_t> v) {
  if (v) into = v;
}

}  // namespace

records::Features extract_static_features(const codec::CompleteTrace& t) {
  records::Features f;
  if (const auto& p = t.deployment_profile) {
    // These values are positional, so their order must match the fields of `declared`.
    f.declared = {p->agent_role, p->agent_template, p->deployment_domain, p->deployment_type, p->deployment_region,
                  p->deployment_trust_mode};
  }
  auto& w = f.observation_weights;
  for (const auto& c : t.components) {
    const Value& data = c.data;
    // Stamped before the payload is looked at, so a step with an empty payload still gets its
    // time.
    if (auto* slot = slot_of(f.step_timestamps, c.event_type)) *slot = c.timestamp_utc;
    const bool filled = !data.members().empty();
    if (c.event_type == TraceEventType::SNAPSHOT_AND_CONTEXT && filled) {
      keep(w.memory_count, array_length(data, "relevant_memories"));
      keep(w.context_tokens, context_tokens(data));
      keep(w.conversation_turns, array_length(data, "conversation_history"));
    }
    if (c.event_type == TraceEventType::ASPDMA_RESULT && filled)
      keep(w.alternatives_considered, first_array_length(data, {"action_options", "evaluated_actions", "alternatives"}));
    if (c.event_type == TraceEventType::CONSCIENCE_RESULT) {
      auto n = first_array_length(data, {"checks", "ethical_checks", "check_results"});
      // Without an array, the keys present are counted whatever their values: entropy_passed false
      // and coherence_passed true make 2. An empty array skips this fallback.
      if (!n) {
        std::uint32_t present = 0;
        for (const auto key : {"entropy_passed", "coherence_passed", "optimization_veto_passed",
                               "epistemic_humility_passed", "integrity_check_passed"})
          present += data.find(key) ? 1 : 0;
        n = present;
      }
      // Zero is not stored, which leaves the count unset or as an earlier component set it.
      if (*n > 0) w.conscience_checks_count = n;
    }
    if (const Value* models = filled ? data.find("models_used") : nullptr; models && models->is_array())
      for (const auto& m : models->items())
        if (m.is_string()) f.models_used.push_back(m.as_string());
    if (const char* key = blob_key(c.event_type); key && !f.component_blobs.find(key))
      f.component_blobs.set(key, data);
  }
  // Zero here covers both an unknown and a true zero count; the optional weight keeps them apart.
  f.total_tokens = w.context_tokens.value_or(0);
  if (!f.models_used.empty()) f.model_class.named = f.models_used.front();
  return f;
}

}  // namespace rodad::traces
