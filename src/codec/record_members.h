// The member lists of the records that travel both as an object value and as compact text, each
// written once and emitted to either sink: `ValueSink` builds the object value (its members held
// sorted by key), `TextSink` appends the members to a writer in list order. The two forms of a
// record therefore cannot drift apart: same members, same omission rules.
//
// Internal to the codecs.
//
// Thread-safety: a sink belongs to the thread that fills it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "codec/timestamp.h"
#include "codec/trace_records.h"
#include "codec/writers.h"
#include "crypto/encoding.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::codec::members {

class ValueSink {
 public:
  void text(std::string_view key, std::string_view v) { set(key, json::Value::from_string(std::string(v))); }
  void time(std::string_view key, Instant t) { set(key, timestamp_value(t)); }
  void json(std::string_view key, const json::Value& v) { set(key, v); }
  void boolean(std::string_view key, bool b) { set(key, json::Value::from_bool(b)); }
  void integer(std::string_view key, std::int64_t n) { set(key, json::Value::from_int(n)); }
  void base64(std::string_view key, crypto::ByteView b) { text(key, crypto::base64_encode(b)); }
  void texts(std::string_view key, const std::vector<std::string>& list) {
    json::Value a = json::Value::array();
    for (const auto& s : list) a.push_back(json::Value::from_string(s));
    set(key, std::move(a));
  }
  template <class R, class Members>
  void object(std::string_view key, const R& record, Members members) {
    ValueSink inner;
    members(inner, record);
    set(key, inner.take());
  }
  template <class R, class Members>
  void objects(std::string_view key, const std::vector<R>& list, Members members);

  json::Value take() { return std::move(o_); }

 private:
  void set(std::string_view key, json::Value v) { o_.set(std::string(key), std::move(v)); }
  json::Value o_ = json::Value::object();
};

template <class R, class Members>
json::Value object_value(const R& record, Members members) {
  ValueSink s;
  members(s, record);
  return s.take();
}

template <class R, class Members>
json::Value objects_value(const std::vector<R>& list, Members members) {
  json::Value a = json::Value::array();
  for (const auto& item : list) a.push_back(object_value(item, members));
  return a;
}

template <class R, class Members>
void ValueSink::objects(std::string_view key, const std::vector<R>& list, Members members) {
  set(key, objects_value(list, members));
}

class TextSink {
 public:
  explicit TextSink(json::Writer& w) : w_(w) {}
  void text(std::string_view key, std::string_view v) { w_.key(key).string(v); }
  void time(std::string_view key, Instant t) { w_.key(key).string(timestamp_text(t)); }
  void json(std::string_view key, const json::Value& v) {
    w_.key(key);
    write_json_member_value(w_, v);
  }
  void boolean(std::string_view key, bool b) { w_.key(key).boolean(b); }
  void integer(std::string_view key, std::int64_t n) { w_.key(key).integer(n); }
  void base64(std::string_view key, crypto::ByteView b) { text(key, crypto::base64_encode(b)); }
  void texts(std::string_view key, const std::vector<std::string>& list) {
    w_.key(key).begin_array();
    for (const auto& s : list) w_.string(s);
    w_.end_array();
  }
  template <class R, class Members>
  void object(std::string_view key, const R& record, Members members);
  template <class R, class Members>
  void objects(std::string_view key, const std::vector<R>& list, Members members);

 private:
  json::Writer& w_;
};

template <class R, class Members>
void write_object(json::Writer& w, const R& record, Members members) {
  w.begin_object();
  TextSink s(w);
  members(s, record);
  w.end_object();
}

template <class R, class Members>
void write_objects(json::Writer& w, const std::vector<R>& list, Members members) {
  w.begin_array();
  for (const auto& item : list) write_object(w, item, members);
  w.end_array();
}

template <class R, class Members>
void TextSink::object(std::string_view key, const R& record, Members members) {
  w_.key(key);
  write_object(w_, record, members);
}

template <class R, class Members>
void TextSink::objects(std::string_view key, const std::vector<R>& list, Members members) {
  w_.key(key);
  write_objects(w_, list, members);
}

// Members that are left out when absent.
template <class S>
void opt_text(S& s, std::string_view key, const std::optional<std::string>& v) {
  if (v) s.text(key, *v);
}
template <class S>
void opt_time(S& s, std::string_view key, const std::optional<Instant>& v) {
  if (v) s.time(key, *v);
}

// ---------------------------------------------------------------------------------------------
// The member lists

template <class S>
void scrub_sig(S& s, const ScrubSig& x) {
  s.text("scrub_key_id", x.scrub_key_id);
  s.text("scrub_signature_classical", x.scrub_signature_classical);
  opt_text(s, "scrub_signature_pqc", x.scrub_signature_pqc);
}

template <class S>
void group_member(S& s, const GroupMember& m) {
  s.text("key_id", m.key_id);
  s.time("joined_at", m.joined_at);
  opt_text(s, "role", m.role);
}

template <class S>
void threshold_signature(S& s, const ThresholdSignature& x) {
  s.text("member_id", x.member_id);
  s.text("ed25519_signature_base64", x.ed25519_signature_base64);
  opt_text(s, "mldsa65_signature_base64", x.mldsa65_signature_base64);
}

template <class S>
void transport_binding_signature(S& s, const TransportBindingSignature& x) {
  s.text("ed25519_signature_base64", x.ed25519_signature_base64);
  opt_text(s, "mldsa65_signature_base64", x.mldsa65_signature_base64);
}

template <class S>
void occurrence_transport_binding(S& s, const OccurrenceTransportBinding& b) {
  s.text("reticulum_x25519_pubkey_base64", b.reticulum_x25519_pubkey_base64);
  s.text("reticulum_ed25519_pubkey_base64", b.reticulum_ed25519_pubkey_base64);
  s.text("destination_hash_base64", b.destination_hash_base64);
  s.text("app_name", b.app_name);
  s.texts("aspects", b.aspects);
}

template <class S>
void deliberation_ref(S& s, const DeliberationRef& r) {
  s.text("artifact_type", r.artifact_type);
  s.text("artifact_id", r.artifact_id);
}

template <class S>
void key_record(S& s, const KeyRecord& r) {
  s.text("key_id", r.key_id);
  s.text("pubkey_ed25519_base64", r.pubkey_ed25519_base64);
  opt_text(s, "pubkey_ml_dsa_65_base64", r.pubkey_ml_dsa_65_base64);
  s.text("algorithm", r.algorithm);
  s.text("identity_type", r.identity_type);
  s.text("identity_ref", r.identity_ref);
  s.time("valid_from", r.valid_from);
  opt_time(s, "valid_until", r.valid_until);
  s.json("registration_envelope", r.registration_envelope);
  s.text("original_content_hash", r.original_content_hash);
  s.text("scrub_signature_classical", r.scrub_signature_classical);
  opt_text(s, "scrub_signature_pqc", r.scrub_signature_pqc);
  s.text("scrub_key_id", r.scrub_key_id);
  s.time("scrub_timestamp", r.scrub_timestamp);
  opt_time(s, "pqc_completed_at", r.pqc_completed_at);
  s.text("vazariv_row_hash", r.vazariv_row_hash);
  s.texts("roles", r.roles);
  if (r.attestation_evidence) s.json("attestation_evidence", *r.attestation_evidence);
  opt_text(s, "consent_role", r.consent_role);
  if (!r.additional_scrubs.empty()) s.objects("additional_scrubs", r.additional_scrubs, scrub_sig<S>);
}

template <class S>
void family(S& s, const Family& f) {
  s.text("family_key_id", f.family_key_id);
  s.text("family_name", f.family_name);
  s.objects("members", f.members, group_member<S>);
  s.time("founded_at", f.founded_at);
  s.text("consensus_protocol", f.consensus_protocol);
  s.boolean("consensus_protocol_entrenched", f.consensus_protocol_entrenched);
  s.text("vazariv_row_hash", f.vazariv_row_hash);
}

template <class S>
void community(S& s, const Community& c) {
  s.text("community_key_id", c.community_key_id);
  s.text("community_name", c.community_name);
  s.objects("members", c.members, group_member<S>);
  s.time("founded_at", c.founded_at);
  s.text("consensus_protocol", c.consensus_protocol);
  if (c.policy_blob) s.json("policy_blob", *c.policy_blob);
  s.text("vazariv_row_hash", c.vazariv_row_hash);
}

template <class S>
void audit_entry(S& s, const AuditEntry& e) {
  s.text("entry_id", e.entry_id);
  s.integer("sequence_number", e.sequence_number);
  s.text("tenant_id", e.tenant_id);
  s.text("actor_id", e.actor_id);
  s.text("action_type", e.action_type);
  s.text("subject_kind", e.subject_kind);
  s.text("subject_id", e.subject_id);
  s.json("payload", e.payload);
  s.base64("prev_hash", e.prev_hash);
  s.base64("entry_hash", e.entry_hash);
  s.time("recorded_at", e.recorded_at);
  s.text("signature", e.signature);
}

}  // namespace rodad::codec::members
