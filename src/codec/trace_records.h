// The trace and audit records whose canonical bytes the codecs build: a complete reasoning trace
// with its components, the correlation metadata of a trace batch, and one audit-chain entry.
// Plain values; their readers live with the trace record types.
//
// Thread-safety: plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "crypto/bytes.h"
#include "json/json.h"

namespace rodad::codec {

struct TraceComponent {
  TraceComponentType component_type = TraceComponentType::unknown;
  TraceEventType event_type = TraceEventType::UNKNOWN;
  std::string timestamp;  // exactly as received; signatures cover the sender's text
  json::Value data = json::Value::object();
  std::optional<std::string> agent_id_hash;
  Instant timestamp_utc{};  // the instant `timestamp` denotes, parsed once when read
};

// The six labels of the cohort a trace's agent belongs to; any text is taken as declared.
struct DeploymentProfile {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;
  std::string deployment_trust_mode;
  friend bool operator==(const DeploymentProfile&, const DeploymentProfile&) = default;
};

struct CompleteTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::string started_at;  // as received
  std::string completed_at;
  TraceLevel trace_level = TraceLevel::generic;
  TraceSchemaVersion trace_schema_version;
  std::vector<TraceComponent> components;
  std::optional<DeploymentProfile> deployment_profile;
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;
  std::string signature;  // base64 as on the wire
  std::string signature_key_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  Instant started_at_utc{};
  Instant completed_at_utc{};
};

struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;
  friend bool operator==(const CorrelationMetadata&, const CorrelationMetadata&) = default;
};

struct AuditEntry {
  std::string entry_id;
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string actor_id;
  std::string action_type;
  std::string subject_kind;
  std::string subject_id;
  json::Value payload = json::Value::object();
  crypto::Bytes prev_hash;
  crypto::Bytes entry_hash;
  Instant recorded_at{};
  std::string signature;
  // A reader's mark, never written nor hashed: why the row this entry was read from does not hold
  // it as the engine writes it (empty where it does). Such an entry proves nothing, whatever its
  // hash and signature, since what the store's own indexes read of it need not be what was hashed.
  std::string stored_fault;
};

}  // namespace rodad::codec
