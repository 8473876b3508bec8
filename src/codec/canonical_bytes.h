// The bytes that audit-entry hashes and signatures and agents' trace signatures cover, and the JSON
// values they are written from. Every node must produce the same bytes, so both go through the
// canonical writer (sorted keys, no whitespace, everything from U+007F escaped).
//
// Audit entries: the entry's value with `signature` left out. The caller decides what `entry_hash`
// holds: emptied when the entry is hashed, the hash itself when the entry is signed or checked.
//
// Traces: two signing forms. Schema "2.7.0" covers nine trace-level members and each component's
// type, event, timestamp and data; "2.7.legacy" covers only the components (their full form with
// empty values stripped) and the trace level.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "codec/trace_records.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::codec {

json::Value audit_entry_to_value(const AuditEntry& e);
std::string audit_entry_canonical_bytes(const AuditEntry& e);

json::Value component_type_to_value(TraceComponentType t);
json::Value event_type_to_value(TraceEventType t);
// The component's full form: type, event, timestamp as received, data as an object, and
// `agent_id_hash` only when it has one.
json::Value trace_component_to_value(const TraceComponent& c);

// Schema "2.7.0": the nine members, `task_id` null when the trace has none.
json::Value trace_signing_value(const CompleteTrace& t);
// Schema "2.7.legacy": `components` (each stripped of empty values) and `trace_level`.
json::Value trace_component_signing_value(const CompleteTrace& t);
// Removes, children first, every array element and object member that is null, "", [] or {};
// false and 0 stay.
void strip_empty_values(json::Value& v);

struct TraceCanonicalDigest {
  std::string nine_member_sha256;  // lowercase hex
  std::string two_member_sha256;
  std::string nine_member_bytes;
  std::string two_member_bytes;
};
TraceCanonicalDigest trace_canonical_digest(const CompleteTrace& t);

// Writes the member `sensitivity` with the level's token into the object being written.
void serialize_sensitivity(json::Writer& w, SensitivityLevel level);

}  // namespace rodad::codec
