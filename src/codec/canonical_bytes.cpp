/*
 * Builds JSON values from audit entries, trace components and whole traces, and turns them into
 * canonical text and SHA-256 digests. The audit path takes its members from the shared member
 * list; the trace paths build their objects member by member, one function for each signing form.
 * trace_canonical_digest runs both trace forms and hashes the very strings it returns, so bytes
 * and digest can't drift apart. No state is kept between calls.
 */
#include "codec/canonical_bytes.h"

#include "codec/record_members.h"
#include "codec/record_values.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/canonical.h"

namespace rodad::codec {

namespace {

using json::Value;

Value token_value(std::string_view t) { return Value::from_string(std::string(t)); }

std::string canonical_of(const Value& v) {
  std::string out;
  out.reserve(256);
  json::write_canonical_json(out, v);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(bytes)));
}

// A copy of the data map as an object, whatever the component holds.
Value data_object(const Value& data) { return Value::object(data.members()); }

// Looks one level deep only: [null] counts as filled here, which is why strip_empty_values cleans
// the children before it asks. Numbers and booleans take the default branch.
bool is_empty(const Value& v) {
  switch (v.kind()) {
    case json::Kind::null_: return true;
    case json::Kind::string: return v.as_string().empty();
    case json::Kind::array: return v.items().empty();
    case json::Kind::object: return v.members().empty();
    default: return false;
  }
}

}  // namespace

Value audit_entry_to_value(const AuditEntry& e) {
  return members::object_value(e, members::audit_entry<members::ValueSink>);
}

std::string audit_entry_canonical_bytes(const AuditEntry& e) {
  // The signing form drops `signature` (and `signature_pqc`, which an entry never has).
  return *json::canonical_bytes_without_signatures(audit_entry_to_value(e));
}

Value component_type_to_value(TraceComponentType t) { return token_value(token(t)); }
Value event_type_to_value(TraceEventType t) { return token_value(token(t)); }

// Also the base of trace_component_signing_value, so a member added here changes the bytes that
// form signs.
Value trace_component_to_value(const TraceComponent& c) {
  Value o = Value::object();
  o.set("component_type", component_type_to_value(c.component_type));
  o.set("event_type", event_type_to_value(c.event_type));
  o.set("timestamp", Value::from_string(c.timestamp));
  o.set("data", data_object(c.data));
  if (c.agent_id_hash) o.set("agent_id_hash", Value::from_string(*c.agent_id_hash));
  return o;
}

Value trace_signing_value(const CompleteTrace& t) {
  Value components = Value::array();
  for (const auto& c : t.components) {
    // The component's own agent_id_hash is not covered in this form.
    Value o = Value::object();
    // The order of these calls doesn't affect the signed bytes, because the canonical writer sorts
    // the keys.
    o.set("component_type", component_type_to_value(c.component_type));
    o.set("data", data_object(c.data));
    o.set("event_type", event_type_to_value(c.event_type));
    o.set("timestamp", Value::from_string(c.timestamp));
    components.push_back(std::move(o));
  }
  Value o = Value::object();
  o.set("trace_id", Value::from_string(t.trace_id));
  o.set("thought_id", Value::from_string(t.thought_id));
  // Without a task the member is still written, as null; leaving it out would give other bytes and
  // another digest.
  o.set("task_id", t.task_id ? Value::from_string(*t.task_id) : Value());
  o.set("agent_id_hash", Value::from_string(t.agent_id_hash));
  o.set("started_at", Value::from_string(t.started_at));
  o.set("completed_at", Value::from_string(t.completed_at));
  o.set("trace_level", token_value(token(t.trace_level)));
  o.set("trace_schema_version", Value::from_string(std::string(t.trace_schema_version.text())));
  o.set("components", std::move(components));
  return o;
}

// Emptiness travels upward: in {"a":{"b":[null]},"c":0} the list becomes [], so b goes, then a,
// which leaves {"c":0}. The value passed in is itself never removed, so {"a":null} ends as {}.
void strip_empty_values(Value& v) {
  if (v.is_array()) {
    Value::Items kept;
    // Each item is a copy, so v stays whole while it is walked and is replaced only after the
    // loop.
    for (Value item : v.items()) {
      strip_empty_values(item);
      if (!is_empty(item)) kept.push_back(std::move(item));
    }
    v = Value::array(std::move(kept));
  } else if (v.is_object()) {
    Value::Members kept;
    for (auto member : v.members()) {
      strip_empty_values(member.second);
      if (!is_empty(member.second)) kept.push_back(std::move(member));
    }
    v = Value::object(std::move(kept));
  }
}

Value trace_component_signing_value(const CompleteTrace& t) {
  Value components = Value::array();
  for (const auto& c : t.components) {
    // Only the component's members are stripped; an emptied component stays in the list.
    Value component = trace_component_to_value(c);
    // Data that strips down to {} loses its `data` member altogether, and an agent_id_hash of ""
    // signs the same as an absent one.
    strip_empty_values(component);
    components.push_back(std::move(component));
  }
  Value o = Value::object();
  o.set("components", std::move(components));
  o.set("trace_level", token_value(token(t.trace_level)));
  return o;
}

TraceCanonicalDigest trace_canonical_digest(const CompleteTrace& t) {
  TraceCanonicalDigest d;
  d.nine_member_bytes = canonical_of(trace_signing_value(t));
  d.two_member_bytes = canonical_of(trace_component_signing_value(t));
  d.nine_member_sha256 = sha256_hex(d.nine_member_bytes);
  d.two_member_sha256 = sha256_hex(d.two_member_bytes);
  return d;
}

void serialize_sensitivity(json::Writer& w, SensitivityLevel level) {
  w.key("sensitivity").string(token(level));
}

}  // namespace rodad::codec
