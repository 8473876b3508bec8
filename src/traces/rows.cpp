/*
 * Flattens a trace into event rows and LLM-call rows in two passes. decompose_trace first walks
 * the components in order, checks each one, appends its event row and, for an LLM_CALL step,
 * decodes the step's data through SUMMARY_FIELDS into a call row; the second pass looks up each
 * call's parent among the finished event rows. The first failed check returns, so a caller gets
 * either all the rows or one error. Two styles of reading meet here: the table-driven readers
 * report a wrong type as an error, while the *_member helpers turn it into an empty optional. Only
 * constant tables are shared between calls.
 */
#include "traces/rows.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "json/storable.h"

namespace rodad::traces {

namespace {

using json::Field;
using json::Origin;
using json::Value;
using errors::SchemaError;

// The order must match the enumerators of LlmCallStatus, since the position is cast to the enum
// and back: index 2 is "rate_limited" and LlmCallStatus::rate_limited. Reordering one side alone
// would silently relabel statuses.
constexpr std::array<std::string_view, 6> STATUS_TOKENS = {"ok", "timeout", "rate_limited", "model_not_available",
                                                          "instructor_retry", "other_error"};

// read_number_text runs first for its error, so a value it refuses is reported with its origin. A
// number that has no double form becomes HUGE_VAL instead of an error, unlike real_member, which
// drops a value that is not finite.
std::expected<double, json::DecodeError> read_double(const Value& v, Origin o) {
  auto text = json::read_number_text(v, o);
  if (!text) return std::unexpected(text.error());
  return v.as_double().value_or(HUGE_VAL);
}

// The member pointer is a template argument, so each instantiation is a plain function with the
// signature that a SUMMARY_FIELDS entry takes.
template <auto Member>
std::expected<void, json::DecodeError> opt_text(const Value& v, Origin o, LlmCallSummary& s) {
  return json::field<Member, &json::optional_of<&json::read_string>>(v, o, s);
}
// The whole optional is assigned, so a value read as absent clears the member. A value that the
// i32 reader refuses fails the decode, whereas low_32_bits wraps the cost columns of an event row.
template <auto Member>
std::expected<void, json::DecodeError> opt_i32(const Value& v, Origin o, LlmCallSummary& s) {
  auto r = json::read_optional(v, o, [](const Value& x, Origin xo) { return json::read_integer<std::int32_t>(x, "i32", xo); });
  if (!r) return std::unexpected(r.error());
  s.*Member = *r;
  return {};
}

// The flag marks the members a call must carry. The two parent members are false here because only
// the strict schema version demands them, and decompose_trace checks that after decoding.
const Field<LlmCallSummary> SUMMARY_FIELDS[] = {
    {"handler_name", true, json::read_text_into<&LlmCallSummary::handler_name>},
    {"service_name", true, json::read_text_into<&LlmCallSummary::service_name>},
    {"duration_ms", true, json::field<&LlmCallSummary::duration_ms, &read_double>},
    {"status", true, json::field<&LlmCallSummary::status, &read_llm_call_status>},
    {"attempt_index", true,
     [](const Value& v, Origin o, LlmCallSummary& s) -> std::expected<void, json::DecodeError> {
       auto r = json::read_integer<std::uint32_t>(v, "u32", o);
       if (!r) return std::unexpected(r.error());
       s.attempt_index = *r;
       return {};
     }},
    {"parent_event_type", false,
     [](const Value& v, Origin o, LlmCallSummary& s) -> std::expected<void, json::DecodeError> {
       auto r = json::read_optional(v, o, codec::read_enum<codec::TraceEventType>);
       if (!r) return std::unexpected(r.error());
       s.parent_event_type = *r;
       return {};
     }},
    {"parent_attempt_index", false,
     [](const Value& v, Origin o, LlmCallSummary& s) -> std::expected<void, json::DecodeError> {
       auto r = json::read_optional(v, o, [](const Value& x, Origin xo) { return json::read_integer<std::uint32_t>(x, "u32", xo); });
       if (!r) return std::unexpected(r.error());
       s.parent_attempt_index = *r;
       return {};
     }},
    {"timestamp", false,
     [](const Value& v, Origin o, LlmCallSummary& s) -> std::expected<void, json::DecodeError> {
       auto r = json::read_optional(v, o, codec::read_timestamp);
       if (!r) return std::unexpected(r.error());
       s.timestamp = *r;
       return {};
     }},
    {"model", false, opt_text<&LlmCallSummary::model>},
    {"base_url", false, opt_text<&LlmCallSummary::base_url>},
    {"response_model", false, opt_text<&LlmCallSummary::response_model>},
    {"error_class", false, opt_text<&LlmCallSummary::error_class>},
    {"prompt_hash", false, opt_text<&LlmCallSummary::prompt_hash>},
    {"prompt", false, opt_text<&LlmCallSummary::prompt>},
    {"response_text", false, opt_text<&LlmCallSummary::response_text>},
    {"prompt_tokens", false, opt_i32<&LlmCallSummary::prompt_tokens>},
    {"completion_tokens", false, opt_i32<&LlmCallSummary::completion_tokens>},
    {"prompt_bytes", false, opt_i32<&LlmCallSummary::prompt_bytes>},
    {"completion_bytes", false, opt_i32<&LlmCallSummary::completion_bytes>},
    {"attempt_count", false, opt_i32<&LlmCallSummary::attempt_count>},
    {"retry_count", false, opt_i32<&LlmCallSummary::retry_count>},
    {"cost_usd", false,
     [](const Value& v, Origin o, LlmCallSummary& s) -> std::expected<void, json::DecodeError> {
       auto r = json::read_optional(v, o, read_double);
       if (!r) return std::unexpected(r.error());
       s.cost_usd = *r;
       return {};
     }},
};

// An absent key and a value of another type give the same empty result, so a caller cannot tell
// them apart. Callers use this for columns that may stay empty, never to validate.
std::optional<std::int64_t> integer_member(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_int64();
}

// Infinite and NaN results are dropped here, so a column filled from this helper holds a finite
// number or nothing.
std::optional<double> real_member(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  auto d = v->as_double();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<std::string> string_member(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Keeps the low 32 bits and reads them as two's complement, so a large count wraps instead of
// failing the trace: 4294967297 becomes 1, and 2147483648 becomes -2147483648. The steps through
// unsigned types make the wrap explicit.
std::optional<std::int32_t> low_32_bits(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

// Component order decides: the first step holding a string under the key wins, and a step where
// the key has another type is passed over. decompose_trace puts the one result on every row of the
// trace, including rows of steps before the one that carried it.
std::optional<std::string> first_string_in_component_data(const std::vector<codec::TraceComponent>& cs,
                                                          std::string_view key) {
  for (const auto& c : cs)
    if (auto s = string_member(c.data, key)) return s;
  return std::nullopt;
}

// These names go into the "found" side of type mismatch errors. Objects are covered by the default
// branch.
std::string_view json_type_name(const Value& v) {
  switch (v.kind()) {
    case json::Kind::null_: return "null";
    case json::Kind::boolean: return "bool";
    case json::Kind::number: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    default: return "object";
  }
}

// The payload members the trace summaries and the task list fold, with the type they read each
// as. A value they could not take (a depth with a fraction or beyond 32 bits, a score that is no
// finite number, a flag that is no boolean, text that is no string) would make every listing
// that folds the trace fail, for every caller; such a step is refused here instead.
enum class FoldedAs : std::uint8_t { text, i32, number, boolean };
// One entry ties a payload key to the single event type it is checked for; the same key on a step
// of another type is not looked at.
struct FoldedMember {
  codec::TraceEventType event_type;
  std::string_view key;
  FoldedAs as;
};
// A member that a listing starts to fold needs an entry here, because check_folded_members looks
// at nothing else. Several entries may share an event type.
constexpr FoldedMember FOLDED_MEMBERS[] = {
    {codec::TraceEventType::THOUGHT_START, "thought_type", FoldedAs::text},
    {codec::TraceEventType::THOUGHT_START, "thought_depth", FoldedAs::i32},
    {codec::TraceEventType::THOUGHT_START, "task_description", FoldedAs::text},
    {codec::TraceEventType::DMA_RESULTS, "csdma_plausibility_score", FoldedAs::number},
    {codec::TraceEventType::DMA_RESULTS, "dsdma_domain_alignment", FoldedAs::number},
    {codec::TraceEventType::DMA_RESULTS, "dsdma_domain", FoldedAs::text},
    {codec::TraceEventType::IDMA_RESULT, "idma_k_eff", FoldedAs::number},
    {codec::TraceEventType::IDMA_RESULT, "idma_correlation_risk", FoldedAs::number},
    {codec::TraceEventType::IDMA_RESULT, "idma_fragility_flag", FoldedAs::boolean},
    {codec::TraceEventType::IDMA_RESULT, "idma_phase", FoldedAs::text},
    {codec::TraceEventType::CONSCIENCE_RESULT, "conscience_passed", FoldedAs::boolean},
    {codec::TraceEventType::CONSCIENCE_RESULT, "action_was_overridden", FoldedAs::boolean},
    {codec::TraceEventType::CONSCIENCE_RESULT, "entropy_passed", FoldedAs::boolean},
    {codec::TraceEventType::CONSCIENCE_RESULT, "coherence_passed", FoldedAs::boolean},
    {codec::TraceEventType::CONSCIENCE_RESULT, "optimization_veto_passed", FoldedAs::boolean},
    {codec::TraceEventType::CONSCIENCE_RESULT, "epistemic_humility_passed", FoldedAs::boolean},
    {codec::TraceEventType::ACTION_RESULT, "action_executed", FoldedAs::text},
    {codec::TraceEventType::ACTION_RESULT, "success", FoldedAs::boolean},
};

// Tells whether a value that is present and not null can be read as the given type. Text and
// booleans need only the right kind; the numeric cases also look at the value.
bool folds(const Value& v, FoldedAs as) {
  switch (as) {
    case FoldedAs::text: return v.is_string();
    case FoldedAs::boolean: return v.kind() == json::Kind::boolean;
    case FoldedAs::number: {
      // The conversion is tried only on a number, and its result must be finite, so a number too
      // large for a double is refused.
      const auto d = v.is_number() ? v.as_double() : std::nullopt;
      return d && std::isfinite(*d);
    }
    case FoldedAs::i32: {
      // The value is read as 64 bits first so that the range test sees it unwrapped: 2147483647
      // passes and 3000000000 is refused, where a direct narrowing would have hidden the overflow.
      const auto i = v.is_number() ? v.as_int64() : std::nullopt;
      return i && *i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max();
    }
  }
  // Reached only if the argument holds none of the four enumerators.
  return false;
}

// Checks the table entries for this event type in table order and reports the first that does not
// fit. A thought_depth of 3000000000 on a THOUGHT_START step gives a mismatch on
// data.thought_depth, expected "i32", found "number".
std::expected<void, SchemaError> check_folded_members(codec::TraceEventType type, const Value& data) {
  // Indexed by the numeric value of FoldedAs, so the names must stay in the order of its
  // enumerators: text, i32, number, boolean.
  static constexpr std::string_view expected[] = {"string", "i32", "number", "bool"};
  for (const auto& m : FOLDED_MEMBERS) {
    if (m.event_type != type) continue;
    const Value* v = data.find(m.key);
    // An absent member and an explicit null both pass: the rule concerns only values that are
    // there and have the wrong form.
    if (!v || v->is_null() || folds(*v, m.as)) continue;
    return std::unexpected(SchemaError(errors::schema::FieldTypeMismatch{
        fmt::format("data.{}", m.key), std::string(expected[static_cast<std::size_t>(m.as)]),
        std::string(json_type_name(*v))}));
  }
  return {};
}

// Times are kept to the microsecond on PostgreSQL, where the step's time is part of the key that
// tells two steps apart; a finer one would make two distinct steps one there and not on SQLite.
bool finer_than_micros(codec::Instant t) { return t.time_since_epoch().count() % 1000 != 0; }

}  // namespace

// The index is not range-checked, so the argument must be one of the six enumerators. A row's
// optional status has to be tested before it is passed here.
std::string_view status_token(LlmCallStatus s) { return STATUS_TOKENS[static_cast<std::size_t>(s)]; }

// The variant reader returns the position of the token within STATUS_TOKENS, and the cast relies
// on that position being the enumerator's value.
std::expected<LlmCallStatus, json::DecodeError> read_llm_call_status(const Value& v, Origin origin) {
  auto r = json::read_unit_variant(v, STATUS_TOKENS, origin);
  if (!r) return std::unexpected(r.error());
  return static_cast<LlmCallStatus>(*r);
}

// The comparison is exact, so "OK" or a token with spaces around it gives an empty result. Unlike
// read_llm_call_status, this takes bare text and reports no error.
std::optional<LlmCallStatus> parse_llm_call_status(std::string_view token) {
  for (std::size_t i = 0; i < STATUS_TOKENS.size(); ++i)
    if (STATUS_TOKENS[i] == token) return static_cast<LlmCallStatus>(i);
  return std::nullopt;
}

std::expected<LlmCallSummary, json::DecodeError> llm_call_summary_from_value(const Value& v) {
  return json::decode_struct<LlmCallSummary>(v, "LlmCallSummary", SUMMARY_FIELDS, Origin::tree);
}

// Missing, wrongly typed, negative and too large are four distinct errors, because decompose_trace
// forgives only the missing one. The upper bound is inclusive: 1024 is accepted and 1025 refused.
// An explicit null counts as present and so is a type mismatch.
std::expected<std::uint32_t, SchemaError> decode_attempt_index(const Value& data) {
  const Value* v = data.find("attempt_index");
  if (!v) return std::unexpected(SchemaError(errors::schema::MissingField{"attempt_index"}));
  // The condition holds only for a number with a 64-bit integer form; everything else falls
  // through to the mismatch error at the end.
  if (auto i = v->is_number() ? v->as_int64() : std::nullopt) {
    if (*i < 0) return std::unexpected(SchemaError(errors::schema::NegativeAttemptIndex{*i}));
    if (*i > MAX_ATTEMPT_INDEX)
      return std::unexpected(SchemaError(errors::schema::AttemptIndexOutOfRange{*i, MAX_ATTEMPT_INDEX}));
    return static_cast<std::uint32_t>(*i);
  }
  return std::unexpected(
      SchemaError(errors::schema::FieldTypeMismatch{"attempt_index", "integer", std::string(json_type_name(*v))}));
}

namespace {

// The view points into the caller's optional, which must outlive it. The uses here consume it
// within the same full expression.
std::string_view text_or_none(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

// Length refusals travel as MalformedJson errors that carry the refusal text and no position.
std::unexpected<SchemaError> too_long(std::string refusal) {
  return std::unexpected(SchemaError(errors::schema::MalformedJson{{std::move(refusal), {}}}));
}

// The trace's texts that the store's indexes cover, within the id bound alike on both back-ends:
// PostgreSQL cannot index longer ones, so a batch holding one would fail there, and only there.
std::optional<std::string> indexed_text_refusal(const codec::CompleteTrace& t, const std::optional<std::string>& agent_name) {
  if (auto refusal = codec::id_length_refusal({{"trace_id", t.trace_id},
                                               {"thought_id", t.thought_id},
                                               {"task_id", text_or_none(t.task_id)},
                                               {"agent_id_hash", t.agent_id_hash},
                                               {"signature_key_id", t.signature_key_id},
                                               {"pqc_key_id", text_or_none(t.pqc_key_id)},
                                               {"agent_name", text_or_none(agent_name)}}))
    return refusal;
  // The profile's texts are checked only when the trace has a profile and the first group has
  // passed, so a trace breaking both reports the first group.
  if (const auto& p = t.deployment_profile)
    return codec::id_length_refusal({{"deployment_profile.agent_role", p->agent_role},
                                     {"deployment_profile.deployment_domain", p->deployment_domain},
                                     {"deployment_profile.deployment_type", p->deployment_type},
                                     {"deployment_profile.deployment_trust_mode", p->deployment_trust_mode}});
  return std::nullopt;
}

}  // namespace

// The order of checks decides which error a trace with several faults reports: identifier lengths
// first, then each component from the front, with its attempt index, folded members, timestamp and
// numbers before any LLM-call rule.
std::expected<TraceRows, SchemaError> decompose_trace(const codec::CompleteTrace& t) {
  // Strictness hangs on an exact match of the version text. Any other version, a higher one
  // included, takes the lenient path.
  const bool strict = t.trace_schema_version.text() == STRICT_TRACE_SCHEMA_VERSION;
  const auto agent_name = first_string_in_component_data(t.components, "agent_name");
  const auto cognitive_state = first_string_in_component_data(t.components, "cognitive_state");
  if (auto refusal = indexed_text_refusal(t, agent_name)) return too_long(std::move(*refusal));
  TraceRows out;
  out.events.reserve(t.components.size());
  for (std::size_t index = 0; index < t.components.size(); ++index) {
    const auto& c = t.components[index];
    std::uint32_t attempt = 0;
    // Outside strict mode a step without an attempt index counts as attempt 0. A value that is
    // present but wrong, such as -1, is refused in both modes.
    if (auto a = decode_attempt_index(c.data)) attempt = *a;
    else if (strict || !a.error().get_if<errors::schema::MissingField>()) return std::unexpected(a.error());
    if (auto folded = check_folded_members(c.event_type, c.data); !folded) return std::unexpected(folded.error());
    if (finer_than_micros(c.timestamp_utc))
      return std::unexpected(SchemaError(errors::schema::FieldTypeMismatch{
          fmt::format("{} components[{}].timestamp", t.trace_id, index), "timestamp to the microsecond",
          "timestamp below the microsecond"}));
    if (auto at = json::unstorable_number_path(c.data, fmt::format("{} components[{}].data", t.trace_id, index),
                                                json::ArrayPositions::shown))
      return std::unexpected(SchemaError(errors::schema::FieldTypeMismatch{
          std::move(*at), "number of at most 131072 integer and 16383 fraction digits", "number"}));

    TraceEventRow row;
    row.trace_id = t.trace_id;
    row.thought_id = t.thought_id;
    row.task_id = t.task_id;
    row.step_point = string_member(c.data, "step_point");
    row.event_type = c.event_type;
    row.attempt_index = attempt;
    row.ts = c.timestamp_utc;
    row.agent_name = agent_name;
    row.agent_id_hash = t.agent_id_hash;
    row.cognitive_state = cognitive_state;
    row.trace_level = t.trace_level;
    row.payload = c.data;
    if (c.event_type == codec::TraceEventType::ACTION_RESULT) {
      // Only an ACTION_RESULT step fills the cost columns; on other rows they stay empty even if
      // the payload has such keys.
      row.cost_llm_calls = low_32_bits(integer_member(c.data, "llm_calls"));
      row.cost_tokens = low_32_bits(integer_member(c.data, "tokens_total"));
      row.cost_usd = real_member(c.data, "cost_usd");
      // The dollar amount wins when both are given. With only cost_cents = 250, the row gets 250 /
      // 100.0 = 2.5.
      if (!row.cost_usd)
        if (auto cents = real_member(c.data, "cost_cents")) row.cost_usd = *cents / 100.0;
    }
    row.signature = t.signature;
    row.signing_key_id = t.signature_key_id;
    row.schema_version = std::string(t.trace_schema_version.text());
    if (const auto& p = t.deployment_profile) {
      row.agent_role = p->agent_role;
      row.agent_template = p->agent_template;
      row.deployment_domain = p->deployment_domain;
      row.deployment_type = p->deployment_type;
      row.deployment_region = p->deployment_region;
      row.deployment_trust_mode = p->deployment_trust_mode;
    }
    row.cohort_scope = t.cohort_scope;
    row.cohort_target_id = t.cohort_target_id;
    row.signature_ml_dsa_65 = t.signature_ml_dsa_65;
    row.pubkey_ml_dsa_65 = t.pubkey_ml_dsa_65;
    row.pqc_key_id = t.pqc_key_id;
    // Each component adds exactly one row or ends the function, so a component's position equals
    // its row's position in out.events. own_event_row and the parent search depend on this;
    // skipping a component would point calls at the wrong steps.
    out.events.push_back(std::move(row));

    if (c.event_type != codec::TraceEventType::LLM_CALL) continue;
    auto summary = llm_call_summary_from_value(c.data);
    if (!summary) return std::unexpected(SchemaError(errors::schema::MalformedJson{{summary.error().to_string(), {}}}));
    // The model name is known only once the summary is decoded, so its length is checked here and
    // not with the trace's other texts.
    if (auto refusal = codec::id_length_refusal(fmt::format("components[{}].data.model", index),
                                                text_or_none(summary->model)))
      return too_long(std::move(*refusal));
    if (strict && !summary->parent_event_type)
      return std::unexpected(SchemaError(errors::schema::MissingField{"data.parent_event_type"}));
    if (strict && !summary->parent_attempt_index)
      return std::unexpected(SchemaError(errors::schema::MissingField{"data.parent_attempt_index"}));
    // Both indexes are INT columns on PostgreSQL; refused alike on both back-ends before
    // anything is written, rather than failing one back-end's insert halfway through a batch.
    constexpr std::uint32_t int_max = std::numeric_limits<std::int32_t>::max();
    // An absent parent index stands in as 0, which passes. A value of 3000000000 fits the unsigned
    // field but exceeds 2147483647 and is refused. Inside this loop, index is an attempt number
    // and hides the component position.
    for (const auto index : {summary->parent_attempt_index.value_or(0), summary->attempt_index})
      if (index > int_max)
        return std::unexpected(SchemaError(errors::schema::AttemptIndexOutOfRange{index, int_max}));
    LlmCallRow call;
    call.trace_id = t.trace_id;
    call.thought_id = t.thought_id;
    call.task_id = t.task_id;
    // Without a named parent, the call takes its own step's type and attempt, so the later search
    // looks for another LLM_CALL step of the same attempt. Strict traces never reach this
    // fallback.
    call.parent_event_type = summary->parent_event_type.value_or(c.event_type);
    call.parent_attempt_index = summary->parent_attempt_index.value_or(attempt);
    call.attempt_index = summary->attempt_index;
    call.ts = summary->timestamp.value_or(c.timestamp_utc);
    // The step's own time passed this test above, so only a timestamp given inside the call's data
    // can fail here.
    if (finer_than_micros(call.ts))
      return std::unexpected(SchemaError(errors::schema::FieldTypeMismatch{
          fmt::format("{} components[{}].data.timestamp", t.trace_id, index), "timestamp to the microsecond",
          "timestamp below the microsecond"}));
    // The summary is moved last because the lines above still read from it; nothing may use it
    // afterwards.
    call.call = std::move(*summary);
    call.own_event_row = index;
    out.llm_calls.push_back(std::move(call));
  }
  // The parent of a call is the trace's step of its parent event type and attempt, when the
  // trace carries one (the latest such step before the call, else the first after it).
  for (auto& call : out.llm_calls) {
    // The search waits until all events exist because a parent may follow its call. With matches
    // at rows 1, 4 and 7 and the call at row 5, row 1 is set, row 4 replaces it and row 7 is
    // ignored, giving 4. With matches only at 7 and 9, the result is 7. With none,
    // parent_event_row stays empty.
    for (std::size_t i = 0; i < out.events.size(); ++i) {
      const auto& e = out.events[i];
      // The call's own row is left out first, since under the fallback parent type and attempt a
      // call would otherwise match itself.
      if (i == call.own_event_row || e.event_type != call.parent_event_type ||
          e.attempt_index != call.parent_attempt_index)
        continue;
      if (i < call.own_event_row || !call.parent_event_row) call.parent_event_row = i;
    }
  }
  return out;
}

// Reads from row.payload, so it must run while the payload is still held. An audit member of the
// wrong type leaves its column empty, and the sequence number keeps its full 64 bits.
AuditColumns audit_columns(const TraceEventRow& row) {
  AuditColumns a;
  if (row.event_type != codec::TraceEventType::ACTION_RESULT) return a;
  a.sequence_number = integer_member(row.payload, "audit_sequence_number");
  a.entry_hash = string_member(row.payload, "audit_entry_hash");
  a.signature = string_member(row.payload, "audit_signature");
  return a;
}

}  // namespace rodad::traces
