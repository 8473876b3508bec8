// The wire forms of agents' reasoning traces: a complete signed trace with its steps and its
// deployment profile, and the batch envelope that carries traces to ingest. Readers accept an
// object (unknown keys skipped, a known key twice refused by name, the first missing required key
// in declared order named) or an array of the values in declared order.
//
// Two readers of a complete trace: from JSON text (a single trace handed in for verification,
// errors ending " at line {} column {}") and from a value already parsed (a trace inside a batch
// event). The batch reader validates what it read: the envelope's schema version, a non-empty
// event list, the nesting depth of component data and the profile of 2.7.9 traces.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/trace_records.h"
#include "codec/vocabulary.h"
#include "errors/schema_error.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::traces {

using codec::CompleteTrace;
using codec::CorrelationMetadata;
using codec::DeploymentProfile;
using codec::TraceComponent;
using codec::TraceLevel;
using json::DecodeError;
using json::Origin;

inline constexpr std::array<std::string_view, 4> SUPPORTED_SCHEMA_VERSIONS = {"2.7.0", "2.7.9", "2.7.legacy",
                                                                             "3.0.0"};
// The deepest level a value under a component's `data` key may sit at (that value is level 1).
inline constexpr std::size_t MAX_COMPONENT_DATA_DEPTH = 32;

struct BatchEvent {
  CompleteTrace trace;
  TraceLevel trace_level = TraceLevel::generic;
};

struct BatchEnvelope {
  std::vector<BatchEvent> events;
  codec::Instant batch_timestamp{};
  codec::Instant consent_timestamp{};
  TraceLevel trace_level = TraceLevel::generic;
  codec::TraceSchemaVersion trace_schema_version;
  std::optional<CorrelationMetadata> correlation_metadata;
};

std::expected<TraceComponent, DecodeError> trace_component_from_value(const json::Value& v, Origin origin);
std::expected<DeploymentProfile, DecodeError> deployment_profile_from_value(const json::Value& v, Origin origin);
std::expected<CompleteTrace, DecodeError> complete_trace_from_value(const json::Value& v, Origin origin);
// One trace from JSON text; only whitespace may follow it.
std::expected<CompleteTrace, DecodeError> deserialize_complete_trace(std::string_view text);

// The envelope with its keys, defaults and nested records, without the validation steps.
std::expected<BatchEnvelope, DecodeError> batch_envelope_from_value(const json::Value& v, Origin origin);
// A request body: read, then validated; every read failure is the malformed-JSON schema error.
std::expected<BatchEnvelope, errors::SchemaError> deserialize_batch_envelope(std::string_view body);
// The same result, with the events of a well-formed body decoded side by side through
// `parallel_for` (which runs body(0) .. body(n - 1), possibly at once, and returns when all have).
// A body that fails anywhere is read again by the one-thread reader, which names the fault.
using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)>;
std::expected<BatchEnvelope, errors::SchemaError> deserialize_batch_envelope(std::string_view body,
                                                                             const ParallelFor& parallel_for);

// What ingest refuses before it stores anything: a text of a trace (an id, a time, a word of its
// closed lists, a step's data string or key) holding U+0000, which PostgreSQL cannot store and
// SQLite would. Named by its path in the body ("events.trace.components.data.note"), as the
// malformed-JSON schema error, whether or not the NUL also kept the body from reading as a batch
// (a time it cuts short, a word it makes unknown). Texts the engine keeps none of (members it does
// not know, the correlation metadata) are not looked at.
std::expected<void, errors::SchemaError> refuse_nul_texts(std::string_view body);

// The depth rule of component data: a value deeper than MAX_COMPONENT_DATA_DEPTH fails.
bool component_data_within_depth(const json::Value& data);

json::Value deployment_profile_to_value(const DeploymentProfile& p);
// Always-present keys, the optional ones only when set, `cohort_scope` only when not "federation".
json::Value complete_trace_to_value(const CompleteTrace& t);

}  // namespace rodad::traces
