#include "codec/writers.h"

#include "codec/row_hash.h"
#include "json/canonical_walk.h"
#include "json/sorted_members.h"

namespace rodad::codec {

namespace {

using json::Writer;

// Sorted like the canonical form, escaped like the record writers.
struct CompactSortedForm {
  struct Error {};
  static constexpr json::Escaping escaping = json::Escaping::utf8;

  std::vector<const json::Value::Member*> order(const json::Value& object) const {
    return json::sorted_members(object, [](const json::Value::Member& a, const json::Value::Member& b) {
      return a.first < b.first;
    });
  }
  std::expected<void, Error> number(std::string& out, std::string_view text) const {
    out += text;
    return {};
  }
};

void timestamp(Writer& w, Instant t) { w.string(timestamp_text(t)); }

void opt_string(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}
void opt_time(Writer& w, std::string_view key, const std::optional<Instant>& v) {
  if (!v) return;
  w.key(key);
  timestamp(w, *v);
}
// Members that are always written, as null when absent.
void string_or_null(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}
void time_or_null(Writer& w, std::string_view key, const std::optional<Instant>& v) {
  w.key(key);
  if (v) timestamp(w, *v);
  else w.null();
}

void strings(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void hash_list(Writer& w, const std::vector<Hash32>& hashes) {
  w.begin_array();
  for (const auto& h : hashes) w.bytes(h);
  w.end_array();
}

std::string_view mode_name(SigningMode m) {
  switch (m) {
    case SigningMode::ClassicalOnly: return "ClassicalOnly";
    case SigningMode::HybridRequired: return "HybridRequired";
    case SigningMode::PqcOnly: return "PqcOnly";
  }
  return "?";
}

template <class Half>
void signature_half(Writer& w, const Half& h) {
  w.begin_object();
  w.key("algorithm").string(crypto::name(h.algorithm));
  w.key("signature").bytes(h.signature);
  w.key("public_key").bytes(h.public_key);
  w.end_object();
}

void group_head(Writer& w, std::string_view key_name, const std::string& key, std::string_view name_name,
                const std::string& name, const std::vector<GroupMember>& members, Instant founded_at,
                const std::string& consensus_protocol) {
  w.key(key_name).string(key);
  w.key(name_name).string(name);
  w.key("members");
  write_roster_members_json(w, members);
  w.key("founded_at");
  timestamp(w, founded_at);
  w.key("consensus_protocol").string(consensus_protocol);
}

}  // namespace

void write_compact_sorted(std::string& out, const json::Value& v) {
  (void)json::write_canonical(out, v, CompactSortedForm{});
}

void write_json_member_value(Writer& w, const json::Value& v) {
  std::string text;
  write_compact_sorted(text, v);
  w.raw(text);
}

// ---------------------------------------------------------------------------------------------
// Member records

void write_roster_members_json(Writer& w, const std::vector<GroupMember>& roster) {
  w.begin_array();
  for (const auto& m : roster) {
    w.begin_object();
    w.key("key_id").string(m.key_id);
    w.key("joined_at");
    timestamp(w, m.joined_at);
    opt_string(w, "role", m.role);
    w.end_object();
  }
  w.end_array();
}

void write_scrub_sigs_json(Writer& w, const std::vector<ScrubSig>& sigs) {
  w.begin_array();
  for (const auto& s : sigs) {
    w.begin_object();
    w.key("scrub_key_id").string(s.scrub_key_id);
    w.key("scrub_signature_classical").string(s.scrub_signature_classical);
    opt_string(w, "scrub_signature_pqc", s.scrub_signature_pqc);
    w.end_object();
  }
  w.end_array();
}

void write_transport_binding_signature_json(Writer& w, const TransportBindingSignature& s) {
  w.begin_object();
  w.key("ed25519_signature_base64").string(s.ed25519_signature_base64);
  opt_string(w, "mldsa65_signature_base64", s.mldsa65_signature_base64);
  w.end_object();
}

void write_occurrence_transport_binding_json(Writer& w, const OccurrenceTransportBinding& b) {
  w.begin_object();
  w.key("reticulum_x25519_pubkey_base64").string(b.reticulum_x25519_pubkey_base64);
  w.key("reticulum_ed25519_pubkey_base64").string(b.reticulum_ed25519_pubkey_base64);
  w.key("destination_hash_base64").string(b.destination_hash_base64);
  w.key("app_name").string(b.app_name);
  w.key("aspects");
  strings(w, b.aspects);
  w.end_object();
}

void write_deliberation_ref_json(Writer& w, const DeliberationRef& r) {
  w.begin_object();
  w.key("artifact_type").string(r.artifact_type);
  w.key("artifact_id").string(r.artifact_id);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Records

void serialize_key_record(Writer& w, const KeyRecord& r) {
  w.begin_object();
  w.key("key_id").string(r.key_id);
  w.key("pubkey_ed25519_base64").string(r.pubkey_ed25519_base64);
  opt_string(w, "pubkey_ml_dsa_65_base64", r.pubkey_ml_dsa_65_base64);
  w.key("algorithm").string(r.algorithm);
  w.key("identity_type").string(r.identity_type);
  w.key("identity_ref").string(r.identity_ref);
  w.key("valid_from");
  timestamp(w, r.valid_from);
  opt_time(w, "valid_until", r.valid_until);
  w.key("registration_envelope");
  write_json_member_value(w, r.registration_envelope);
  w.key("original_content_hash").string(r.original_content_hash);
  w.key("scrub_signature_classical").string(r.scrub_signature_classical);
  opt_string(w, "scrub_signature_pqc", r.scrub_signature_pqc);
  w.key("scrub_key_id").string(r.scrub_key_id);
  w.key("scrub_timestamp");
  timestamp(w, r.scrub_timestamp);
  opt_time(w, "pqc_completed_at", r.pqc_completed_at);
  w.key("vazariv_row_hash").string(r.vazariv_row_hash);
  w.key("roles");
  strings(w, r.roles);
  if (r.attestation_evidence) {
    w.key("attestation_evidence");
    write_json_member_value(w, *r.attestation_evidence);
  }
  opt_string(w, "consent_role", r.consent_role);
  if (!r.additional_scrubs.empty()) {
    w.key("additional_scrubs");
    write_scrub_sigs_json(w, r.additional_scrubs);
  }
  w.end_object();
}

void serialize_family(Writer& w, const Family& f) {
  w.begin_object();
  group_head(w, "family_key_id", f.family_key_id, "family_name", f.family_name, f.members, f.founded_at,
             f.consensus_protocol);
  w.key("consensus_protocol_entrenched").boolean(f.consensus_protocol_entrenched);
  w.key("vazariv_row_hash").string(f.vazariv_row_hash);
  w.end_object();
}

void serialize_community(Writer& w, const Community& c) {
  w.begin_object();
  group_head(w, "community_key_id", c.community_key_id, "community_name", c.community_name, c.members,
             c.founded_at, c.consensus_protocol);
  if (c.policy_blob) {
    w.key("policy_blob");
    write_json_member_value(w, *c.policy_blob);
  }
  w.key("vazariv_row_hash").string(c.vazariv_row_hash);
  w.end_object();
}

void serialize_threshold_signature(Writer& w, const ThresholdSignature& s) {
  w.begin_object();
  w.key("member_id").string(s.member_id);
  w.key("ed25519_signature_base64").string(s.ed25519_signature_base64);
  opt_string(w, "mldsa65_signature_base64", s.mldsa65_signature_base64);
  w.end_object();
}

void serialize_hybrid_signature(Writer& w, const HybridSignature& s) {
  w.begin_object();
  w.key("crypto_kind").bytes(s.crypto_kind);
  w.key("classical");
  signature_half(w, s.classical);
  w.key("pqc");
  signature_half(w, s.pqc);
  w.key("mode").string(mode_name(s.mode));
  w.end_object();
}

void serialize_hybrid_signature_member(Writer& w, const HybridSignature& s) {
  w.key("signature");
  serialize_hybrid_signature(w, s);
}

void serialize_witness_signature(Writer& w, const WitnessSignature& s) {
  w.begin_object();
  w.key("witness_id").string(s.witness_id);
  serialize_hybrid_signature_member(w, s.signature);
  w.key("consistency_proof").begin_object();
  w.key("prior_tree_size").unsigned_integer(s.consistency_proof.prior_tree_size);
  w.key("prior_root_hash").bytes(s.consistency_proof.prior_root_hash);
  w.key("consistency_path");
  hash_list(w, s.consistency_proof.consistency_path);
  w.end_object();
  w.end_object();
}

void serialize_field_witness_signatures(Writer& w, const std::vector<WitnessSignature>& sigs) {
  w.key("witness_signatures").begin_array();
  for (const auto& s : sigs) serialize_witness_signature(w, s);
  w.end_array();
}

void serialize_signed_tree_head(Writer& w, const SignedTreeHead& h) {
  w.begin_object();
  w.key("log_id").string(h.log_id);
  w.key("tree_size").unsigned_integer(h.tree_size);
  w.key("root_hash").bytes(h.root_hash);
  w.key("timestamp");
  timestamp(w, h.timestamp);
  serialize_hybrid_signature_member(w, h.signature);
  serialize_field_witness_signatures(w, h.witness_signatures);
  w.end_object();
}

void write_field_prev_hash(Writer& w, crypto::ByteView hash) {
  w.key("prev_hash");
  serialize_base64_bytes(w, hash);
}

void write_field_entry_hash(Writer& w, crypto::ByteView hash) {
  w.key("entry_hash");
  serialize_base64_bytes(w, hash);
}

void write_audit_entry_json(Writer& w, const AuditEntry& e) {
  w.begin_object();
  w.key("entry_id").string(e.entry_id);
  w.key("sequence_number").integer(e.sequence_number);
  w.key("tenant_id").string(e.tenant_id);
  w.key("actor_id").string(e.actor_id);
  w.key("action_type").string(e.action_type);
  w.key("subject_kind").string(e.subject_kind);
  w.key("subject_id").string(e.subject_id);
  w.key("payload");
  write_json_member_value(w, e.payload);
  write_field_prev_hash(w, e.prev_hash);
  write_field_entry_hash(w, e.entry_hash);
  w.key("recorded_at");
  timestamp(w, e.recorded_at);
  w.key("signature").string(e.signature);
  w.end_object();
}

void write_field_status(Writer& w, OutboundStatus status) { w.key("status").string(token(status)); }

void write_field_abandoned_reason(Writer& w, const std::optional<AbandonedReason>& reason) {
  w.key("abandoned_reason");
  if (reason) w.string(token(*reason));
  else w.null();
}

void write_field_ack_envelope_bytes(Writer& w, const std::optional<crypto::Bytes>& bytes) {
  w.key("ack_envelope_bytes");
  if (bytes) w.bytes(*bytes);
  else w.null();
}

void write_outbound_row_json(Writer& w, const OutboundRow& r) {
  w.begin_object();
  w.key("queue_id").string(r.queue_id);
  w.key("sender_key_id").string(r.sender_key_id);
  w.key("destination_key_id").string(r.destination_key_id);
  w.key("message_type").string(r.message_type);
  w.key("edge_schema_version").string(r.edge_schema_version);
  w.key("envelope_bytes").bytes(r.envelope_bytes);
  w.key("body_sha256").bytes(r.body_sha256);
  w.key("body_size_bytes").integer(r.body_size_bytes);
  write_field_status(w, r.status);
  w.key("enqueued_at");
  timestamp(w, r.enqueued_at);
  w.key("next_attempt_after");
  timestamp(w, r.next_attempt_after);
  time_or_null(w, "last_attempt_at", r.last_attempt_at);
  time_or_null(w, "transport_delivered_at", r.transport_delivered_at);
  time_or_null(w, "delivered_at", r.delivered_at);
  time_or_null(w, "abandoned_at", r.abandoned_at);
  write_field_abandoned_reason(w, r.abandoned_reason);
  w.key("attempt_count").integer(r.attempt_count);
  w.key("max_attempts").integer(r.max_attempts);
  w.key("ttl_seconds").integer(r.ttl_seconds);
  string_or_null(w, "last_error_class", r.last_error_class);
  string_or_null(w, "last_error_detail", r.last_error_detail);
  string_or_null(w, "last_transport", r.last_transport);
  w.key("requires_ack").boolean(r.requires_ack);
  w.key("ack_timeout_seconds");
  if (r.ack_timeout_seconds) w.integer(*r.ack_timeout_seconds);
  else w.null();
  write_field_ack_envelope_bytes(w, r.ack_envelope_bytes);
  time_or_null(w, "ack_received_at", r.ack_received_at);
  time_or_null(w, "claimed_until", r.claimed_until);
  string_or_null(w, "claimed_by", r.claimed_by);
  w.end_object();
}

std::string consistency_proof_to_json(const ConsistencyProof& p) {
  Writer w(128);
  w.begin_object();
  w.key("old_tree_size").unsigned_integer(p.old_tree_size);
  w.key("new_tree_size").unsigned_integer(p.new_tree_size);
  w.key("proof_hashes");
  hash_list(w, p.proof_hashes);
  w.end_object();
  return w.take();
}

std::string additional_scrubs_to_json(const std::vector<ScrubSig>& sigs) {
  Writer w(128);
  write_scrub_sigs_json(w, sigs);
  return w.take();
}

}  // namespace rodad::codec
