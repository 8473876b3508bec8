// The rows a stored trace becomes: one trace-event row per step and one LLM-call row per
// LLM_CALL step, flattened from an accepted trace, and the LLM-call record an agent puts in the
// data of such a step. Flattening is where a step's attempt index and an LLM call's parent are
// checked; a trace that breaks a rule is refused whole with a schema error.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/trace_records.h"
#include "errors/schema_error.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::traces {

inline constexpr std::string_view STRICT_TRACE_SCHEMA_VERSION = "2.7.9";
inline constexpr std::int64_t MAX_ATTEMPT_INDEX = 1024;

enum class LlmCallStatus : std::uint8_t { ok, timeout, rate_limited, model_not_available, instructor_retry, other_error };
std::string_view status_token(LlmCallStatus s);
// A status token as a string or as the one-key object form; anything else is the unknown-variant
// error listing the six tokens.
std::expected<LlmCallStatus, json::DecodeError> read_llm_call_status(const json::Value& v, json::Origin origin);
std::optional<LlmCallStatus> parse_llm_call_status(std::string_view token);

struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  double duration_ms = 0;
  // Every call ingest stores has one; a stored row may hold none (the column allows NULL).
  std::optional<LlmCallStatus> status = LlmCallStatus::ok;
  std::uint32_t attempt_index = 0;
  std::optional<codec::TraceEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<codec::Instant> timestamp;
  std::optional<std::string> model, base_url, response_model, error_class, prompt_hash, prompt, response_text;
  std::optional<std::int32_t> prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, attempt_count,
      retry_count;
  std::optional<double> cost_usd;
};
std::expected<LlmCallSummary, json::DecodeError> llm_call_summary_from_value(const json::Value& v);

enum class VerificationSource : std::uint8_t { persist, edge };

struct TraceEventRow {
  std::string trace_id, thought_id;
  std::optional<std::string> task_id, step_point;
  codec::TraceEventType event_type = codec::TraceEventType::UNKNOWN;
  std::uint32_t attempt_index = 0;
  codec::Instant ts{};
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  codec::TraceLevel trace_level = codec::TraceLevel::generic;
  json::Value payload = json::Value::object();
  // The payload's stored text when it was written beforehand (`stored_payload_text`); else it is
  // written from `payload` as the row is stored. Ingest lets `payload` go once the text is
  // written, except on ACTION_RESULT rows, whose audit columns are read from it.
  std::optional<std::string> payload_text;
  std::optional<std::int32_t> cost_llm_calls, cost_tokens;
  std::optional<double> cost_usd;
  std::string signature, signing_key_id;
  bool signature_verified = true;
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> original_content_hash, scrub_signature, scrub_key_id;
  std::optional<codec::Instant> scrub_timestamp;
  std::optional<std::string> agent_role, agent_template, deployment_domain, deployment_type, deployment_region,
      deployment_trust_mode;
  VerificationSource verification_source = VerificationSource::persist;
  std::string cohort_scope;
  std::optional<std::string> cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id;
  // The trace's static features as JSON, written with the row; only PostgreSQL stores them.
  std::optional<std::string> extracted_features;
};

struct LlmCallRow {
  std::string trace_id, thought_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> parent_event_id;
  // The call's own LLM_CALL step: the row that says whose call it is.
  std::optional<std::int64_t> own_event_id;
  codec::TraceEventType parent_event_type = codec::TraceEventType::LLM_CALL;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  codec::Instant ts{};
  LlmCallSummary call;
  // Where the call's own step and its parent step stand among the trace's event rows.
  std::size_t own_event_row = 0;
  std::optional<std::size_t> parent_event_row;
};

struct TraceRows {
  std::vector<TraceEventRow> events;
  std::vector<LlmCallRow> llm_calls;
};

std::expected<std::uint32_t, errors::SchemaError> decode_attempt_index(const json::Value& data);
std::expected<TraceRows, errors::SchemaError> decompose_trace(const codec::CompleteTrace& t);

// The three audit members an ACTION_RESULT payload may carry; none on other rows.
struct AuditColumns {
  std::optional<std::int64_t> sequence_number;
  std::optional<std::string> entry_hash, signature;
};
AuditColumns audit_columns(const TraceEventRow& row);

}  // namespace rodad::traces
