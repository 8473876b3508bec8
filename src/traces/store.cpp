/*
 * Turns trace-event and LLM-call rows into column values in the order of the two column lists, and
 * picks which calls of a batch get stored. `trace_event_cells` fills a fixed array with views into
 * the row and a scratch object, while `llm_call_cells` returns values that own their text.
 * `calls_of_new_steps` runs once the events have their ids, since it copies those ids into the
 * calls. Nothing here touches a database or keeps state between calls.
 */
#include "traces/store.h"

#include <unordered_set>

#include "codec/vocabulary.h"
#include "common/time.h"
#include "json/writer.h"
#include "store/trace_shard.h"

namespace rodad::traces {

// Names pair with values by position only: the 40 names here must keep the order in which
// `trace_event_cells` lists its cells. A shorter cell list would still compile and leave the last
// columns NULL.
const char* const TRACE_EVENT_COLUMN_LIST =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id, shard_key";

// The same pairing holds with `llm_call_cells`, whose vector has no compile-time size, so a change
// to one needs the same change in the other.
const char* const LLM_CALL_COLUMN_LIST =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text, own_event_id";

// Mixed fraction lengths still sort by time as text, because '+' comes before '.' and the digits:
// "12:00:00+00:00" < "12:00:00.500+00:00" < "12:00:00.500001+00:00".
std::string sqlite_ts_text(codec::Instant t) {
  return time::format_rfc3339(t, time::Suffix::plus_zero, time::Fraction::grouped);
}

namespace {

// Integers are widened because `Cell` has a single integer alternative, `std::int64_t`.
template <class T>
Cell opt(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  if constexpr (std::is_integral_v<T>) return static_cast<std::int64_t>(*v);
  else return *v;
}

Cell text(std::string_view s) { return std::string(s); }

}  // namespace

std::string stored_payload_text(const json::Value& payload) {
  // Objects are held with their keys in byte order, so the compact form is the sorted one.
  json::Writer w(256, json::Escaping::utf8);
  w.value(payload);
  return w.take();
}

void trace_event_cells(const TraceEventRow& r, CellScratch& scratch, TraceEventCells& out) {
  const auto event_type = codec::token(r.event_type);
  scratch.audit = audit_columns(r);
  // A reused scratch may keep an earlier row's text here; that is harmless, since the payload cell
  // reads it only when the row has no text of its own.
  if (!r.payload_text) scratch.payload_text = stored_payload_text(r.payload);
  // Pass only optionals that outlive the cells: a plain string would convert to a temporary
  // optional and leave the view dangling, so plain strings are wrapped directly below.
  auto text = [](const std::optional<std::string>& v) -> CellView {
    if (!v) return std::monostate{};
    return std::string_view(*v);
  };
  auto number = [](const auto& v) -> CellView {
    if (!v) return std::monostate{};
    if constexpr (std::is_integral_v<std::decay_t<decltype(*v)>>) return static_cast<std::int64_t>(*v);
    else return *v;
  };
  const auto& audit = scratch.audit;
  // The shard key takes the same `event_type` token that is stored in its column. A verification
  // source other than `edge` is written as "persist".
  out = {
      std::string_view(r.trace_id), std::string_view(r.thought_id), text(r.task_id), text(r.step_point), event_type,
      static_cast<std::int64_t>(r.attempt_index), r.ts, text(r.agent_name), std::string_view(r.agent_id_hash),
      text(r.cognitive_state), codec::token(r.trace_level),
      std::string_view(r.payload_text ? *r.payload_text : scratch.payload_text), number(r.cost_llm_calls),
      number(r.cost_tokens), number(r.cost_usd), std::string_view(r.signature), std::string_view(r.signing_key_id),
      r.signature_verified, std::string_view(r.schema_version), r.pii_scrubbed, number(audit.sequence_number),
      text(audit.entry_hash), text(audit.signature), text(r.original_content_hash), text(r.scrub_signature),
      text(r.scrub_key_id), r.scrub_timestamp ? CellView(*r.scrub_timestamp) : CellView(), text(r.agent_role),
      text(r.agent_template), text(r.deployment_domain), text(r.deployment_type), text(r.deployment_region),
      text(r.deployment_trust_mode),
      std::string_view(r.verification_source == VerificationSource::edge ? "edge" : "persist"),
      std::string_view(r.cohort_scope), text(r.cohort_target_id), text(r.signature_ml_dsa_65),
      text(r.pubkey_ml_dsa_65), text(r.pqc_key_id),
      static_cast<std::int64_t>(
          store::trace_dedup_shard_key(r.agent_id_hash, r.trace_id, r.thought_id, event_type, r.attempt_index)),
  };
}

std::vector<Cell> llm_call_cells(const LlmCallRow& r) {
  const auto& c = r.call;
  return {
      r.trace_id, r.thought_id, opt(r.task_id), opt(r.parent_event_id), text(codec::token(r.parent_event_type)),
      static_cast<std::int64_t>(r.parent_attempt_index), static_cast<std::int64_t>(r.attempt_index), r.ts,
      c.duration_ms, c.handler_name, c.service_name, opt(c.model), opt(c.base_url), opt(c.response_model),
      opt(c.prompt_tokens), opt(c.completion_tokens), opt(c.prompt_bytes), opt(c.completion_bytes), opt(c.cost_usd),
      c.status ? text(status_token(*c.status)) : Cell{}, opt(c.error_class), opt(c.attempt_count), opt(c.retry_count), opt(c.prompt_hash),
      opt(c.prompt), opt(c.response_text), opt(r.own_event_id),
  };
}

std::vector<LlmCallRow> calls_of_new_steps(std::vector<LlmCallRow> calls, const InsertedEvents& inserted) {
  std::vector<LlmCallRow> out;
  out.reserve(calls.size());
  for (auto& call : calls) {
    // Rows index the whole batch, so `event_ids` needs an entry for each event: after a first
    // trace of 3 events, the second trace's row 1 is looked up as 4.
    const auto own = inserted.event_ids[call.own_event_row];
    if (!own) continue;
    call.own_event_id = own;
    // A parent that was already stored has no id here, so the call goes in with a NULL parent id
    // but keeps its parent type and attempt index.
    if (call.parent_event_row) call.parent_event_id = inserted.event_ids[*call.parent_event_row];
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::string> trace_ids_of(const std::vector<TraceEventRow>& rows) {
  std::vector<std::string> out;
  // The views point into `rows`, not `out`, whose strings may move when it grows. Ids A, B, A give
  // A, B.
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows)
    if (seen.insert(row.trace_id).second) out.push_back(row.trace_id);
  return out;
}

}  // namespace rodad::traces
